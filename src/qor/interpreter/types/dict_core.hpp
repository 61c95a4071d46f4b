#pragma once
// The dict protocol over `DictRecord`: lookup of keys of any type (program `__hash__` and
// `__eq__` reached through the `KeyContext` hooks), insertion that keeps the first key object,
// removal by key, the positional walk, and copying out the items.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "qor/interpreter/types/key_ops.hpp"

namespace qor::interp {

struct DictLookup {
  std::optional<std::size_t> position;  // found at this entry position
  StoredHash hash = 0;                  // the key's stored hash (for inserting when vacant)
};

// The dict is a heap `Dict` entry the caller keeps alive.
std::expected<DictLookup, RunError> dict_lookup(KeyContext& cx, HeapId dict, const Value& key);
// Stores `value` under `key` (both references pass to the call). An equal key already stored
// stays, only its value is replaced; the replaced value is returned to the caller. On failure
// both are released.
std::expected<std::optional<Value>, RunError> dict_set_item(KeyContext& cx, HeapId dict, Value key,
                                                            Value value);
// A clone of the value stored under `key`, or nothing.
std::expected<std::optional<Value>, RunError> dict_get(KeyContext& cx, HeapId dict,
                                                       const Value& key);
// Removes the entry of `key`; its key and value pass to the caller.
std::expected<std::optional<std::pair<Value, Value>>, RunError> dict_pop(KeyContext& cx,
                                                                         HeapId dict,
                                                                         const Value& key);
// Removes the last entry (LIFO order); nothing when the dict is empty.
std::optional<std::pair<Value, Value>> dict_pop_last(Heap& heap, HeapId dict);

// A positional walk over a dict's entries.
struct DictWalk {
  HeapId dict;
  std::size_t position = 0;
  std::size_t initial_len = 0;
  uint64_t steps = 0;
};
DictWalk dict_walk(const Heap& heap, HeapId dict);
// The next live entry position, or nothing at the end; RuntimeError "dictionary changed size
// during iteration" when the dict's length changed; the deadline test every 64th step.
std::expected<std::optional<std::size_t>, RunError> dict_iter_next(KeyContext& cx, DictWalk& w);

// Clones of every (key, value) in insertion order; MemoryError before allocating when 32 bytes
// per pair exceed the memory limit.
std::expected<std::vector<std::pair<Value, Value>>, RunError> dict_clone_items(KeyContext& cx,
                                                                               HeapId dict);

// Releases every pair.
void release_pairs(Heap& heap, std::vector<std::pair<Value, Value>>& pairs);

}  // namespace qor::interp
