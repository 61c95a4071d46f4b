// One step of every builtin iterator kind, and their length hints. Each step re-reads its
// record and its source after any program code it ran: nothing points into the heap across a
// call.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/types/iter.hpp"
#include "qor/interpreter/types/library_kinds.hpp"

namespace qor::interp {

namespace {

using Step = std::expected<std::optional<Value>, RunError>;

RunError not_an_iterator(const Heap& heap, const Interns& interns, const Value& v) {
  return RunError::exc(ExcType::TypeError,
                       fmt::format("'{}' object is not an iterator", v.type_name(heap, interns)));
}

// The text comes from the heap when `text` is set, otherwise from the intern table. The returned
// view borrows from that storage, so it must not be kept across an allocation or a program call.
std::string_view str_source(const Heap& heap, const Interns& interns, const StrIteratorData& s) {
  if (s.text) return std::get<StrData>(heap.get(*s.text)).text;
  return interns.get_str(s.interned);
}

// Chooses between heap and interned bytes in the same way; the span is borrowed under the same
// rule.
std::span<const uint8_t> bytes_source(const Heap& heap, const Interns& interns,
                                      const BytesIteratorData& b) {
  if (b.bytes) return std::get<BytesData>(heap.get(*b.bytes)).bytes;
  return interns.get_bytes(b.interned);
}

// Reads the sequence length off the lead byte: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0
// gives 4. A continuation byte (0x80 to 0xBF) would give 2, so the caller must rule those out
// first.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// `position` is a byte offset that moves by whole characters, so it must rest on a lead byte or at
// the end of the text. The two faults below guard that rule.
Step str_step(Heap& heap, const Interns& interns, HeapId id) {
  auto& s = std::get<StrIteratorData>(heap.get_mut(id));
  std::string_view text = str_source(heap, interns, s);
  if (s.position > text.size()) throw InternalFault("str iterator position past its text");
  std::string_view rest = text.substr(s.position);
  if (rest.empty()) return std::nullopt;
  auto lead = static_cast<unsigned char>(rest[0]);
  if ((lead & 0xC0) == 0x80) throw InternalFault("str iterator position inside a character");
  // Capping the length at what is left keeps the loop below inside the text if the last sequence
  // is cut short.
  std::size_t n = std::min(utf8_length(lead), rest.size());
  // The mask drops the length bits of the lead byte, then each continuation byte adds six bits.
  // For the bytes C3 A9, n is 2, the mask is 0x1F, the lead leaves 3, and 3 << 6 | 0x29 gives
  // 0xE9.
  uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) cp = cp << 6 | (static_cast<unsigned char>(rest[i]) & 0x3F);
  s.position += n;
  auto v = char_to_str_value(heap, cp);
  if (!v) {
    // Undoes the advance, so a failed step has not skipped a character. The record is looked up
    // again because an allocation was attempted in between.
    std::get<StrIteratorData>(heap.get_mut(id)).position -= n;
    return std::unexpected(std::move(v.error()));
  }
  return *v;
}

template <class Data>
const DictRecord& dict_of(const Heap& heap, const Data& it) {
  return std::get<DictData>(heap.get(it.dict)).dict;
}

// The dict iterators: a length change since creation raises at every later step; the end,
// once reached, is final.
template <class Data, class Make>
Step dict_step(Heap& heap, HeapId id, Make make) {
  auto& it = std::get<Data>(heap.get_mut(id));
  // Tested before the length, so an iterator that has reached its end keeps reporting the end even
  // if the dict grows later.
  if (it.exhausted) return std::nullopt;
  const DictRecord& d = dict_of(heap, it);
  // Compares the count of live entries, not their contents. The record is left as it is, so the
  // next step makes the same test again.
  if (d.live != it.recorded_len) {
    return std::unexpected(
        RunError::exc(ExcType::RuntimeError, "dictionary changed size during iteration"));
  }
  // Removed entries stay in `entries` with an undefined key and are passed over. With the slots a,
  // removed, c and position 1, the loop stops at 2, and the step yields c and leaves the position
  // at 3.
  while (it.position < d.entries.size() && d.entries[it.position].key.is_undefined()) {
    ++it.position;
  }
  if (it.position >= d.entries.size()) {
    it.exhausted = true;
    return std::nullopt;
  }
  const DictEntry& e = d.entries[it.position];
  ++it.position;
  // Plain copies without references of their own; `make` clones whatever it hands out.
  Value key = e.key, value = e.value;
  // `it` and `e` are not used past this point: `make` may allocate.
  return make(key, value);
}

// Serves sets and frozensets alike. With `frozen` set the size test is skipped; otherwise it comes
// before the search for the next member, so a size change is reported even when no members are
// left.
Step set_step(Heap& heap, HeapId id) {
  auto& it = std::get<SetIteratorData>(heap.get_mut(id));
  const HeapData& d = heap.get(it.set);
  const SetRecord& s = std::holds_alternative<SetData>(d) ? std::get<SetData>(d).set
                                                          : std::get<FrozenSetData>(d).set;
  if (!it.frozen && s.live != it.recorded_len) {
    return std::unexpected(
        RunError::exc(ExcType::RuntimeError, "Set changed size during iteration"));
  }
  while (it.position < s.members.size() && s.members[it.position].value.is_undefined()) {
    ++it.position;
  }
  if (it.position >= s.members.size()) return std::nullopt;
  return heap.clone_value(s.members[it.position++].value);
}

// Calls the callable once per step and ends when the result equals the sentinel or StopIteration
// is raised; both ends go through `finish`. Any other error is passed on without closing the
// iterator, so a later step can call again.
Step callable_step(ContainerContext& cx, HeapId id) {
  auto& it = std::get<CallableIteratorData>(cx.heap.get_mut(id));
  if (it.exhausted) return std::nullopt;
  // Held clones: the callable may drop every other reference to this iterator's parts.
  Value callable = cx.heap.clone_value(it.callable);
  Value sentinel = cx.heap.clone_value(it.sentinel);
  // The program code may already have stepped this same iterator to its end, so the record is read
  // afresh, and a set flag means its parts were given back. The fields become None before the
  // releases, so the record never refers to a value it has given up.
  auto finish = [&]() {
    auto& rec = std::get<CallableIteratorData>(cx.heap.get_mut(id));
    if (rec.exhausted) return;
    rec.exhausted = true;
    Value c = rec.callable, s = rec.sentinel;
    rec.callable = Value::none();
    rec.sentinel = Value::none();
    cx.heap.release(c);
    cx.heap.release(s);
  };
  auto r = cx.call(callable, NativeCallArgs{}, "iter(callable, sentinel)");
  cx.heap.release(callable);
  if (!r) {
    cx.heap.release(sentinel);
    if (is_stop_iteration(r.error())) {
      finish();
      return std::nullopt;
    }
    return std::unexpected(std::move(r.error()));
  }
  // From here every way out must release `sentinel`, and also `result` unless it is the item being
  // returned.
  Value result = *r;
  // Identical bits count as equal without asking `cx.eq`. A NaN sentinel that comes back unchanged
  // therefore ends the loop, although NaN does not equal itself by value.
  bool equal = result.bits_equal(sentinel);
  if (!equal) {
    auto eq = cx.eq(result, sentinel);
    if (!eq) {
      cx.heap.release(result);
      cx.heap.release(sentinel);
      return std::unexpected(std::move(eq.error()));
    }
    equal = *eq;
  }
  cx.heap.release(sentinel);
  if (!equal) return result;
  cx.heap.release(result);
  finish();
  return std::nullopt;
}

Step instance_step(ContainerContext& cx, HeapId id) {
  const Value self = Value::ref(id);
  // The class itself must provide `__next__`; one stored only on the instance does not make it an
  // iterator.
  if (!class_lookup_str(cx.heap, instance_class(cx.heap, id), "__next__", cx.interns)) {
    return std::unexpected(not_an_iterator(cx.heap, cx.interns, self));
  }
  auto r = instance_get_attr_slot(cx.heap, id, "__next__", std::nullopt, cx.interns, cx.call);
  if (!r) {
    // StopIteration from the program is turned into the plain end here, while other errors go on
    // to the caller.
    if (is_stop_iteration(r.error())) return std::nullopt;
    return std::unexpected(std::move(r.error()));
  }
  if (!*r) return std::unexpected(not_an_iterator(cx.heap, cx.interns, self));
  return **r;
}

}  // namespace

namespace {

// One step of the kinds whose step runs no program code; `native` is cleared for every other
// kind (nothing is done then).
Step native_step(Heap& heap, const Interns& interns, HeapId id, bool& native) {
  // Set up front because the cases below return directly; the default branch clears it when the
  // kind has no library step either.
  native = true;
  switch (heap_kind(heap.get(id))) {
    case HeapKind::ListIterator: {
      auto& it = std::get<ListIteratorData>(heap.get_mut(id));
      const auto& items = std::get<ListData>(heap.get(it.list)).items;
      // The size is read from the list at this step, not remembered, so items appended during the
      // loop are still reached and a shrunken list ends it early.
      if (it.position >= items.size()) return std::nullopt;
      return heap.clone_value(items[it.position++]);
    }
    case HeapKind::DequeIterator: {
      auto& it = std::get<DequeIteratorData>(heap.get_mut(id));
      const auto& dq = std::get<DequeData>(heap.get(it.deque));
      // Tested before the end, so a change to the deque is reported even when no items are left.
      if (dq.modifications != it.modifications) {
        return std::unexpected(
            RunError::exc(ExcType::RuntimeError, "deque mutated during iteration"));
      }
      if (it.position >= dq.length) return std::nullopt;
      // Maps the logical position onto the ring. With start 6, capacity 8 and position 3, the sum
      // 9 wraps to slot 1. One subtraction is enough as long as start is below the capacity and
      // length does not exceed it.
      std::size_t slot = dq.start + it.position;
      if (slot >= dq.capacity) slot -= dq.capacity;
      ++it.position;
      return heap.clone_value(dq.ring[slot]);
    }
    case HeapKind::TupleIterator: {
      auto& it = std::get<TupleIteratorData>(heap.get_mut(id));
      const HeapData& src = heap.get(it.tuple);
      const TupleItems& items = std::holds_alternative<TupleData>(src)
                                    ? std::get<TupleData>(src).items
                                    : std::get<NamedTupleData>(src).rec->items;
      if (it.position >= items.size()) return std::nullopt;
      return heap.clone_value(items[it.position++]);
    }
    case HeapKind::StrIterator:
      return str_step(heap, interns, id);
    case HeapKind::BytesIterator: {
      auto& it = std::get<BytesIteratorData>(heap.get_mut(id));
      auto bytes = bytes_source(heap, interns, it);
      if (it.position >= bytes.size()) return std::nullopt;
      return Value::from_int(bytes[it.position++]);
    }
    case HeapKind::RangeIterator: {
      auto& it = std::get<RangeIteratorData>(heap.get_mut(id));
      if (it.remaining == 0) return std::nullopt;
      Value v = Value::from_int(it.next);
      // `next` moves only while items remain, so the sum never goes a step beyond the last item,
      // where it could overflow. For 0, 2, 4, `remaining` runs 3, 2, 1, 0 and `next` stays at 4.
      if (--it.remaining > 0) it.next += it.step;
      return v;
    }
    case HeapKind::DictKeyIterator:
      return dict_step<DictKeyIteratorData>(
          heap, id, [&](Value k, Value) -> Step { return heap.clone_value(k); });
    case HeapKind::DictValueIterator:
      return dict_step<DictValueIteratorData>(
          heap, id, [&](Value, Value v) -> Step { return heap.clone_value(v); });
    case HeapKind::DictItemIterator:
      return dict_step<DictItemIteratorData>(heap, id, [&](Value k, Value v) -> Step {
        Value pair[2] = {heap.clone_value(k), heap.clone_value(v)};
        auto t = heap.alloc_tuple(pair);
        if (!t) return std::unexpected(t.error().to_run_error());
        return *t;
      });
    case HeapKind::SetIterator:
      return set_step(heap, id);
    default:
      // A library iterator that needs nothing of the program steps through its module.
      if (auto step = library_kind(heap_kind(heap.get(id))).step) return step(heap, interns, id);
      native = false;
      return std::nullopt;
  }
}

}  // namespace

// The two layers of optional mean different things: an empty outer value is a kind not handled
// here, while a present step holding nothing is an iterator at its end. Confusing them would make
// `py_next` reject a finished list iterator as not an iterator.
std::optional<Step> py_next_native(Heap& heap, const Interns& interns, HeapId id) {
  bool native = false;
  Step step = native_step(heap, interns, id, native);
  if (!native) return std::nullopt;
  return step;
}

// Tries the native kinds first, then those that may run program code. A value outside the heap,
// such as a small int, gets the same TypeError as a heap value of a kind that cannot be stepped.
Step py_next(ContainerContext& cx, const Value& itv) {
  if (!itv.is_ref()) return std::unexpected(not_an_iterator(cx.heap, cx.interns, itv));
  HeapId id = itv.as_ref();
  if (auto step = py_next_native(cx.heap, cx.interns, id)) return std::move(*step);
  switch (heap_kind(cx.heap.get(id))) {
    case HeapKind::CallableIterator:
      return callable_step(cx, id);
    case HeapKind::Instance:
      return instance_step(cx, id);
    case HeapKind::ItertoolsIter:
      // This kind is stepped through a hook in the context; arriving here with the hook unset is
      // an internal fault, not an error the program made.
      if (!cx.itertools_next) throw InternalFault("itertools objects need the itertools hook");
      return cx.itertools_next(id);
    default:
      return std::unexpected(not_an_iterator(cx.heap, cx.interns, itv));
  }
}

uint64_t length_hint(const ContainerContext& cx, const Value& itv) {
  const Heap& heap = cx.heap;
  if (!itv.is_ref()) return 0;
  // Stops at 0 when the source has shrunk below the position: a list of 2 items with the position
  // at 5 gives 0, not a wrapped unsigned difference.
  auto left = [](std::size_t len, std::size_t pos) -> uint64_t {
    return len > pos ? len - pos : 0;
  };
  const HeapData& d = heap.get(itv.as_ref());
  switch (heap_kind(d)) {
    case HeapKind::ListIterator: {
      const auto& it = std::get<ListIteratorData>(d);
      return left(std::get<ListData>(heap.get(it.list)).items.size(), it.position);
    }
    case HeapKind::DequeIterator: {
      const auto& it = std::get<DequeIteratorData>(d);
      return left(std::get<DequeData>(heap.get(it.deque)).length, it.position);
    }
    case HeapKind::TupleIterator: {
      const auto& it = std::get<TupleIteratorData>(d);
      const HeapData& src = heap.get(it.tuple);
      std::size_t n = std::holds_alternative<TupleData>(src)
                          ? std::get<TupleData>(src).items.size()
                          : std::get<NamedTupleData>(src).rec->items.size();
      return left(n, it.position);
    }
    case HeapKind::StrIterator: {
      const auto& it = std::get<StrIteratorData>(d);
      std::string_view text = str_source(heap, cx.interns, it);
      // Counts the bytes that are not continuation bytes, one per character, which means walking
      // the rest of the text. The bytes 61 C3 A9 give 2.
      uint64_t n = 0;
      for (std::size_t i = it.position; i < text.size(); ++i) {
        n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
      }
      return n;
    }
    case HeapKind::BytesIterator: {
      const auto& it = std::get<BytesIteratorData>(d);
      return left(bytes_source(heap, cx.interns, it).size(), it.position);
    }
    case HeapKind::RangeIterator:
      return std::get<RangeIteratorData>(d).remaining;
    case HeapKind::DictKeyIterator: {
      const auto& it = std::get<DictKeyIteratorData>(d);
      // Works from the length recorded at creation, so the dict itself is not read.
      return it.exhausted ? 0 : left(it.recorded_len, it.position);
    }
    case HeapKind::DictItemIterator: {
      const auto& it = std::get<DictItemIteratorData>(d);
      return it.exhausted ? 0 : left(it.recorded_len, it.position);
    }
    case HeapKind::DictValueIterator: {
      const auto& it = std::get<DictValueIteratorData>(d);
      return it.exhausted ? 0 : left(it.recorded_len, it.position);
    }
    case HeapKind::SetIterator: {
      const auto& it = std::get<SetIteratorData>(d);
      return left(it.recorded_len, it.position);
    }
    default:
      // What a library iterator can still tell it holds (0 when it cannot tell).
      if (auto hint = library_kind(heap_kind(d)).length_hint) return hint(heap, itv.as_ref());
      return 0;
  }
}

}  // namespace qor::interp
