/*
 * Turns decoded JSON text into str values so that repeats of a short text share one heap str.
 * json_str_value picks the route by byte length, and only the middle route reads or fills the
 * table. The table holds its own count of each stored str, so json_string_cache_release must give
 * those back to the same heap before the table goes.
 */
#include "qor/interpreter/modules/json/string_cache.hpp"

#include <cstring>
#include <random>

#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

std::expected<Value, RunError> new_str(std::string_view text, Heap& heap) {
  if (auto ok = heap.tracker().check_result_size(text.size()); !ok) {
    return std::unexpected(ok.error().to_run_error());
  }
  auto id = heap.alloc(StrData{std::string(text), str_stored_hash(text)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

bool same_text(const Heap& heap, Value v, std::string_view text) {
  const auto& s = std::get<StrData>(heap.get(v.as_ref()));
  return s.text.size() == text.size() && std::memcmp(s.text.data(), text.data(), text.size()) == 0;
}

}  // namespace

std::unique_ptr<JsonStringCache> json_string_cache_new() {
  auto cache = std::make_unique<JsonStringCache>();
  std::random_device rd;
  cache->k0 = (uint64_t{rd()} << 32) ^ rd();
  cache->k1 = (uint64_t{rd()} << 32) ^ rd();
  return cache;
}

void json_string_cache_release(Heap& heap, std::unique_ptr<JsonStringCache>& cache) {
  if (!cache) return;
  for (auto& slot : cache->slots) heap.release(std::exchange(slot.value, Value()));
  cache.reset();
}

std::expected<Value, RunError> json_str_value(std::string_view text,
                                              std::unique_ptr<JsonStringCache>& cache, Heap& heap) {
  if (text.empty()) return Value::intern_string(StringId{1000});
  // The byte is itself the interned id, so "A" gives 65; the cast keeps a signed char from going
  // negative.
  if (text.size() == 1) return Value::intern_string(StringId{static_cast<uint8_t>(text[0])});
  if (text.size() > kJsonCacheMaxLength) return new_str(text, heap);
  if (!cache) cache = json_string_cache_new();
  SipHasher13 h(cache->k0, cache->k1);
  h.write(text);
  uint64_t hash = h.finish();
  std::size_t home = hash % kJsonCacheSlots;
  for (std::size_t i = 0; i < kJsonCacheProbe; ++i) {
    // Probing wraps round the end: home 16382 tries 16382, 16383, 0, 1 and 2.
    auto& slot = cache->slots[(home + i) % kJsonCacheSlots];
    // Slots are not emptied while the table lives, so an empty one proves the text is not stored
    // further along.
    if (slot.value.is_undefined()) {
      Value v = QOR_TRY(new_str(text, heap));
      slot.hash = hash;
      // The slot takes a second count; the first goes to the caller.
      slot.value = heap.clone_value(v);
      return v;
    }
    // Different texts can share a hash, so the bytes decide.
    if (slot.hash == hash && same_text(heap, slot.value, text)) return heap.clone_value(slot.value);
  }
  return new_str(text, heap);
}

}  // namespace qor::interp
