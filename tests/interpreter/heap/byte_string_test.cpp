// The storage of bytes values: inline up to 31 bytes, one vector beyond, checked against
// std::vector<uint8_t> holding the same content.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "qor/interpreter/heap/byte_string.hpp"

namespace qor::interp {
namespace {

// Starts 255, 36, 73 and so on modulo 256. The step is odd, so no byte recurs within 256
// positions, and a shifted or truncated copy shows up as a difference.
std::vector<uint8_t> pattern(std::size_t n) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 255);
  return v;
}

std::vector<uint8_t> contents(const ByteString& s) { return {s.begin(), s.end()}; }

// 31 is the last length held inline and 32 the first that needs a vector; the sizes cluster around
// that border.
constexpr std::size_t kSizes[] = {0, 1, 2, 15, 16, 30, 31, 32, 33, 63, 64, 1000, 70000};

TEST(ByteString, HoldsEveryLengthEitherSideOfTheInlineBorder) {
  for (std::size_t n : kSizes) {
    SCOPED_TRACE(n);
    const auto want = pattern(n);
    ByteString from_span{std::span<const uint8_t>(want)};
    ByteString from_pointer(want.data(), want.size());
    // Copies the vector before handing it over, because want is still needed for the comparisons.
    ByteString from_vector{std::vector<uint8_t>(want)};
    for (const ByteString* s : {&from_span, &from_pointer, &from_vector}) {
      EXPECT_EQ(contents(*s), want);
      EXPECT_EQ(s->size(), n);
      EXPECT_EQ(s->empty(), n == 0);
      EXPECT_EQ(s->is_inline(), n <= ByteString::kInline);
      // Only a long content is charged beyond the object.
      if (n <= ByteString::kInline) {
        EXPECT_EQ(s->owned_bytes(), 0u);
      } else {
        EXPECT_GE(s->owned_bytes(), n);
      }
      // Compares directly with a vector, without building a second ByteString.
      EXPECT_TRUE(*s == want);
    }
  }
}

TEST(ByteString, AdoptsALongVectorWithoutCopying) {
  auto v = pattern(100);
  // The address is noted before the move. Finding it again afterwards proves that the allocation
  // itself was handed over, since equal contents alone would also fit a copy.
  const uint8_t* buffer = v.data();
  ByteString s(std::move(v));
  EXPECT_EQ(s.data(), buffer);
  EXPECT_EQ(contents(s), pattern(100));
  // Moving the string on keeps the same buffer too.
  ByteString t(std::move(s));
  EXPECT_EQ(t.data(), buffer);
  EXPECT_TRUE(s.empty());
  ByteString u;
  u = std::move(t);
  EXPECT_EQ(u.data(), buffer);
  EXPECT_TRUE(t.empty());
}

// The target lengths include inline and vector forms, as do the sources, so assignment is tried in
// all four directions between them.
TEST(ByteString, CopiesAndMovesBetweenForms) {
  for (std::size_t from : kSizes) {
    for (std::size_t to : {std::size_t{0}, std::size_t{5}, std::size_t{31}, std::size_t{40}}) {
      SCOPED_TRACE(testing::Message() << from << " over " << to);
      ByteString source{pattern(from)};
      ByteString copied(pattern(to));
      copied = source;
      EXPECT_EQ(contents(copied), pattern(from));
      EXPECT_EQ(contents(source), pattern(from));
      // An empty string has no byte to change, and its data pointer says nothing about sharing.
      if (from > 0) {
        EXPECT_NE(copied.data(), source.data());
        copied[0] ^= 1;  // the copy is independent
        EXPECT_EQ(contents(source), pattern(from));
      }
      ByteString moved(pattern(to));
      moved = std::move(source);
      EXPECT_EQ(contents(moved), pattern(from));
      EXPECT_TRUE(source.empty());
      // A string that gave its vector away must return to the inline form, or it would still refer
      // to storage it no longer owns.
      EXPECT_TRUE(source.is_inline());
      source = moved;  // a moved-from string is usable again
      EXPECT_EQ(contents(source), pattern(from));
    }
  }
}

TEST(ByteString, SelfAssignmentKeepsTheContent) {
  for (std::size_t n : kSizes) {
    ByteString s(pattern(n));
    // The alias makes source and target the same object. An assignment that cleared or freed the
    // target before reading the source would lose the bytes here.
    ByteString& same = s;
    s = same;
    EXPECT_EQ(contents(s), pattern(n)) << n;
    s = std::move(same);
    EXPECT_EQ(contents(s), pattern(n)) << n;
  }
}

TEST(ByteString, GrowsByteByByteAcrossTheInlineBorder) {
  // Room of 0, 10 or 31 leaves the string inline, so it changes form while growing; 50 starts it
  // in a vector at once.
  for (std::size_t reserved : {std::size_t{0}, std::size_t{10}, std::size_t{31}, std::size_t{50}}) {
    SCOPED_TRACE(reserved);
    ByteString s;
    std::vector<uint8_t> want;
    s.reserve(reserved);
    EXPECT_GE(s.capacity(), reserved);
    for (std::size_t i = 0; i < 200; ++i) {
      s.push_back(static_cast<uint8_t>(i ^ 0xA5));
      want.push_back(static_cast<uint8_t>(i ^ 0xA5));
      // Compares the whole content after each byte, so a loss during the change of form is caught
      // at the step that caused it.
      ASSERT_EQ(contents(s), want) << i;
    }
  }
  // Reserving past the inline room keeps what is there.
  ByteString s(pattern(20));
  s.reserve(100);
  // The 20 bytes would fit inline, so it is the reserved room and not the length that moves them
  // to a vector.
  EXPECT_FALSE(s.is_inline());
  EXPECT_GE(s.capacity(), 100u);
  EXPECT_EQ(contents(s), pattern(20));
}

// Runs each ordered pair, a value with itself included, and takes the vector's answer as the
// reference. 0x7F before 0x80 would come out reversed if bytes were compared as signed.
TEST(ByteString, ComparesAsUnsignedBytesLikeAVector) {
  const std::vector<std::vector<uint8_t>> values = {
      {},
      {0},
      {0, 0},
      {1},
      {0x7F},
      {0x80},
      {0xFF},
      {0xFF, 0},
      {'a', 'b', 'c'},
      {'a', 'b', 'd'},
      {'a', 'b'},
      pattern(31),
      pattern(32),
      pattern(40),
      [] {
        auto v = pattern(40);
        // The change lies past the first 31 bytes and flips the top bit, 0x0E to 0x8E, so the
        // comparison must read the vector's tail and treat it as unsigned.
        v[35] ^= 0x80;
        return v;
      }(),
  };
  for (const auto& a : values) {
    for (const auto& b : values) {
      ByteString x{std::span<const uint8_t>(a)};
      ByteString y{std::span<const uint8_t>(b)};
      EXPECT_EQ(x == y, a == b);
      EXPECT_EQ(x == b, a == b);
      EXPECT_EQ(x < y, a < b);
      EXPECT_EQ(x > y, a > b);
      EXPECT_EQ(x <= y, a <= b);
    }
  }
}

}  // namespace
}  // namespace qor::interp
