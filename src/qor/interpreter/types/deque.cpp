/*
 * Implements the deque as a ring buffer: `start` marks the first item, `length` counts the items,
 * and positions wrap at `capacity`. Pushes and pops at either end move no other items unless the
 * buffer must grow, while operations in the middle first lay the items out in one unwrapped run.
 * Values are handles whose references are released by hand, so a function that takes over a value
 * has to release it on its error paths as well. Comparisons and iteration can run program code, so
 * scans fetch the payload again after each step and compare `modifications` with its earlier
 * value. Growth is checked against the heap's limits before a buffer is allocated.
 */
#include "qor/interpreter/types/deque.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Bytes counted per slot in the memory checks.
constexpr std::size_t kItemBytes = 16;
// An empty ring may have capacity 0; the first push takes it to 8, and later growth doubles it to
// 16, 32 and so on.
constexpr std::size_t kFirstCapacity = 8;
// Hints above this many items are compared with the memory limit before extending.
constexpr uint64_t kHintCheckItems = 6250;

// The reference points into the heap entry, so callers fetch it again after steps that may change
// the heap.
DequeData& payload(Heap& heap, HeapId id) {
  auto* d = std::get_if<DequeData>(&heap.get_mut(id));
  if (!d) throw InternalFault("deque operation on a heap entry that is not a deque");
  return *d;
}
const DequeData& payload(const Heap& heap, HeapId id) {
  const auto* d = std::get_if<DequeData>(&heap.get(id));
  if (!d) throw InternalFault("deque operation on a heap entry that is not a deque");
  return *d;
}

// One subtraction is enough to wrap, since start < capacity and i <= capacity: with capacity 8 and
// start 6, position 3 is slot 9 - 8 = 1. Position `length` is the first free slot when the ring is
// not full.
Value& item_at(DequeData& d, std::size_t i) {
  std::size_t slot = d.start + i;
  if (slot >= d.capacity) slot -= d.capacity;
  return d.ring[slot];
}

// Moves the items to slots 0 .. length-1 of a buffer of `capacity` slots (at least length).
void relayout(DequeData& d, std::size_t capacity) {
  auto ring = std::make_unique<Value[]>(capacity);
  // The values change slots but not reference counts; the old ring is then dropped without
  // releasing anything.
  for (std::size_t i = 0; i < d.length; ++i) ring[i] = item_at(d, i);
  d.ring = std::move(ring);
  d.capacity = capacity;
  d.start = 0;
}

// Lets callers use plain pointers over the items. With capacity 8, start 6 and length 4 the items
// end at 10 > 8, so they wrap and are moved to slot 0. A run that ends exactly at the capacity
// stays where it is and has no room behind it.
void make_contiguous(DequeData& d) {
  if (d.start + d.length > d.capacity) relayout(d, d.capacity);
}

// Room for one more item; the new buffer is charged to the heap before it is allocated.
std::expected<void, RunError> reserve_one(Heap& heap, HeapId id) {
  DequeData& d = payload(heap, id);
  if (d.length < d.capacity) return {};
  // Bounds the capacity so that doubling it and multiplying by the item size cannot overflow.
  std::size_t max_items = std::numeric_limits<std::size_t>::max() / (2 * kItemBytes);
  if (d.capacity > max_items) {
    return std::unexpected(
        ResourceError::memory(heap.tracker().total_limit(), std::numeric_limits<std::size_t>::max())
            .to_run_error());
  }
  std::size_t grown = d.capacity == 0 ? kFirstCapacity : d.capacity * 2;
  // Just the added slots are checked: growing from 8 to 16 asks for 8 * 16 = 128 bytes.
  if (auto ok = heap.tracker().check_growth((grown - d.capacity) * kItemBytes); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  relayout(d, grown);
  // The entry's charge is brought up to date once the larger ring is in place. If this fails, the
  // items are intact and the caller still owns the value it wanted to add.
  if (auto ok = heap.recharge(id); !ok) return std::unexpected(ok.error().to_run_error());
  return {};
}

// Needs a non-empty deque. The slot is cleared so that the ring keeps no stale handle, and the
// reference passes to the caller. The modification counter is left to the caller.
Value take_front(DequeData& d) {
  Value v = std::exchange(d.ring[d.start], Value());
  d.start = d.start + 1 == d.capacity ? 0 : d.start + 1;
  --d.length;
  return v;
}

// The counterpart of take_front, with the same precondition and ownership; `start` does not move.
Value take_back(DequeData& d) {
  Value v = std::exchange(item_at(d, d.length - 1), Value());
  --d.length;
  return v;
}

RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }

RunError not_an_integer(Value v, LibContext& cx) {
  return type_error(fmt::format("'{}' object cannot be interpreted as an integer",
                                v.type_name(cx.heap, cx.interns)));
}

RunError index_fit_error() {
  return RunError::exc(ExcType::IndexError, "cannot fit 'int' into an index-sized integer");
}

// The caller picks the exception class: remove raises IndexError, while count and index raise
// RuntimeError.
RunError mutated(ExcType kind) { return RunError::exc(kind, "deque mutated during iteration"); }

// An integer argument of rotate and insert.
std::expected<int64_t, RunError> ssize_arg(Value v, LibContext& cx) {
  // Two levels of failure: an outer error, such as an integer that does not fit, is passed on,
  // while an empty inner value means that the argument is not an integer. `v` stays with the
  // caller.
  auto n = index_sized_int(v, cx.interns, cx.heap, ssize_overflow_error);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return std::unexpected(not_an_integer(v, cx));
  return **n;
}

// Removes the item at position i (0 <= i < length) and returns it.
Value erase_at(DequeData& d, std::size_t i) {
  // The moves below use plain pointers, so the items must not wrap.
  make_contiguous(d);
  Value* base = d.ring.get() + d.start;
  Value v = base[i];
  // The shorter side moves. With 5 items, removing position 1 shifts one item right and advances
  // `start`; removing position 3 shifts one item left.
  if (i < d.length / 2) {
    // The front part moves right by one.
    std::move_backward(base, base + i, base + i + 1);
    // The vacated slot holds a second copy of a handle, or the removed one, and is cleared so that
    // each reference is held once.
    base[0] = Value();
    d.start = d.start + 1 == d.capacity ? 0 : d.start + 1;
  } else {
    std::move(base + i + 1, base + d.length, base + i);
    base[d.length - 1] = Value();
  }
  --d.length;
  return v;
}

std::expected<Value, RunError> rotate(LibContext& cx, HeapId id, ArgValues&& args) {
  BoundArgs<1> bound(sig::kDequeRotate);
  QOR_TRY(bind_checked(bound, std::move(args), cx.heap, cx.interns));
  Value nv = bound.take(0);
  int64_t n = 1;
  // An undefined value means that the argument was not given, which leaves the default of one step
  // to the right.
  if (!nv.is_undefined()) {
    auto r = ssize_arg(nv, cx);
    cx.heap.release(nv);
    if (!r) return std::unexpected(std::move(r.error()));
    n = *r;
  }
  DequeData& d = payload(cx.heap, id);
  if (d.length < 2) return Value::none();
  // Counted even if the rotation turns out to be a multiple of the length and moves nothing.
  ++d.modifications;
  auto len = static_cast<int64_t>(d.length);
  // Reduces n to 0 .. len-1 steps to the right. For 5 items, 7 becomes 2, and -1 leaves the
  // remainder -1, which becomes 4.
  int64_t k = n % len;
  if (k < 0) k += len;
  if (k == 0) return Value::none();
  make_contiguous(d);
  Value* base = d.ring.get() + d.start;
  // The item at len - k becomes the first: a b c d e with k = 2 gives d e a b c.
  std::rotate(base, base + (len - k), base + len);
  return Value::none();
}

std::expected<Value, RunError> insert(LibContext& cx, HeapId id, ArgValues&& args) {
  BoundArgs<2> bound(sig::kDequeInsert);
  QOR_TRY(bind_checked(bound, std::move(args), cx.heap, cx.interns));
  Value index = bound.take(0), item = bound.take(1);
  {
    const DequeData& d = payload(cx.heap, id);
    // A full bounded deque refuses the insert instead of dropping an item, and does so before the
    // index is examined.
    if (d.maxlen && d.length >= *d.maxlen) {
      cx.heap.release(index);
      cx.heap.release(item);
      return std::unexpected(
          RunError::exc(ExcType::IndexError, "deque already at its maximum size"));
    }
  }
  auto r = ssize_arg(index, cx);
  cx.heap.release(index);
  if (!r) {
    cx.heap.release(item);
    return std::unexpected(std::move(r.error()));
  }
  if (auto ok = reserve_one(cx.heap, id); !ok) {
    cx.heap.release(item);
    return std::unexpected(std::move(ok.error()));
  }
  DequeData& d = payload(cx.heap, id);
  auto len = static_cast<int64_t>(d.length);
  // Out-of-range positions are clamped: with 4 items, -1 gives 3, -9 gives 0 and 9 gives 4, which
  // appends.
  int64_t i = *r < 0 ? std::max<int64_t>(len + *r, 0) : std::min(*r, len);
  make_contiguous(d);
  // The shift below writes to the slot after the last item. With capacity 8, start 3 and length 5
  // that slot would lie outside the ring, so the items move to slot 0. reserve_one has made sure
  // that the capacity exceeds the length.
  if (d.start + d.length == d.capacity) relayout(d, d.capacity);  // room at the back
  Value* base = d.ring.get() + d.start;
  std::move_backward(base + i, base + d.length, base + d.length + 1);
  base[i] = item;
  ++d.length;
  // The flag is raised when a reference is stored and not lowered on removal, so true means that
  // the deque may hold references.
  d.holds_refs |= item.is_ref();
  ++d.modifications;
  return Value::none();
}

// The shared scan of remove and count: calls `on_equal(position)` for every equal item;
// `on_equal` returning true stops the scan.
template <class F>
std::expected<void, RunError> scan_equal(LibContext& cx, HeapId id, Value x, ExcType mutated_kind,
                                         F on_equal) {
  const DequeData& d0 = payload(cx.heap, id);
  std::size_t n = d0.length;
  uint64_t counter = d0.modifications;
  for (std::size_t i = 0; i < n; ++i) {
    // The item is cloned because items_equal may run program code that removes it from the deque.
    // The payload is fetched anew for the same reason.
    Value item = cx.heap.clone_value(deque_item(payload(cx.heap, id), i));
    auto eq = items_equal(cx, item, x);
    cx.heap.release(item);
    if (!eq) return std::unexpected(std::move(eq.error()));
    // Checked before the result is used, so a position is reported for an unchanged deque and i
    // stays within the length taken at the start.
    if (payload(cx.heap, id).modifications != counter) {
      return std::unexpected(mutated(mutated_kind));
    }
    if (*eq && on_equal(i)) break;
  }
  return {};
}

// Consumes `x`. The scan stops at the first equal item, and the erase follows as a separate step.
std::expected<Value, RunError> remove(LibContext& cx, HeapId id, Value x) {
  std::optional<std::size_t> found;
  auto ok = scan_equal(cx, id, x, ExcType::IndexError, [&](std::size_t i) {
    found = i;
    return true;
  });
  cx.heap.release(x);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!found) {
    return std::unexpected(RunError::exc(ExcType::ValueError, "deque.remove(x): x not in deque"));
  }
  DequeData& d = payload(cx.heap, id);
  Value removed = erase_at(d, *found);
  ++d.modifications;
  // Released last, when the ring, the length and the counter already reflect the removal.
  cx.heap.release(removed);
  return Value::none();
}

std::expected<Value, RunError> count(LibContext& cx, HeapId id, Value x) {
  int64_t n = 0;
  auto ok = scan_equal(cx, id, x, ExcType::RuntimeError, [&](std::size_t) {
    ++n;
    // Returning false keeps the scan going, so every item is compared.
    return false;
  });
  cx.heap.release(x);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return Value::from_int(n);
}

// Does its own scan instead of using scan_equal, because it searches a range and treats a match
// differently.
std::expected<Value, RunError> index(LibContext& cx, HeapId id, ArgValues&& args) {
  BoundArgs<3> bound(sig::kDequeIndex);
  QOR_TRY(bind_checked(bound, std::move(args), cx.heap, cx.interns));
  std::optional<int64_t> bounds[2];
  // Parameters 1 and 2 are the optional bounds of the search and land in bounds[0] and bounds[1];
  // one that was not given stays empty.
  for (std::size_t i = 1; i < 3; ++i) {
    if (!bound.is_set(i)) continue;
    Value v = bound.take(i);
    auto r = slice_index_arg(v, cx);
    cx.heap.release(v);
    if (!r) return std::unexpected(std::move(r.error()));
    bounds[i - 1] = *r;
  }
  Value x = bound.take(0);
  auto not_found = [] {
    return RunError::exc(ExcType::ValueError, "deque.index(x): x not in deque");
  };
  const DequeData& d0 = payload(cx.heap, id);
  // The range is fixed from the length at the start; the check of i against the current length
  // guards the access within the loop.
  auto [start, stop] = clip_search_range(bounds[0], bounds[1], d0.length);
  uint64_t counter = d0.modifications;
  for (std::size_t i = start; i < stop; ++i) {
    const DequeData& d = payload(cx.heap, id);
    if (i >= d.length) break;
    Value item = cx.heap.clone_value(deque_item(d, i));
    auto eq = items_equal(cx, item, x);
    cx.heap.release(item);
    if (!eq) {
      cx.heap.release(x);
      return std::unexpected(std::move(eq.error()));
    }
    // A match is returned before the mutation check, so it counts even if the comparison changed
    // the deque. In scan_equal the mutation error comes first.
    if (*eq) {
      cx.heap.release(x);
      return Value::from_int(static_cast<int64_t>(i));
    }
    if (payload(cx.heap, id).modifications != counter) {
      cx.heap.release(x);
      return std::unexpected(mutated(ExcType::RuntimeError));
    }
  }
  cx.heap.release(x);
  return std::unexpected(not_found());
}

std::expected<Value, RunError> copy(LibContext& cx, HeapId id) {
  auto items = QOR_TRY(deque_clone_items(cx.heap, id));
  // The copy keeps the bound. The items already respect it, so none are expected in `dropped`.
  auto [data, dropped] = deque_from_items(std::move(items), payload(cx.heap, id).maxlen);
  release_values(cx.heap, dropped);
  auto nid = cx.heap.alloc(std::move(data));
  if (!nid) return std::unexpected(nid.error().to_run_error());
  return Value::ref(*nid);
}

}  // namespace

// Consumes `v`, on failure too. A full bounded deque takes the new item first and then drops one
// from the front: a b c with maxlen 3 becomes b c d after pushing d. With maxlen 0 the new item
// itself is dropped.
std::expected<void, RunError> deque_push_back(Heap& heap, HeapId id, Value v) {
  if (auto ok = reserve_one(heap, id); !ok) {
    heap.release(v);
    return ok;
  }
  DequeData& d = payload(heap, id);
  d.holds_refs |= v.is_ref();
  // Position `length` is the free slot that reserve_one has just guaranteed; without it, this
  // would overwrite the first item of a full ring.
  item_at(d, d.length) = v;
  ++d.length;
  ++d.modifications;
  if (d.maxlen && d.length > *d.maxlen) heap.release(take_front(d));
  return {};
}

std::expected<void, RunError> deque_push_front(Heap& heap, HeapId id, Value v) {
  if (auto ok = reserve_one(heap, id); !ok) {
    heap.release(v);
    return ok;
  }
  DequeData& d = payload(heap, id);
  d.holds_refs |= v.is_ref();
  // Steps back one slot and wraps from 0 to the last slot.
  d.start = d.start == 0 ? d.capacity - 1 : d.start - 1;
  d.ring[d.start] = v;
  ++d.length;
  ++d.modifications;
  // A front push drops the surplus item at the opposite end, the back.
  if (d.maxlen && d.length > *d.maxlen) heap.release(take_back(d));
  return {};
}

// Consumes `iterable`. Items pushed before a failure stay in the deque. With `left`, each item
// goes in front of the previous one, so extending 0 by 1, 2 gives 2 1 0.
std::expected<void, RunError> deque_extend_from(LibContext& cx, HeapId id, Value iterable,
                                                bool left) {
  auto push = [&](Value v) {
    return left ? deque_push_front(cx.heap, id, v) : deque_push_back(cx.heap, id, v);
  };
  // Extending a deque by itself works on a snapshot, since iterating over it live would see it
  // change with each push.
  if (iterable.is_ref() && iterable.as_ref() == id) {
    auto items = deque_clone_items(cx.heap, id);
    cx.heap.release(iterable);
    if (!items) return std::unexpected(std::move(items.error()));
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto ok = push((*items)[i]); !ok) {
        for (std::size_t j = i + 1; j < items->size(); ++j) cx.heap.release((*items)[j]);
        return ok;
      }
    }
    return {};
  }
  auto it = cx.py_iter(iterable);
  cx.heap.release(iterable);
  if (!it) return std::unexpected(std::move(it.error()));
  Value iter = *it;
  uint64_t hint = cx.length_hint(iter);
  // A bounded deque keeps at most maxlen items, so a longer hint is cut to that before the memory
  // check.
  if (auto maxlen = payload(cx.heap, id).maxlen; maxlen && *maxlen < hint) hint = *maxlen;
  if (hint > kHintCheckItems) {
    if (auto ok = check_copy_size(cx.heap, hint, kItemBytes); !ok) {
      cx.heap.release(iter);
      return ok;
    }
  }
  std::expected<void, RunError> result;
  for (uint64_t n = 0;; ++n) {
    // The deadline is polled once per 64 passes, first at n = 63, so an endless iterator is still
    // stopped.
    if (n % 64 == 63) {
      if (auto ok = cx.deadline(); !ok) {
        result = std::unexpected(std::move(ok.error()));
        break;
      }
    }
    auto item = cx.next(iter);
    if (!item) {
      result = std::unexpected(std::move(item.error()));
      break;
    }
    // An empty inner value marks the end of the iteration, as opposed to an error.
    if (!*item) break;
    if (auto ok = push(**item); !ok) {
      result = std::move(ok);
      break;
    }
  }
  // Each way out of the loop is a break, so the iterator is released here exactly once.
  cx.heap.release(iter);
  return result;
}

std::expected<std::vector<Value>, RunError> deque_clone_items(Heap& heap, HeapId id) {
  const DequeData& d = payload(heap, id);
  // The size is checked before anything is reserved or cloned, so a refusal leaves nothing to
  // release.
  QOR_TRY(check_copy_size(heap, d.length, kItemBytes));
  std::vector<Value> out;
  out.reserve(d.length);
  for (std::size_t i = 0; i < d.length; ++i) out.push_back(heap.clone_value(deque_item(d, i)));
  return out;
}

std::pair<DequeData, std::vector<Value>> deque_from_items(std::vector<Value> items,
                                                          std::optional<std::size_t> maxlen) {
  std::vector<Value> dropped;
  // The last maxlen items are kept, as if they had been appended one by one: 5 items with maxlen 3
  // give skip = 2.
  std::size_t skip = maxlen && items.size() > *maxlen ? items.size() - *maxlen : 0;
  // No heap is available here, so the surplus values are returned for the caller to release.
  dropped.assign(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(skip));
  DequeData d;
  d.maxlen = maxlen;
  d.length = items.size() - skip;
  d.capacity = std::max(d.length, kFirstCapacity);
  d.ring = std::make_unique<Value[]>(d.capacity);
  for (std::size_t i = 0; i < d.length; ++i) {
    d.ring[i] = items[skip + i];
    d.holds_refs |= d.ring[i].is_ref();
  }
  return {std::move(d), std::move(dropped)};
}

// Turns a program's index into a position in 0 .. length-1. With 3 items, -1 gives 2, while 3 and
// -4 raise IndexError. `index` stays with the caller.
std::expected<std::size_t, RunError> deque_normalize_index(LibContext& cx, HeapId id, Value index) {
  auto seq_error = [&] {
    return type_error(fmt::format("sequence index must be integer, not '{}'",
                                  index.type_name(cx.heap, cx.interns)));
  };
  // A slice is rejected before the integer conversion is attempted.
  if (index.is_ref() && std::holds_alternative<SliceData>(cx.heap.get(index.as_ref()))) {
    return std::unexpected(seq_error());
  }
  auto n = QOR_TRY(index_sized_int(index, cx.interns, cx.heap, index_fit_error));
  if (!n) return std::unexpected(seq_error());
  auto len = static_cast<int64_t>(payload(cx.heap, id).length);
  int64_t i = *n;
  if (i < 0) i += len;
  if (i < 0 || i >= len) {
    return std::unexpected(RunError::exc(ExcType::IndexError, "deque index out of range"));
  }
  return static_cast<std::size_t>(i);
}

std::expected<Value, RunError> deque_getitem(LibContext& cx, HeapId id, Value index) {
  auto i = QOR_TRY(deque_normalize_index(cx, id, index));
  return cx.heap.clone_value(deque_item(payload(cx.heap, id), i));
}

// Consumes `v`, also when the index is bad. Replacing an item keeps the length and the positions,
// and the modification counter is not raised.
std::expected<void, RunError> deque_setitem(LibContext& cx, HeapId id, Value index, Value v) {
  auto i = deque_normalize_index(cx, id, index);
  if (!i) {
    cx.heap.release(v);
    return std::unexpected(std::move(i.error()));
  }
  DequeData& d = payload(cx.heap, id);
  d.holds_refs |= v.is_ref();
  // The new value is in place before the old one is released, so the slot holds a valid value if
  // freeing the old one reaches the deque.
  Value old = std::exchange(item_at(d, *i), v);
  cx.heap.release(old);
  return {};
}

// An empty optional means no such attribute, whereas an unbounded deque answers with the value
// None.
std::optional<Value> deque_getattr(const Heap& heap, HeapId id, std::string_view name) {
  if (name != "maxlen") return std::nullopt;
  const DequeData& d = payload(heap, id);
  if (!d.maxlen) return Value::none();
  return Value::from_int(static_cast<int64_t>(*d.maxlen));
}

// Takes over the arguments: each branch passes them to a checker or binder, and an unknown name
// releases them before the error is built.
std::expected<Value, RunError> deque_call_attr(LibContext& cx, HeapId id, StringId name,
                                               ArgValues&& args) {
  using S = StaticString;
  auto is = [&](S s) { return name == sid(s); };
  auto none_or = [](std::expected<void, RunError> r) -> std::expected<Value, RunError> {
    if (!r) return std::unexpected(std::move(r.error()));
    return Value::none();
  };
  if (is(S::Append) || is(S::Appendleft) || is(S::Extend) || is(S::Extendleft)) {
    bool append = is(S::Append) || is(S::Appendleft);
    bool left = is(S::Appendleft) || is(S::Extendleft);
    std::string_view display = is(S::Append)       ? "deque.append"
                               : is(S::Appendleft) ? "deque.appendleft"
                               : is(S::Extend)     ? "deque.extend"
                                                   : "deque.extendleft";
    auto v = QOR_TRY(exactly_one_arg(std::move(args), display, cx.heap));
    if (!append) return none_or(deque_extend_from(cx, id, v, left));
    return none_or(left ? deque_push_front(cx.heap, id, v) : deque_push_back(cx.heap, id, v));
  }
  if (is(S::Pop) || is(S::Popleft)) {
    bool left = is(S::Popleft);
    QOR_TRY(check_no_args(std::move(args), left ? "deque.popleft" : "deque.pop", cx.heap));
    DequeData& d = payload(cx.heap, id);
    // take_front and take_back rely on this check, as they would otherwise lower a length of 0.
    if (d.length == 0) {
      return std::unexpected(RunError::exc(ExcType::IndexError, "pop from an empty deque"));
    }
    ++d.modifications;
    return left ? take_front(d) : take_back(d);
  }
  if (is(S::Clear)) {
    QOR_TRY(check_no_args(std::move(args), "deque.clear", cx.heap));
    DequeData& d = payload(cx.heap, id);
    // Clearing an empty deque does not count as a modification.
    if (d.length == 0) return Value::none();
    std::vector<Value> former;
    former.reserve(d.length);
    for (std::size_t i = 0; i < d.length; ++i)
      former.push_back(std::exchange(item_at(d, i), Value()));
    d.length = 0;
    d.start = 0;
    ++d.modifications;
    // Released only once the deque is consistent: freeing an item may reach the deque again.
    release_values(cx.heap, former);
    return Value::none();
  }
  if (is(S::Reverse)) {
    QOR_TRY(check_no_args(std::move(args), "deque.reverse", cx.heap));
    DequeData& d = payload(cx.heap, id);
    // Unwraps the items so that they can be reversed in place through plain pointers.
    make_contiguous(d);
    std::reverse(d.ring.get() + d.start, d.ring.get() + d.start + d.length);
    return Value::none();
  }
  if (is(S::Copy)) {
    QOR_TRY(check_no_args(std::move(args), "deque.copy", cx.heap));
    return copy(cx, id);
  }
  if (is(S::Rotate)) return rotate(cx, id, std::move(args));
  if (is(S::Insert)) return insert(cx, id, std::move(args));
  if (is(S::Index)) return index(cx, id, std::move(args));
  if (is(S::Remove) || is(S::Count)) {
    bool rm = is(S::Remove);
    auto x =
        QOR_TRY(exactly_one_arg(std::move(args), rm ? "deque.remove" : "deque.count", cx.heap));
    return rm ? remove(cx, id, x) : count(cx, id, x);
  }
  args.release(cx.heap);
  return std::unexpected(no_attribute_error_owned("collections.deque", cx.interns.get_str(name)));
}

std::expected<Value, RunError> deque_construct(LibContext& cx, ArgValues&& args) {
  std::size_t given = args.positional_count() + args.keyword_count();
  // Counted before binding, so that the message gives the sum of positional and keyword arguments.
  if (given > 2) {
    args.release(cx.heap);
    return std::unexpected(
        type_error(fmt::format("deque() takes at most 2 arguments ({} given)", given)));
  }
  BoundArgs<2> bound(sig::kDeque);
  QOR_TRY(bind_checked(bound, std::move(args), cx.heap, cx.interns));
  Value iterable = bound.take(0), maxlen_v = bound.take(1);
  std::optional<std::size_t> maxlen;
  // Leaving maxlen out and passing None both make the deque unbounded.
  if (!maxlen_v.is_undefined() && !maxlen_v.is(ValueKind::None)) {
    auto n = index_sized_int(maxlen_v, cx.interns, cx.heap, ssize_overflow_error);
    // The error is held back so that `maxlen_v` is released at one place for every outcome,
    // followed by `iterable` if there was an error.
    std::optional<RunError> err;
    if (!n) {
      err = std::move(n.error());
    } else if (!*n) {
      err = type_error("an integer is required");
    } else if (**n < 0) {
      err = RunError::exc(ExcType::ValueError, "maxlen must be non-negative");
    } else {
      maxlen = static_cast<std::size_t>(**n);
    }
    cx.heap.release(maxlen_v);
    if (err) {
      cx.heap.release(iterable);
      return std::unexpected(std::move(*err));
    }
  }
  DequeData d;
  d.maxlen = maxlen;
  // The deque is allocated empty and filled through deque_extend_from, which applies the bound on
  // each push: 1 2 3 4 with maxlen 2 ends as 3 4.
  auto id = cx.heap.alloc(std::move(d));
  if (!id) {
    cx.heap.release(iterable);
    return std::unexpected(id.error().to_run_error());
  }
  if (!iterable.is_undefined()) {
    if (auto ok = deque_extend_from(cx, *id, iterable, false); !ok) {
      // Drops the reference to the partly filled deque, which is not returned to anyone; the
      // iterable has already been consumed by the call.
      cx.heap.dec_ref(*id);
      return std::unexpected(std::move(ok.error()));
    }
  }
  return Value::ref(*id);
}

}  // namespace qor::interp
