#include "qor/interpreter/heap/heap.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "qor/fault.hpp"
#include "qor/interpreter/heap/children.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

constexpr std::size_t kChunkBytes = kChunkEntries * sizeof(HeapEntry);

// What taking one more chunk of entries adds to the live total. The first chunk is the heap's
// own fixed part (it exists before the program allocates anything), so the total counts the
// program's objects and each further chunk of entries they need.
std::size_t chunk_charge(bool first) { return first ? 0 : kChunkBytes; }
static_assert(alignof(HeapEntry) <= 4096);

// Chunk storage that holds no entry (a slot not yet issued, a chunk waiting in the pool) is
// unaddressable to the address sanitizer, as freed memory would be without the pool: a stale
// entry pointer into a finished heap, or a read past the issued entries, is then reported.
// Slots are multiples of the sanitizer's 8-byte granule, so one slot is marked exactly.
static_assert(sizeof(HeapEntry) % 8 == 0);
void mark_unused(void* p, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void mark_used(void* p, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// The address range of one entry table: `reserved` bytes from `base`, the first `committed` of
// them readable and writable, the rest inaccessible. Reserving costs no memory; only committed
// pages that an entry touched are resident.
struct EntryTable {
  void* base = nullptr;
  std::size_t reserved = 0;
  std::size_t committed = 0;
  // The extent the sanitizer's marks may cover: past `committed` while the pool holds a table
  // whose tail it gave back.
  std::size_t marked = 0;
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// No table reserves more than this, whatever the memory bound: past it, an entry table would
// outgrow any machine this runs on, and a heap that reaches it fails as when the allocator has
// no more memory.
constexpr std::size_t kMaxReservedBytes = std::size_t{64} << 30;
// Memory is committed in steps of at least this much, so that a growing heap asks the system
// once per several chunks.
constexpr std::size_t kCommitStep = std::size_t{256} << 10;

// Gives a table's committed tail back to the system: its pages are released and become
// inaccessible again. They stay unaddressable to the sanitizer while the range is ours.
void decommit(EntryTable& t, std::size_t keep) {
  if (t.committed <= keep) return;
  char* from = static_cast<char*>(t.base) + keep;
  // Mapping the range afresh over itself drops its pages; should the system refuse, the pages
  // stay committed and are counted as such.
  if (::mmap(from, t.committed - keep, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
    return;
  }
  t.committed = keep;
}
// The sanitizer's marks are cleared before the range goes back: its addresses may serve
// someone else afterwards.
void unmap(EntryTable& t) {
  mark_used(t.base, t.marked);
  ::munmap(t.base, t.reserved);
  t = {};
}

// Entry tables shared by the heaps of the process. A heap's table waits here when it is gone,
// for the next heap, with its committed pages, instead of going back to the system: a fresh
// range pays the system's page faults afresh for each of its entries, the larger part of the
// time of a program that keeps many objects alive. At most kRetainedBytes of committed memory
// and kRetainedTables tables wait; a table beyond that gives its memory back.
class TablePool {
 public:
  static constexpr std::size_t kRetainedBytes = std::size_t{64} << 20;
  static constexpr std::size_t kRetainedTables = 16;

  TablePool() { free_.reserve(kRetainedTables); }

  // A table of at least `want` reserved bytes (fewer when the system refuses that much address
  // space, but never fewer than `least`), all of its committed memory unused; nothing when the
  // system has no range of `least` bytes.
  std::optional<EntryTable> take(std::size_t want, std::size_t least) {
    {
      std::lock_guard lock(mutex_);
      // The newest waiting table that is large enough.
      for (std::size_t i = free_.size(); i-- > 0;) {
        if (free_[i].reserved >= want) {
          EntryTable t = free_[i];
          free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
          retained_ -= t.committed;
          // The heap marks what it commits again; the tail it does not commit is inaccessible.
          mark_used(static_cast<char*>(t.base) + t.committed, t.marked - t.committed);
          t.marked = t.committed;
          return t;
        }
      }
    }
    // An address-space limit of the process may refuse the whole range: halve it down to the
    // least the heap needs.
    for (std::size_t size = round_up(want, page_size());;) {
      void* p =
          ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) return EntryTable{p, size, 0, 0};
      if (size <= least) return std::nullopt;
      size = std::max(round_up(size / 2, page_size()), round_up(least, page_size()));
    }
  }
  void give(EntryTable t) {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kRetainedTables) {
        decommit(t, std::min(t.committed, round_down(kRetainedBytes - retained_)));
        retained_ += t.committed;
        free_.push_back(t);  // within the reserved capacity: never allocates
        return;
      }
    }
    unmap(t);
  }

 private:
  // The largest page multiple not above `n`.
  static std::size_t round_down(std::size_t n) { return n / page_size() * page_size(); }

  std::mutex mutex_;
  std::vector<EntryTable> free_;
  std::size_t retained_ = 0;  // committed bytes of the waiting tables
};

// Never destroyed, so that a heap torn down during the process's exit can still give its table
// back.
TablePool& table_pool() {
  static TablePool* pool = new TablePool;
  return *pool;
}

}  // namespace

Heap::Heap(ResourceLimits limits, std::size_t global_slots) : tracker_(limits) {
  std::size_t chunks = (global_slots + kChunkEntries - 1) / kChunkEntries;
  // Every chunk beyond the first is charged to the live total, which never passes the bound when
  // a chunk is added: the table needs room for the chunks made up front, the first chunk and as
  // many more as the bound pays for.
  std::size_t most = chunks + 1 + std::min(tracker_.total_limit(), kMaxReservedBytes) / kChunkBytes;
  std::size_t least = std::max<std::size_t>(chunks, 1) * kChunkBytes;
  auto table =
      table_pool().take(std::max(std::min(most * kChunkBytes, kMaxReservedBytes), least), least);
  if (!table) throw std::bad_alloc();
  entries_ = static_cast<HeapEntry*>(table->base);
  reserved_bytes_ = table->reserved;
  committed_bytes_ = table->committed;
  for (std::size_t i = 0; i < chunks; ++i) {
    if (!append_chunk()) {
      release_chunks();
      throw std::bad_alloc();
    }
  }
  // The shared empty tuple becomes id 0; its count of 1 is the heap's own.
  auto id = store(TupleData{}, false);
  if (!id || *id != kEmptyTupleId) {
    release_chunks();
    throw InternalFault("Heap: empty tuple must be HeapId(0)");
  }
}

// Teardown: every payload still present is released; counts and children are not consulted.
Heap::~Heap() { release_chunks(); }

void Heap::release_chunks() {
  for (std::size_t i = 0; i < issued_; ++i) slot(HeapId{i}).~HeapEntry();
  issued_ = 0;
  if (!entries_) return;
  mark_unused(entries_, committed_bytes_);
  table_pool().give(EntryTable{entries_, reserved_bytes_, committed_bytes_, committed_bytes_});
  entries_ = nullptr;
  reserved_bytes_ = committed_bytes_ = 0;
  chunk_count_ = 0;
}

bool Heap::append_chunk() {
  std::size_t end = (chunk_count_ + 1) * kChunkBytes;
  if (end > reserved_bytes_) return false;
  if (end > committed_bytes_) {
    std::size_t to = std::min(round_up(std::max(end, committed_bytes_ + kCommitStep), page_size()),
                              reserved_bytes_);
    char* from = reinterpret_cast<char*>(entries_) + committed_bytes_;
    if (::mprotect(from, to - committed_bytes_, PROT_READ | PROT_WRITE) != 0) return false;
    // Committed storage that holds no entry is unaddressable to the sanitizer until its entry
    // is issued.
    mark_unused(from, to - committed_bytes_);
    committed_bytes_ = to;
  }
  tracker_.add_live(chunk_charge(chunk_count_ == 0));
  ++chunk_count_;
  return true;
}

void Heap::fault_unusable(HeapId id, const char* out_of_bounds, const char* freed) const {
  if (raw(id) >= issued_) throw InternalFault(fmt::format(fmt::runtime(out_of_bounds), raw(id)));
  throw InternalFault(freed);
}

// Inline in the two allocation paths: it runs for every new entry.
[[gnu::always_inline]] inline std::expected<HeapId, ResourceError> Heap::take_slot(
    std::size_t owned, bool count_container) {
  bool needs_chunk = free_.empty() && issued_ / kChunkEntries == chunk_count_;
  std::size_t need = owned + (needs_chunk ? chunk_charge(chunk_count_ == 0) : 0);
  // The growth fits under the limit (the common case) without building the check's result;
  // otherwise the full check gives the error.
  std::size_t limit = tracker_.total_limit();
  if (need > limit || tracker_.live_bytes() > limit - need) [[unlikely]] {
    if (auto ok = tracker_.check_growth(need); !ok) return std::unexpected(ok.error());
  }
  HeapId id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    if (needs_chunk && !append_chunk()) {
      return std::unexpected(
          ResourceError::memory(tracker_.total_limit(), tracker_.live_bytes() + need));
    }
    id = HeapId{issued_++};
    mark_used(&slot(id), sizeof(HeapEntry));
    new (&slot(id)) HeapEntry();
  }
  if (count_container && container_allocs_ != UINT32_MAX) ++container_allocs_;
  HeapEntry& e = slot(id);
  e.refcount = 1;
  e.readers = 0;
  e.color = GcColor::Black;
  e.charged = owned;
  tracker_.add_live(owned);
  return id;
}

std::expected<HeapId, ResourceError> Heap::store(HeapData&& data, bool count_container) {
  std::size_t owned = heap_owned_bytes(data);
  auto id = take_slot(owned, count_container);
  // A refused payload goes without giving its references back (see heap.hpp).
  if (!id) return id;
  HeapEntry& e = slot(*id);
  // A str or bytes (most new entries of text work) moves its one member in directly, without
  // the generic move of the payload.
  if (auto* str = std::get_if<StrData>(&data)) {
    e.data.emplace(std::in_place_type<StrData>, std::move(*str));
  } else if (auto* bytes = std::get_if<BytesData>(&data)) {
    e.data.emplace(std::in_place_type<BytesData>, std::move(*bytes));
  } else {
    e.data.emplace(std::move(data));
  }
  return id;
}

std::expected<HeapId, ResourceError> Heap::alloc_bytes(std::span<const uint8_t> content) {
  // The content is copied before a slot is taken: a failed allocation leaves the heap as it was.
  ByteString bytes(content);
  auto id = take_slot(bytes.owned_bytes(), false);
  if (!id) return id;
  slot(*id).data.emplace(std::in_place_type<BytesData>, std::move(bytes), 0);
  return id;
}

std::expected<HeapId, ResourceError> Heap::alloc(HeapData data) {
  bool container = is_container(data);
  return store(std::move(data), container);
}

std::expected<Value, ResourceError> Heap::alloc_tuple(std::span<const Value> items) {
  if (items.empty()) {
    inc_ref(kEmptyTupleId);
    return Value::ref(kEmptyTupleId);
  }
  // The items are copied before a slot is taken (a failed allocation leaves the heap as it
  // was), then the payload is made in its slot, without the generic moves of `store`.
  TupleItems held(items);
  bool refs = false;
  for (const Value& v : items) refs |= v.is_ref();
  auto id = QOR_TRY(take_slot(held.owned_bytes(), true));
  slot(id).data.emplace(std::in_place_type<TupleData>, std::move(held), StoredHash{0}, refs);
  return Value::ref(id);
}

std::expected<Value, ResourceError> Heap::alloc_list(std::span<const Value> items) {
  // As for a tuple: the items are copied before a slot is taken and the payload is made in its
  // slot. The storage holds exactly the items, as a list built through `alloc` does.
  std::vector<Value> held(items.begin(), items.end());
  bool refs = false;
  for (const Value& v : items) refs |= v.is_ref();
  auto id = QOR_TRY(take_slot(held.capacity() * sizeof(Value), true));
  slot(id).data.emplace(std::in_place_type<ListData>, std::move(held), refs);
  return Value::ref(id);
}

std::expected<Value, ResourceError> Heap::str_value_from_text(std::string_view text) {
  if (text.empty()) return Value::intern_string(StringId{1000});
  if (text.size() == 1) return Value::intern_string(StringId{static_cast<uint8_t>(text[0])});
  QOR_TRY(tracker_.check_result_size(text.size()));
  auto id = QOR_TRY(alloc_str(std::string(text)));
  return Value::ref(id);
}

std::expected<HeapId, ResourceError> Heap::alloc_str(std::string&& text) {
  // The text exists before a slot is taken: a failed allocation leaves the heap as it was.
  auto id = take_slot(text_owned_bytes(text), false);
  if (!id) return id;
  slot(*id).data.emplace(std::in_place_type<StrData>, std::move(text), 0);
  return id;
}

std::expected<HeapId, ResourceError> Heap::alloc_range(const RangeData& range) {
  auto id = take_slot(0, false);
  if (!id) return id;
  slot(*id).data.emplace(std::in_place_type<RangeData>, range);
  return id;
}

std::expected<Value, ResourceError> Heap::external_function(std::string_view name) {
  if (auto it = external_functions_.find(name); it != external_functions_.end()) {
    checked(it->second, "StableHeap::get - {} out of bounds",
            "HeapEntries::get - data already freed")
        .refcount++;
    return Value::ref(it->second);
  }
  auto shared = std::make_shared<const std::string>(name);
  auto id = QOR_TRY(store(ExternalFunctionData{shared}, false));
  external_functions_.emplace(*shared, id);
  return Value::ref(id);
}

void Heap::unregister(HeapId id, const HeapData& data) {
  auto drop = [&](auto& map, const auto& key) {
    if (auto it = map.find(key); it != map.end() && it->second == id) map.erase(it);
  };
  switch (heap_kind(data)) {
    case HeapKind::ExternalFunction:
      drop(external_functions_, *std::get<ExternalFunctionData>(data).name);
      break;
    case HeapKind::Class:
      if (const auto& u = std::get<ClassData>(data).rec->boundary_uuid) drop(boundary_, *u);
      break;
    case HeapKind::Instance:
      if (const auto& u = std::get<InstanceData>(data).rec->boundary_uuid) drop(boundary_, *u);
      break;
    case HeapKind::HostClassType:
      drop(host_class_types_, std::get<HostClassTypeData>(data).rec->identity);
      break;
    default:
      break;
  }
}

void Heap::free_entry(HeapId id, HeapEntry& e, std::vector<HeapId>& work) {
  if (e.color == GcColor::Candidate) --candidates_;
  free_.push_back(id);
  // The payload destroyed in its slot and the entry's count, colour and charge given back.
  auto clear = [&] {
    e.data.reset();
    e.refcount = 0;
    e.color = GcColor::Black;
    tracker_.sub_live(e.charged);
    e.charged = 0;
  };
  HeapKind kind = heap_kind(*e.data);
  if (kind == HeapKind::Str || kind == HeapKind::Bytes) {
    // A text owns no entry and is in no registry: it is destroyed in place.
    clear();
    return;
  }
  if (kind == HeapKind::Tuple || kind == HeapKind::List) {
    // A list or tuple is in no registry either: it gives its item references to the work list,
    // in item order, as the generic child visit below would, and is destroyed in place.
    std::span<const Value> children;
    if (kind == HeapKind::Tuple) {
      const TupleData& t = std::get<TupleData>(*e.data);
      if (t.holds_refs) children = t.items.span();
    } else {
      const ListData& l = std::get<ListData>(*e.data);
      if (l.holds_refs) children = l.items;
    }
    for (const Value& v : children) {
      if (v.is_ref()) work.push_back(v.as_ref());
    }
    clear();
    return;
  }
  // The kinds `unregister` keeps registries of; an instance is in one only once it crossed the
  // boundary.
  switch (kind) {
    case HeapKind::Instance:
      if (std::get<InstanceData>(*e.data).rec->boundary_uuid) unregister(id, *e.data);
      break;
    case HeapKind::ExternalFunction:
    case HeapKind::Class:
    case HeapKind::HostClassType:
      unregister(id, *e.data);
      break;
    default:
      break;
  }
  HeapData data = std::move(*e.data);
  clear();
  for_each_child(data, [&](HeapId c) { work.push_back(c); });
  // `data` is released here; payloads own no other entry, so this never recurses.
}

void Heap::dec_ref_full(HeapId first) {
  std::vector<HeapId>& work = work_;
  std::size_t base = work.size();
  HeapId id = first;
  for (;;) {
    HeapEntry& e = checked(id, "HeapReader::read_ptr - id out of bounds",
                           "HeapPtr::entry: slot has been freed");
    if (e.refcount >= 2) {
      --e.refcount;
      if (e.color != GcColor::Candidate && is_container(*e.data)) {
        e.color = GcColor::Candidate;
        ++candidates_;
      }
    } else {
      if (e.readers != 0) {
        work.resize(base);
        throw InternalFault(fmt::format(
            "Heap::dec_ref: cannot free HeapId({}) with {} active reader(s)", raw(id), e.readers));
      }
      free_entry(id, e, work);
    }
    if (work.size() == base) break;
    id = work.back();
    work.pop_back();
  }
}

std::expected<void, ResourceError> Heap::recharge(HeapId id) {
  HeapEntry& e =
      checked(id, "StableHeap::get - {} out of bounds", "HeapEntries::get - data already freed");
  std::size_t now = heap_owned_bytes(*e.data);
  if (now <= e.charged) {
    tracker_.sub_live(e.charged - now);
    e.charged = now;
    return {};
  }
  std::size_t growth = now - e.charged;
  auto ok = tracker_.check_growth(growth);
  tracker_.add_live(growth);
  e.charged = now;
  if (!ok) return std::unexpected(ok.error());
  return {};
}

std::expected<void, ResourceError> Heap::grow_items(HeapId id, std::vector<Value>& items,
                                                    std::size_t extra) {
  std::size_t need = 0;
  if (__builtin_add_overflow(items.size(), extra, &need) || need > items.max_size()) {
    return std::unexpected(ResourceError::memory(tracker_.total_limit(), SIZE_MAX));
  }
  std::size_t cap = std::max({need, items.capacity() * 2, std::size_t{4}});
  cap = std::min(cap, items.max_size());
  // While the items move, the old storage and the new one are both held.
  const std::size_t bytes = cap * sizeof(Value);
  if (auto ok = tracker_.check_growth(bytes); !ok) return std::unexpected(ok.error());
  try {
    items.reserve(cap);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ResourceError::memory(tracker_.total_limit(), live_bytes() + bytes));
  } catch (const std::length_error&) {
    return std::unexpected(ResourceError::memory(tracker_.total_limit(), SIZE_MAX));
  }
  return recharge(id);
}

Uuid128 Heap::boundary_uuid(HeapId id) {
  if (raw(id) >= issued_ || !slot(id).occupied()) {
    throw InternalFault("Heap::boundary_uuid: entry already freed");
  }
  HeapData& d = *slot(id).data;
  std::optional<Uuid128>* field = nullptr;
  if (auto* c = std::get_if<ClassData>(&d)) field = &c->rec->boundary_uuid;
  if (auto* i = std::get_if<InstanceData>(&d)) field = &i->rec->boundary_uuid;
  if (!field) {
    throw InternalFault("Heap::boundary_uuid: only classes and instances carry a boundary uuid");
  }
  if (!*field) {
    Uuid128 u;
    std::size_t got = 0;
    while (got < u.size()) {
      ssize_t n = ::getrandom(u.data() + got, u.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw InternalFault("OS entropy source unavailable");
      got += static_cast<std::size_t>(n);
    }
    u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x40);
    u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
    *field = u;
  }
  boundary_[**field] = id;
  return **field;
}

std::optional<HeapId> Heap::boundary_lookup(const Uuid128& id) const {
  auto it = boundary_.find(id);
  if (it == boundary_.end()) return std::nullopt;
  return it->second;
}

std::optional<HeapId> Heap::host_class_type_lookup(const Uuid128& id) const {
  auto it = host_class_types_.find(id);
  if (it == host_class_types_.end()) return std::nullopt;
  return it->second;
}

bool Heap::collection_due() const {
  return candidates_ > 0 && container_allocs_ >= tracker_.collection_interval();
}

std::expected<void, RunError> Heap::check_limits(bool limits_configured) {
  if (limits_configured) {
    if (auto ok = tracker_.check_time(); !ok) return std::unexpected(ok.error().to_run_error());
  }
  if (collection_due()) collect_cycles();
  return {};
}

HeapReader HeapReader::read_ptr(const Heap& heap, HeapId id) {
  if (raw(id) >= heap.issued_) throw InternalFault("HeapReader::read_ptr - id out of bounds");
  const HeapEntry& e = heap.slot(id);
  if (!e.occupied()) throw InternalFault("HeapPtr::entry: slot has been freed");
  return HeapReader(&e);
}

}  // namespace qor::interp
