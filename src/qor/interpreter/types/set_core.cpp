/*
 * Finds, inserts, removes and copies the elements of sets and frozensets by driving the shared
 * hash-table routines over a `SetRecord`. An insertion or removal by value first hashes the value,
 * then looks it up, and only then touches the record. The lookup can run program code, so the
 * record is fetched from the heap by id instead of being held across it.
 */
#include "qor/interpreter/types/set_core.hpp"

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/hash_table.hpp"
#include "qor/try.hpp"

namespace qor::interp {

SetRecord& set_record(Heap& heap, HeapId set) {
  HeapData& d = heap.get_mut(set);
  if (auto* s = std::get_if<SetData>(&d)) return s->set;
  return std::get<FrozenSetData>(d).set;
}

std::expected<StoredHash, RunError> set_element_hash(KeyContext& cx, const Value& v) {
  return hash_key(cx, v, "set element", true);
}

std::expected<std::optional<std::size_t>, RunError> set_contains_hashed(KeyContext& cx, HeapId set,
                                                                        const Value& v,
                                                                        StoredHash h) {
  // The callback lets the lookup fetch the record anew, since a program `__eq__` may change the
  // heap in between.
  return table_find(
      cx, [&]() -> SetRecord& { return set_record(cx.heap, set); }, v, h);
}

std::expected<bool, RunError> set_insert_new(KeyContext& cx, HeapId set, Value v) {
  auto h = set_element_hash(cx, v);
  if (!h) {
    cx.heap.release(v);
    return std::unexpected(std::move(h.error()));
  }
  auto found = set_contains_hashed(cx, set, v, *h);
  // `*found` is itself an optional position, so a match at position 0 still counts as present.
  if (!found || *found) {
    cx.heap.release(v);
    if (!found) return std::unexpected(std::move(found.error()));
    return false;
  }
  SetRecord& rec = set_record(cx.heap, set);
  if (auto ok = cx.heap.tracker().check_growth(table_append_growth(rec)); !ok) {
    cx.heap.release(v);
    return std::unexpected(ok.error().to_run_error());
  }
  table_append(rec, SetEntry{v, *h});
  // The record has owned `v` since the append, so this error path must not release it.
  if (auto r = cx.heap.recharge(set); !r) return std::unexpected(r.error().to_run_error());
  return true;
}

std::expected<bool, RunError> set_add(KeyContext& cx, HeapId set, Value v) {
  return set_insert_new(cx, set, v);
}

std::expected<bool, RunError> set_remove_value(KeyContext& cx, HeapId set, const Value& v) {
  auto h = QOR_TRY(set_element_hash(cx, v));
  auto found = QOR_TRY(set_contains_hashed(cx, set, v, h));
  if (!found) return false;
  // The entry leaves the table before its reference is released, so the set never holds a released
  // value.
  SetEntry e = table_take(set_record(cx.heap, set), *found);
  cx.heap.release(e.value);
  return true;
}

std::optional<Value> set_pop_last(Heap& heap, HeapId set) {
  SetRecord& s = set_record(heap, set);
  if (s.live == 0) return std::nullopt;
  return table_take(s, s.members.size() - 1).value;
}

SetRecord set_with_capacity(std::size_t n) {
  SetRecord s;
  s.members.reserve(n);
  // Keeps the load below two thirds: 5 elements fit 8 slots (15 < 16), while 6 need 16 (18 >= 16).
  std::size_t size = 8;
  while (n * 3 >= size * 2) size *= 2;
  s.index.assign(size, DictRecord::kIndexEmpty);
  return s;
}

SetRecord set_from_unique(std::vector<SetEntry> entries) {
  SetRecord s = set_with_capacity(entries.size());
  s.members = std::move(entries);
  s.live = s.members.size();
  table_rebuild_index(s, s.index.size());
  return s;
}

SetRecord set_copy(Heap& heap, const SetRecord& from) {
  SetRecord s;
  s.members.reserve(from.members.size());
  // Entries keep their positions, which is what lets the index be copied as it stands.
  for (const SetEntry& e : from.members) s.members.push_back({heap.clone_value(e.value), e.hash});
  s.index = from.index;
  s.live = from.live;
  s.removed = from.removed;
  return s;
}

}  // namespace qor::interp
