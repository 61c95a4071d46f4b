// The two propagation forms of qor/try.hpp: what they yield on success, what they return on
// failure, and that the mapping's arguments are evaluated only on failure.

#include "qor/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace qor {
namespace {

// Drives the two macros through small functions returning std::expected, in which a negative
// argument is the failure and its negation the error code. make yields a move-only unique_ptr and
// check yields void, so the macros are used both for a value and as bare statements. doubled maps
// the error to Mapped, wrapped maps it to Wrapped, and plain passes the int on unchanged. phrase
// counts its calls in evaluated, which the table loop resets before each row.
struct Mapped {
  std::string context;
  int code = 0;
};

Mapped with_context(std::string context, int code) { return Mapped{std::move(context), code}; }

struct Wrapped {
  explicit Wrapped(int c) : code(c) {}
  int code;
};

std::expected<std::unique_ptr<int>, int> make(int v) {
  if (v < 0) return std::unexpected(-v);
  return std::make_unique<int>(v);
}

std::expected<void, int> check(int v) {
  if (v < 0) return std::unexpected(-v);
  return {};
}

int evaluated = 0;
std::string phrase(const char* text) {
  ++evaluated;
  return text;
}

std::expected<int, Mapped> doubled(int v) {
  std::unique_ptr<int> p = QOR_TRY_MAP(make(v), with_context, phrase("make"));
  // For v = 4 this checks -6, so doubled returns Mapped with "check" and 6: the macro passes the
  // error after the arguments listed here.
  QOR_TRY_MAP(check(*p - 10), with_context, phrase("check"));
  return *p * 2;
}

std::expected<int, Wrapped> wrapped(int v) {
  QOR_TRY_MAP(check(v), Wrapped);
  return v;
}

std::expected<int, int> plain(int v) {
  std::unique_ptr<int> p = QOR_TRY(make(v));
  QOR_TRY(check(*p - 10));
  return *p + 1;
}

TEST(Try, YieldsTheValueOrReturnsTheErrorMappedWithItsContext) {
  struct Row {
    int input;
    std::optional<int> value;
    std::string context;
    int code;
  } rows[] = {
      {12, 24, "", 0},
      {-3, std::nullopt, "make", 3},
      {4, std::nullopt, "check", 6},
  };
  for (const Row& r : rows) {
    evaluated = 0;
    auto got = doubled(r.input);
    if (r.value) {
      ASSERT_TRUE(got) << r.input;
      EXPECT_EQ(*got, *r.value);
      EXPECT_EQ(evaluated, 0) << "the context is built only on failure";
    } else {
      ASSERT_FALSE(got) << r.input;
      EXPECT_EQ(got.error().context, r.context);
      EXPECT_EQ(got.error().code, r.code);
      EXPECT_EQ(evaluated, 1);
    }
  }
  EXPECT_EQ(wrapped(5).value(), 5);
  EXPECT_EQ(wrapped(-7).error().code, 7);
  EXPECT_EQ(plain(11).value(), 12);
  EXPECT_EQ(plain(-2).error(), 2);
  // make(3) succeeds, then check(-7) fails with 7.
  EXPECT_EQ(plain(3).error(), 7);
}

}  // namespace
}  // namespace qor
