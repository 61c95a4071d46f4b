#include "qor/interpreter/heap/dict_record.hpp"

#include "qor/interpreter/hash.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"

namespace qor::interp {

namespace {

// Probe sequence over a power-of-two table: every slot is reached, and all hash bits take part.
struct Probe {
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
  // Keep the table at most two-thirds full, counting removed slots as used.
  if (d.index.empty() || d.entries.size() * 3 >= d.index.size() * 2) {
    std::size_t size = 8;
    while (d.entries.size() * 3 >= size * 2) size *= 2;
    rebuild_index(d, size);
    return;
  }
  Probe p(d.index.size(), hash);
  while (d.index[p.i] >= 0) p.next();
  d.index[p.i] = static_cast<int32_t>(d.entries.size() - 1);
}

}  // namespace qor::interp
