#pragma once
// The reference-counted object heap of one run.
//
// Entries live in one table whose address range is reserved when the heap is made, large enough
// for every entry the memory bound can pay for, and made usable chunk by chunk (256 entries) as
// the heap grows. Entries never move, so an entry's address stays valid while the heap grows
// (the freeing walk and the collector keep addresses on their stacks), and an id's entry is one
// address computation from the table's start. A `HeapId` is the entry's index (chunk << 8 |
// slot); ids are issued densely from 0 and freed ids are reused last-freed first. Id 0 is the
// shared empty tuple, whose count the heap itself keeps. An entry is constructed when its id is
// first issued, so exactly the entries below `issued()` exist; a table comes from, and goes
// back to, a pool shared by the process's heaps (heap.cpp).
//
// A `Ref` value owns one count. Releasing the last count frees the entry and, through an
// explicit work list (never recursion), everything that only it kept alive. Containers whose
// count drops without reaching zero become candidates of the cycle collector (collector.cpp).
//
// Every entry is charged to the run's live-byte total (its payload's owned bytes, plus each
// chunk as it is added); an allocation that would take the total above the max memory, or above
// the absolute cap when no max memory is set, fails with the memory-limit error instead of
// growing the process without bound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/heap_data.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp {

enum class GcColor : uint8_t { Black, Gray, White, Candidate };

struct HeapEntry {
  uint64_t refcount = 0;
  mutable uint64_t readers = 0;  // open read views; an entry with readers is never freed
  std::size_t charged = 0;       // bytes of this entry in the live total
  GcColor color = GcColor::Black;
  std::optional<HeapData> data;  // engaged while the slot is occupied

  bool occupied() const { return data.has_value(); }
};

inline constexpr std::size_t kChunkEntries = 256;

constexpr HeapId make_heap_id(uint64_t chunk, uint64_t slot) { return HeapId{chunk << 8 | slot}; }

class Heap {
 public:
  // `global_slots`: chunks for that many entries are allocated up front.
  explicit Heap(ResourceLimits limits = {}, std::size_t global_slots = 0);
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  ResourceTracker& tracker() { return tracker_; }
  const ResourceTracker& tracker() const { return tracker_; }

  // ---- allocation ----
  // The payload's references pass to the new entry. A refused allocation (the memory-limit
  // error, which no handler catches: the run is ending) gives none of them back; they stay
  // counted until the heap is torn down. So a caller may release what it passed on failure or
  // not, and either is safe; releasing them here as well made every caller that gives its own
  // references back on failure free a live object twice.
  std::expected<HeapId, ResourceError> alloc(HeapData data);
  // A tuple of `items` (their counts pass to it); no items gives a new count of entry 0.
  std::expected<Value, ResourceError> alloc_tuple(std::span<const Value> items);
  // A new list of `items` (their counts pass to it), charged as `alloc` charges a list of them.
  std::expected<Value, ResourceError> alloc_list(std::span<const Value> items);
  // The str value of a text: "" is the static empty string, one byte the one-character string,
  // anything longer a new heap Str.
  std::expected<Value, ResourceError> str_value_from_text(std::string_view text);
  // A new heap str of `text`, made in its slot (the callers have checked the result size).
  std::expected<HeapId, ResourceError> alloc_str(std::string&& text);
  // A new range (a leaf that owns no storage), made in its slot.
  std::expected<HeapId, ResourceError> alloc_range(const RangeData& range);
  // A new heap bytes holding a copy of `content`, made in its slot (the callers have checked
  // the result size).
  std::expected<HeapId, ResourceError> alloc_bytes(std::span<const uint8_t> content);
  // The one ExternalFunction object standing for a host function of this name.
  std::expected<Value, ResourceError> external_function(std::string_view name);

  // ---- access ----
  // Shared access by callers that hold the heap; freed or unissued ids are internal failures.
  // These and the count changes below are inline: they run in every instruction.
  [[gnu::always_inline]] const HeapData& get(HeapId id) const { return *entry(id).data; }
  [[gnu::always_inline]] HeapData& get_mut(HeapId id) { return *live_entry(id).data; }
  [[gnu::always_inline]] const HeapEntry& entry(HeapId id) const {
    return const_cast<Heap*>(this)->live_entry(id);
  }
  bool is_live(HeapId id) const { return raw(id) < issued_ && slot(id).occupied(); }
  uint64_t refcount(HeapId id) const { return entry(id).refcount; }

  // ---- counts ----
  [[gnu::always_inline]] void inc_ref(HeapId id) { live_entry(id).refcount++; }
  // A copy of the value that owns its own count.
  [[gnu::always_inline]] Value clone_value(Value v) {
    if (v.is_ref()) inc_ref(v.as_ref());
    return v;
  }
  // Gives one count back and frees what becomes unreferenced.
  [[gnu::always_inline]] void dec_ref(HeapId id) {
    if (raw(id) < issued_) [[likely]] {
      HeapEntry& e = slot(id);
      // A count that stays above zero on an entry already known to the collector, or on a str
      // or bytes (never a candidate): nothing else to do. Everything else (a new candidate, a
      // free, a fault) takes the full path.
      if (e.refcount >= 2 && e.occupied() &&
          (e.color == GcColor::Candidate || heap_kind(*e.data) == HeapKind::Str ||
           heap_kind(*e.data) == HeapKind::Bytes)) [[likely]] {
        --e.refcount;
        return;
      }
    }
    dec_ref_full(id);
  }
  [[gnu::always_inline]] void release(Value v) {
    if (v.is_ref()) dec_ref(v.as_ref());
  }
  // Re-reads the payload's owned size after it changed in place, updating the live total; the
  // memory-limit error when the new total is above the bound (the change stays).
  std::expected<void, ResourceError> recharge(HeapId id);
  // Room for `extra` more items in `items`, the storage of the live entry `id` (a list's
  // items): free when they fit its capacity; otherwise the grown storage (doubling) is checked
  // against the bound first (old and new storage both exist while it moves), then reserved and
  // charged to the entry. On the memory-limit error nothing changed. Growth sites call this
  // before they append, so a container that only ever holds immediates is bounded as its
  // entry is, for one comparison of size and capacity per append.
  [[gnu::always_inline]] std::expected<void, ResourceError> reserve_items(HeapId id,
                                                                          std::vector<Value>& items,
                                                                          std::size_t extra = 1) {
    if (items.capacity() - items.size() >= extra) [[likely]]
      return {};
    return grow_items(id, items, extra);
  }

  // Counts GMP's allocations on this thread in this run's total for the scope's lifetime; the
  // run step holds one while it executes.
  GmpAccountScope bind_gmp() { return GmpAccountScope(tracker_.gmp_account()); }

  // ---- cycle collection ----
  // Candidates exist and the container allocations since the last collection reached the
  // interval.
  bool collection_due() const;
  void collect_cycles();
  // The periodic check of the dispatch loop: the time limit (when limits are configured), then
  // the collection trigger.
  std::expected<void, RunError> check_limits(bool limits_configured);

  // ---- registries of objects that crossed to the host ----
  // The 128-bit identity of a Class or Instance, created from the entropy source (a version-4
  // layout) on first use, and registered as naming this id.
  Uuid128 boundary_uuid(HeapId id);
  std::optional<HeapId> boundary_lookup(const Uuid128& id) const;
  void boundary_register(const Uuid128& id, HeapId obj) { boundary_[id] = obj; }
  std::optional<HeapId> host_class_type_lookup(const Uuid128& id) const;
  void host_class_type_register(const Uuid128& id, HeapId obj) { host_class_types_[id] = obj; }

  // ---- raised exception objects on their way to a handler ----
  // An exception object leaves the dispatch loop or the native operation that raised it only
  // as a `RunError`; the object itself waits here under the token that the error carries, so
  // the handler that catches the error gets that very object (its kind, its `args`, its
  // identity) however many native calls the error crossed. Only the newest
  // `kParkedExceptionCount` wait: an older one, whose error native code handled and dropped,
  // is released.
  static constexpr std::size_t kParkedExceptionCount = 16;
  // Takes the count of `exc` (an Exception entry); `err` then names it. An error that no
  // handler may catch releases it at once.
  void park_exception(RunError& err, Value exc);
  // The object `err` names (its count passes to the caller), when it still waits and is of the
  // error's kind; else nothing (a mismatched object is released).
  std::optional<Value> take_exception(const RunError& err);
  std::size_t parked_exception_count() const { return parked_.size(); }
  // Releases every waiting object: the machine that could catch their errors is gone.
  void release_parked_exceptions();

  // ---- statistics (tests, benchmarks, the collector trigger) ----
  std::size_t issued() const { return issued_; }
  std::size_t chunk_count() const { return chunk_count_; }
  std::size_t free_count() const { return free_.size(); }
  uint64_t candidate_count() const { return candidates_; }
  uint32_t container_allocations() const { return container_allocs_; }
  std::size_t live_bytes() const { return tracker_.live_bytes(); }

 private:
  friend class HeapReader;
  HeapEntry& slot(HeapId id) { return entries_[raw(id)]; }
  const HeapEntry& slot(HeapId id) const { return entries_[raw(id)]; }
  [[gnu::always_inline]] HeapEntry& checked(HeapId id, const char* out_of_bounds,
                                            const char* freed) {
    if (raw(id) >= issued_ || !slot(id).occupied()) [[unlikely]]
      fault_unusable(id, out_of_bounds, freed);
    return slot(id);
  }
  // The entry of a live id for the accessors.
  [[gnu::always_inline]] HeapEntry& live_entry(HeapId id) {
    return checked(id, "StableHeap::get - {} out of bounds",
                   "HeapEntries::get - data already freed");
  }
  // The internal failure for an id that is not issued (`out_of_bounds`, formatted with the id)
  // or whose entry is freed.
  [[noreturn, gnu::cold]] void fault_unusable(HeapId id, const char* out_of_bounds,
                                              const char* freed) const;
  void dec_ref_full(HeapId id);
  std::expected<void, ResourceError> grow_items(HeapId id, std::vector<Value>& items,
                                                std::size_t extra);
  std::expected<HeapId, ResourceError> store(HeapData&& data, bool count_container);
  // A cleared slot for a new entry charged `owned` bytes (counts one, color black), or the
  // memory error; the caller constructs the payload.
  std::expected<HeapId, ResourceError> take_slot(std::size_t owned, bool count_container);
  // Frees an entry whose last count went: registry removal, free list, children onto `work`.
  void free_entry(HeapId id, HeapEntry& e, std::vector<HeapId>& work);
  void unregister(HeapId id, const HeapData& data);
  bool append_chunk();
  // Destroys the issued entries and returns the table to the pool.
  void release_chunks();

  ResourceTracker tracker_;
  // The entry table: `reserved_bytes_` of address space from `entries_`, of which the first
  // `committed_bytes_` are usable memory; `chunk_count_` chunks of it are the heap's.
  HeapEntry* entries_ = nullptr;
  std::size_t reserved_bytes_ = 0;
  std::size_t committed_bytes_ = 0;
  std::size_t chunk_count_ = 0;
  std::size_t issued_ = 0;
  std::vector<HeapId> free_;
  uint64_t candidates_ = 0;
  uint32_t container_allocs_ = 0;
  std::vector<HeapId> work_;  // the freeing walk's work list, kept between calls
  std::map<std::string, HeapId, std::less<>> external_functions_;
  std::map<Uuid128, HeapId> boundary_;
  std::map<Uuid128, HeapId> host_class_types_;
  std::vector<std::pair<uint64_t, Value>> parked_;  // oldest first
  uint64_t next_exception_token_ = 1;
};

// A read view of one entry: while it is open the entry cannot be freed and the collector treats
// it as live.
class HeapReader {
 public:
  static HeapReader read_ptr(const Heap& heap, HeapId id);
  HeapReader(HeapReader&& o) noexcept : entry_(o.entry_) { o.entry_ = nullptr; }
  HeapReader& operator=(HeapReader&&) = delete;
  ~HeapReader() {
    if (entry_) --entry_->readers;
  }
  const HeapData& data() const { return *entry_->data; }
  HeapKind kind() const { return heap_kind(*entry_->data); }

 private:
  explicit HeapReader(const HeapEntry* e) : entry_(e) { ++e->readers; }
  const HeapEntry* entry_;
};

}  // namespace qor::interp
