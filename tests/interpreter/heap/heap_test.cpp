// Allocation, id reuse, chunk growth, reference counting and freeing of the heap.

#include "qor/interpreter/heap/heap.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "interpreter/heap/heap_fixtures.hpp"
#include "qor/fault.hpp"

namespace qor::interp {
namespace {

using testing::class_named;
using testing::instance_of;
using testing::list_of;
using testing::ok;

HeapId new_str(Heap& heap, std::string text) { return ok(heap.alloc(StrData{std::move(text), 0})); }

TEST(Heap, StartsWithTheEmptyTupleAsIdZero) {
  Heap heap;
  EXPECT_EQ(heap.issued(), 1u);
  EXPECT_EQ(heap.chunk_count(), 1u);
  EXPECT_EQ(heap_kind(heap.get(kEmptyTupleId)), HeapKind::Tuple);
  EXPECT_EQ(heap.refcount(kEmptyTupleId), 1u);
}

TEST(Heap, ChunksForGlobalSlotsAreAllocatedUpFront) {
  for (auto [slots, chunks] : {std::pair{0, 1}, {1, 1}, {256, 1}, {257, 2}, {1000, 4}}) {
    Heap heap({}, slots);
    EXPECT_EQ(heap.chunk_count(), static_cast<std::size_t>(chunks)) << slots;
  }
}

TEST(Heap, EmptyTupleIsSharedAndNeverAllocated) {
  Heap heap;
  for (int i = 0; i < 3; ++i) {
    Value t = ok(heap.alloc_tuple({}));
    EXPECT_EQ(t.as_ref(), kEmptyTupleId);
  }
  EXPECT_EQ(heap.refcount(kEmptyTupleId), 4u);
  EXPECT_EQ(heap.issued(), 1u);
  EXPECT_EQ(heap.container_allocations(), 0u);
  // Releasing one of several counts makes it a candidate; a collection keeps it through the
  // heap's own count.
  heap.release(Value::ref(kEmptyTupleId));
  EXPECT_EQ(heap.candidate_count(), 1u);
  heap.collect_cycles();
  EXPECT_TRUE(heap.is_live(kEmptyTupleId));
  EXPECT_EQ(heap.refcount(kEmptyTupleId), 3u);
}

TEST(Heap, FreedIdsAreReusedLastFreedFirst) {
  Heap heap;
  std::vector<HeapId> ids;
  for (int i = 1; i <= 10; ++i) ids.push_back(new_str(heap, "s"));
  ASSERT_EQ(raw(ids[6]), 7u);
  heap.dec_ref(HeapId{7});
  heap.dec_ref(HeapId{9});
  EXPECT_EQ(raw(new_str(heap, "a")), 9u);
  EXPECT_EQ(raw(new_str(heap, "b")), 7u);
  EXPECT_EQ(raw(new_str(heap, "c")), 11u);
}

TEST(Heap, ChildrenFreedInOneCallAreReusedBeforeTheirParent) {
  Heap heap;
  HeapId a = new_str(heap, "child-a");
  HeapId b = new_str(heap, "child-b");
  HeapId list = list_of(heap, {Value::ref(a), Value::ref(b)});
  heap.dec_ref(list);
  // The parent's id goes on the free list first, then its children as they are freed.
  std::vector<uint64_t> reused;
  for (int i = 0; i < 3; ++i) reused.push_back(raw(new_str(heap, "x")));
  EXPECT_EQ(reused, (std::vector<uint64_t>{raw(a), raw(b), raw(list)}));
}

TEST(Heap, The257thLiveObjectOpensASecondChunk) {
  Heap heap;
  for (int i = 1; i < 256; ++i) new_str(heap, "x");
  EXPECT_EQ(heap.issued(), 256u);
  EXPECT_EQ(heap.chunk_count(), 1u);
  const HeapEntry* first = &heap.entry(HeapId{1});
  HeapId id = new_str(heap, "y");
  EXPECT_EQ(raw(id), 256u);
  EXPECT_EQ(heap.chunk_count(), 2u);
  EXPECT_EQ(&heap.entry(HeapId{1}), first) << "entries must never move";
}

// Ranges own no storage, so the live total of a heap of ranges is the chunks' charge alone.
HeapId new_range(Heap& heap, int64_t start) { return ok(heap.alloc_range(RangeData{start, 0, 1})); }

// Each chunk of entries beyond the first is charged these bytes: 256 entries of 136 bytes. The
// bound on memory holds the same objects as it always has.
constexpr std::size_t kChargePerChunk = 256 * 136;

TEST(Heap, EntriesStayWhereTheyAreAcrossManyChunksAndFreedIdsAreReused) {
  Heap heap;
  constexpr int64_t kCount = 300'000;  // 1,172 chunks
  std::vector<std::pair<HeapId, const HeapEntry*>> seen;
  for (int64_t i = 1; i < kCount; ++i) {
    HeapId id = new_range(heap, i);
    ASSERT_EQ(raw(id), static_cast<uint64_t>(i));
    if (i % 997 == 0 || i % 256 == 0 || i % 256 == 255) seen.emplace_back(id, &heap.entry(id));
  }
  EXPECT_EQ(heap.chunk_count(), (kCount + 255) / 256);
  EXPECT_EQ(heap.live_bytes(), (heap.chunk_count() - 1) * kChargePerChunk);
  for (auto [id, at] : seen) {
    ASSERT_EQ(&heap.entry(id), at) << "entries must never move";
    ASSERT_EQ(std::get<RangeData>(heap.get(id)).start, static_cast<int64_t>(raw(id)));
  }
  // Ids freed across the whole table come back last-freed first; the table does not grow.
  std::size_t chunks = heap.chunk_count();
  std::vector<HeapId> freed;
  for (int64_t i = 5; i < kCount; i += 4099) {
    heap.dec_ref(HeapId{static_cast<uint64_t>(i)});
    freed.push_back(HeapId{static_cast<uint64_t>(i)});
  }
  for (auto it = freed.rbegin(); it != freed.rend(); ++it) {
    HeapId id = new_range(heap, -1);
    ASSERT_EQ(id, *it);
    EXPECT_EQ(std::get<RangeData>(heap.get(id)).start, -1);
  }
  EXPECT_EQ(raw(new_range(heap, 0)), static_cast<uint64_t>(kCount));
  EXPECT_EQ(heap.chunk_count(), chunks + (kCount % 256 == 0 ? 1 : 0));
}

// The bound counts the first chunk as free and every further chunk at its charge: a bound of k
// chunks' charge holds exactly k + 1 chunks of entries that own nothing, and one byte less holds
// one chunk fewer.
TEST(Heap, TheMemoryBoundHoldsAsManyEntriesAsItsChunksPayFor) {
  for (std::size_t k : {0u, 1u, 10u, 100u}) {
    for (std::size_t less : {0u, 1u}) {
      if (k == 0 && less == 1) continue;
      ResourceLimits limits;
      limits.max_memory = k * kChargePerChunk - less;
      Heap heap(limits);
      std::size_t made = 1;  // the empty tuple
      for (;;) {
        auto r = heap.alloc_range(RangeData{});
        if (!r) {
          EXPECT_EQ(r.error().kind, ResourceError::Kind::Memory);
          break;
        }
        ++made;
        ASSERT_LE(made, (k + 2) * 256) << "the bound must stop the heap";
      }
      std::size_t chunks = k + 1 - less;
      EXPECT_EQ(made, chunks * 256) << k << " " << less;
      EXPECT_EQ(heap.chunk_count(), chunks);
      EXPECT_EQ(heap.live_bytes(), (chunks - 1) * kChargePerChunk);
      // A freed entry makes room again without a chunk.
      heap.dec_ref(HeapId{made - 1});
      EXPECT_TRUE(heap.alloc_range(RangeData{}));
    }
  }
}

TEST(Heap, HeapsMadeAndDroppedOnSeveralThreadsAtOnceKeepTheirOwnEntries) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 20; ++round) {
        Heap heap;
        int64_t n = 1000 + 700 * t + round;
        for (int64_t i = 1; i < n; ++i) heap.alloc_range(RangeData{i * 10 + t, 0, 1}).value();
        for (int64_t i = 1; i < n; ++i) {
          if (std::get<RangeData>(heap.get(HeapId{static_cast<uint64_t>(i)})).start != i * 10 + t)
            ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

#if !defined(__SANITIZE_ADDRESS__)
// Under a limit on the process's address space the heap still works, with a smaller table, and
// a heap that fills its table fails with the memory error like one whose allocator has no more
// memory. (The address sanitizer reserves its shadow memory up front, so it cannot run under
// such a limit.)
TEST(Heap, UnderAnAddressSpaceLimitTheHeapWorksAndFailsWithTheMemoryError) {
  EXPECT_EXIT(
      {
        std::ifstream status("/proc/self/status");
        std::string line;
        std::size_t vm_kib = 0;
        while (std::getline(status, line)) {
          if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
        }
        if (vm_kib == 0) std::_Exit(3);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = vm_kib * 1024 + (std::size_t{192} << 20);
        if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(4);
        ResourceLimits limits;
        limits.max_memory = std::size_t{48} << 30;  // more than any table waiting in the pool
        Heap heap(limits);
        std::size_t made = 1;
        for (;;) {
          auto r = heap.alloc_range(RangeData{static_cast<int64_t>(made), 0, 1});
          if (!r) {
            if (r.error().kind != ResourceError::Kind::Memory) std::_Exit(5);
            break;
          }
          ++made;
          if (made > (std::size_t{192} << 20) / sizeof(HeapEntry)) std::_Exit(6);
        }
        if (made < 100'000) std::_Exit(7);
        for (std::size_t i = 1; i < made; i += 1009) {
          if (std::get<RangeData>(heap.get(HeapId{i})).start != static_cast<int64_t>(i))
            std::_Exit(8);
        }
        // A freed entry is still usable after the failure.
        heap.dec_ref(HeapId{made - 1});
        if (!heap.alloc_range(RangeData{})) std::_Exit(9);
        std::fprintf(stderr, "made %zu\n", made);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "made [0-9]+");
}
#endif

TEST(Heap, ChunkStorageOfAFinishedHeapServesTheNextAsFreshEntries) {
  std::vector<const HeapEntry*> first_chunks;
  {
    Heap heap;
    // Live strs, a self-referencing list (a collection candidate) and a reader-free teardown.
    for (int i = 1; i < 700; ++i) new_str(heap, "a str longer than the short-string buffer");
    HeapId l = list_of(heap, {});
    heap.inc_ref(l);
    testing::list_push(heap, l, Value::ref(l));
    heap.dec_ref(l);
    ASSERT_EQ(heap.chunk_count(), 3u);
    for (uint64_t c = 0; c < 3; ++c) first_chunks.push_back(&heap.entry(make_heap_id(c, 0)));
  }
  Heap heap;
  const HeapEntry* start = &heap.entry(kEmptyTupleId);
  bool reused = false;
  for (const HeapEntry* c : first_chunks) reused |= c == start;
  EXPECT_TRUE(reused) << "the new heap's first chunk is storage the finished heap gave back";
  EXPECT_EQ(heap.issued(), 1u);
  EXPECT_EQ(heap.candidate_count(), 0u);
  EXPECT_FALSE(heap.is_live(HeapId{1}));
  for (int i = 1; i < 700; ++i) {
    HeapId id = new_str(heap, "x");
    const HeapEntry& e = heap.entry(id);
    EXPECT_EQ(e.refcount, 1u);
    EXPECT_EQ(e.readers, 0u);
    EXPECT_EQ(e.color, GcColor::Black);
    EXPECT_EQ(std::get<StrData>(*e.data).text, "x");
  }
  heap.collect_cycles();
  EXPECT_EQ(heap.issued(), 700u);
}

#if defined(__SANITIZE_ADDRESS__)
// Pooled chunk storage is never freed, so only the heap's own marks let the address sanitizer
// see a stale entry pointer into a finished heap, or a slot past the issued entries.
TEST(Heap, StorageWithoutAnEntryIsUnaddressableToTheAddressSanitizer) {
  const HeapEntry* first = nullptr;
  const HeapEntry* second_chunk = nullptr;
  {
    Heap heap;
    for (int i = 1; i < 300; ++i) new_str(heap, "x");
    first = &heap.entry(HeapId{1});
    second_chunk = &heap.entry(make_heap_id(1, 0));
    EXPECT_EQ(__asan_region_is_poisoned(const_cast<HeapEntry*>(first), sizeof(HeapEntry)), nullptr);
    EXPECT_EQ(__asan_region_is_poisoned(const_cast<HeapEntry*>(second_chunk),
                                        (300 - 256) * sizeof(HeapEntry)),
              nullptr);
    // Slot 300 onwards of the second chunk: never issued.
    EXPECT_TRUE(__asan_address_is_poisoned(second_chunk + (300 - 256)));
    EXPECT_TRUE(__asan_address_is_poisoned(second_chunk + 255));
  }
  for (const HeapEntry* gone : {first, second_chunk}) {
    EXPECT_TRUE(__asan_address_is_poisoned(gone)) << "storage given back to the pool";
  }
  // A table whose committed memory is more than the pool keeps gives its tail back to the
  // system; the range stays the pool's and unaddressable.
  const HeapEntry* tail = nullptr;
  {
    Heap big;
    constexpr uint64_t kEntries = (std::size_t{100} << 20) / sizeof(HeapEntry);
    for (uint64_t i = 1; i < kEntries; ++i) ok(big.alloc_range(RangeData{}));
    tail = &big.entry(HeapId{kEntries - 1});
    EXPECT_FALSE(__asan_address_is_poisoned(tail));
  }
  EXPECT_TRUE(__asan_address_is_poisoned(tail));
  Heap next;
  HeapId id = new_str(next, "y");
  EXPECT_EQ(__asan_region_is_poisoned(const_cast<HeapEntry*>(&next.entry(id)), sizeof(HeapEntry)),
            nullptr);
  EXPECT_EQ(std::get<StrData>(*next.entry(id).data).text, "y");
}
#endif

TEST(Heap, ReleasingToAPositiveCountMakesOnlyContainersCandidates) {
  Heap heap;
  HeapId s = new_str(heap, "shared");
  heap.inc_ref(s);
  heap.dec_ref(s);
  EXPECT_EQ(heap.candidate_count(), 0u);

  auto itertools = [&](ItertoolsKind kind) {
    auto rec = std::make_unique<ItertoolsRecord>();
    rec->kind = kind;
    return ok(heap.alloc(ItertoolsIterData{std::move(rec)}));
  };
  HeapId count = itertools(ItertoolsKind::Count);
  heap.inc_ref(count);
  heap.dec_ref(count);
  EXPECT_EQ(heap.candidate_count(), 0u) << "itertools.count is not a container";

  HeapId chain = itertools(ItertoolsKind::Chain);
  heap.inc_ref(chain);
  heap.dec_ref(chain);
  EXPECT_EQ(heap.candidate_count(), 1u);
  heap.inc_ref(chain);
  heap.dec_ref(chain);
  EXPECT_EQ(heap.candidate_count(), 1u) << "a candidate is counted once";
  heap.dec_ref(chain);
  EXPECT_EQ(heap.candidate_count(), 0u) << "freeing a candidate lowers the count";
}

TEST(Heap, SelfContainingListStaysUntilCollected) {
  Heap heap;
  HeapId l = list_of(heap, {});
  heap.inc_ref(l);
  testing::list_push(heap, l, Value::ref(l));
  heap.dec_ref(l);
  EXPECT_TRUE(heap.is_live(l));
  EXPECT_EQ(heap.refcount(l), 1u);
  EXPECT_EQ(heap.candidate_count(), 1u);
}

TEST(Heap, FreeingWithAnOpenReaderIsAnInternalFault) {
  Heap heap;
  HeapId s = new_str(heap, "read me");
  {
    HeapReader r = HeapReader::read_ptr(heap, s);
    EXPECT_EQ(r.kind(), HeapKind::Str);
    try {
      heap.dec_ref(s);
      FAIL() << "expected an internal fault";
    } catch (const InternalFault& f) {
      EXPECT_STREQ(f.what(), "Heap::dec_ref: cannot free HeapId(1) with 1 active reader(s)");
    }
  }
  heap.dec_ref(s);
  EXPECT_FALSE(heap.is_live(s));
}

TEST(Heap, BadIdsAreInternalFaultsWithTheirTexts) {
  Heap heap;
  HeapId s = new_str(heap, "gone");
  heap.dec_ref(s);
  struct Case {
    std::function<void()> op;
    std::string text;
  } cases[] = {
      {[&] { heap.get(HeapId{99}); }, "StableHeap::get - 99 out of bounds"},
      {[&] { heap.get(s); }, "HeapEntries::get - data already freed"},
      {[&] { heap.clone_value(Value::ref(s)); }, "HeapEntries::get - data already freed"},
      {[&] { heap.dec_ref(HeapId{99}); }, "HeapReader::read_ptr - id out of bounds"},
      {[&] { heap.dec_ref(s); }, "HeapPtr::entry: slot has been freed"},
      {[&] { HeapReader::read_ptr(heap, HeapId{99}); }, "HeapReader::read_ptr - id out of bounds"},
      {[&] { HeapReader::read_ptr(heap, s); }, "HeapPtr::entry: slot has been freed"},
  };
  for (auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.what(), c.text);
    }
  }
}

TEST(Heap, StrValueFromText) {
  Heap heap;
  Value empty = ok(heap.str_value_from_text(""));
  EXPECT_TRUE(empty.is(ValueKind::InternString));
  EXPECT_EQ(raw(empty.as_string_id()), 1000u);
  Value a = ok(heap.str_value_from_text("a"));
  EXPECT_EQ(raw(a.as_string_id()), 97u);
  EXPECT_EQ(heap.issued(), 1u) << "one-character strings are never allocated";
  Value ab = ok(heap.str_value_from_text("ab"));
  ASSERT_TRUE(ab.is_ref());
  EXPECT_EQ(std::get<StrData>(heap.get(ab.as_ref())).text, "ab");
  EXPECT_EQ(heap.container_allocations(), 0u);
}

TEST(Heap, ExternalFunctionsAreOneObjectPerName) {
  Heap heap;
  Value f1 = ok(heap.external_function("fetch"));
  Value f2 = ok(heap.external_function("fetch"));
  EXPECT_EQ(f1.as_ref(), f2.as_ref());
  EXPECT_EQ(heap.refcount(f1.as_ref()), 2u);
  Value other = ok(heap.external_function("store"));
  EXPECT_NE(other.as_ref(), f1.as_ref());
  heap.release(f1);
  heap.release(f2);
  EXPECT_FALSE(heap.is_live(f1.as_ref()));
  // The freed slot is reused by the fresh entry, whose count starts again at 1.
  Value f3 = ok(heap.external_function("fetch"));
  EXPECT_EQ(heap.refcount(f3.as_ref()), 1u);
  EXPECT_EQ(std::get<ExternalFunctionData>(heap.get(f3.as_ref())).name->compare("fetch"), 0);
}

TEST(Heap, FreeingKeepsRegistryEntriesOfOtherIds) {
  Heap heap;
  HeapId cls = class_named(heap, StringId{'C'});
  Uuid128 u{};
  u[0] = 7;
  HeapId a = instance_of(heap, cls);
  HeapId b = instance_of(heap, cls);
  std::get<InstanceData>(heap.get_mut(a)).rec->boundary_uuid = u;
  std::get<InstanceData>(heap.get_mut(b)).rec->boundary_uuid = u;
  heap.boundary_register(u, b);
  heap.dec_ref(a);
  EXPECT_EQ(heap.boundary_lookup(u), b) << "a registry entry naming another id stays";
  heap.dec_ref(b);
  EXPECT_EQ(heap.boundary_lookup(u), std::nullopt);
}

TEST(Heap, ReleasingAnOpenFileReleasesItsBuffer) {
  Heap heap;
  HeapId buf = new_str(heap, "file contents");
  auto rec = std::make_unique<OpenFileRecord>();
  rec->buffer = buf;
  HeapId file = ok(heap.alloc(OpenFileData{std::move(rec)}));
  heap.dec_ref(file);
  EXPECT_FALSE(heap.is_live(buf));
}

// A refused allocation gives none of the payload's references back: the caller's own release
// of what it passed (the instance's class, a tuple's items) must be the only one. The memory
// error ends the run, whose teardown frees what stayed counted.
TEST(Heap, FailedAllocationLeavesThePayloadsReferencesToTheCaller) {
  ResourceLimits limits;
  limits.max_memory = 200'000;
  Heap heap(limits);
  HeapId s = new_str(heap, "kept by the list and by the caller");
  heap.inc_ref(s);  // the list's count
  ListData big;
  big.items.reserve(20'000);  // 320,000 bytes: over the limit
  big.items.push_back(Value::ref(s));
  big.holds_refs = true;
  auto r = heap.alloc(std::move(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ResourceError::Kind::Memory);
  ASSERT_TRUE(heap.is_live(s));
  EXPECT_EQ(heap.refcount(s), 2u) << "a refused payload must not release its children";
  heap.dec_ref(s);  // the caller gives back what it passed: no double free
  EXPECT_TRUE(heap.is_live(s));

  // The same for an instance whose class the caller counted for it.
  HeapId cls = class_named(heap, StringId{1000});
  heap.inc_ref(cls);
  auto rec = std::make_unique<InstanceRecord>();
  rec->cls = cls;
  rec->attrs.entries.reserve(20'000);
  auto inst = heap.alloc(InstanceData{std::move(rec)});
  ASSERT_FALSE(inst);
  heap.dec_ref(cls);
  ASSERT_TRUE(heap.is_live(cls));
  EXPECT_EQ(heap.refcount(cls), 1u);
  heap.dec_ref(cls);
  EXPECT_FALSE(heap.is_live(cls));
}

// A list made in its slot from a run of values (a list display) is charged, counted as a
// container and flagged for references exactly as the same list given to `alloc`; refused over
// the limit, it leaves the values' references to the caller.
TEST(Heap, ListMadeInItsSlotIsChargedAsThroughAlloc) {
  for (std::size_t n : {0u, 1u, 3u, 100u}) {
    for (bool refs : {false, true}) {
      Heap a, b;
      std::vector<Value> items_a, items_b;
      for (std::size_t i = 0; i < n; ++i) {
        bool ref = refs && i % 2 == 0;
        items_a.push_back(ref ? Value::ref(new_str(a, "item")) : Value::from_int(int64_t(i)));
        items_b.push_back(ref ? Value::ref(new_str(b, "item")) : Value::from_int(int64_t(i)));
      }
      std::size_t live_a = a.live_bytes(), live_b = b.live_bytes();
      uint32_t made_a = a.container_allocations(), made_b = b.container_allocations();
      bool any_ref =
          std::any_of(items_a.begin(), items_a.end(), [](Value v) { return v.is_ref(); });
      HeapId via_alloc = ok(a.alloc(ListData{std::vector<Value>(items_a), any_ref}));
      Value in_slot = ok(b.alloc_list(items_b));
      ASSERT_TRUE(in_slot.is_ref());
      EXPECT_EQ(b.live_bytes() - live_b, a.live_bytes() - live_a) << n << " items";
      EXPECT_EQ(b.container_allocations() - made_b, a.container_allocations() - made_a);
      const auto& la = std::get<ListData>(a.get(via_alloc));
      const auto& lb = std::get<ListData>(b.get(in_slot.as_ref()));
      EXPECT_EQ(lb.holds_refs, la.holds_refs);
      ASSERT_EQ(lb.items.size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(lb.items[i].bits_equal(items_b[i]));
      // Freed, each list takes its items' references along.
      a.dec_ref(via_alloc);
      b.dec_ref(in_slot.as_ref());
      EXPECT_EQ(b.live_bytes(), a.live_bytes());
    }
  }
  ResourceLimits limits;
  limits.max_memory = 200'000;
  Heap heap(limits);
  HeapId s = new_str(heap, "kept by the caller");
  std::vector<Value> many(20'000, Value::from_int(1));  // 320,000 bytes: over the limit
  many[0] = Value::ref(s);
  auto r = heap.alloc_list(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ResourceError::Kind::Memory);
  ASSERT_TRUE(heap.is_live(s));
  EXPECT_EQ(heap.refcount(s), 1u) << "a refused list must not release its items";
}

TEST(Heap, LiveBytesReturnToTheirStartWhenObjectsAreFreed) {
  Heap heap;
  std::size_t start = heap.live_bytes();
  HeapId inner = list_of(heap, {});
  for (int i = 0; i < 1000; ++i) testing::list_push(heap, inner, Value::from_int(i));
  ASSERT_TRUE(heap.recharge(inner));
  EXPECT_GE(heap.live_bytes(), start + 1000 * sizeof(Value));
  HeapId outer =
      list_of(heap, {Value::ref(inner), Value::ref(new_str(heap, std::string(500, 'x')))});
  heap.dec_ref(outer);
  EXPECT_EQ(heap.live_bytes(), start);
}

// Tuples and lists of each size, holding immediates, children only they hold, and children
// another holder keeps: a tuple is charged its separate buffer only (more than two items),
// and freeing the container gives each child one count back, freeing exactly the children
// nothing else holds and bringing the live total back to its start.
TEST(Heap, FreedTuplesAndListsGiveBackEachChild) {
  for (bool tuple : {true, false}) {
    for (std::size_t n = 1; n <= 5; ++n) {
      for (int pattern = 0; pattern < 3; ++pattern) {
        SCOPED_TRACE(::testing::Message()
                     << (tuple ? "tuple" : "list") << " of " << n << " pattern " << pattern);
        Heap heap;
        HeapId kept = new_str(heap, std::string(40, 'k'));
        std::size_t start = heap.live_bytes();
        std::vector<Value> items;
        std::vector<HeapId> owned;
        for (std::size_t i = 0; i < n; ++i) {
          int kind = pattern == 0 ? 0 : static_cast<int>((i + pattern) % 3);
          if (kind == 0) {
            items.push_back(Value::from_int(static_cast<int64_t>(i)));
          } else if (kind == 1) {
            owned.push_back(list_of(heap, {Value::from_int(1)}));
            items.push_back(Value::ref(owned.back()));
          } else {
            heap.inc_ref(kept);
            items.push_back(Value::ref(kept));
          }
        }
        HeapId id;
        if (tuple) {
          std::size_t before = heap.live_bytes();
          id = ok(heap.alloc_tuple(items)).as_ref();
          EXPECT_EQ(heap.live_bytes() - before, n > 2 ? n * sizeof(Value) : 0);
          const auto& t = std::get<TupleData>(heap.get(id));
          ASSERT_EQ(t.items.size(), n);
          for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(t.items[i].bits_equal(items[i])) << i;
          EXPECT_EQ(t.holds_refs, pattern != 0);
        } else {
          id = list_of(heap, items);
        }
        heap.dec_ref(id);
        EXPECT_FALSE(heap.is_live(id));
        for (HeapId c : owned) EXPECT_FALSE(heap.is_live(c));
        ASSERT_TRUE(heap.is_live(kept));
        EXPECT_EQ(heap.refcount(kept), 1u);
        EXPECT_EQ(heap.live_bytes(), start);
        heap.dec_ref(kept);
      }
    }
  }
}

}  // namespace
}  // namespace qor::interp

namespace qor::interp {
namespace {

TEST(Heap, BoundaryIdentitiesAreVersion4AndRegistered) {
  Heap heap;
  HeapId cls = testing::class_named(heap, StringId{'C'});
  HeapId inst = testing::instance_of(heap, cls);
  Uuid128 a = heap.boundary_uuid(inst);
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] >> 6, 2);
  EXPECT_EQ(heap.boundary_uuid(inst), a) << "created once";
  EXPECT_EQ(heap.boundary_lookup(a), inst);
  EXPECT_NE(heap.boundary_uuid(cls), a);
  EXPECT_THROW(heap.boundary_uuid(kEmptyTupleId), InternalFault);
  heap.dec_ref(inst);
  EXPECT_EQ(heap.boundary_lookup(a), std::nullopt) << "freeing removes the mapping";
}

TEST(Heap, VersionInfoRecord) {
  Value items[] = {Value::from_int(3), Value::from_int(14), Value::from_int(0),
                   Value::intern_string(StringId{1091}), Value::from_int(0)};
  std::vector<HeapName> names = {StringId{1086}, StringId{1087}, StringId{1088}, StringId{1089},
                                 StringId{1090}};
  NamedTupleData vi = version_info_new(names, items);
  EXPECT_EQ(std::get<StringId>(vi.rec->type_name), StringId{1080});
  EXPECT_FALSE(vi.rec->cls);
  EXPECT_FALSE(vi.rec->holds_refs);
  names.pop_back();
  EXPECT_THROW(version_info_new(names, items), InternalFault);
}

}  // namespace
}  // namespace qor::interp
