/*
 * Turns values into iterators and drains iterators into vectors under memory and deadline limits.
 * py_iter sends instances through their own `__iter__` and leaves the other kinds to
 * py_iter_builtin, whose iterators over a heap source hold a reference of it. collect_iterable
 * chains py_iter with collect, which steps an IterCursor and tests the growing item count. The
 * checked_iter_next functions work differently: they read a container in place through a
 * CheckedItemCursor, which owns the item last yielded until the next step or close.
 */
#include "qor/interpreter/types/iter.hpp"

#include <fmt/format.h>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

RunError type_error(std::string text) { return RunError::exc(ExcType::TypeError, std::move(text)); }

RunError not_iterable(const Heap& heap, const Interns& interns, const Value& v) {
  return type_error(fmt::format("'{}' object is not iterable", v.type_name(heap, interns)));
}

// These kinds are their own iterators: py_iter_builtin returns such a value as it is, and
// instance_get_iter accepts one as the result of `__iter__`. A kind left out here is refused by
// both unless it has a case of its own.
bool is_iterator_kind(HeapKind k) {
  switch (k) {
    case HeapKind::ListIterator:
    case HeapKind::DequeIterator:
    case HeapKind::TupleIterator:
    case HeapKind::StrIterator:
    case HeapKind::BytesIterator:
    case HeapKind::RangeIterator:
    case HeapKind::DictKeyIterator:
    case HeapKind::DictItemIterator:
    case HeapKind::DictValueIterator:
    case HeapKind::SetIterator:
    case HeapKind::CallableIterator:
    case HeapKind::ReScanner:
    case HeapKind::ItertoolsIter:
      return true;
    default:
      return false;
  }
}

// Searches the class and not the instance, so an `__iter__` stored on the object alone does not
// make it iterable.
std::optional<Value> class_slot(const Heap& heap, const Interns& interns, HeapId instance,
                                std::string_view name) {
  return class_lookup_str(heap, instance_class(heap, instance), name, interns);
}

bool is_instance(const Heap& heap, const Value& v) {
  return v.is_ref() && heap_kind(heap.get(v.as_ref())) == HeapKind::Instance;
}

// Testing bytes is enough without decoding, since UTF-8 encodes a character above 127 with bytes
// of 0x80 and higher only.
bool ascii_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::expected<Value, RunError> alloc_value(Heap& heap, HeapData data) {
  auto id = heap.alloc(std::move(data));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// A new iterator holding one more reference of its source `id`.
template <class Data>
std::expected<Value, RunError> over_source(Heap& heap, HeapId id, Data data) {
  // Taken before the allocation, so the iterator never exists without its reference; a failed
  // allocation gives it back.
  heap.inc_ref(id);
  auto it = heap.alloc(std::move(data));
  if (!it) {
    heap.dec_ref(id);
    return std::unexpected(it.error().to_run_error());
  }
  return Value::ref(*it);
}

// The number of values of range(start, stop, step), clamped to 0 .. 2^64 - 1.
uint64_t range_count(int64_t start, int64_t stop, int64_t step) {
  // The difference of two 64-bit bounds may need 65 bits, so it is taken in 128 bits. The step
  // must not be zero, as it is the divisor below.
  __int128 d = static_cast<__int128>(stop) - start;
  __int128 q = d / step, r = d - q * step;
  // Division truncates towards zero, so a remainder pointing the way of the step means one more
  // value. For range(0, 10, 3), q is 3 and r is 1, giving 4 values (0, 3, 6, 9); range(10, 0, -3)
  // has q 3 and r -1 and also gives 4.
  if ((r > 0 && step > 0) || (r < 0 && step < 0)) ++q;
  // A step that leads away from stop gives a zero or negative quotient, as in range(5, 0, 1) with
  // q -5, and the range is empty.
  if (q <= 0) return 0;
  __int128 max = static_cast<__int128>(UINT64_MAX);
  return static_cast<uint64_t>(q > max ? max : q);
}

// `__iter__` of an instance, with its result checked.
std::expected<Value, RunError> instance_get_iter(ContainerContext& cx, HeapId instance) {
  auto slot = class_slot(cx.heap, cx.interns, instance, "__iter__");
  // A class can set `__iter__ = None` to declare itself not iterable, so None is treated like a
  // missing method.
  if (!slot || slot->is(ValueKind::None))
    return std::unexpected(not_iterable(cx.heap, cx.interns, Value::ref(instance)));
  auto r = QOR_TRY(
      instance_get_attr_slot(cx.heap, instance, "__iter__", std::nullopt, cx.interns, cx.call));
  if (!r) return std::unexpected(not_iterable(cx.heap, cx.interns, Value::ref(instance)));
  Value it = *r;
  if (it.is_ref()) {
    HeapKind k = heap_kind(cx.heap.get(it.as_ref()));
    if (is_iterator_kind(k)) return it;
    // An instance counts as an iterator when its class has `__next__`; the method is looked up
    // here but not called.
    if (k == HeapKind::Instance && class_slot(cx.heap, cx.interns, it.as_ref(), "__next__")) {
      return it;
    }
  }
  // The name is read before the release, which may free the object it describes.
  std::string name = it.type_name(cx.heap, cx.interns);
  cx.heap.release(it);
  return std::unexpected(
      type_error(fmt::format("iter() returned non-iterator of type '{}'", name)));
}

}  // namespace

// v is only borrowed, and the iterator returned is a reference the caller must release.
std::expected<Value, RunError> py_iter(ContainerContext& cx, const Value& v) {
  if (v.is_ref() && heap_kind(cx.heap.get(v.as_ref())) == HeapKind::Instance) {
    return instance_get_iter(cx, v.as_ref());
  }
  return py_iter_builtin(cx.heap, cx.interns, v);
}

std::expected<Value, RunError> py_iter_builtin(Heap& heap, const Interns& interns, const Value& v) {
  if (v.is(ValueKind::InternString)) {
    StringId id = v.as_string_id();
    // Ids below 128 are the one-character ASCII strings (char_to_str_value uses the code point as
    // the id), so their text need not be scanned.
    bool ascii = raw(id) < 128 || ascii_text(interns.get_str(id));
    // An interned string is no heap object, so the source is empty and no reference is taken.
    return alloc_value(heap, StrIteratorData{std::nullopt, id, 0, ascii});
  }
  if (v.is(ValueKind::InternBytes)) {
    return alloc_value(heap, BytesIteratorData{std::nullopt, v.as_bytes_id(), 0});
  }
  if (!v.is_ref()) return std::unexpected(not_iterable(heap, interns, v));
  HeapId id = v.as_ref();
  // What the cases need from d is read while their arguments are built, before the new iterator is
  // allocated.
  const HeapData& d = heap.get(id);
  switch (heap_kind(d)) {
    case HeapKind::Str: {
      bool ascii = ascii_text(std::get<StrData>(d).text);
      return over_source(heap, id, StrIteratorData{id, StringId{0}, 0, ascii});
    }
    case HeapKind::Bytes:
      return over_source(heap, id, BytesIteratorData{id, BytesId{0}, 0});
    case HeapKind::List:
      return over_source(heap, id, ListIteratorData{id, 0});
    case HeapKind::Deque: {
      uint64_t mods = std::get<DequeData>(d).modifications;
      return over_source(heap, id, DequeIteratorData{id, 0, mods});
    }
    case HeapKind::Tuple:
    case HeapKind::NamedTuple:
      return over_source(heap, id, TupleIteratorData{0, id});
    case HeapKind::Dict:
      return over_source(heap, id, DictKeyIteratorData{id, 0, std::get<DictData>(d).dict.live});
    case HeapKind::DictKeys: {
      // The iterator refers to the dict behind the view and not to the view, so the view may be
      // released first.
      HeapId dict = std::get<DictKeysData>(d).dict;
      return over_source(
          heap, dict, DictKeyIteratorData{dict, 0, std::get<DictData>(heap.get(dict)).dict.live});
    }
    case HeapKind::DictItems: {
      HeapId dict = std::get<DictItemsData>(d).dict;
      return over_source(
          heap, dict, DictItemIteratorData{dict, 0, std::get<DictData>(heap.get(dict)).dict.live});
    }
    case HeapKind::DictValues: {
      HeapId dict = std::get<DictValuesData>(d).dict;
      return over_source(
          heap, dict, DictValueIteratorData{dict, 0, std::get<DictData>(heap.get(dict)).dict.live});
    }
    case HeapKind::Set:
      return over_source(heap, id, SetIteratorData{0, id, std::get<SetData>(d).set.live, false});
    case HeapKind::FrozenSet:
      return over_source(heap, id,
                         SetIteratorData{0, id, std::get<FrozenSetData>(d).set.live, true});
    case HeapKind::Range: {
      const auto& r = std::get<RangeData>(d);
      // Start, step and count are copied, so the iterator holds no reference of the range object.
      return alloc_value(heap,
                         RangeIteratorData{r.start, r.step, range_count(r.start, r.stop, r.step)});
    }
    default:
      // An iterator iterates over itself: the result is the same object with one more reference,
      // and its progress is shared.
      if (is_iterator_kind(heap_kind(d))) return heap.clone_value(v);
      return std::unexpected(not_iterable(heap, interns, v));
  }
}

// Answers without allocating an iterator or calling `__iter__`, so for an instance true means only
// that the method exists; py_iter can still fail. The built-in kinds listed must agree with the
// cases of py_iter_builtin.
bool is_iterable(const Heap& heap, const Interns& interns, const Value& v) {
  if (v.is(ValueKind::InternString) || v.is(ValueKind::InternBytes)) return true;
  if (!v.is_ref()) return false;
  switch (HeapKind k = heap_kind(heap.get(v.as_ref()))) {
    case HeapKind::Str:
    case HeapKind::Bytes:
    case HeapKind::List:
    case HeapKind::Deque:
    case HeapKind::Tuple:
    case HeapKind::NamedTuple:
    case HeapKind::Dict:
    case HeapKind::DictKeys:
    case HeapKind::DictItems:
    case HeapKind::DictValues:
    case HeapKind::Set:
    case HeapKind::FrozenSet:
    case HeapKind::Range:
      return true;
    case HeapKind::Instance: {
      auto slot = class_slot(heap, interns, v.as_ref(), "__iter__");
      return slot && !slot->is(ValueKind::None);
    }
    default:
      return is_iterator_kind(k);
  }
}

// Unlike is_iterable, this also counts `__iter__ = None` as a definition.
bool instance_defines_iter(const Heap& heap, const Interns& interns, const Value& v) {
  return is_instance(heap, v) && class_slot(heap, interns, v.as_ref(), "__iter__").has_value();
}

RunError unpack_non_iterable_error(const Heap& heap, const Interns& interns, const Value& v) {
  // An instance whose class sets `__iter__ = None` therefore gets "object is not iterable", while
  // a value with no `__iter__` of its own, such as an int, gets "cannot unpack non-iterable".
  if (instance_defines_iter(heap, interns, v)) return not_iterable(heap, interns, v);
  return type_error(
      fmt::format("cannot unpack non-iterable {} object", v.type_name(heap, interns)));
}

IterCursor::IterCursor(const Heap& heap, const Value& it) : it_(it) {
  if (it.is_ref()) hold_.emplace(HeapReader::read_ptr(heap, it.as_ref()));
}

// An empty optional marks the end of the iteration, and an error is returned apart from it. An
// item that is returned belongs to the caller.
std::expected<std::optional<Value>, RunError> IterCursor::next(ContainerContext& cx) {
  if (!it_.is_ref()) {
    return std::unexpected(type_error(
        fmt::format("'{}' object is not an iterator", it_.type_name(cx.heap, cx.interns))));
  }
  if (is_check_step(calls_)) {
    QOR_TRY(cx.deadline());
  }
  ++calls_;
  return py_next(cx, it_);
}

// Refuses a large announced size before anything is reserved for it. Nothing is tested when the
// hint is at most the threshold or no memory limit is set; otherwise the hint, cut to kPresizeCap,
// is multiplied by item_bytes and compared with the limit.
std::expected<void, RunError> precheck_presize(const Heap& heap, uint64_t hint, uint64_t threshold,
                                               std::size_t item_bytes) {
  const auto& limit = heap.tracker().limits().max_memory;
  if (hint <= threshold || !limit) return {};
  uint64_t cap = std::min<uint64_t>(hint, kPresizeCap);
  uint64_t bytes = cap * item_bytes;
  if (bytes > *limit) return std::unexpected(ResourceError::memory(*limit, bytes).to_run_error());
  return {};
}

// Tests the real number of items, since a length hint may be too low or absent. Up to 6,250 items
// pass at once; 6,251 count as 100,016 bytes.
std::expected<void, RunError> check_collected(const Heap& heap, uint64_t n) {
  const auto& limit = heap.tracker().limits().max_memory;
  if (n < 6'251) return {};
  // From 2^60 items on, n * 16 would wrap round 64 bits, so the size saturates instead.
  uint64_t bytes = n >= (uint64_t{1} << 60) ? UINT64_MAX : n * 16;
  if (!limit) {
    // Without a max memory the collected items are still bounded by the heap's absolute cap.
    auto ok = heap.tracker().check_result_size(static_cast<std::size_t>(bytes));
    if (!ok) return std::unexpected(ok.error().to_run_error());
    return {};
  }
  if (bytes > *limit) {
    return std::unexpected(
        ResourceError::memory(*limit, static_cast<std::size_t>(bytes)).to_run_error());
  }
  return {};
}

// Takes over the reference of the iterator and releases it on every return, even when the presize
// test refuses. On success the references in the vector pass to the caller.
std::expected<std::vector<Value>, RunError> collect(ContainerContext& cx, Value it) {
  std::vector<Value> out;
  uint64_t hint = length_hint(cx, it);
  uint64_t cap = std::min<uint64_t>(hint, kPresizeCap);
  std::expected<void, RunError> status = precheck_presize(cx.heap, hint, 6'250, 16);
  if (status) {
    // The cursor is closed before the iterator is released below.
    IterCursor cursor(cx.heap, it);
    for (uint64_t n = 0;;) {
      auto item = cursor.next(cx);
      if (!item) {
        status = std::unexpected(std::move(item.error()));
        break;
      }
      if (!*item) break;
      ++n;
      status = check_collected(cx.heap, n);
      // The deadline is tested only while the memory test holds, so a memory error is not
      // overwritten.
      if (status && is_check_step(n)) status = cx.deadline();
      if (!status) {
        // This item is not in the vector yet, so the cleanup at the end would miss it.
        cx.heap.release(**item);
        break;
      }
      if (out.size() == out.capacity()) {
        // The hint is asked for again each time the vector is full, and the extra 1 makes room for
        // the current item even when the hint is 0: with 10 items held, 11 are reserved.
        uint64_t h = std::min<uint64_t>(cap, length_hint(cx, it));
        out.reserve(out.size() + static_cast<std::size_t>(h) + 1);
      }
      out.push_back(**item);
    }
  }
  cx.heap.release(it);
  if (!status) {
    for (Value& v : out) cx.heap.release(v);
    return std::unexpected(std::move(status.error()));
  }
  return out;
}

std::expected<std::vector<Value>, RunError> collect_iterable(ContainerContext& cx, Value v) {
  auto it = py_iter(cx, v);
  // Released on success and failure alike; an iterator over a heap source holds its own reference,
  // so the source survives this.
  cx.heap.release(v);
  if (!it) return std::unexpected(std::move(it.error()));
  return collect(cx, *it);
}

// Takes no reference of the container, so the caller must keep it alive while the cursor is in
// use. The recorded size is filled in for sets and frozen sets and stays 0 for other containers,
// whose steps do not read it.
CheckedItemCursor CheckedItemCursor::over(const Heap& heap, HeapId container) {
  CheckedItemCursor c{container, Value::undefined(), 0, 0, 0};
  const HeapData& d = heap.get(container);
  if (const auto* s = std::get_if<SetData>(&d)) c.recorded = s->set.live;
  if (const auto* f = std::get_if<FrozenSetData>(&d)) c.recorded = f->set.live;
  return c;
}

void CheckedItemCursor::close(Heap& heap) {
  heap.release(current);
  // Reset so that the next step or another close does not release the same item twice.
  current = Value::undefined();
}

namespace {

// The common start of a cursor step: the held item is given back and every 64th step tests
// the deadline.
std::expected<void, RunError> cursor_step(ContainerContext& cx, CheckedItemCursor& c) {
  // An item from the previous step loses the cursor's reference here, so a caller that needs it
  // longer has to clone it.
  c.close(cx.heap);
  if (is_check_step(c.index)) return cx.deadline();
  return {};
}

std::expected<std::optional<Value>, RunError> yield_item(ContainerContext& cx, CheckedItemCursor& c,
                                                         Value item) {
  // One clone is made and kept in the cursor. The value returned is that same reference, so the
  // caller must not release it.
  c.current = cx.heap.clone_value(item);
  ++c.index;
  return c.current;
}

}  // namespace

std::expected<std::optional<Value>, RunError> checked_iter_next_tuple(ContainerContext& cx,
                                                                      CheckedItemCursor& c) {
  QOR_TRY(cursor_step(cx, c));
  // Read from the heap again on every call, so no reference into the items is kept between steps.
  const auto& items = std::get<TupleData>(cx.heap.get(c.container)).items;
  if (c.index >= items.size()) return std::nullopt;
  return yield_item(cx, c, items[c.index]);
}

std::expected<std::optional<Value>, RunError> checked_iter_next_namedtuple(ContainerContext& cx,
                                                                           CheckedItemCursor& c) {
  QOR_TRY(cursor_step(cx, c));
  const auto& items = std::get<NamedTupleData>(cx.heap.get(c.container)).rec->items;
  if (c.index >= items.size()) return std::nullopt;
  return yield_item(cx, c, items[c.index]);
}

// Uses two counters: index counts the items yielded, raw is the position in the member list, which
// may contain empty entries left by removals. With members a, empty, b, the second step moves raw
// from 1 to 2, yields b, and leaves index at 2 and raw at 3.
std::expected<std::optional<Value>, RunError> checked_iter_next_set(ContainerContext& cx,
                                                                    CheckedItemCursor& c) {
  QOR_TRY(cursor_step(cx, c));
  const HeapData& d = cx.heap.get(c.container);
  const SetRecord& s = std::holds_alternative<SetData>(d) ? std::get<SetData>(d).set
                                                          : std::get<FrozenSetData>(d).set;
  if (s.live != c.recorded) {
    return std::unexpected(
        RunError::exc(ExcType::RuntimeError, "Set changed size during iteration"));
  }
  // Ends as soon as the recorded number of items has been yielded, without scanning for further
  // members.
  if (c.index >= c.recorded) return std::nullopt;
  while (c.raw < s.members.size() && s.members[c.raw].value.is_undefined()) ++c.raw;
  if (c.raw >= s.members.size()) return std::nullopt;
  return yield_item(cx, c, s.members[c.raw++].value);
}

std::expected<std::optional<Value>, RunError> checked_iter_next_list(ContainerContext& cx,
                                                                     CheckedItemCursor& c) {
  QOR_TRY(cursor_step(cx, c));
  const auto& items = std::get<ListData>(cx.heap.get(c.container)).items;
  // The length is read anew at each step and not compared with an earlier one: items appended
  // during the walk are still visited, and a list that shrinks below index ends it.
  if (c.index >= items.size()) return std::nullopt;
  return yield_item(cx, c, items[c.index]);
}

// Encodes one code point as UTF-8, except that ASCII maps straight to its interned string without
// an allocation. The range of cp is not tested, so the caller must pass a valid code point.
std::expected<Value, RunError> char_to_str_value(Heap& heap, uint32_t cp) {
  if (cp < 128) return Value::intern_string(StringId{cp});
  char buf[4];
  std::size_t n;
  if (cp < 0x800) {
    // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    // Four bytes carry 3, 6, 6 and 6 bits: 0x1F600 becomes F0 9F 98 80.
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  auto v = heap.str_value_from_text(std::string_view(buf, n));
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

SortHooks ContainerContext::sort_hooks() {
  SortHooks h{heap, interns, cmp, {}, deadline, call_key, key_context};
  // The lambda captures this context by pointer, so the hooks must not outlive it. It wraps the
  // single argument into NativeCallArgs, the form that call expects.
  h.call = [this](const Value& callable, Value arg, std::string_view label) {
    NativeCallArgs args;
    args.args[0] = arg;
    args.count = 1;
    return call(callable, args, label);
  };
  return h;
}

std::expected<Value, RunError> call_native(ContainerContext& cx, const Value& callable,
                                           NativeCallArgs args, std::string_view label) {
  return cx.call(callable, args, label);
}

bool is_stop_iteration(const RunError& e) {
  // Catchability is tested first, so the exception type is not asked of an error the program
  // cannot catch.
  return e.is_catchable() && e.exc_type() == ExcType::StopIteration;
}

}  // namespace qor::interp
