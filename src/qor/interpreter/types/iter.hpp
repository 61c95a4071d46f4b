#pragma once
// The iteration protocol: how any value becomes an iterator, how an iterator is advanced under
// the run's time limit, how an iterable is drained into a vector with its memory checked first,
// the remaining-length estimate of an iterator, and the deadline-checked item cursors of native
// loops over tuples, named tuples, sets and lists.
//
// The rule of every native loop over user data: the time limit is tested once every 64 steps
// (on the 64th, 128th, ... step of that loop); a vector sized from a length hint reserves at
// most 65,536 items; an estimate above 100,000 bytes (16 bytes per value) is compared with the
// memory limit before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/context.hpp"

namespace qor::interp {

inline constexpr std::size_t kPresizeCap = 65'536;
// Estimates of this many bytes or fewer are never compared with the memory limit.
inline constexpr std::size_t kPrecheckBytes = 100'000;

// iter(v): a new reference to an iterator, or TypeError "'<type>' object is not iterable".
// Iterators give themselves back; an instance goes through its class's `__iter__`.
std::expected<Value, RunError> py_iter(ContainerContext& cx, const Value& v);
// iter(v) of every value but an instance (an instance counts as not iterable here); runs no
// program code.
std::expected<Value, RunError> py_iter_builtin(Heap& heap, const Interns& interns, const Value& v);

// Whether iter() of the value is to be attempted; runs no program code.
bool is_iterable(const Heap& heap, const Interns& interns, const Value& v);
// The value is an instance whose class namespace holds "__iter__" (any value).
bool instance_defines_iter(const Heap& heap, const Interns& interns, const Value& v);
// The TypeError of unpacking a value that cannot be iterated.
RunError unpack_non_iterable_error(const Heap& heap, const Interns& interns, const Value& v);

// One step of an iterator (borrowed): the next item as a new reference, nothing at the end.
// No time check; `IterCursor` adds it.
std::expected<std::optional<Value>, RunError> py_next(ContainerContext& cx, const Value& it);
// The step of `py_next` for the kinds whose step runs no program code (the iterators of lists,
// deques, tuples, strs, bytes, ranges, dicts and sets); nothing, with nothing done, for every
// other kind.
std::optional<std::expected<std::optional<Value>, RunError>> py_next_native(Heap& heap,
                                                                            const Interns& interns,
                                                                            HeapId it);

// The items an iterator can still tell it holds, 0 when it cannot tell; runs no program code.
uint64_t length_hint(const ContainerContext& cx, const Value& it);

// A loop over one iterator: holds the iterator's heap entry open for reading (so it cannot be
// freed while the loop runs; the opener keeps its reference) and counts the steps for the
// time check.
class IterCursor {
 public:
  IterCursor(const Heap& heap, const Value& it);
  // The next item (a new reference), nothing at the end. The 64th, 128th, ... call tests the
  // deadline first and, when it has passed, fails without taking an item.
  std::expected<std::optional<Value>, RunError> next(ContainerContext& cx);
  const Value& iterator() const { return it_; }
  uint64_t calls() const { return calls_; }

 private:
  Value it_;
  std::optional<HeapReader> hold_;
  uint64_t calls_ = 0;
};

// The memory pre-check of a collection sized from `hint` at `item_bytes` per item: above
// `threshold` items, min(hint, 65,536) × item_bytes must fit the memory limit.
std::expected<void, RunError> precheck_presize(const Heap& heap, uint64_t hint, uint64_t threshold,
                                               std::size_t item_bytes);
// The memory check of the n-th collected item (16 bytes each, from item 6,251 on).
std::expected<void, RunError> check_collected(const Heap& heap, uint64_t n);

// Drains the iterator (consumed) into a vector in order; on failure nothing survives.
std::expected<std::vector<Value>, RunError> collect(ContainerContext& cx, Value it);
// iter(v) (v consumed) then `collect`.
std::expected<std::vector<Value>, RunError> collect_iterable(ContainerContext& cx, Value v);

// A native loop over the items of a tuple, named tuple, set, frozenset or list that holds the
// item it yielded last (so program code run meanwhile cannot free it).
struct CheckedItemCursor {
  HeapId container;
  Value current;             // the held item; Undefined when none
  std::size_t index = 0;     // items yielded so far
  std::size_t raw = 0;       // entry position of the next set entry
  std::size_t recorded = 0;  // a set's length when the cursor was made

  static CheckedItemCursor over(const Heap& heap, HeapId container);
  // Gives the held item back.
  void close(Heap& heap);
};
// The next item, borrowed from the cursor until the next call; nothing at the end. The 64th,
// 128th, ... item tests the deadline; a set whose length differs from the recorded one gives
// RuntimeError "Set changed size during iteration"; a list is re-read at every step.
std::expected<std::optional<Value>, RunError> checked_iter_next_tuple(ContainerContext& cx,
                                                                      CheckedItemCursor& c);
std::expected<std::optional<Value>, RunError> checked_iter_next_namedtuple(ContainerContext& cx,
                                                                           CheckedItemCursor& c);
std::expected<std::optional<Value>, RunError> checked_iter_next_set(ContainerContext& cx,
                                                                    CheckedItemCursor& c);
std::expected<std::optional<Value>, RunError> checked_iter_next_list(ContainerContext& cx,
                                                                     CheckedItemCursor& c);

// A str value of one code point: the interned one-character string below 128, else a new heap
// str of its UTF-8 encoding.
std::expected<Value, RunError> char_to_str_value(Heap& heap, uint32_t cp);

// The deadline hook as a step of a loop: true when this step (0-based `step`) is a 64th.
inline bool is_check_step(uint64_t step) { return step % 64 == 63; }

}  // namespace qor::interp
