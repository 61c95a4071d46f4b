// Releasing and collecting arbitrarily deep structures never deepens the native stack: each
// case runs on a thread with a 256 KiB stack, far too small for recursion over a million levels.

#include <gtest/gtest.h>

#include "interpreter/heap/heap_fixtures.hpp"

namespace qor::interp {
namespace {

using testing::class_named;
using testing::instance_of;
using testing::list_of;
using testing::on_small_stack;

constexpr std::size_t kSmallStack = 256 * 1024;
constexpr int kDepth = 1'000'000;

TEST(DeepRelease, ListNestedAMillionLevels) {
  on_small_stack(kSmallStack, [] {
    Heap heap;
    HeapId inner = list_of(heap, {Value::from_int(0)});
    for (int i = 1; i < kDepth; ++i) inner = list_of(heap, {Value::ref(inner)});
    ASSERT_EQ(heap.issued(), static_cast<std::size_t>(kDepth) + 1);
    heap.dec_ref(inner);
    EXPECT_EQ(heap.free_count(), static_cast<std::size_t>(kDepth));
    EXPECT_TRUE(heap.is_live(kEmptyTupleId));
  });
}

TEST(DeepRelease, ChainOfAMillionInstances) {
  on_small_stack(kSmallStack, [] {
    Heap heap;
    HeapId cls = class_named(heap, StringId{'N'});
    HeapId next = instance_of(heap, cls);
    for (int i = 1; i < kDepth; ++i) next = instance_of(heap, cls, {{"n", Value::ref(next)}});
    heap.dec_ref(next);
    EXPECT_EQ(heap.free_count(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(heap.refcount(cls), 1u);
  });
}

TEST(DeepRelease, CollectingADeepCycle) {
  on_small_stack(kSmallStack, [] {
    Heap heap;
    HeapId head = list_of(heap, {});
    HeapId inner = head;
    heap.inc_ref(head);  // the count the tail's reference will own
    for (int i = 1; i < kDepth / 4; ++i) inner = list_of(heap, {Value::ref(inner)});
    heap.inc_ref(inner);
    testing::list_push(heap, head, Value::ref(inner));  // close the cycle
    heap.dec_ref(inner);  // the program drops both its references: candidates appear
    heap.dec_ref(head);
    ASSERT_GT(heap.candidate_count(), 0u);
    heap.collect_cycles();
    EXPECT_EQ(heap.free_count(), static_cast<std::size_t>(kDepth / 4));
  });
}

}  // namespace
}  // namespace qor::interp
