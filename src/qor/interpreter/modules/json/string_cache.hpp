#pragma once
// The per-run cache of short decoded JSON strings.
//
// Texts of 2 to 64 bytes decoded by json.loads are looked up here before a new str is made, so
// that the keys and short values that repeat across a document, or across the calls of one run,
// share one str entry. The table has 16,384 slots and never grows or evicts: a text probes its
// home slot and the four after it; the first empty slot takes it, a slot with the same text
// answers it, and when all five hold other texts a fresh str is made and nothing is stored.
//
// Each stored slot owns one count of its str, released when the virtual machine that keeps the
// cache is torn down (at the end of the run, or when the run is suspended). The slot hash is a
// keyed SipHash whose keys come from the process's random source, so which texts collide cannot
// be chosen by the document.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;

inline constexpr std::size_t kJsonCacheSlots = 16'384;
inline constexpr std::size_t kJsonCacheProbe = 5;
inline constexpr std::size_t kJsonCacheMinLength = 2;
inline constexpr std::size_t kJsonCacheMaxLength = 64;

struct JsonStringCache {
  struct Slot {
    uint64_t hash = 0;
    Value value;  // a heap str; Undefined while the slot is empty
  };
  uint64_t k0 = 0, k1 = 0;
  std::array<Slot, kJsonCacheSlots> slots{};
};

// A fresh table with new random keys.
std::unique_ptr<JsonStringCache> json_string_cache_new();

// Releases every stored str and frees the table; `cache` is empty afterwards.
void json_string_cache_release(Heap& heap, std::unique_ptr<JsonStringCache>& cache);

// The str value of a decoded text (a new reference): "" and one-byte texts are the interned
// strings, texts of 2..64 bytes go through the cache (created here on first use), longer ones
// are new heap strs. Every heap str made here carries its str hash already.
std::expected<Value, RunError> json_str_value(std::string_view text,
                                              std::unique_ptr<JsonStringCache>& cache, Heap& heap);

}  // namespace qor::interp
