// Decimal text of big integers under the 4300-digit limit, and the radix texts that have no
// limit.
#include "qor/interpreter/builtins/int_text.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "interpreter/numbers/number_fixture.hpp"
#include "qor/interpreter/builtins/numeric_builtins.hpp"
#include "qor/interpreter/operators/operators.hpp"

namespace qor::interp {
namespace {

using testing::NumberWorld;

constexpr const char* kLimitText =
    "Exceeds the limit (4300 digits) for integer string conversion; use "
    "sys.set_int_max_str_digits() to increase the limit";

// Runs first in this executable: the shared limit value is built here, and its digits belong to
// no run.
TEST(IntText, LimitValueIsSharedAndChargedToNoRun) {
  Heap heap;
  auto gmp = heap.bind_gmp();
  std::size_t before = heap.live_bytes();
  const BigInt* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &int_str_limit_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(&int_str_limit_value(), seen[0]);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(heap.live_bytes(), before);
  EXPECT_EQ(seen[0]->to_decimal(), "1" + std::string(4300, '0'));
}

TEST(IntText, DecimalLimitCountsDigitsNotTheSign) {
  NumberWorld w;
  std::string nines(4300, '9');
  struct Row {
    std::string decimal;
    bool accepted;
  };
  Row rows[] = {
      {nines, true},
      {"-" + nines, true},
      {"1" + std::string(4300, '0'), false},
      {"-1" + std::string(4300, '0'), false},
      {"1" + std::string(4299, '0') + "1", false},
      {std::string(4301, '9'), false},
      {"9223372036854775808", true},
      {"-9223372036854775809", true},
      // Same bit length as 10**4300 but smaller.
      {"9" + std::string(4299, '9'), true},
  };
  for (auto& row : rows) {
    Value v = w.big(row.decimal);
    auto text = int_decimal_text(w.heap, w.interns, v);
    if (row.accepted) {
      ASSERT_TRUE(text) << row.decimal.size();
      EXPECT_EQ(*text, row.decimal);
    } else {
      ASSERT_FALSE(text) << row.decimal.size();
      EXPECT_EQ(text.error().exc_type(), ExcType::ValueError);
      EXPECT_EQ(text.error().message(), kLimitText);
    }
  }
  // The sink keeps what it had when the value is refused.
  std::string sink = "kept";
  auto big = BigInt::from_decimal("1" + std::string(4300, '0'));
  EXPECT_FALSE(long_int_to_decimal(*big, sink));
  EXPECT_EQ(sink, "kept");
  EXPECT_TRUE(long_int_to_decimal(*BigInt::from_decimal("-12"), sink));
  EXPECT_EQ(sink, "kept-12");
  // Interned literals and small ints take the same path.
  EXPECT_EQ(*int_decimal_text(w.heap, w.interns, w.interned_big("-" + nines)), "-" + nines);
  EXPECT_EQ(*int_decimal_text(w.heap, w.interns, w.i(INT64_MIN)), "-9223372036854775808");
}

TEST(IntText, RadixTextsHaveNoDigitLimit) {
  NumberWorld w;
  // 10**5000 computed by the operators, then hex(), bin() and oct() of it and of its negation.
  auto p = binary_op(w.heap, w.interns, BinaryOp::Pow, w.i(10), w.i(5000));
  ASSERT_TRUE(p);
  w.keep(*p);
  auto n = unary_op(w.heap, w.interns, UnaryOp::Neg, *p);
  ASSERT_TRUE(n);
  w.keep(*n);
  std::vector<testing::Case> cases;
  for (Value v : {*p, *n}) {
    for (auto [name, fn] : {std::pair{"hex", &builtin_hex}, std::pair{"oct", &builtin_oct},
                            std::pair{"bin", &builtin_bin}}) {
      auto r = fn(w.heap, w.interns, v);
      if (r) w.keep(*r);
      std::string python = std::string(name) + (v.bits_equal(*p) ? "(10**5000)" : "(-10**5000)");
      cases.push_back({python, w.render(r)});
    }
  }
  testing::expect_cpython(cases);
}

TEST(IntText, RadixTextIsSizeCheckedFirst) {
  ResourceLimits limits;
  limits.max_memory = 1'000'000;
  Heap heap(limits);
  auto gmp = heap.bind_gmp();
  Interns interns;
  auto x =
      binary_op(heap, interns, BinaryOp::LShift, Value::from_int(1), Value::from_int(2'000'000));
  ASSERT_TRUE(x);
  auto r = builtin_bin(heap, interns, *x);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_catchable());
  auto h = builtin_hex(heap, interns, *x);
  ASSERT_TRUE(h);
  heap.release(*h);
  heap.release(*x);
}

}  // namespace
}  // namespace qor::interp
