#pragma once
// The numeric ids by which interpreter objects refer to one another: never by address.

#include <cstdint>

namespace qor::interp {

// Index of a heap entry: chunk number << 8 | slot (256 entries per chunk). Id 0 is the shared
// empty tuple.
enum class HeapId : uint64_t {};
// Name of an interpreter string: below 128 a one-character ASCII text, 1000..1497 the static
// names, from 10000 the strings interned for one program.
enum class StringId : uint32_t {};
// Index of a bytes literal, of a big-integer literal, of a compiled function of the program.
enum class BytesId : uint32_t {};
enum class LongIntId : uint32_t {};
enum class FunctionId : uint32_t {};

// A hash as its bitwise complement: 0 means "unhashable" in a result and "not computed" in a
// cache slot, which is free because -1 is never a hash value.
using StoredHash = uint64_t;

constexpr uint64_t raw(HeapId id) { return static_cast<uint64_t>(id); }
constexpr uint32_t raw(StringId id) { return static_cast<uint32_t>(id); }
constexpr uint32_t raw(BytesId id) { return static_cast<uint32_t>(id); }
constexpr uint32_t raw(LongIntId id) { return static_cast<uint32_t>(id); }
constexpr uint32_t raw(FunctionId id) { return static_cast<uint32_t>(id); }

inline constexpr HeapId kEmptyTupleId{0};

}  // namespace qor::interp
