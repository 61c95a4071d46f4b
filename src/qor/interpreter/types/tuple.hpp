#pragma once
// Tuple item storage built from iterators, and the tuple methods index and count (which named
// tuples share under their own display names).

#include <expected>
#include <string_view>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/types/context.hpp"

namespace qor::interp {

// The remaining items of the iterator (consumed), with the limits of `collect`: the length
// hint is checked against the memory limit before any item is taken.
std::expected<TupleItems, RunError> collect_tuple_items(ContainerContext& cx, Value it);
// Moves the items onto the end of `vec` (no count changes).
void extend_from_tuple_items(std::vector<Value>& vec, TupleItems items);
// Releases every item.
void release_tuple_items(Heap& heap, TupleItems& items);

// A method call on the tuple `tuple`; the arguments are consumed on every path.
std::expected<Value, RunError> tuple_call_attr(ContainerContext& cx, HeapId tuple,
                                               const Value& name, ArgValues&& args);
// index(x[, start[, stop]]) and count(x) of a tuple or named tuple; `display` is "tuple" or
// the named tuple's type name, used in the texts "<display>.index" and "<display>.count".
std::expected<Value, RunError> sequence_index(ContainerContext& cx, HeapId seq,
                                              std::string_view display, ArgValues&& args);
std::expected<Value, RunError> sequence_count(ContainerContext& cx, HeapId seq,
                                              std::string_view display, ArgValues&& args);

}  // namespace qor::interp
