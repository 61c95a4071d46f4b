#pragma once
// collections.deque: a ring buffer with an optional bound. Pushes evict from the other end once
// the bound is passed; every push, pop, insert, remove, rotate and clear moves the mutation
// counter that iterators and the comparison scans use to notice a change made by program code.
//
// The buffer's growth is charged to the run's heap total, so a deque fed by an endless producer
// stops with the memory-limit error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {

// Appends with eviction at the left (the value's reference passes to the deque; on a failed
// growth it is released).
std::expected<void, RunError> deque_push_back(Heap& heap, HeapId deque, Value v);
// Prepends with eviction at the right.
std::expected<void, RunError> deque_push_front(Heap& heap, HeapId deque, Value v);
// extend / extendleft: every item of `iterable` (consumed) pushed in turn; a deque extended by
// itself sees the items present at the start. An error keeps the items pushed so far.
std::expected<void, RunError> deque_extend_from(LibContext& cx, HeapId deque, Value iterable,
                                                bool left);
// Clones of the items in order; MemoryError first when 16 bytes per item exceed the limit.
std::expected<std::vector<Value>, RunError> deque_clone_items(Heap& heap, HeapId deque);
// A payload over the items (their references pass to it); with a bound, the oldest items beyond
// it come back for the caller to release.
std::pair<DequeData, std::vector<Value>> deque_from_items(std::vector<Value> items,
                                                          std::optional<std::size_t> maxlen);
// The item position of a subscript (borrowed).
std::expected<std::size_t, RunError> deque_normalize_index(LibContext& cx, HeapId deque,
                                                           Value index);
// d[i]: a clone of the item.
std::expected<Value, RunError> deque_getitem(LibContext& cx, HeapId deque, Value index);
// d[i] = v: `v` passes to the deque (released on failure); the index is borrowed.
std::expected<void, RunError> deque_setitem(LibContext& cx, HeapId deque, Value index, Value v);
// The attribute `maxlen` (None or an int); nothing for any other name.
std::optional<Value> deque_getattr(const Heap& heap, HeapId deque, std::string_view name);
// The methods by static name; the arguments are consumed.
std::expected<Value, RunError> deque_call_attr(LibContext& cx, HeapId deque, StringId name,
                                               ArgValues&& args);
// deque(iterable=(), maxlen=None): a new deque.
std::expected<Value, RunError> deque_construct(LibContext& cx, ArgValues&& args);

// Item i of a deque payload (borrowed).
inline const Value& deque_item(const DequeData& d, std::size_t i) {
  std::size_t slot = d.start + i;
  if (slot >= d.capacity) slot -= d.capacity;
  return d.ring[slot];
}

}  // namespace qor::interp
