/*
 * Turns a heap payload into the ids it references, choosing the branch for the payload's type at
 * compile time and passing the ids to a callback. Values and optional ids go through small local
 * lambdas that drop whatever is not a reference. Heap::free_entry uses the visits to queue what a
 * dead entry gives back; Heap::collect_cycles uses them to subtract counts and later to restore
 * them. Both need the visits to match the counts the payload holds: a missed one leaks an entry,
 * an extra one can free an entry still in use.
 */
#pragma once
// The children of a heap payload: every heap reference it holds, one visit per reference
// (a child referenced twice is visited twice). Freeing releases them and the collector follows
// them. Holds-references flags are honoured: while clear, the values are not walked.

#include <type_traits>
#include <variant>

#include "qor/interpreter/heap/heap_data.hpp"

namespace qor::interp {

// The callback must leave the payload unchanged, since the loops run directly over its storage.
// Visit order shows in dec_ref_full, which takes its work list from the back: the child visited
// last is released first.
template <class F>
void for_each_child(const HeapData& data, F&& f) {
  auto val = [&](const Value& v) {
    if (v.is_ref()) f(v.as_ref());
  };
  auto vals = [&](std::span<const Value> vs) {
    for (const Value& v : vs) val(v);
  };
  auto opt_id = [&](const std::optional<HeapId>& id) {
    if (id) f(*id);
  };
  auto dict = [&](const DictRecord& d) {
    // The kind slot is outside the flag: dict_append and namespace_store set holds_refs from keys
    // and values only, so a reference here must be visited before the early return.
    if (d.kind_slot) val(*d.kind_slot);
    if (!d.holds_refs) return;
    // Entries with an undefined key are not skipped, so a reference left in such an entry's value
    // would still be visited.
    for (const DictEntry& e : d.entries) {
      val(e.key);
      val(e.value);
    }
  };
  auto set = [&](const SetRecord& s) {
    for (const SetEntry& e : s.members) val(e.value);
  };
  // The chain has no final else: a payload type without a branch still compiles and reports no
  // children, so its references would not be given back when it is freed.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        // free_entry walks list and tuple items itself instead of calling this function, so a
        // reference added to either payload must be handled there too.
        if constexpr (std::is_same_v<T, ListData>) {
          if (p.holds_refs) vals(p.items);
        } else if constexpr (std::is_same_v<T, DequeData>) {
          if (!p.holds_refs || p.length == 0) return;
          // The two contiguous halves of the ring: from start to the end of the buffer, then
          // from its beginning.
          std::size_t first = std::min(p.length, p.capacity - p.start);
          // With capacity 8, start 6 and length 5, first is min(5, 2) = 2: slots 6 and 7 are
          // visited, then slots 0 to 2. A ring that does not wrap leaves the second span empty.
          vals(std::span<const Value>(p.ring.get() + p.start, first));
          vals(std::span<const Value>(p.ring.get(), p.length - first));
        } else if constexpr (std::is_same_v<T, TupleData>) {
          if (p.holds_refs) vals(p.items.span());
        } else if constexpr (std::is_same_v<T, NamedTupleData>) {
          opt_id(p.rec->cls);
          if (p.rec->holds_refs) vals(p.rec->items.span());
        } else if constexpr (std::is_same_v<T, NamedTupleClassData>) {
          if (!p.rec->holds_refs) return;
          vals(p.rec->defaults);
          val(p.rec->module);
        } else if constexpr (std::is_same_v<T, DictData>) {
          dict(p.dict);
        } else if constexpr (std::is_same_v<T, DictKeysData> || std::is_same_v<T, DictItemsData> ||
                             std::is_same_v<T, DictValuesData>) {
          // A view holds the id of the dict's entry, not a record. The keys and values are
          // children of that entry, and visiting them here would count them twice.
          f(p.dict);
        } else if constexpr (std::is_same_v<T, SetData> || std::is_same_v<T, FrozenSetData>) {
          set(p.set);
        } else if constexpr (std::is_same_v<T, ClosureData>) {
          for (HeapId c : p.cells) f(c);
          vals(p.defaults);
        } else if constexpr (std::is_same_v<T, FunctionDefaultsData>) {
          vals(p.defaults);
        } else if constexpr (std::is_same_v<T, CellData>) {
          val(p.value);
        } else if constexpr (std::is_same_v<T, ExceptionObjData>) {
          val(p.args);
        } else if constexpr (std::is_same_v<T, HostClassData>) {
          f(p.rec->class_type);
          dict(p.rec->attrs);
        } else if constexpr (std::is_same_v<T, HostClassTypeData> || std::is_same_v<T, ClassData>) {
          dict(p.rec->ns);
        } else if constexpr (std::is_same_v<T, InstanceData>) {
          f(p.rec->cls);
          dict(p.rec->attrs);
        } else if constexpr (std::is_same_v<T, BoundMethodData>) {
          val(p.receiver);
          val(p.function);
        } else if constexpr (std::is_same_v<T, DataclassFieldData>) {
          val(p.annotation);
          val(p.default_value);
        } else if constexpr (std::is_same_v<T, ListIteratorData>) {
          f(p.list);
        } else if constexpr (std::is_same_v<T, DequeIteratorData>) {
          f(p.deque);
        } else if constexpr (std::is_same_v<T, TupleIteratorData>) {
          f(p.tuple);
        } else if constexpr (std::is_same_v<T, StrIteratorData>) {
          opt_id(p.text);
        } else if constexpr (std::is_same_v<T, BytesIteratorData>) {
          opt_id(p.bytes);
        } else if constexpr (std::is_same_v<T, DictKeyIteratorData> ||
                             std::is_same_v<T, DictItemIteratorData> ||
                             std::is_same_v<T, DictValueIteratorData>) {
          f(p.dict);
        } else if constexpr (std::is_same_v<T, SetIteratorData>) {
          f(p.set);
        } else if constexpr (std::is_same_v<T, CallableIteratorData>) {
          val(p.callable);
          val(p.sentinel);
        } else if constexpr (std::is_same_v<T, ModuleData>) {
          dict(p.rec->ns);
        } else if constexpr (std::is_same_v<T, CoroutineData>) {
          vals(p.namespace_values);
        } else if constexpr (std::is_same_v<T, GatherFutureData>) {
          for (HeapId c : p.rec->children) f(c);
          opt_id(p.rec->waiter);
          for (const auto& r : p.rec->results)
            if (r) val(*r);
          val(p.rec->done);
        } else if constexpr (std::is_same_v<T, ExternalFutureData>) {
          opt_id(p.rec->waiter);
          val(p.rec->resolved);
        } else if constexpr (std::is_same_v<T, OpenFileData>) {
          opt_id(p.rec->buffer);
        } else if constexpr (std::is_same_v<T, ReMatchData>) {
          val(p.rec->subject);
        } else if constexpr (std::is_same_v<T, ReScannerData>) {
          val(p.subject);
        } else if constexpr (std::is_same_v<T, DateTimeData> || std::is_same_v<T, TimeData>) {
          opt_id(p.tz);
        } else if constexpr (std::is_same_v<T, ItertoolsIterData>) {
          val(p.rec->first);
          val(p.rec->second);
          vals(p.rec->items);
        } else if constexpr (std::is_same_v<T, PartialData>) {
          val(p.rec->function);
          vals(p.rec->args);
          // Keyword names are values too, so one that is a heap reference has a count to give
          // back.
          for (const auto& [k, v] : p.rec->keywords) {
            val(k);
            val(v);
          }
        }
        // Str, Bytes, Range, Slice, RangeIterator, LongInt, Path, RePattern,
        // ExternalFunction, Date, TimeDelta, TimeZone, DataclassParams: no children.
      },
      data);
}

}  // namespace qor::interp
