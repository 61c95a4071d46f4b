#pragma once
// Set and frozenset methods and the set algebra shared with the operators. The algebra walks
// its operands by position up to the length each had when its walk began, re-reading the
// entries at every step: program `__hash__` and `__eq__` run by the walk may shrink an operand
// that the program can reach, and the walk then stops at the operand's current end.

#include <expected>
#include <optional>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/types/context.hpp"

namespace qor::interp {

// An operand of the algebra: a set or frozenset on the heap (re-read at every step), or a
// record that only the caller can reach.
struct SetOperand {
  std::optional<HeapId> id;
  const SetRecord* temp = nullptr;
  static SetOperand heap_set(HeapId id) { return SetOperand{id, nullptr}; }
  static SetOperand record(const SetRecord& r) { return SetOperand{std::nullopt, &r}; }
};

std::expected<SetRecord, RunError> set_union(ContainerContext& cx, SetOperand a, SetOperand b);
std::expected<SetRecord, RunError> set_intersection(ContainerContext& cx, SetOperand a,
                                                    SetOperand b);
std::expected<SetRecord, RunError> set_difference(ContainerContext& cx, SetOperand a, SetOperand b);
std::expected<SetRecord, RunError> set_symmetric_difference(ContainerContext& cx, SetOperand a,
                                                            SetOperand b);
std::expected<bool, RunError> set_is_disjoint(ContainerContext& cx, SetOperand a, SetOperand b);

// The distinct items of an iterable (consumed), first occurrences kept; the length hint is
// checked against the memory limit first (24 bytes per element above 4,166 elements).
std::expected<SetRecord, RunError> set_from_iterable(ContainerContext& cx, Value x);
// The same for the right operand of view and set operators (32 bytes above 3,125 elements).
std::expected<SetRecord, RunError> set_collect_operand(ContainerContext& cx, Value x);
// A set or frozenset is copied without hashing; anything else goes through
// `set_from_iterable`. Consumes `x`.
std::expected<SetRecord, RunError> set_from_value(ContainerContext& cx, Value x);
// Adds `v` (consumed) to a record only the caller can reach: true when it was new.
std::expected<bool, RunError> record_add(ContainerContext& cx, SetRecord& r, Value v);
// The position of an element equal to `v` in the operand.
std::expected<std::optional<std::size_t>, RunError> operand_contains(ContainerContext& cx,
                                                                     SetOperand s, const Value& v,
                                                                     StoredHash h);

// A new heap set or frozenset holding the record.
std::expected<Value, RunError> new_set_value(Heap& heap, SetRecord rec, bool frozen);
// Releases every element of a record.
void release_set_record(Heap& heap, SetRecord& rec);

// A method call on a set or frozenset; the arguments are consumed on every path.
std::expected<Value, RunError> set_call_attr(ContainerContext& cx, HeapId set, const Value& name,
                                             ArgValues&& args);

}  // namespace qor::interp
