#include "qor/interpreter/vm/direct_lookup.hpp"

#include <cstring>
#include <utility>

#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/types/key_ops.hpp"

namespace qor::interp {

namespace {

using State = DirectFind::State;

[[gnu::always_inline]] inline const ClassRecord* class_of(const Heap& heap,
                                                          const InstanceRecord& rec) {
  const auto* c = std::get_if<ClassData>(&heap.get(rec.cls));
  return c ? c->rec.get() : nullptr;
}

// An interned name as a namespace key, its hash read from the table on first need.
struct NameKey {
  NameKey(StringId n, const Interns& i) : name(n), key(Value::intern_string(n)), interns(i) {}
  StoredHash hash() {
    if (!hashed) {
      h = raw(name) >= kFirstRunString ? interns.run_string_hash(name)
                                       : intern_str_stored_hash(name, interns);
      hashed = true;
    }
    return h;
  }
  StringId name;
  Value key;
  const Interns& interns;
  StoredHash h = 0;
  bool hashed = false;
};

// The stored entries and the key of one of them, in dicts and namespaces and in sets.
[[gnu::always_inline]] inline const std::vector<DictEntry>& stored(const DictRecord& d) {
  return d.entries;
}
[[gnu::always_inline]] inline const std::vector<SetEntry>& stored(const SetRecord& s) {
  return s.members;
}
[[gnu::always_inline]] inline const Value& stored_key(const DictEntry& e) { return e.key; }
[[gnu::always_inline]] inline const Value& stored_key(const SetEntry& e) { return e.value; }

// The probe of `find_simple_key`; `key_str` is the key's str payload when it is a str object
// (nullptr otherwise), so that texts are compared without reading the key's entry again.
template <class Rec>
[[gnu::always_inline]] inline DirectFind find_key(const Rec& d, const Value& key,
                                                  const StrData* key_str, StoredHash hash,
                                                  const Heap& heap, const Interns& interns) {
  std::size_t size = d.index.size();
  if (size == 0) return {State::Missing};
  // The probe sequence of every dict, set and namespace (types/hash_table.hpp).
  std::size_t mask = size - 1, i = hash & mask;
  uint64_t perturb = hash;
  for (;;) {
    int32_t slot = d.index[i];
    if (slot == DictRecord::kIndexEmpty) return {State::Missing};
    if (slot != DictRecord::kIndexRemoved) {
      const auto& e = stored(d)[static_cast<std::size_t>(slot)];
      const Value& k = stored_key(e);
      if (e.hash == hash) {
        if (same_value_bits(k, key)) return {State::Found, static_cast<std::size_t>(slot)};
        // Two str objects of equal hash (a counted word read again from the input): their
        // texts decide.
        if (key_str && k.is_ref()) {
          if (const auto* a = std::get_if<StrData>(&heap.get(k.as_ref()))) {
            if (a->text == key_str->text) return {State::Found, static_cast<std::size_t>(slot)};
            goto next;
          }
        }
        auto same = builtin_key_eq(k, key, heap, interns);
        if (!same) return {State::Undecided};
        if (*same) return {State::Found, static_cast<std::size_t>(slot)};
      }
    }
  next:
    perturb >>= 5;
    i = (i * 5 + perturb + 1) & mask;
  }
}

// Where a namespace holds the name: the hinted entry when it holds exactly this key (keys are
// unique, so that is the name's entry), else what the probe finds, which the hint then follows.
// A small namespace whose keys are all interned names (or removed entries) is scanned instead
// (`kScannedNamespace`): a method looked for on an instance is missed there without its hash.
[[gnu::always_inline]] inline DirectFind find_hinted(const DictRecord& ns, NameKey& k,
                                                     uint32_t* hint, const Heap& heap) {
  if (hint && *hint < ns.entries.size() && same_value_bits(ns.entries[*hint].key, k.key)) {
    return {State::Found, *hint};
  }
  if (ns.index.empty()) return {State::Missing};
  if (std::size_t n = ns.entries.size(); n <= kScannedNamespace) {
    bool only_names = true;
    for (std::size_t i = 0; i < n; ++i) {
      const Value& key = ns.entries[i].key;
      if (same_value_bits(key, k.key)) {
        if (hint) *hint = static_cast<uint32_t>(i);
        return {State::Found, i};
      }
      only_names &= key.is(ValueKind::InternString) || key.is_undefined();
    }
    if (only_names) return {State::Missing};
  }
  DirectFind f = find_key(ns, k.key, nullptr, k.hash(), heap, k.interns);
  if (hint && f.state == State::Found) *hint = static_cast<uint32_t>(f.pos);
  return f;
}

// An int or str key with its hash (cached on a str object as the hashing protocol caches it).
struct SimpleKey {
  StoredHash hash = 0;
  const StrData* str = nullptr;
};
[[gnu::always_inline]] inline std::optional<SimpleKey> simple_key(const Value& key, Heap& heap,
                                                                  const Interns& interns) {
  if (key.is(ValueKind::Int)) return SimpleKey{int_stored_hash(key.as_int())};
  if (key.is(ValueKind::InternString)) {
    return SimpleKey{intern_str_stored_hash(key.as_string_id(), interns)};
  }
  if (!key.is_ref()) return std::nullopt;
  auto* s = std::get_if<StrData>(&heap.get_mut(key.as_ref()));
  if (!s) return std::nullopt;
  if (s->hash == 0) s->hash = str_stored_hash(s->text);
  return SimpleKey{s->hash, s};
}

}  // namespace

DirectFind find_simple_key(const DictRecord& d, const Value& key, StoredHash hash, const Heap& heap,
                           const Interns& interns) {
  const StrData* key_str = key.is_ref() ? std::get_if<StrData>(&heap.get(key.as_ref())) : nullptr;
  return find_key(d, key, key_str, hash, heap, interns);
}

std::optional<StoredHash> simple_key_hash(const Value& key, Heap& heap, const Interns& interns) {
  auto k = simple_key(key, heap, interns);
  if (!k) return std::nullopt;
  return k->hash;
}

std::optional<std::expected<Value, RunError>> instance_load_attr(Heap& heap, const Interns& interns,
                                                                 HeapId instance, StringId name,
                                                                 AttrHint* hint) {
  const InstanceRecord& rec = *std::get<InstanceData>(heap.get(instance)).rec;
  NameKey k(name, interns);
  DirectFind own = find_hinted(rec.attrs, k, hint ? &hint->own : nullptr, heap);
  if (own.state == State::Found) return heap.clone_value(rec.attrs.entries[own.pos].value);
  if (own.state == State::Undecided) return std::nullopt;
  const ClassRecord* cls = class_of(heap, rec);
  if (!cls) return std::nullopt;
  DirectFind member = find_hinted(cls->ns, k, hint ? &hint->cls : nullptr, heap);
  if (member.state != State::Found) return std::nullopt;
  Value found = heap.clone_value(cls->ns.entries[member.pos].value);
  if (!is_def_function(found, heap)) return found;
  heap.inc_ref(instance);
  auto bound = heap.alloc(BoundMethodData{Value::ref(instance), found});
  if (!bound) return std::unexpected(bound.error().to_run_error());
  return Value::ref(*bound);
}

std::optional<std::expected<void, RunError>> instance_store_attr(Heap& heap, const Interns& interns,
                                                                 HeapId instance, StringId name,
                                                                 Value value, AttrHint* hint) {
  InstanceRecord& rec = *std::get<InstanceData>(heap.get_mut(instance)).rec;
  const ClassRecord* cls = class_of(heap, rec);
  if (!cls || cls->dataclass_frozen) return std::nullopt;
  NameKey k(name, interns);
  DictRecord& ns = rec.attrs;
  DirectFind own = find_hinted(ns, k, hint ? &hint->own : nullptr, heap);
  if (own.state == State::Undecided) return std::nullopt;
  ns.holds_refs |= value.is_ref();
  if (own.state == State::Found) {
    Value old = std::exchange(ns.entries[own.pos].value, value);
    heap.release(old);
    return std::expected<void, RunError>();
  }
  // An instance's first attribute is rarely its last (an `__init__` sets several): room for two
  // saves the second store a reallocation. The entry's charge follows the capacities, so when
  // the store left them as they were there is nothing to charge again.
  std::size_t entries_capacity = ns.entries.capacity(), index_capacity = ns.index.capacity();
  if (entries_capacity == 0) ns.entries.reserve(2);
  dict_append(ns, k.key, value, k.hash());
  if (hint) hint->own = static_cast<uint32_t>(ns.entries.size() - 1);
  if (ns.entries.capacity() == entries_capacity && ns.index.capacity() == index_capacity) {
    return std::expected<void, RunError>();
  }
  if (auto ok = heap.recharge(instance); !ok) {
    return std::expected<void, RunError>(std::unexpected(ok.error().to_run_error()));
  }
  return std::expected<void, RunError>();
}

std::optional<InstanceMember> instance_member(const Heap& heap, const Interns& interns,
                                              HeapId instance, StringId name, AttrHint* hint) {
  const InstanceRecord& rec = *std::get<InstanceData>(heap.get(instance)).rec;
  NameKey k(name, interns);
  DirectFind own = find_hinted(rec.attrs, k, hint ? &hint->own : nullptr, heap);
  if (own.state == State::Found) return InstanceMember{rec.attrs.entries[own.pos].value, false};
  if (own.state == State::Undecided) return std::nullopt;
  const ClassRecord* cls = class_of(heap, rec);
  if (!cls) return std::nullopt;
  DirectFind member = find_hinted(cls->ns, k, hint ? &hint->cls : nullptr, heap);
  if (member.state != State::Found) return std::nullopt;
  return InstanceMember{cls->ns.entries[member.pos].value, true};
}

SimpleKeyItem dict_get_simple(Heap& heap, const Interns& interns, HeapId dict, const Value& key) {
  auto k = simple_key(key, heap, interns);
  if (!k) return {};
  const DictRecord& d = std::get<DictData>(heap.get(dict)).dict;
  DirectFind at = find_key(d, key, k->str, k->hash, heap, interns);
  if (at.state != State::Found) return {at.state, Value()};
  return {State::Found, heap.clone_value(d.entries[at.pos].value)};
}

bool dict_add_int_simple(Heap& heap, const Interns& interns, HeapId dict, const Value& key,
                         int64_t k) {
  auto h = simple_key(key, heap, interns);
  if (!h) return false;
  DictRecord& d = std::get<DictData>(heap.get_mut(dict)).dict;
  DirectFind at = find_key(d, key, h->str, h->hash, heap, interns);
  if (at.state != State::Found) return false;
  Value& v = d.entries[at.pos].value;
  int64_t sum;
  if (!v.is(ValueKind::Int) || __builtin_add_overflow(v.as_int(), k, &sum)) return false;
  v = Value::from_int(sum);
  return true;
}

bool dict_replace_simple(Heap& heap, const Interns& interns, HeapId dict, Value key, Value value) {
  auto k = simple_key(key, heap, interns);
  if (!k) return false;
  DictRecord& d = std::get<DictData>(heap.get_mut(dict)).dict;
  DirectFind at = find_key(d, key, k->str, k->hash, heap, interns);
  if (at.state != State::Found) return false;
  d.holds_refs |= value.is_ref();
  Value old = std::exchange(d.entries[at.pos].value, value);
  heap.release(old);
  heap.release(key);
  return true;
}

SimpleSetFind set_find_simple(Heap& heap, const Interns& interns, HeapId set, const Value& key) {
  auto k = simple_key(key, heap, interns);
  if (!k) return {};
  const HeapData& d = heap.get(set);
  const auto* s = std::get_if<SetData>(&d);
  const SetRecord& rec = s ? s->set : std::get<FrozenSetData>(d).set;
  return {find_key(rec, key, k->str, k->hash, heap, interns), k->hash};
}

}  // namespace qor::interp
