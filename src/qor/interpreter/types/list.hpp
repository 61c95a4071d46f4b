#pragma once
// List methods, item assignment, and the entry points of list.sort() and sorted(). Program
// code (`__eq__`, `__index__`, `__iter__`, `__next__`, key functions) can run in the middle of
// every method; each step that runs it re-reads the list afterwards, so a change made by that
// code cannot make a method read or write outside the list.

#include <expected>
#include <span>
#include <string_view>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/types/context.hpp"

namespace qor::interp {

// A method call on the list `list`; `name` is an interned or heap str; the arguments are
// consumed on every path.
std::expected<Value, RunError> list_call_attr(ContainerContext& cx, HeapId list, const Value& name,
                                              ArgValues&& args);
// l[key] = value (both consumed); the list is unchanged on every error.
std::expected<void, RunError> list_setitem(ContainerContext& cx, HeapId list, Value key,
                                           Value value);
// Appends (the value's count passes to the list); the memory-limit error (the value released)
// when the list's storage cannot grow.
[[nodiscard]] std::expected<void, RunError> list_push(Heap& heap, HeapId list, Value v);
// Empties the list, then releases the old items.
void list_clear_items(Heap& heap, HeapId list);
// A new list of clones; MemoryError when 16 bytes per item exceed the memory limit.
std::expected<Value, RunError> list_copy(ContainerContext& cx, HeapId list);

// Binds the keyword-only key and reverse arguments of sort() (consumed) and sorts `items`
// under `label`.
std::expected<void, RunError> sort_driver(ContainerContext& cx, std::string_view label,
                                          std::span<Value> items, ArgValues&& args);
// The builtin sorted(): one positional iterable and the keywords of sort().
std::expected<Value, RunError> builtin_sorted(ContainerContext& cx, ArgValues&& args);

// A new list heap value of `items` (their counts pass to it).
std::expected<Value, RunError> new_list(Heap& heap, std::vector<Value> items);

}  // namespace qor::interp
