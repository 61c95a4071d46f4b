// The machine's value stack keeps the sizes, capacities and contents a std::vector of values
// has after the same steps: the memory limit charges the stack's capacity, so its growth must
// be the vector's step for step. Each row runs one sequence of steps on both and compares them
// after every step.

#include "qor/interpreter/vm/value_stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::interp {
namespace {

// Drives a ValueStack and a std::vector<Value> through the same scripted steps. Each row is a name
// and a step list put together with pushes() and concat(); the growth test begins each row with
// both containers empty and applies every step to the vector first, then to the stack. Stored
// values come from a running counter, so a misplaced element shows in the text describe() makes of
// either side. A second test follows one block of storage through two moves and the growth after
// them.
enum class Op : uint8_t {
  Push,
  Pop,
  Resize,
  Reserve,
  Clear,
  EraseAt,
  EraseTail,
  InsertAt,
  Reverse
};

// EraseTail and Reverse count n back from the end; Push, Pop and Clear ignore both numbers. The
// test passes them on unchecked, so a row must keep positions and tail counts within the size
// reached by then and must not pop an empty stack.
struct Step {
  Op op;
  std::size_t n = 0;  // a count, size or index (from the start)
  std::size_t m = 0;  // InsertAt: how many values
};

struct Row {
  const char* what;
  std::vector<Step> steps;
};

std::vector<Step> pushes(std::size_t n) { return std::vector<Step>(n, Step{Op::Push}); }

std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Row> rows() {
  // With a vector that doubles, as libstdc++'s does, growing by k values gives the old size plus
  // the larger of that size and k. From 3 values a resize to 40 takes 3 + 37 = 40, and from 8 a
  // resize to 9 takes 8 + 8 = 16. Resizes to 7, 15 and 29 in turn give capacities 7, 15 and 30.
  return {
      {"pushes from nothing through several doublings", pushes(70)},
      {"pushes after an exact reserve", concat({{{Op::Reserve, 5}}, pushes(12)})},
      {"a reserve below the capacity changes nothing",
       concat({pushes(9), {{Op::Reserve, 3}, {Op::Reserve, 16}, {Op::Reserve, 16}}, pushes(9)})},
      {"resize beyond twice the size takes the asked size",
       concat({pushes(3), {{Op::Resize, 40}}, pushes(2)})},
      {"resize just beyond the capacity doubles the size",
       concat({pushes(8), {{Op::Resize, 9}}, pushes(10)})},
      {"resize up from nothing and down again",
       {{Op::Resize, 1},
        {Op::Resize, 0},
        {Op::Resize, 7},
        {Op::Resize, 3},
        {Op::Resize, 7},
        {Op::Resize, 15},
        {Op::Resize, 29}}},
      {"resize within the capacity fills with unset values",
       concat({pushes(10), {{Op::Resize, 2}, {Op::Resize, 12}, {Op::Resize, 16}}})},
      {"pops and pushes around a full stack",
       concat({pushes(4), {{Op::Pop}, {Op::Push}, {Op::Push}, {Op::Pop}, {Op::Pop}}, pushes(6)})},
      {"clear keeps the capacity", concat({pushes(20), {{Op::Clear}}, pushes(33)})},
      {"erase of one value in the middle, at the start and at the top",
       concat({pushes(10), {{Op::EraseAt, 4}, {Op::EraseAt, 0}, {Op::EraseAt, 7}}, pushes(3)})},
      {"erase of the top part", concat({pushes(12), {{Op::EraseTail, 5}, {Op::EraseTail, 5}}})},
      {"insert at the top with and without room", concat({pushes(3),
                                                          {{Op::InsertAt, 3, 1},
                                                           {Op::InsertAt, 4, 5},
                                                           {Op::InsertAt, 9, 2},
                                                           {Op::InsertAt, 11, 30}}})},
      {"insert into the middle and at the start", concat({pushes(6),
                                                          {{Op::InsertAt, 2, 3},
                                                           {Op::InsertAt, 0, 1},
                                                           {Op::InsertAt, 5, 0},
                                                           {Op::InsertAt, 1, 12}}})},
      {"insert into an empty stack", {{Op::InsertAt, 0, 3}, {Op::InsertAt, 0, 1}}},
      {"reverse of the top part", concat({pushes(9), {{Op::Reverse, 4}, {Op::Reverse, 9}}})},
  };
}

// An unset slot prints as _ and is not asked for an integer: three pushes and a resize to 5 read
// "1 2 3 _ _ ".
std::string describe(const std::vector<Value>& v) {
  std::string s;
  for (const Value& x : v) s += (x.is_undefined() ? "_" : std::to_string(x.as_int())) + " ";
  return s;
}

std::string describe(const ValueStack& v) {
  return describe(std::vector<Value>(v.begin(), v.end()));
}

TEST(ValueStack, GrowsAndChangesAsTheVectorDoes) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    std::vector<Value> want;
    ValueStack got;
    // Moves on with each pushed or inserted value, so no two stored values of a row are equal.
    // Inserted ones have 1000 added: the first insert after three pushes stores 1004.
    int64_t next = 1;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const Step& s = row.steps[i];
      switch (s.op) {
        case Op::Push:
          want.push_back(Value::from_int(next));
          got.push_back(Value::from_int(next));
          ++next;
          break;
        case Op::Pop:
          ASSERT_TRUE(got.back().bits_equal(want.back()));
          want.pop_back();
          got.pop_back();
          break;
        case Op::Resize:
          want.resize(s.n);
          got.resize(s.n);
          break;
        case Op::Reserve:
          want.reserve(s.n);
          got.reserve(s.n);
          break;
        case Op::Clear:
          want.clear();
          got.clear();
          break;
        case Op::EraseAt: {
          auto w = want.erase(want.begin() + static_cast<std::ptrdiff_t>(s.n));
          auto g = got.erase(got.begin() + s.n);
          // Offsets are compared because the iterators belong to different containers. Erasing
          // index 7 of 8 values must give offset 7, the new end.
          EXPECT_EQ(w - want.begin(), g - got.begin());
          break;
        }
        case Op::EraseTail:
          want.erase(want.end() - static_cast<std::ptrdiff_t>(s.n), want.end());
          got.erase(got.end() - s.n, got.end());
          break;
        case Op::InsertAt: {
          std::vector<Value> src;
          // The source is a vector of its own, so the insert does not read from storage it is
          // shifting. With m = 0 it is empty, and the returned offset must still be n.
          for (std::size_t k = 0; k < s.m; ++k) src.push_back(Value::from_int(1000 + next++));
          auto w =
              want.insert(want.begin() + static_cast<std::ptrdiff_t>(s.n), src.begin(), src.end());
          auto g = got.insert(got.begin() + s.n, src.begin(), src.end());
          EXPECT_EQ(w - want.begin(), g - got.begin());
          break;
        }
        case Op::Reverse:
          std::reverse(want.end() - static_cast<std::ptrdiff_t>(s.n), want.end());
          std::reverse(got.end() - s.n, got.end());
          break;
      }
      SCOPED_TRACE("after step " + std::to_string(i));
      // Fatal checks, since once the two differ a later step could index past the end of one of
      // them.
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(got.capacity(), want.capacity());
      ASSERT_EQ(got.empty(), want.empty());
      ASSERT_EQ(describe(got), describe(want));
      // back() and [0] need an element, which a row lacks after Clear or a resize to 0.
      if (!want.empty()) {
        ASSERT_TRUE(got.back().bits_equal(want.back()));
        ASSERT_TRUE(got[0].bits_equal(want[0]));
        ASSERT_EQ(got.data(), &got[0]);
      }
    }
  }
}

TEST(ValueStack, AMovedFromStackHoldsNoStorage) {
  ValueStack a;
  for (int i = 0; i < 5; ++i) a.push_back(Value::from_int(i));
  // Taken before the move, so that equality afterwards proves the block itself was handed over and
  // not copied.
  const Value* storage = a.data();
  ValueStack b = std::move(a);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.capacity(), 8u);
  EXPECT_EQ(a.capacity(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is tested
  EXPECT_TRUE(a.empty());       // NOLINT(bugprone-use-after-move)
  a = std::move(b);
  EXPECT_EQ(a.data(), storage);
  EXPECT_EQ(b.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  b = {};
  EXPECT_EQ(b.capacity(), 0u);
  a.push_back(Value::none());
  a.push_back(Value::none());
  a.push_back(Value::none());
  a.push_back(Value::none());  // the ninth value: the storage moves
  EXPECT_EQ(a.size(), 9u);
  EXPECT_EQ(a.capacity(), 16u);
  EXPECT_TRUE(a[4].bits_equal(Value::from_int(4)));
  // Index 9 lies within the capacity of 16 but past the size of 9, so at() has to check against
  // the size.
  EXPECT_THROW(a.at(9), std::out_of_range);
  EXPECT_TRUE(a.at(8).bits_equal(Value::none()));
}

}  // namespace
}  // namespace qor::interp
