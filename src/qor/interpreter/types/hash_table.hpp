#pragma once
// The search, insertion and removal shared by dicts and sets. Both keep their entries in
// insertion order with each key's stored hash, and an open-addressing index of entry
// positions (the layout of `DictRecord` and `SetRecord`). The search stays correct when a
// program `__eq__` changes the very container being searched: it never holds a reference into
// the entry storage across program code, works on cloned snapshots of the candidate keys, and
// re-validates position, stored hash and key identity after every comparison that may have run
// program code, restarting when they no longer match.
//
// Removal leaves a removed marker in the index and an empty entry (Undefined key) in place, so
// it costs amortised O(1); once empty entries outnumber the live ones the entries are compacted
// (order kept) and the index rebuilt.

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/key_ops.hpp"
#include "qor/try.hpp"

namespace qor::interp {

inline Value& entry_key(DictEntry& e) { return e.key; }
inline const Value& entry_key(const DictEntry& e) { return e.key; }
inline Value& entry_key(SetEntry& e) { return e.value; }
inline const Value& entry_key(const SetEntry& e) { return e.value; }
inline auto& entries_of(DictRecord& r) { return r.entries; }
inline const auto& entries_of(const DictRecord& r) { return r.entries; }
inline auto& entries_of(SetRecord& r) { return r.members; }
inline const auto& entries_of(const SetRecord& r) { return r.members; }

// The probe sequence over a power-of-two index (the one the object model's namespace lookups
// use): every slot is reached and all hash bits take part.
struct TableProbe {
  std::size_t mask, i;
  uint64_t perturb;
  TableProbe(std::size_t size, StoredHash h) : mask(size - 1), i(h & (size - 1)), perturb(h) {}
  void next() {
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
};

// Re-places every live position into an index of `size` empty slots.
// The bytes the next `table_append` allocates afresh: the entry list when it is full (it
// doubles, and the old list is held while the entries move) and the index when the append
// crosses the load bound. The insertion paths compare it with the run's memory bound first, so
// a table never doubles past it.
template <class Rec>
std::size_t table_append_growth(const Rec& r) {
  const auto& entries = entries_of(r);
  using Entry = typename std::decay_t<decltype(entries)>::value_type;
  std::size_t bytes = 0;
  if (entries.size() == entries.capacity()) {
    bytes += std::max<std::size_t>(1, entries.capacity() * 2) * sizeof(Entry);
  }
  std::size_t next = entries.size() + 1;
  if (r.index.empty() || next * 3 >= r.index.size() * 2) {
    std::size_t size = 8;
    while (next * 3 >= size * 2) size *= 2;
    bytes += size * sizeof(int32_t);
  }
  return bytes;
}

template <class Rec>
void table_rebuild_index(Rec& r, std::size_t size) {
  r.index.assign(size, DictRecord::kIndexEmpty);
  r.removed = 0;
  auto& entries = entries_of(r);
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    if (entry_key(entries[pos]).is_undefined()) continue;
    TableProbe p(size, entries[pos].hash);
    while (r.index[p.i] != DictRecord::kIndexEmpty) p.next();
    r.index[p.i] = static_cast<int32_t>(pos);
  }
}

// The index size an append rebuilds to, or 0 when the index keeps room. The index grows once
// the entries (empty ones included) take two thirds of it. Removed slots outlive the empty
// entries a removal drops off the end, so they are counted as well: when live and removed slots
// together reach two thirds, the index is rebuilt without them, at its size while the live
// entries take less than half of it, else at twice the size. Every probe so meets an empty slot.
inline std::size_t table_index_size(std::size_t index_size, std::size_t entries, std::size_t live,
                                    std::size_t removed) {
  if (index_size == 0 || entries * 3 >= index_size * 2) {
    std::size_t size = 8;
    while (entries * 3 >= size * 2) size *= 2;
    return size;
  }
  if ((live + removed) * 3 < index_size * 2) return 0;
  return live * 2 < index_size ? index_size : index_size * 2;
}

// Whether the next `table_append` allocates: the entry list is full, or the index is rebuilt
// larger (for the load bound, or for removed slots while the live entries take half of it).
template <class Rec>
bool table_append_allocates(const Rec& r) {
  const auto& entries = entries_of(r);
  if (entries.size() == entries.capacity()) return true;
  return table_index_size(r.index.size(), entries.size() + 1, r.live + 1, r.removed) >
         r.index.size();
}

// Appends an entry whose key the table does not hold (its references pass to the table),
// growing the index first so that at most two thirds of it are in use (removed slots count).
template <class Rec, class Entry>
void table_append(Rec& r, Entry e) {
  auto& entries = entries_of(r);
  StoredHash h = e.hash;
  entries.push_back(std::move(e));
  ++r.live;
  if (std::size_t size = table_index_size(r.index.size(), entries.size(), r.live, r.removed)) {
    table_rebuild_index(r, size);
    return;
  }
  TableProbe p(r.index.size(), h);
  while (r.index[p.i] >= 0) p.next();
  if (r.index[p.i] == DictRecord::kIndexRemoved) --r.removed;
  r.index[p.i] = static_cast<int32_t>(entries.size() - 1);
}

// Takes the entry at `pos` out (its references pass to the caller) and marks its index slot
// removed. A trailing empty run is dropped; the entries are compacted once more than half of
// them are empty.
template <class Rec>
auto table_take(Rec& r, std::size_t pos) {
  auto& entries = entries_of(r);
  auto taken = std::move(entries[pos]);
  for (TableProbe p(r.index.size(), taken.hash);; p.next()) {
    if (r.index[p.i] == static_cast<int32_t>(pos)) {
      r.index[p.i] = DictRecord::kIndexRemoved;
      ++r.removed;
      break;
    }
  }
  entries[pos] = {};
  --r.live;
  while (!entries.empty() && entry_key(entries.back()).is_undefined()) entries.pop_back();
  std::size_t empty = entries.size() - r.live;
  if (empty > 8 && empty * 2 > entries.size()) {
    std::size_t out = 0;
    for (std::size_t in = 0; in < entries.size(); ++in) {
      if (!entry_key(entries[in]).is_undefined()) entries[out++] = std::move(entries[in]);
    }
    entries.resize(out);
    table_rebuild_index(r, r.index.size());
  }
  return taken;
}

// Where a search ended: the entry position of an equal key, or nothing.
using TableFind = std::expected<std::optional<std::size_t>, RunError>;

// Finds the entry whose key equals `key` (hash `h`). `rec` re-reads the container's record
// (the record is fetched again after program code ran). Stored keys are compared on the left.
template <class GetRec>
TableFind table_find(KeyContext& cx, GetRec rec, const Value& key, StoredHash h) {
  Heap& heap = cx.heap;
  struct Snapshots {
    Heap& heap;
    std::vector<std::pair<std::size_t, Value>> items;
    ~Snapshots() { clear(); }
    void clear() {
      for (auto& [pos, v] : items) heap.release(v);
      items.clear();
    }
  };
  // The keys with hash `h` in probe order, cloned; with `shortcut`, an equal key found without
  // program code ends the walk early (its position is returned in `found`).
  auto collect = [&](Snapshots& out, bool shortcut, std::optional<std::size_t>& found,
                     bool& simple) {
    const auto& r = rec();
    const auto& entries = entries_of(r);
    if (r.index.empty()) return;
    for (TableProbe p(r.index.size(), h);; p.next()) {
      int32_t slot = r.index[p.i];
      if (slot == DictRecord::kIndexEmpty) return;
      if (slot < 0) continue;
      const auto& e = entries[static_cast<std::size_t>(slot)];
      const Value& k = entry_key(e);
      if (e.hash != h || k.is_undefined()) continue;
      if (shortcut && out.items.empty()) {
        if (auto eq = builtin_key_eq(k, key, heap, cx.interns)) {
          if (*eq) {
            found = static_cast<std::size_t>(slot);
            return;
          }
          continue;
        }
      }
      out.items.emplace_back(static_cast<std::size_t>(slot), heap.clone_value(k));
      if (!is_simple_key(k, heap)) simple = false;
    }
  };
  auto valid = [&](std::size_t pos, const Value& snap) {
    const auto& entries = entries_of(rec());
    return pos < entries.size() && entries[pos].hash == h &&
           entry_key(entries[pos]).bits_equal(snap);
  };
  enum class Step { Found, NotEqual, Restart };
  // Compares one snapshot with the key, validating before and after.
  auto compare = [&](std::size_t pos, const Value& snap) -> std::expected<Step, RunError> {
    if (!valid(pos, snap)) return Step::Restart;
    if (snap.bits_equal(key)) return Step::Found;
    auto eq = cx.eq(snap, key);
    if (!eq) return std::unexpected(std::move(eq.error()));
    if (!valid(pos, snap)) return Step::Restart;
    return *eq ? Step::Found : Step::NotEqual;
  };
  auto restart_wait = [&]() -> std::expected<void, RunError> { return cx.deadline(); };

  for (;;) {  // restart point
    Snapshots cands{heap, {}};
    std::optional<std::size_t> found;
    bool simple = is_simple_key(key, heap);
    collect(cands, true, found, simple);
    if (found) return found;
    if (cands.items.empty()) return std::nullopt;
    bool restart = false;
    for (auto& [pos, snap] : cands.items) {
      if (simple) {
        if (snap.bits_equal(key)) return pos;
        auto eq = QOR_TRY(cx.eq(snap, key));
        if (eq) return pos;
        continue;
      }
      auto step = QOR_TRY(compare(pos, snap));
      if (step == Step::Found) return pos;
      if (step == Step::Restart) {
        restart = true;
        break;
      }
    }
    if (restart) {
      QOR_TRY(restart_wait());
      continue;
    }
    if (simple) return std::nullopt;
    // Program code may have stored further keys with this hash: compare each new one until a
    // pass finds none.
    Snapshots seen{heap, std::move(cands.items)};
    for (;;) {
      QOR_TRY(cx.deadline());
      Snapshots now{heap, {}};
      bool unused = true;
      collect(now, false, found, unused);
      bool compared = false;
      for (auto& [pos, snap] : now.items) {
        bool known = false;
        for (auto& [p2, s2] : seen.items) known |= s2.bits_equal(snap);
        if (known) continue;
        seen.items.emplace_back(pos, heap.clone_value(snap));
        auto step = QOR_TRY(compare(pos, snap));
        if (step == Step::Found) return pos;
        if (step == Step::Restart) {
          restart = true;
          break;
        }
        compared = true;
      }
      if (restart || !compared) break;
    }
    if (!restart) return std::nullopt;
    QOR_TRY(restart_wait());
  }
}

}  // namespace qor::interp
