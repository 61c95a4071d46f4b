#pragma once
// The hash of every interpreter value: what hash() returns and what dicts and sets store.
// Deterministic: SipHash-1-3 with zero keys over per-kind byte streams, 64-bit integers (and
// integral floats in range) hash to themselves, and -1 is never a hash (it becomes -2).
// Results are `StoredHash`es: the complement of the hash value, 0 meaning unhashable.

#include <expected>
#include <string>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/heap/accessors.hpp"

namespace qor::interp {

// The number hashes (`int_stored_hash`, `float_stored_hash`, `long_int_stored_hash`) are in
// core/hash.hpp.
StoredHash hash_heap_identity(HeapId id);
StoredHash hash_i32(int32_t v);
// The str hash of an interned string (process-wide caches for ids below 1498).
StoredHash intern_str_stored_hash(StringId id, const Interns& interns);

// `call` runs a class's "__hash__" (the virtual machine's native-call seam).
std::expected<StoredHash, RunError> hash_value(Value v, Heap& heap, const Interns& interns,
                                               const CallFromNative& call);

// The type name to report for an unhashable value (the first unhashable item of a tuple).
std::expected<std::string, RunError> unhashable_type_name(Value v, Heap& heap,
                                                          const Interns& interns,
                                                          const CallFromNative& call);

}  // namespace qor::interp
