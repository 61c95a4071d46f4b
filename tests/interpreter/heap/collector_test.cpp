// The cycle collector frees unreachable cycles, keeps what is still reachable (or read) with
// every count as it was, and runs only when candidates exist and the interval is reached.

#include <gtest/gtest.h>

#include "interpreter/heap/heap_fixtures.hpp"

namespace qor::interp {
namespace {

using testing::attrs_of;
using testing::class_named;
using testing::instance_of;
using testing::list_of;
using testing::list_push;
using testing::ok;
using testing::str_entry;

// A list that contains itself, with the program's reference dropped.
HeapId dropped_self_list(Heap& heap) {
  HeapId l = list_of(heap, {});
  heap.inc_ref(l);
  list_push(heap, l, Value::ref(l));
  heap.dec_ref(l);
  return l;
}

// Two instances referring to each other through attribute "p", plus attribute "s" of the first
// holding `payload` (its count passes to the instance).
std::pair<HeapId, HeapId> instance_pair(Heap& heap, HeapId cls, Value payload) {
  HeapId a = instance_of(heap, cls, {{"s", payload}});
  HeapId b = instance_of(heap, cls, {{"p", Value::ref(a)}});
  heap.inc_ref(a);  // b's reference
  heap.inc_ref(b);
  DictEntry e = str_entry("p", Value::ref(b));
  dict_append(attrs_of(heap, a), e.key, e.value, e.hash);
  return {a, b};
}

TEST(Collector, FreesASelfReferencingList) {
  Heap heap;
  HeapId l = dropped_self_list(heap);
  heap.collect_cycles();
  EXPECT_FALSE(heap.is_live(l));
  EXPECT_EQ(heap.candidate_count(), 0u);
  EXPECT_EQ(heap.container_allocations(), 0u);
  EXPECT_EQ(raw(ok(heap.alloc(StrData{"reuse", 0}))), raw(l)) << "freed id goes on the free list";
}

TEST(Collector, FreesADroppedInstancePairWithWhatOnlyItHeld) {
  Heap heap;
  HeapId cls = class_named(heap, StringId{'C'});
  HeapId only_cycle = ok(heap.alloc(StrData{"held by the cycle only", 0}));
  HeapId shared = ok(heap.alloc(StrData{"also held by a variable", 0}));
  auto [a, b] = instance_pair(heap, cls, Value::ref(only_cycle));
  HeapId c = instance_of(heap, cls, {{"s", Value::ref(shared)}});
  heap.inc_ref(shared);  // a live variable
  heap.inc_ref(c);
  attrs_of(heap, a).entries.push_back(str_entry("q", Value::ref(c)));
  heap.inc_ref(shared);
  attrs_of(heap, b).entries.push_back(str_entry("t", Value::ref(shared)));
  heap.dec_ref(c);
  heap.dec_ref(a);
  heap.dec_ref(b);
  ASSERT_TRUE(heap.is_live(a));
  heap.collect_cycles();
  for (HeapId gone : {a, b, c, only_cycle}) EXPECT_FALSE(heap.is_live(gone)) << raw(gone);
  ASSERT_TRUE(heap.is_live(shared));
  EXPECT_EQ(heap.refcount(shared), 1u) << "only the variable's count remains";
  EXPECT_EQ(heap.refcount(cls), 1u);
}

TEST(Collector, KeepsACycleStillReferencedFromOutside) {
  Heap heap;
  HeapId cls = class_named(heap, StringId{'C'});
  HeapId s = ok(heap.alloc(StrData{"payload", 0}));
  auto [a, b] = instance_pair(heap, cls, Value::ref(s));
  heap.dec_ref(b);  // a stays referenced by the program
  heap.inc_ref(a);
  heap.dec_ref(a);
  std::vector<uint64_t> before = {heap.refcount(a), heap.refcount(b), heap.refcount(s),
                                  heap.refcount(cls)};
  heap.collect_cycles();
  std::vector<uint64_t> after = {heap.refcount(a), heap.refcount(b), heap.refcount(s),
                                 heap.refcount(cls)};
  EXPECT_EQ(before, after);
  EXPECT_EQ(heap.entry(a).color, GcColor::Black);
  EXPECT_EQ(heap.entry(b).color, GcColor::Black);
  // Dropping the last outside reference later leaves a cycle the next collection frees.
  heap.dec_ref(a);
  heap.collect_cycles();
  EXPECT_FALSE(heap.is_live(a));
  EXPECT_FALSE(heap.is_live(b));
  EXPECT_FALSE(heap.is_live(s));
}

TEST(Collector, KeepsACycleWithAnOpenReaderAndAllItReaches) {
  for (bool reader_on_candidate : {true, false}) {
    Heap heap;
    HeapId cls = class_named(heap, StringId{'C'});
    HeapId s = ok(heap.alloc(StrData{"payload", 0}));
    auto [a, b] = instance_pair(heap, cls, Value::ref(s));
    heap.dec_ref(b);
    if (!reader_on_candidate) {
      // A collection while `a` is still held settles b as Black: no longer a candidate.
      heap.collect_cycles();
      ASSERT_EQ(heap.entry(b).color, GcColor::Black);
    }
    heap.dec_ref(a);
    {
      // A candidate with a reader becomes Black and is no root; a non-candidate member with a
      // reader is found live by the scan. Either way the whole cycle survives.
      HeapReader r = HeapReader::read_ptr(heap, reader_on_candidate ? a : b);
      heap.collect_cycles();
    }
    for (HeapId id : {a, b, s}) {
      EXPECT_TRUE(heap.is_live(id)) << reader_on_candidate << " " << raw(id);
      EXPECT_EQ(heap.refcount(id), 1u);
    }
    EXPECT_EQ(heap.refcount(cls), 3u);
  }
}

// A cycle whose outside references all went while a reader was open on one member: the
// collection during the read must keep it, and the first collection after the reader closed
// must free it although no count dropped in between (nothing else would ever find it again).
TEST(Collector, ACycleOnlyAReaderKeptIsFreedAfterTheReaderCloses) {
  for (bool reader_on_candidate : {true, false}) {
    Heap heap;
    HeapId cls = class_named(heap, StringId{'C'});
    const std::size_t baseline = heap.issued() - heap.free_count();
    HeapId s = ok(heap.alloc(StrData{"payload", 0}));
    auto [a, b] = instance_pair(heap, cls, Value::ref(s));
    heap.dec_ref(b);
    if (!reader_on_candidate) heap.collect_cycles();  // settles b as Black
    heap.dec_ref(a);
    {
      HeapReader r = HeapReader::read_ptr(heap, reader_on_candidate ? a : b);
      heap.collect_cycles();
      ASSERT_TRUE(heap.is_live(a));
      EXPECT_EQ(heap.candidate_count(), 1u) << "the read member waits for the next collection";
    }
    heap.collect_cycles();
    for (HeapId id : {a, b, s}) EXPECT_FALSE(heap.is_live(id)) << reader_on_candidate << raw(id);
    EXPECT_EQ(heap.issued() - heap.free_count(), baseline) << reader_on_candidate;
    EXPECT_EQ(heap.refcount(cls), 1u);
    EXPECT_EQ(heap.candidate_count(), 0u);
  }
}

TEST(Collector, TriggerHonoursTheInterval) {
  struct Case {
    std::optional<uint64_t> interval;
    int container_allocations;
    bool with_candidate;
    bool due;
  } cases[] = {
      {std::nullopt, 99'998, true, false},  // with the self list: 99,999 allocations
      {std::nullopt, 99'999, true, true},
      {std::nullopt, 200'000, false, false},
      {10, 8, true, false},
      {10, 9, true, true},
      {0, 0, true, true},
      {0, 0, false, false},
  };
  for (const Case& c : cases) {
    ResourceLimits limits;
    limits.collection_interval = c.interval;
    Heap heap(limits);
    HeapId l = c.with_candidate ? dropped_self_list(heap) : list_of(heap, {});
    for (int i = 0; i < c.container_allocations; ++i) {
      heap.dec_ref(list_of(heap, {}));
    }
    EXPECT_EQ(heap.collection_due(), c.due)
        << "interval " << c.interval.value_or(0) << " allocs " << c.container_allocations;
    ASSERT_TRUE(heap.check_limits(false));
    EXPECT_EQ(heap.is_live(l), !c.due || !c.with_candidate);
    if (!c.due) {
      EXPECT_EQ(heap.container_allocations(), static_cast<uint32_t>(c.container_allocations) + 1)
          << "the count keeps growing";
    }
  }
}

TEST(Collector, CandidateFreedBeforeCollectionLeavesNothingToDo) {
  Heap heap;
  HeapId l = list_of(heap, {});
  heap.inc_ref(l);
  heap.dec_ref(l);
  EXPECT_EQ(heap.candidate_count(), 1u);
  heap.dec_ref(l);
  EXPECT_EQ(heap.candidate_count(), 0u);
  for (int i = 0; i < 100'000; ++i) heap.dec_ref(list_of(heap, {}));
  EXPECT_FALSE(heap.collection_due());
}

}  // namespace
}  // namespace qor::interp
