// Iteration over the built-in value kinds for the dispatch loop.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/vm/protocol_util.hpp"
#include "qor/interpreter/equality.hpp"
#include "qor/interpreter/exception_builders.hpp"
#include "qor/interpreter/hash_value.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/protocol/subscript.hpp"
#include "qor/interpreter/text_repr.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/interpreter/types/set_core.hpp"

namespace qor::interp {

using namespace vm_util;

// ---- iteration ----

bool vm_is_iterable(Vm& vm, const Value& v) {
  // Interned text and bytes are not heap objects, so they are recognised by value kind before the
  // heap lookup. The remaining answers come from the heap kind alone: nothing is allocated and no
  // iterator is advanced.
  if (v.is(ValueKind::InternString) || v.is(ValueKind::InternBytes)) return true;
  const HeapData* d = data_of(vm, v);
  if (!d) return false;
  switch (heap_kind(*d)) {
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
    case HeapKind::ItertoolsIter:
      return true;
    default:
      return false;
  }
}

VmResult vm_iter(Vm& vm, const Value& v) {
  // An interned source has no heap object to keep alive, so the heap id stays empty and the intern
  // id is stored. vm_next looks at that optional to decide where to read from.
  if (v.is(ValueKind::InternString))
    return alloc(vm, StrIteratorData{std::nullopt, v.as_string_id(), 0, false});
  if (v.is(ValueKind::InternBytes))
    return alloc(vm, BytesIteratorData{std::nullopt, v.as_bytes_id(), 0});
  const HeapData* d = data_of(vm, v);
  if (d) {
    HeapId id = v.as_ref();
    auto hold = [&]() {
      // The iterator stores the id of its source, so it needs a reference of its own. Without it
      // the source could be freed while the iterator still points at it, as with a temporary list
      // in a for loop.
      vm.heap.inc_ref(id);
      return id;
    };
    switch (heap_kind(*d)) {
      case HeapKind::List:
        return alloc(vm, ListIteratorData{hold(), 0});
      case HeapKind::Tuple:
        return alloc(vm, TupleIteratorData{0, hold()});
      case HeapKind::Str:
        // With the heap id set, the zero intern id is a filler that vm_next does not read.
        return alloc(vm, StrIteratorData{hold(), StringId{0}, 0, false});
      case HeapKind::Bytes:
        return alloc(vm, BytesIteratorData{hold(), BytesId{0}, 0});
      case HeapKind::Dict:
        return alloc(vm, DictKeyIteratorData{hold(), 0});
      case HeapKind::DictKeys:
        // A view is iterated through the dict behind it. The reference is therefore taken on the
        // dict and not on the view, which may go away while the iteration runs.
        vm.heap.inc_ref(std::get<DictKeysData>(*d).dict);
        return alloc(vm, DictKeyIteratorData{std::get<DictKeysData>(*d).dict, 0});
      case HeapKind::DictItems:
        vm.heap.inc_ref(std::get<DictItemsData>(*d).dict);
        return alloc(vm, DictItemIteratorData{std::get<DictItemsData>(*d).dict, 0});
      case HeapKind::DictValues:
        vm.heap.inc_ref(std::get<DictValuesData>(*d).dict);
        return alloc(vm, DictValueIteratorData{std::get<DictValuesData>(*d).dict, 0});
      case HeapKind::Set:
      case HeapKind::FrozenSet:
        return alloc(vm, SetIteratorData{0, hold()});
      case HeapKind::Range: {
        const auto& r = std::get<RangeData>(*d);
        // The count uses the same 128-bit formula as range indexing. The largest possible count,
        // from the smallest to the largest int64_t in steps of 1, is 2^64 - 1 and still fits the
        // unsigned remaining field.
        __int128 n = 0;
        if (r.step > 0 && r.start < r.stop) {
          n = (static_cast<__int128>(r.stop) - r.start - 1) / r.step + 1;
        } else if (r.step < 0 && r.stop < r.start) {
          n = (static_cast<__int128>(r.start) - r.stop - 1) / -static_cast<__int128>(r.step) + 1;
        }
        return alloc(vm, RangeIteratorData{r.start, r.step, static_cast<uint64_t>(n)});
      }
      case HeapKind::ListIterator:
      case HeapKind::TupleIterator:
      case HeapKind::StrIterator:
      case HeapKind::BytesIterator:
      case HeapKind::RangeIterator:
      case HeapKind::DictKeyIterator:
      case HeapKind::DictItemIterator:
      case HeapKind::DictValueIterator:
      case HeapKind::SetIterator:
        // An iterator is its own iterator: the clone refers to the same heap object, so both
        // handles share one position and advancing either moves the other.
        return vm.heap.clone_value(v);
      default:
        break;
    }
  }
  return std::unexpected(type_error(fmt::format("'{}' object is not iterable", vm.type_name(v))));
}

std::expected<std::optional<Value>, RunError> vm_next(Vm& vm, const Value& it) {
  using Next = std::expected<std::optional<Value>, RunError>;
  // The argument must be a heap reference, since as_ref() is called without a check. An empty
  // optional means the iterator is exhausted, which is distinct from an error, and a value
  // returned carries a reference the caller must release.
  HeapData& d = vm.heap.get_mut(it.as_ref());
  if (auto* li = std::get_if<ListIteratorData>(&d)) {
    const auto& items = std::get<ListData>(vm.heap.get(li->list)).items;
    // The size is read again on each call, so elements appended during a loop are still visited
    // and a list that shrinks ends the loop early without reading past its end.
    if (li->position >= items.size()) return Next(std::nullopt);
    return Next(vm.heap.clone_value(items[li->position++]));
  }
  if (auto* ti = std::get_if<TupleIteratorData>(&d)) {
    const auto& items = std::get<TupleData>(vm.heap.get(ti->tuple)).items;
    if (ti->position >= items.size()) return Next(std::nullopt);
    return Next(vm.heap.clone_value(items[ti->position++]));
  }
  if (auto* ri = std::get_if<RangeIteratorData>(&d)) {
    if (ri->remaining == 0) return Next(std::nullopt);
    int64_t v = ri->next;
    --ri->remaining;
    // The next value is advanced only while elements remain. Stepping past the last one could
    // overflow int64_t when the range ends near the limit. For start 0, stop 10, step 3 the field
    // stops at 9 and never becomes 12.
    if (ri->remaining) ri->next += ri->step;
    return Next(Value::from_int(v));
  }
  if (auto* si = std::get_if<StrIteratorData>(&d)) {
    std::string_view text = si->text
                                ? std::string_view(std::get<StrData>(vm.heap.get(*si->text)).text)
                                : vm.interns.get_str(si->interned);
    if (si->position >= text.size()) return Next(std::nullopt);
    std::size_t start = si->position++;
    // The position is a byte offset, and UTF-8 continuation bytes have the bit pattern 10xxxxxx.
    // Skipping them keeps a character whole: for "é", bytes C3 A9, the position goes from 0 to 1,
    // A9 masks to 80, and it moves on to 2.
    while (si->position < text.size() &&
           (static_cast<uint8_t>(text[si->position]) & 0xC0) == 0x80) {
      ++si->position;
    }
    std::string piece(text.substr(start, si->position - start));
    auto v = vm_text_value(vm, piece);
    if (!v) return std::unexpected(std::move(v.error()));
    return Next(*v);
  }
  if (auto* bi = std::get_if<BytesIteratorData>(&d)) {
    std::span<const uint8_t> bytes =
        bi->bytes ? std::span<const uint8_t>(std::get<BytesData>(vm.heap.get(*bi->bytes)).bytes)
                  : vm.interns.get_bytes(bi->interned);
    if (bi->position >= bytes.size()) return Next(std::nullopt);
    return Next(Value::from_int(bytes[bi->position++]));
  }
  // Returns the next live entry and leaves pos just behind it, or null at the end. Removed entries
  // remain in the vector with an undefined key and have to be skipped. The pointer leads into the
  // dict's own storage, so it must be used before the dict is changed.
  auto dict_next = [&](HeapId dict, std::size_t& pos) -> const DictEntry* {
    const auto& entries = std::get<DictData>(vm.heap.get(dict)).dict.entries;
    while (pos < entries.size() && entries[pos].key.is_undefined()) ++pos;
    if (pos >= entries.size()) return nullptr;
    return &entries[pos++];
  };
  if (auto* ki = std::get_if<DictKeyIteratorData>(&d)) {
    const DictEntry* e = dict_next(ki->dict, ki->position);
    if (!e) return Next(std::nullopt);
    return Next(vm.heap.clone_value(e->key));
  }
  if (auto* vi = std::get_if<DictValueIteratorData>(&d)) {
    const DictEntry* e = dict_next(vi->dict, vi->position);
    if (!e) return Next(std::nullopt);
    return Next(vm.heap.clone_value(e->value));
  }
  if (auto* ii = std::get_if<DictItemIteratorData>(&d)) {
    const DictEntry* e = dict_next(ii->dict, ii->position);
    if (!e) return Next(std::nullopt);
    // The tuple needs references of its own, because the dict keeps the ones in its entry.
    Value pair[2] = {vm.heap.clone_value(e->key), vm.heap.clone_value(e->value)};
    auto t = vm.heap.alloc_tuple(pair);
    if (!t) return std::unexpected(t.error().to_run_error());
    return Next(*t);
  }
  if (auto* si = std::get_if<SetIteratorData>(&d)) {
    const HeapData& sd = vm.heap.get(si->set);
    // Sets and frozen sets share one record layout, so a single loop serves both. Members that are
    // undefined are removed slots and are passed over.
    const SetRecord& rec = std::holds_alternative<SetData>(sd) ? std::get<SetData>(sd).set
                                                               : std::get<FrozenSetData>(sd).set;
    while (si->position < rec.members.size() && rec.members[si->position].value.is_undefined()) {
      ++si->position;
    }
    if (si->position >= rec.members.size()) return Next(std::nullopt);
    return Next(vm.heap.clone_value(rec.members[si->position++].value));
  }
  return std::unexpected(
      type_error(fmt::format("'{}' object is not an iterator", vm.type_name(it))));
}

std::expected<std::vector<Value>, RunError> vm_collect(Vm& vm, const Value& v) {
  // Drains v into a vector whose references pass to the caller. If v is itself an iterator,
  // vm_iter returns the same object, so v is left exhausted afterwards.
  auto it = vm_iter(vm, v);
  if (!it) return std::unexpected(std::move(it.error()));
  std::vector<Value> out;
  uint64_t steps = 0;
  while (true) {
    // The time limit is tested on every 64th step, at 64, 128 and so on, which keeps a long
    // collection interruptible at little cost per element.
    if ((++steps & 63) == 0) {
      if (auto t = vm.heap.tracker().check_time(); !t) {
        // Each early exit must give back the elements gathered so far as well as the iterator,
        // since the caller receives only the error.
        release_all(vm, out);
        vm.heap.release(*it);
        return std::unexpected(t.error().to_run_error());
      }
    }
    auto n = vm_next(vm, *it);
    if (!n) {
      release_all(vm, out);
      vm.heap.release(*it);
      return std::unexpected(std::move(n.error()));
    }
    if (!*n) break;
    out.push_back(**n);
  }
  vm.heap.release(*it);
  return out;
}

std::optional<std::size_t> vm_known_length(Vm& vm, const Value& v) {
  // An empty result means that the length is not reported here, not that it is zero or that v
  // cannot be iterated.
  const HeapData* d = data_of(vm, v);
  if (!d) return std::nullopt;
  if (auto* l = std::get_if<ListData>(d)) return l->items.size();
  if (auto* t = std::get_if<TupleData>(d)) return t->items.size();
  // The live count is used because the entry vector also contains the slots of removed keys.
  if (auto* m = std::get_if<DictData>(d)) return m->dict.live;
  return std::nullopt;
}

}  // namespace qor::interp
