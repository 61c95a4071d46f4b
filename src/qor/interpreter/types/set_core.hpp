#pragma once
// The set protocol over `SetRecord` (sets and frozensets): hashing of elements, the membership
// test (program `__hash__` and `__eq__` reached through the `KeyContext` hooks), the two
// insertion paths, building from distinct entries, removal by value, removal of the last entry
// and copying.

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "qor/interpreter/types/key_ops.hpp"

namespace qor::interp {

struct SetRecord;
struct SetEntry;

// The element's stored hash; TypeError "cannot use '<type>' as a set element (unhashable
// type: '<innermost part>')" for unhashable values.
std::expected<StoredHash, RunError> set_element_hash(KeyContext& cx, const Value& v);

// The position of an element equal to `v` (hash `h`) in the set or frozenset `set`.
std::expected<std::optional<std::size_t>, RunError> set_contains_hashed(KeyContext& cx, HeapId set,
                                                                        const Value& v,
                                                                        StoredHash h);
// Inserts `v` (its reference passes to the call) unless an equal element is present: true when
// inserted. Every error from hashing or comparing is passed up (and `v` released).
std::expected<bool, RunError> set_insert_new(KeyContext& cx, HeapId set, Value v);
// The insertion path of sets under construction (displays, set(), algebra results). It
// compares the stored full hash before any equality and passes every error up, exactly like
// `set_insert_new`.
std::expected<bool, RunError> set_add(KeyContext& cx, HeapId set, Value v);
// Removes the element equal to `v`: true when one was removed.
std::expected<bool, RunError> set_remove_value(KeyContext& cx, HeapId set, const Value& v);
// Takes the last element off (its reference passes to the caller); nothing when empty.
std::optional<Value> set_pop_last(Heap& heap, HeapId set);

// A record of entries known to be distinct (their references pass to it): no hashing, no
// equality.
SetRecord set_from_unique(std::vector<SetEntry> entries);
// A copy that clones every element and duplicates the index.
SetRecord set_copy(Heap& heap, const SetRecord& from);
// An empty record sized for `n` elements.
SetRecord set_with_capacity(std::size_t n);

// The record of a set or frozenset heap entry.
SetRecord& set_record(Heap& heap, HeapId set);

}  // namespace qor::interp
