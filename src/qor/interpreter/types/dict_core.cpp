/*
 * Runs dict operations on a record that lives in the heap. The operations that take a key go
 * through dict_lookup, and since that search may run program code, the record is fetched from the
 * heap again afterwards and the position found is used at once. Storing hands the key and value
 * references to the table, taking an entry out hands them to the caller, and reading returns
 * clones. A walk keeps a position and the starting length instead of a pointer, so it can notice a
 * changed size between steps.
 */
#include "qor/interpreter/types/dict_core.hpp"

#include "qor/interpreter/heap/dict_record.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/types/hash_table.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

DictRecord& record(Heap& heap, HeapId dict) { return std::get<DictData>(heap.get_mut(dict)).dict; }

std::expected<void, RunError> recharge(Heap& heap, HeapId dict) {
  if (auto r = heap.recharge(dict); !r) return std::unexpected(r.error().to_run_error());
  return {};
}

}  // namespace

// The hash is returned even when the key is vacant, so dict_set_item can append without running a
// program `__hash__` a second time.
std::expected<DictLookup, RunError> dict_lookup(KeyContext& cx, HeapId dict, const Value& key) {
  auto h = QOR_TRY(hash_key(cx, key, "dict key", false));
  auto found = QOR_TRY(table_find(
      cx, [&]() -> DictRecord& { return record(cx.heap, dict); }, key, h));
  return DictLookup{found, h};
}

std::expected<std::optional<Value>, RunError> dict_set_item(KeyContext& cx, HeapId dict, Value key,
                                                            Value value) {
  // Set before the lookup, so that it stays set whatever program code the lookup runs.
  if (key.is_ref() || value.is_ref()) record(cx.heap, dict).holds_refs = true;
  // Not wrapped in QOR_TRY: key and value are owned here and must be released before the error
  // goes out.
  auto look = dict_lookup(cx, dict, key);
  if (!look) {
    cx.heap.release(key);
    cx.heap.release(value);
    return std::unexpected(std::move(look.error()));
  }
  DictRecord& d = record(cx.heap, dict);
  if (look->position) {
    // The first key object stays: `d[1.0] = x` on a dict holding the key 1 keeps the int.
    cx.heap.release(key);
    // The old value is not released here; its reference moves to the caller with the result.
    Value old = d.entries[*look->position].value;
    d.entries[*look->position].value = value;
    return old;
  }
  d.holds_refs |= key.is_ref() || value.is_ref();
  // Tested before the append, so a refusal leaves the entries and index as they were. For a table
  // without any capacity the growth is one entry plus 8 index slots of 4 bytes.
  if (auto ok = cx.heap.tracker().check_growth(table_append_growth(d)); !ok) {
    cx.heap.release(key);
    cx.heap.release(value);
    return std::unexpected(ok.error().to_run_error());
  }
  table_append(d, DictEntry{key, value, look->hash});
  QOR_TRY(recharge(cx.heap, dict));
  return std::nullopt;
}

std::expected<std::optional<Value>, RunError> dict_get(KeyContext& cx, HeapId dict,
                                                       const Value& key) {
  auto look = QOR_TRY(dict_lookup(cx, dict, key));
  if (!look.position) return std::nullopt;
  return cx.heap.clone_value(record(cx.heap, dict).entries[*look.position].value);
}

std::expected<std::optional<std::pair<Value, Value>>, RunError> dict_pop(KeyContext& cx,
                                                                         HeapId dict,
                                                                         const Value& key) {
  auto look = QOR_TRY(dict_lookup(cx, dict, key));
  if (!look.position) return std::nullopt;
  DictEntry e = table_take(record(cx.heap, dict), *look.position);
  return std::pair{e.key, e.value};
}

std::optional<std::pair<Value, Value>> dict_pop_last(Heap& heap, HeapId dict) {
  DictRecord& d = record(heap, dict);
  if (d.live == 0) return std::nullopt;
  // Trailing empty entries are never kept, so the last entry is live.
  DictEntry e = table_take(d, d.entries.size() - 1);
  return std::pair{e.key, e.value};
}

DictWalk dict_walk(const Heap& heap, HeapId dict) {
  return DictWalk{dict, 0, std::get<DictData>(heap.get(dict)).dict.live, 0};
}

std::expected<std::optional<std::size_t>, RunError> dict_iter_next(KeyContext& cx, DictWalk& w) {
  // With steps starting at 0, the 64th call, the 128th and so on test the deadline.
  if ((w.steps++ & 63) == 63) {
    QOR_TRY(cx.deadline());
  }
  const DictRecord& d = record(cx.heap, w.dict);
  // Live counts are compared, so overwriting a value during the walk is allowed.
  if (d.live != w.initial_len) {
    return std::unexpected(
        RunError::exc(ExcType::RuntimeError, "dictionary changed size during iteration"));
  }
  while (w.position < d.entries.size() && d.entries[w.position].key.is_undefined()) ++w.position;
  if (w.position >= d.entries.size()) return std::nullopt;
  return w.position++;
}

std::expected<std::vector<std::pair<Value, Value>>, RunError> dict_clone_items(KeyContext& cx,
                                                                               HeapId dict) {
  const DictRecord& d = record(cx.heap, dict);
  const auto& limit = cx.heap.tracker().limits().max_memory;
  // Saturates where the product would wrap; 1,000 live pairs count as 32,000 bytes.
  std::size_t bytes = d.live > SIZE_MAX / 32 ? SIZE_MAX : d.live * 32;
  if (limit && bytes > *limit) {
    return std::unexpected(ResourceError::memory(*limit, bytes).to_run_error());
  }
  std::vector<std::pair<Value, Value>> out;
  out.reserve(d.live);
  for (const DictEntry& e : d.entries) {
    if (e.key.is_undefined()) continue;
    out.emplace_back(cx.heap.clone_value(e.key), cx.heap.clone_value(e.value));
  }
  return out;
}

void release_pairs(Heap& heap, std::vector<std::pair<Value, Value>>& pairs) {
  for (auto& [k, v] : pairs) {
    heap.release(k);
    heap.release(v);
  }
  // Emptied so that a second call cannot release the same references again.
  pairs.clear();
}

}  // namespace qor::interp
