// The owning value holder: one release on every path out of its scope, none after `take`.

#include "qor/interpreter/heap/owned.hpp"

#include <gtest/gtest.h>

#include "interpreter/heap/heap_fixtures.hpp"

namespace qor::interp {
namespace {

using testing::ok;

Value new_str(Heap& heap) { return Value::ref(ok(heap.alloc(StrData{"held", 0}))); }

TEST(OwnedValue, ReleasesOnEveryExitAndNotAfterTake) {
  Heap heap;
  Value v = new_str(heap);
  HeapId id = v.as_ref();
  heap.inc_ref(id);  // the test's own count, so the entry stays readable
  { OwnedValue held(heap, v); }
  EXPECT_EQ(heap.refcount(id), 1u) << "scope exit releases";

  heap.inc_ref(id);
  OwnedValue first(heap, v);
  OwnedValue second(std::move(first));
  EXPECT_TRUE(first.get().is_undefined());
  first.reset();  // an emptied holder releases nothing
  EXPECT_EQ(heap.refcount(id), 2u);
  OwnedValue third;
  third = std::move(second);
  EXPECT_EQ(heap.refcount(id), 2u) << "a move hands the count on";
  Value taken = third.take();
  third.reset();
  EXPECT_EQ(heap.refcount(id), 2u) << "take hands the count to the caller";
  heap.release(taken);
  heap.release(v);
  EXPECT_FALSE(heap.is_live(id));
}

}  // namespace
}  // namespace qor::interp
