/*
 * Creates lazy iterator objects and produces their items one at a time. `itertools_call` binds the
 * arguments for the chosen kind and stores them, or iterators opened from them, in a record on the
 * heap; `itertools_next` later finds that record by id and runs the step for its kind. A step
 * answers with an item, with an empty optional at the end, or with an error. Progress is kept in
 * the record's values and counters, so a step interrupted by a nested one on the same object sees
 * what that one changed.
 */
#include "qor/interpreter/modules/itertools/itertools.hpp"

#include <array>
#include <limits>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/operators/operators.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/try.hpp"

namespace qor::interp {

// How each kind uses the record:
//   Count        first = the number to yield next, second = step
//   Repeat       first = object; counters[0] = times left, counters[1] = 1 when counted
//   Pairwise     first = source, second = previous (each Undefined when absent)
//   Compress     first = data source, second = selector source; counters[0] = exhausted
//   Islice       first = source (Undefined once released), second = stop as Int (Undefined:
//                none); counters = position, next index (both unsigned), step
//   Chain        items = the arguments; first = the iterator being drained (Undefined: none);
//                counters[0] = next argument to open, counters[1] = exhausted
//   Cycle        first = source (Undefined once drained); items = saved; counters[0] = replay
//                position
//   TakeWhile    first = predicate, second = source (both Undefined once a test failed)
//   DropWhile    first = predicate, second = source; counters[0] = still dropping
//   FilterFalse  first = predicate (None: the item's truth), second = source
//   StarMap      first = function, second = source
// Program code runs inside the steps and may reach the same object, so no step keeps a
// reference into the record across a call: it re-reads the record afterwards.

namespace {

using Step = std::expected<std::optional<Value>, RunError>;

// The bytes charged for each slot when a cycle's list of saved items grows.
constexpr std::size_t kItemBytes = 16;

// The reference is good only until program code runs or the object may be freed; steps therefore
// call this again after each pull instead of keeping the result.
ItertoolsRecord& rec(Heap& heap, HeapId id) {
  auto* d = std::get_if<ItertoolsIterData>(&heap.get_mut(id));
  if (!d) throw InternalFault("itertools step of a heap entry that is not an itertools object");
  return *d->rec;
}

// Counters are stored signed, but positions use the full unsigned range. The pair of casts keeps
// all 64 bits: the largest unsigned value is stored as -1 and `u(-1)` gives it back.
uint64_t u(int64_t x) { return static_cast<uint64_t>(x); }
int64_t s(uint64_t x) { return static_cast<int64_t>(x); }

RunError type_error(const char* text) { return RunError::exc(ExcType::TypeError, text); }
RunError value_error(const char* text) { return RunError::exc(ExcType::ValueError, text); }

std::expected<Value, RunError> make(Heap& heap, ItertoolsRecord r) {
  auto id = heap.alloc(ItertoolsIterData{std::make_unique<ItertoolsRecord>(std::move(r))});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// The next item of a source held in the record: pulled through a reference of its own, since
// the step may release the record's.
Step pull(LibContext& cx, Value source) {
  // Without this reference, a nested step that ends the object could free the source while its own
  // `next` is still running.
  Value held = cx.heap.clone_value(source);
  auto r = cx.next(held);
  cx.heap.release(held);
  return r;
}

// predicate(item) judged by its truth value; the item is consumed.
std::expected<bool, RunError> call_predicate(LibContext& cx, Value predicate, Value item,
                                             std::string_view label) {
  // Held for the same reason as in `pull`: the call may run code that makes the record drop its
  // predicate.
  Value held = cx.heap.clone_value(predicate);
  NativeCallArgs a;
  a.args[0] = item;
  a.count = 1;
  auto r = cx.call(held, a, label);
  cx.heap.release(held);
  if (!r) return std::unexpected(std::move(r.error()));
  // The truth test comes before the release because it still reads the result; its error, if any,
  // is passed on after the result is gone.
  auto b = py_bool(*r, cx.heap, cx.interns);
  cx.heap.release(*r);
  return b;
}

// Binds a signature whose required parameters must all be given.
template <std::size_t N>
std::expected<void, RunError> bind(BoundArgs<N>& bound, LibContext& cx, ArgValues&& args) {
  return bind_checked(bound, std::move(args), cx.heap, cx.interns);
}

// Integers beyond the small range have two forms, interned and on the heap, and both count as
// numbers. Any other heap object is refused.
bool is_number(Value v, const Heap& heap) {
  switch (v.kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::InternLongInt:
      return true;
    case ValueKind::Ref:
      return std::holds_alternative<LongIntData>(heap.get(v.as_ref()));
    default:
      return false;
  }
}

std::expected<Value, RunError> make_count(LibContext& cx, ArgValues&& args) {
  BoundArgs<2> b(sig::kCount);
  QOR_TRY(bind(b, cx, std::move(args)));
  Value start = b.take(0), step = b.take(1);
  // An argument that was not given arrives as Undefined; the defaults 0 and 1 make `count()` yield
  // 0, 1, 2.
  if (start.is_undefined()) start = Value::from_int(0);
  if (step.is_undefined()) step = Value::from_int(1);
  if (!is_number(start, cx.heap) || !is_number(step, cx.heap)) {
    cx.heap.release(start);
    cx.heap.release(step);
    return std::unexpected(type_error("a number is required"));
  }
  // Bools become ints, so that `count(True)` yields 1 first and not True.
  if (start.is(ValueKind::Bool)) start = Value::from_int(start.as_bool() ? 1 : 0);
  if (step.is(ValueKind::Bool)) step = Value::from_int(step.as_bool() ? 1 : 0);
  ItertoolsRecord r;
  r.kind = ItertoolsKind::Count;
  r.first = start;
  r.second = step;
  return make(cx.heap, std::move(r));
}

std::expected<Value, RunError> make_repeat(LibContext& cx, ArgValues&& args) {
  BoundArgs<2> b(sig::kRepeat);
  QOR_TRY(bind(b, cx, std::move(args)));
  Value object = b.take(0), times = b.take(1);
  ItertoolsRecord r;
  r.kind = ItertoolsKind::Repeat;
  if (!times.is_undefined()) {
    int64_t n = 0;
    if (times.is(ValueKind::Bool)) {
      n = times.as_bool() ? 1 : 0;
    } else {
      // The converted count is a plain integer, so `times` is released at once, on success and
      // failure alike; `object` is still held and has to be released on the error path.
      auto k = index_to_isize(times, cx.convert(), ssize_overflow_error);
      cx.heap.release(times);
      if (!k) {
        cx.heap.release(object);
        return std::unexpected(std::move(k.error()));
      }
      n = *k;
    }
    // A negative count means no items, as 0 does. The second counter separates this from a repeat
    // without a count, whose first counter is also 0 but which never ends.
    r.counters[0] = n < 0 ? 0 : n;
    r.counters[1] = 1;
  }
  r.first = object;
  return make(cx.heap, std::move(r));
}

// An iterator over the value (consumed).
std::expected<Value, RunError> iter_of(LibContext& cx, Value v) {
  // The argument is released whether or not an iterator was made, so after a failure callers only
  // clean up the other values they hold.
  auto it = cx.py_iter(v);
  cx.heap.release(v);
  return it;
}

// A kind whose one value is a source made from the iterable.
std::expected<Value, RunError> make_single_source(LibContext& cx, ItertoolsKind kind,
                                                  const FromArgsSpec& spec, ArgValues&& args) {
  BoundArgs<1> b(spec);
  QOR_TRY(bind(b, cx, std::move(args)));
  // The source is opened when the object is made, so a value that cannot be iterated fails here
  // and not at the first step.
  auto it = QOR_TRY(iter_of(cx, b.take(0)));
  ItertoolsRecord r;
  r.kind = kind;
  r.first = it;
  return make(cx.heap, std::move(r));
}

std::expected<Value, RunError> make_with_callable(LibContext& cx, ItertoolsKind kind,
                                                  const FromArgsSpec& spec, ArgValues&& args) {
  BoundArgs<2> b(spec);
  QOR_TRY(bind(b, cx, std::move(args)));
  // Nothing here tests that `fn` can be called. That lets None through to `filterfalse`, which
  // gives it a meaning of its own.
  Value fn = b.take(0);
  auto it = iter_of(cx, b.take(1));
  if (!it) {
    cx.heap.release(fn);
    return std::unexpected(std::move(it.error()));
  }
  ItertoolsRecord r;
  r.kind = kind;
  r.first = fn;
  r.second = *it;
  // Dropwhile starts in the dropping state; the first kept item clears the flag for good.
  if (kind == ItertoolsKind::DropWhile) r.counters[0] = 1;
  return make(cx.heap, std::move(r));
}

std::expected<Value, RunError> make_compress(LibContext& cx, ArgValues&& args) {
  BoundArgs<2> b(sig::kCompress);
  QOR_TRY(bind(b, cx, std::move(args)));
  // Both arguments are taken out before either is opened. Opening the data consumes it even on
  // failure, so only `selectors` is left to release then; if the selectors fail, it is the data
  // iterator.
  Value selectors = b.take(1);
  auto data = iter_of(cx, b.take(0));
  if (!data) {
    cx.heap.release(selectors);
    return std::unexpected(std::move(data.error()));
  }
  auto sel = iter_of(cx, selectors);
  if (!sel) {
    cx.heap.release(*data);
    return std::unexpected(std::move(sel.error()));
  }
  ItertoolsRecord r;
  r.kind = ItertoolsKind::Compress;
  r.first = *data;
  r.second = *sel;
  return make(cx.heap, std::move(r));
}

// An islice index: nothing for None; `bad` for anything that is not an integer >= 0 (an
// uncatchable error of the conversion passes up).
std::expected<std::optional<int64_t>, RunError> islice_index(LibContext& cx, Value v,
                                                             const char* bad) {
  // The empty optional means "no limit given" and is a success; a bad value comes back as the
  // error side.
  if (v.is(ValueKind::None)) return std::optional<int64_t>();
  if (v.is(ValueKind::Bool)) return std::optional<int64_t>(v.as_bool() ? 1 : 0);
  auto n = index_to_isize(v, cx.convert(), ssize_overflow_error);
  if (!n) {
    // A catchable failure, such as a wrong type or an overflow, is replaced by the one ValueError
    // text. Uncatchable ones must not be hidden behind an error the program could catch.
    if (!n.error().is_catchable()) return std::unexpected(std::move(n.error()));
    return std::unexpected(value_error(bad));
  }
  if (*n < 0) return std::unexpected(value_error(bad));
  return std::optional<int64_t>(*n);
}

std::expected<Value, RunError> make_islice(LibContext& cx, ArgValues&& args) {
  constexpr const char* kStopText =
      "Stop argument for islice() must be None or an integer: 0 <= x <= sys.maxsize.";
  constexpr const char* kIndicesText =
      "Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize.";
  constexpr const char* kStepText = "Step for islice() must be a positive integer or None.";
  BoundArgs<4> b(sig::kIslice);
  QOR_TRY(bind(b, cx, std::move(args)));
  std::optional<int64_t> start, stop;
  int64_t step = 1;
  std::optional<RunError> failure;
  // Returns an empty optional both for None and for a failure, so the caller has to look at
  // `failure` before it goes on to the next slot.
  auto take_index = [&](std::size_t slot, const char* text) -> std::optional<int64_t> {
    Value v = b.take(slot);
    auto r = islice_index(cx, v, text);
    cx.heap.release(v);
    if (!r) {
      failure = std::move(r.error());
      return std::nullopt;
    }
    return *r;
  };
  // The number of arguments decides what slot 1 means: in `islice(it, 5)` it is the stop, in
  // `islice(it, 2, 5)` it is the start and slot 2 is the stop.
  if (!b.is_set(2)) {
    stop = take_index(1, kStopText);
  } else {
    start = take_index(1, kIndicesText);
    if (!failure) stop = take_index(2, kIndicesText);
    if (!failure && b.is_set(3)) {
      Value v = b.take(3);
      // True leaves the step at its default of 1, and False is refused like 0.
      if (v.is(ValueKind::Bool)) {
        if (!v.as_bool()) failure = value_error(kStepText);
      } else if (!v.is(ValueKind::None)) {
        auto n = index_to_isize(v, cx.convert(), ssize_overflow_error);
        if (!n) {
          failure = n.error().is_catchable() ? value_error(kStepText) : std::move(n.error());
        } else if (*n <= 0) {
          failure = value_error(kStepText);
        } else {
          step = *n;
        }
      }
      cx.heap.release(v);
    }
  }
  if (failure) {
    return std::unexpected(std::move(*failure));
  }
  // The iterable is opened last, after all indices have passed, so a bad index does not touch it.
  Value iterable = b.take(0);
  auto it = QOR_TRY(iter_of(cx, iterable));
  ItertoolsRecord r;
  r.kind = ItertoolsKind::Islice;
  r.first = it;
  // Without a stop, `second` stays Undefined, which the step reads as no limit.
  if (stop) r.second = Value::from_int(*stop);
  r.counters[0] = 0;
  r.counters[1] = start.value_or(0);
  r.counters[2] = step;
  return make(cx.heap, std::move(r));
}

std::expected<Value, RunError> make_chain(LibContext& cx, ArgValues&& args) {
  // The arguments are stored unopened. A value that cannot be iterated therefore raises only when
  // the chain reaches it, after the items of the earlier arguments.
  auto values = QOR_TRY(into_positional(std::move(args), "chain", cx.heap));
  ItertoolsRecord r;
  r.kind = ItertoolsKind::Chain;
  r.items = std::move(values);
  return make(cx.heap, std::move(r));
}

// ---- next steps ----

// Releases what a chain holds and marks it exhausted.
void chain_finish(Heap& heap, HeapId id) {
  // The record is emptied and marked before anything is released, so it no longer refers to values
  // that are being freed. The `clear` is needed because a moved-from vector has no specified
  // content.
  ItertoolsRecord& r = rec(heap, id);
  std::vector<Value> items = std::move(r.items);
  Value current = std::exchange(r.first, Value());
  r.items.clear();
  r.counters[1] = 1;
  release_values(heap, items);
  heap.release(current);
}

// A searching loop's time test: on the 64th, 128th, ... pass.
std::expected<void, RunError> pass_check(LibContext& cx, uint64_t pass) {
  // The count starts at 0 in every step, so 63 is the 64th pass; a step that finds its item sooner
  // does not ask for the deadline.
  if (pass % 64 == 63) return cx.deadline();
  return {};
}

Step next_count(LibContext& cx, HeapId id) {
  ItertoolsRecord& r = rec(cx.heap, id);
  // The sum is computed before the current number is handed out, so if the addition fails the
  // record is unchanged. With start 10 and step 5, the first call returns 10 and stores 15.
  auto sum = QOR_TRY(binary_op(cx.heap, cx.interns, BinaryOp::Add, r.first, r.second));
  ItertoolsRecord& again = rec(cx.heap, id);
  // The exchange moves the record's reference to the caller and puts the sum in its place, so
  // neither needs a clone or a release.
  return std::optional<Value>(std::exchange(again.first, sum));
}

Step next_repeat(LibContext& cx, HeapId id) {
  ItertoolsRecord& r = rec(cx.heap, id);
  // With a count of 2, two calls lower the counter to 1 and 0, and the third one ends without
  // touching it.
  if (r.counters[1]) {
    if (r.counters[0] == 0) return std::optional<Value>();
    --r.counters[0];
  }
  return std::optional<Value>(cx.heap.clone_value(r.first));
}

// The next source item of a pairwise; at the end source and previous are released.
Step pairwise_pull(LibContext& cx, HeapId id) {
  auto item = pull(cx, rec(cx.heap, id).first);
  // Only a true end clears the record. An error leaves source and previous in place, so a later
  // call can try again.
  if (item && !*item) {
    ItertoolsRecord& r = rec(cx.heap, id);
    Value src = std::exchange(r.first, Value()), prev = std::exchange(r.second, Value());
    cx.heap.release(src);
    cx.heap.release(prev);
  }
  return item;
}

Step next_pairwise(LibContext& cx, HeapId id) {
  if (rec(cx.heap, id).first.is_undefined()) return std::optional<Value>();
  // Only the first pair has to pull two items; later ones reuse the item saved as previous. From
  // a, b, c the results are (a, b) and (b, c).
  if (rec(cx.heap, id).second.is_undefined()) {
    auto first = pairwise_pull(cx, id);
    if (!first || !*first) return first;
    ItertoolsRecord& r = rec(cx.heap, id);
    if (r.first.is_undefined()) {  // the source was finished meanwhile
      cx.heap.release(**first);
      return std::optional<Value>();
    }
    // Pulling may have let a nested step store a previous item of its own, so whatever is replaced
    // here is released.
    cx.heap.release(std::exchange(r.second, **first));
  }
  auto b = pairwise_pull(cx, id);
  if (!b || !*b) return b;
  ItertoolsRecord& r = rec(cx.heap, id);
  // A nested step reached the end during the pull and released the previous item, so no pair can
  // be formed and the new item is dropped.
  if (r.second.is_undefined()) {
    cx.heap.release(**b);
    return std::optional<Value>();
  }
  // The record's reference to the previous item and the one just pulled both go into the tuple;
  // the record gets a fresh clone of the new item as its next previous.
  Value pair[2] = {r.second, **b};
  r.second = cx.heap.clone_value(**b);
  auto t = cx.heap.alloc_tuple(pair);
  if (!t) return std::unexpected(t.error().to_run_error());
  return std::optional<Value>(*t);
}

// The next item of one of a compress's sources; at the end the object is exhausted.
Step compress_pull(LibContext& cx, HeapId id, bool selectors) {
  ItertoolsRecord& r = rec(cx.heap, id);
  auto item = pull(cx, selectors ? r.second : r.first);
  // Either source running out ends the object. The flag keeps later calls from pulling again, even
  // if the other source still has items.
  if (item && !*item) rec(cx.heap, id).counters[0] = 1;
  return item;
}

Step next_compress(LibContext& cx, HeapId id) {
  for (uint64_t pass = 0;; ++pass) {
    QOR_TRY(pass_check(cx, pass));
    if (rec(cx.heap, id).counters[0]) return std::optional<Value>();
    // Data is pulled before its selector, so when the selectors run out first, one more data item
    // has been consumed and is dropped.
    auto data = compress_pull(cx, id, false);
    if (!data || !*data) return data;
    auto sel = compress_pull(cx, id, true);
    if (!sel || !*sel) {
      cx.heap.release(**data);
      return sel;
    }
    auto truth = py_bool(**sel, cx.heap, cx.interns);
    cx.heap.release(**sel);
    if (!truth) {
      cx.heap.release(**data);
      return std::unexpected(std::move(truth.error()));
    }
    // With data a, b, c and selectors 1, 0, 1, the first call returns a; the second drops b and
    // returns c.
    if (*truth) return data;
    cx.heap.release(**data);
  }
}

void islice_release_source(Heap& heap, HeapId id) {
  heap.release(std::exchange(rec(heap, id).first, Value()));
}

Step next_islice(LibContext& cx, HeapId id) {
  for (uint64_t pass = 0;; ++pass) {
    QOR_TRY(pass_check(cx, pass));
    ItertoolsRecord& r = rec(cx.heap, id);
    uint64_t position = u(r.counters[0]);
    // Tested before the pull, so nothing beyond the stop is taken from the source. With start 2,
    // stop 7 and step 3, items 2 and 5 are returned; the next call pulls and drops item 6, reaches
    // position 7 and ends.
    if (!r.second.is_undefined() && position >= u(r.second.as_int())) {
      islice_release_source(cx.heap, id);
      return std::optional<Value>();
    }
    // Decided before the pull from the position the item will have; items below the next wanted
    // index are pulled only to be dropped.
    bool skip = position < u(r.counters[1]);
    if (r.first.is_undefined()) return std::optional<Value>();
    auto item = pull(cx, r.first);
    if (!item) return item;
    if (!*item) {
      islice_release_source(cx.heap, id);
      return item;
    }
    ItertoolsRecord& again = rec(cx.heap, id);
    again.counters[0] = s(u(again.counters[0]) + 1);
    if (!skip) {
      uint64_t next = u(again.counters[1]);
      uint64_t step = u(again.counters[2]);
      // Without a stop the next index can outgrow 64 bits. It then stays at the maximum, where
      // wrapping around would make a small index and return items that should be skipped.
      next = next > std::numeric_limits<uint64_t>::max() - step
                 ? std::numeric_limits<uint64_t>::max()
                 : next + step;
      again.counters[1] = s(next);
      return item;
    }
    cx.heap.release(**item);
  }
}

Step next_chain(LibContext& cx, HeapId id) {
  for (uint64_t pass = 0;; ++pass) {
    QOR_TRY(pass_check(cx, pass));
    ItertoolsRecord& r = rec(cx.heap, id);
    if (r.counters[1]) return std::optional<Value>();
    if (!r.first.is_undefined()) {
      Value current = r.first;
      auto item = pull(cx, current);
      // An item or an error goes straight to the caller. An error does not finish the chain, and
      // the same iterator is asked again next time.
      if (!item || *item) return item;
      // The drained iterator is dropped, unless a nested step already replaced it.
      ItertoolsRecord& again = rec(cx.heap, id);
      if (again.first.bits_equal(current)) cx.heap.release(std::exchange(again.first, Value()));
      continue;
    }
    if (u(r.counters[0]) < r.items.size()) {
      Value arg = cx.heap.clone_value(r.items[u(r.counters[0])]);
      // Advanced before the argument is opened, since opening may run code that steps this chain;
      // the nested step then goes on with the next argument and not the same one.
      ++r.counters[0];
      auto it = iter_of(cx, arg);
      if (!it) {
        // Unlike an error from an open iterator, an argument that cannot be opened ends the chain,
        // and later calls report the end.
        chain_finish(cx.heap, id);
        return std::unexpected(std::move(it.error()));
      }
      ItertoolsRecord& again = rec(cx.heap, id);
      if (again.counters[1]) {  // finished by a nested step meanwhile
        cx.heap.release(*it);
        return std::optional<Value>();
      }
      // If a nested step set a current iterator while this one was being opened, it is replaced
      // and released here.
      cx.heap.release(std::exchange(again.first, *it));
      continue;
    }
    chain_finish(cx.heap, id);
    return std::optional<Value>();
  }
}

Step next_cycle(LibContext& cx, HeapId id) {
  ItertoolsRecord& r = rec(cx.heap, id);
  if (!r.first.is_undefined()) {
    Value source = r.first;
    auto item = pull(cx, source);
    if (!item) return item;
    ItertoolsRecord& again = rec(cx.heap, id);
    if (*item) {
      // Saving the item grows the record: charged to the heap before it happens.
      std::vector<Value>& saved = again.items;
      if (saved.size() == saved.capacity()) {
        // The first growth makes room for 8 items and charges 8 * 16 = 128 bytes; going from 8 to
        // 16 charges another 128. Only the added slots are counted.
        std::size_t grown = std::max<std::size_t>(saved.capacity() * 2, 8);
        if (auto ok = cx.heap.tracker().check_growth((grown - saved.capacity()) * kItemBytes);
            !ok) {
          cx.heap.release(**item);
          return std::unexpected(ok.error().to_run_error());
        }
        saved.reserve(grown);
      }
      // The list keeps its own reference, and the one that was pulled goes to the caller.
      saved.push_back(cx.heap.clone_value(**item));
      if (auto ok = cx.heap.recharge(id); !ok) {
        cx.heap.release(**item);
        return std::unexpected(ok.error().to_run_error());
      }
      return item;
    }
    // Compared first, because a nested step may have drained and released the source already.
    // Control then goes on to the replay, so the call that finds the end still returns the first
    // saved item.
    if (again.first.bits_equal(source)) cx.heap.release(std::exchange(again.first, Value()));
  }
  ItertoolsRecord& again = rec(cx.heap, id);
  // An empty source saved nothing, so the cycle ends; this test also keeps the modulo below from
  // dividing by zero.
  if (again.items.empty()) return std::optional<Value>();
  std::size_t at = u(again.counters[0]) % again.items.size();
  // With three saved items the position runs 0, 1, 2 and then back to 0.
  again.counters[0] = s((at + 1) % again.items.size());
  return std::optional<Value>(cx.heap.clone_value(again.items[at]));
}

Step next_takewhile(LibContext& cx, HeapId id) {
  ItertoolsRecord& r = rec(cx.heap, id);
  if (r.first.is_undefined() || r.second.is_undefined()) return std::optional<Value>();
  auto item = pull(cx, r.second);
  if (!item || !*item) return item;
  Value predicate = cx.heap.clone_value(rec(cx.heap, id).first);
  // The predicate call consumes the pulled reference, so a second one is kept to return if the
  // test passes.
  Value keep = cx.heap.clone_value(**item);
  auto truth = call_predicate(cx, predicate, **item, "takewhile()");
  cx.heap.release(predicate);
  if (!truth) {
    cx.heap.release(keep);
    return std::unexpected(std::move(truth.error()));
  }
  if (*truth) return std::optional<Value>(keep);
  cx.heap.release(keep);
  ItertoolsRecord& again = rec(cx.heap, id);
  // The item that failed the test is dropped, not given back to the source. Clearing both fields
  // makes the end final, even if later items would pass.
  Value p = std::exchange(again.first, Value()), src = std::exchange(again.second, Value());
  cx.heap.release(p);
  cx.heap.release(src);
  return std::optional<Value>();
}

// One filtering step of dropwhile and filterfalse: whether the item is kept.
std::expected<bool, RunError> judge(LibContext& cx, HeapId id, Value item, std::string_view label,
                                    bool keep_when) {
  // The item stays with the caller, who releases it when it is not kept or when an error comes
  // back; the predicate is given a clone.
  Value predicate = cx.heap.clone_value(rec(cx.heap, id).first);
  std::expected<bool, RunError> truth;
  // The None case belongs to `filterfalse` alone: from 0, 1, 2 it keeps just 0. For `dropwhile`,
  // None goes through the call like any other value.
  if (predicate.is(ValueKind::None) && label == "filterfalse()") {
    truth = py_bool(item, cx.heap, cx.interns);
  } else {
    truth = call_predicate(cx, predicate, cx.heap.clone_value(item), label);
  }
  cx.heap.release(predicate);
  if (!truth) return truth;
  return *truth == keep_when;
}

Step next_dropwhile(LibContext& cx, HeapId id) {
  // After the first kept item the predicate is not asked again. Dropping while x < 3 from 1, 3, 2
  // returns 3 and then 2, although 2 would fail the test.
  if (!rec(cx.heap, id).counters[0]) return pull(cx, rec(cx.heap, id).second);
  for (uint64_t pass = 0;; ++pass) {
    QOR_TRY(pass_check(cx, pass));
    auto item = pull(cx, rec(cx.heap, id).second);
    if (!item || !*item) return item;
    auto kept = judge(cx, id, **item, "dropwhile()", false);
    if (!kept) {
      cx.heap.release(**item);
      return std::unexpected(std::move(kept.error()));
    }
    if (*kept) {
      rec(cx.heap, id).counters[0] = 0;
      return item;
    }
    cx.heap.release(**item);
  }
}

Step next_filterfalse(LibContext& cx, HeapId id) {
  for (uint64_t pass = 0;; ++pass) {
    QOR_TRY(pass_check(cx, pass));
    auto item = pull(cx, rec(cx.heap, id).second);
    if (!item || !*item) return item;
    // `keep_when` is false, so an item stays when its test is false; unlike in `next_dropwhile`,
    // every item is judged.
    auto kept = judge(cx, id, **item, "filterfalse()", false);
    if (!kept) {
      cx.heap.release(**item);
      return std::unexpected(std::move(kept.error()));
    }
    if (*kept) return item;
    cx.heap.release(**item);
  }
}

Step next_starmap(LibContext& cx, HeapId id) {
  auto item = pull(cx, rec(cx.heap, id).second);
  if (!item || !*item) return item;
  // Each item is itself iterated into the positional arguments, so (2, 5) becomes a call with 2
  // and 5. The function is cloned from the record only afterwards, because iterating may run
  // program code.
  auto args = QOR_TRY(collect_iterable(cx, **item));
  Value fn = cx.heap.clone_value(rec(cx.heap, id).first);
  auto r = cx.call_many(fn, std::move(args), "starmap()");
  cx.heap.release(fn);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Value>(*r);
}

}  // namespace

std::expected<Value, RunError> itertools_call(LibContext& cx, ItertoolsKind which,
                                              ArgValues&& args) {
  using K = ItertoolsKind;
  switch (which) {
    case K::Count:
      return make_count(cx, std::move(args));
    case K::Repeat:
      return make_repeat(cx, std::move(args));
    case K::Pairwise:
      return make_single_source(cx, K::Pairwise, sig::kPairwise, std::move(args));
    case K::Compress:
      return make_compress(cx, std::move(args));
    case K::Islice:
      return make_islice(cx, std::move(args));
    case K::Chain:
      return make_chain(cx, std::move(args));
    case K::Cycle:
      return make_single_source(cx, K::Cycle, sig::kCycle, std::move(args));
    case K::TakeWhile:
      return make_with_callable(cx, K::TakeWhile, sig::kTakewhile, std::move(args));
    case K::DropWhile:
      return make_with_callable(cx, K::DropWhile, sig::kDropwhile, std::move(args));
    case K::FilterFalse:
      return make_with_callable(cx, K::FilterFalse, sig::kFilterfalse, std::move(args));
    case K::StarMap:
      return make_with_callable(cx, K::StarMap, sig::kStarmap, std::move(args));
  }
  // Reached only with a value outside the listed kinds; the arguments were not consumed by a
  // maker, so they are released before the throw.
  args.release(cx.heap);
  throw InternalFault("itertools_call: unknown function");
}

std::expected<std::optional<Value>, RunError> itertools_next(LibContext& cx, HeapId id) {
  using K = ItertoolsKind;
  K kind = rec(cx.heap, id).kind;
  // These two do not pull from another iterator, so they cannot nest and skip the recursion guard.
  if (kind == K::Count) return next_count(cx, id);
  if (kind == K::Repeat) return next_repeat(cx, id);
  // Every other kind pulls from iterators that may be itertools objects themselves.
  auto guard = RecursionGuard::enter(cx.heap.tracker());
  if (!guard) return std::unexpected(guard.error().to_run_error());
  switch (kind) {
    case K::Pairwise:
      return next_pairwise(cx, id);
    case K::Compress:
      return next_compress(cx, id);
    case K::Islice:
      return next_islice(cx, id);
    case K::Chain:
      return next_chain(cx, id);
    case K::Cycle:
      return next_cycle(cx, id);
    case K::TakeWhile:
      return next_takewhile(cx, id);
    case K::DropWhile:
      return next_dropwhile(cx, id);
    case K::FilterFalse:
      return next_filterfalse(cx, id);
    case K::StarMap:
      return next_starmap(cx, id);
    default:
      break;
  }
  throw InternalFault("itertools_next: unknown kind");
}

std::string_view itertools_type_name(ItertoolsKind kind) {
  // The kind's numeric value is the index, so the names must stand in the order of the enumerators
  // and a new kind needs its name at the matching place.
  static constexpr std::array<std::string_view, 11> kNames = {
      "itertools.count",     "itertools.repeat",      "itertools.pairwise", "itertools.compress",
      "itertools.islice",    "itertools.chain",       "itertools.cycle",    "itertools.takewhile",
      "itertools.dropwhile", "itertools.filterfalse", "itertools.starmap"};
  return kNames[static_cast<std::size_t>(kind)];
}

uint64_t itertools_length_hint(const ItertoolsRecord& r) {
  // Only a repeat with a count knows what is left: after one item of five the hint is 4. For
  // everything else, endless kinds included, 0 is given, so 0 does not mean empty.
  if (r.kind == ItertoolsKind::Repeat && r.counters[1]) return u(r.counters[0]);
  return 0;
}

}  // namespace qor::interp
