/*
 * Keeps a dict record as a list of entries in append order plus a hash index whose slots hold
 * positions in that list. Lookup and append walk the index with the same probe sequence, so both
 * must be given the same hash for a key. namespace_store joins them: it makes a key from the name,
 * searches by text, then either swaps the value in place or appends an entry and recharges the
 * owner.
 */
#include "qor/interpreter/heap/dict_record.hpp"

#include <utility>

#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {

namespace {

// The key under which a name is stored in a namespace: its interned id when it has one.
std::expected<Value, RunError> name_key(Heap& heap, const Interns& interns, std::string_view name) {
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) < 128) {
    return Value::intern_string(StringId{static_cast<unsigned char>(name[0])});
  }
  if (auto id = interns.lookup(name)) return Value::intern_string(*id);
  auto v = heap.str_value_from_text(name);
  if (!v) return std::unexpected(v.error().to_run_error());
  return *v;
}

// Probe sequence over a power-of-two table: every slot is reached, and all hash bits take part.
struct Probe {
  // With size 8 and hash 13 the walk starts at 5 and goes on to 2, 3 and 0. The size must be a
  // nonzero power of two for the mask to work.
  std::size_t mask, i;
  uint64_t perturb;
  Probe(std::size_t size, StoredHash h) : mask(size - 1), i(h & (size - 1)), perturb(h) {}
  void next() {
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
};

void rebuild_index(DictRecord& d, std::size_t size) {
  d.index.assign(size, DictRecord::kIndexEmpty);
  d.removed = 0;
  for (std::size_t pos = 0; pos < d.entries.size(); ++pos) {
    if (d.entries[pos].key.is_undefined()) continue;
    Probe p(size, d.entries[pos].hash);
    while (d.index[p.i] != DictRecord::kIndexEmpty) p.next();
    d.index[p.i] = static_cast<int32_t>(pos);
  }
}

}  // namespace

std::optional<std::string_view> str_text(const Value& v, const Heap& heap, const Interns& interns) {
  if (v.is(ValueKind::InternString)) return interns.get_str(v.as_string_id());
  if (v.is_ref()) {
    if (const auto* s = std::get_if<StrData>(&heap.get(v.as_ref()))) return s->text;
  }
  return std::nullopt;
}

std::optional<std::size_t> dict_find_str(const DictRecord& d, std::string_view text,
                                         StoredHash hash, const Heap& heap,
                                         const Interns& interns) {
  if (d.index.empty()) return std::nullopt;
  // The loop ends only at a match or an empty slot, which is why dict_append keeps the table from
  // filling. A removed slot is passed over because the key may lie beyond it.
  for (Probe p(d.index.size(), hash);; p.next()) {
    int32_t slot = d.index[p.i];
    if (slot == DictRecord::kIndexEmpty) return std::nullopt;
    if (slot == DictRecord::kIndexRemoved) continue;
    const DictEntry& e = d.entries[static_cast<std::size_t>(slot)];
    if (e.hash != hash) continue;
    if (auto t = str_text(e.key, heap, interns); t && *t == text) {
      return static_cast<std::size_t>(slot);
    }
  }
}

void dict_append(DictRecord& d, Value key, Value value, StoredHash hash) {
  d.entries.push_back(DictEntry{key, value, hash});
  ++d.live;
  d.holds_refs |= key.is_ref() || value.is_ref();
  // Keep the table at most two-thirds full, counting removed slots as used (the rule of
  // `table_index_size`).
  std::size_t size = 0;
  if (d.index.empty() || d.entries.size() * 3 >= d.index.size() * 2) {
    // A sixth entry in an 8-slot table gives 18 >= 16, so the size becomes 16.
    size = 8;
    while (d.entries.size() * 3 >= size * 2) size *= 2;
  } else if ((d.live + d.removed) * 3 >= d.index.size() * 2) {
    // In 16 slots, 5 live and 6 removed rebuild at 16, which only sheds the removed marks; 9 live
    // and 2 removed grow to 32.
    size = d.live * 2 < d.index.size() ? d.index.size() : d.index.size() * 2;
  }
  if (size != 0) {
    rebuild_index(d, size);
    return;
  }
  Probe p(d.index.size(), hash);
  while (d.index[p.i] >= 0) p.next();
  if (d.index[p.i] == DictRecord::kIndexRemoved) --d.removed;
  d.index[p.i] = static_cast<int32_t>(d.entries.size() - 1);
}

std::expected<void, RunError> namespace_store(Heap& heap, const Interns& interns, HeapId owner,
                                              DictRecord& (*ns_of)(Heap&, HeapId),
                                              std::string_view name, Value value) {
  auto key = name_key(heap, interns, name);
  if (!key) {
    heap.release(value);
    return std::unexpected(std::move(key.error()));
  }
  DictRecord& ns = ns_of(heap, owner);
  StoredHash h = str_stored_hash(name);
  // Replacing a value bypasses dict_append, so the flag must be raised here or for_each_child
  // would skip the new reference.
  ns.holds_refs |= key->is_ref() || value.is_ref();
  if (auto pos = dict_find_str(ns, name, h, heap, interns)) {
    // The existing entry keeps its own key, so the new key's count is given back. The old value is
    // released only once its replacement is in place, as the release may free it.
    Value old = std::exchange(ns.entries[*pos].value, value);
    heap.release(*key);
    heap.release(old);
    return {};
  }
  dict_append(ns, *key, value, h);
  // If the charge is refused, the error is returned but the new entry stays in the namespace.
  if (auto ok = heap.recharge(owner); !ok) return std::unexpected(ok.error().to_run_error());
  return {};
}

}  // namespace qor::interp
