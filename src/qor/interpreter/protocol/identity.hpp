#pragma once
// The identity number that stands in for an object address: the value of id() and the number
// default reprs print after "0x". A pure function of the value: payload × 32 + a 5-bit code per
// variant, immediates by their content and heap objects by their HeapId.

#include <cstdint>
#include <expected>

#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

struct Identity {
  uint64_t low = 0;
  uint64_t high = 0;
  friend constexpr bool operator==(Identity, Identity) = default;
};

Identity value_identity(const Value& v);

// id(): an Int below 2^63, else a new heap LongInt (the caller owns its count).
std::expected<Value, ResourceError> value_py_id(const Value& v, Heap& heap);

}  // namespace qor::interp
