#pragma once
// Item access: `obj[key]` and `obj[key] = value`.
//
// The sequence readers (str, bytes, list, tuple, named tuple, range) and the shared index and
// slice rules live here; the readers and stores of dicts, deques and lists, and the groups of
// a regex match, belong to those types and are reached through `ItemHooks`, which the virtual
// machine fills. Every receiver without item access is refused with CPython's texts.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/accessors.hpp"

namespace qor::interp {

class Heap;
class Interns;

// The item operations that live with their container types. Each borrows the receiver;
// getters borrow the key; stores take the key and the value (stored or released).
struct ItemHooks {
  // dict, Counter and defaultdict (the missing-key rules are the dict's).
  std::function<std::expected<Value, RunError>(HeapId dict, Value key)> dict_getitem;
  std::function<std::expected<Value, RunError>(HeapId deque, Value key)> deque_getitem;
  std::function<std::expected<void, RunError>(HeapId dict, Value key, Value value)> dict_setitem;
  std::function<std::expected<void, RunError>(HeapId list, Value key, Value value)> list_setitem;
  std::function<std::expected<void, RunError>(HeapId deque, Value key, Value value)> deque_setitem;
};

// What item access needs of the running program.
struct ItemContext {
  Heap& heap;
  const Interns& interns;
  const CallFromNative& call;  // for `__index__`
  const ItemHooks& hooks;
};

// A slice resolved against a length: the selected positions are start, start + step, ...
// while before stop. `count` is how many there are.
struct SliceIndices {
  int64_t start = 0;
  int64_t stop = 0;
  int64_t step = 1;
  uint64_t count = 0;
};

// Resolves a slice's bounds against a length (clamped to 2^63 - 1); ValueError for step 0.
std::expected<SliceIndices, RunError> slice_indices(std::optional<int64_t> start,
                                                    std::optional<int64_t> stop,
                                                    std::optional<int64_t> step, uint64_t length);

// An index key as a signed 64-bit integer: ints, bools, big ints within 64 bits and
// `__index__`; `container` names the receiver's type in the TypeError.
std::expected<int64_t, RunError> to_index(Value key, const ItemContext& cx,
                                          std::string_view container);

// A slice bound read as Python clamps it: big ints saturate to the 64-bit range; nothing when
// the value has no integer conversion (the caller raises its own TypeError).
std::expected<std::optional<int64_t>, RunError> to_clamped_index(Value v, const ItemContext& cx);

// `receiver[key]`: a new value; both operands stay borrowed.
std::expected<Value, RunError> py_getitem(Value receiver, Value key, const ItemContext& cx);

// `receiver[key] = value`: the key and the value are taken (stored or released); the receiver
// stays borrowed.
std::expected<void, RunError> py_setitem(Value receiver, Value key, Value value,
                                         const ItemContext& cx);

// TypeError "{}() argument after ** must be a mapping, not {}".
RunError kwargs_not_mapping_error(std::string_view callee, std::string_view type_name);

}  // namespace qor::interp
