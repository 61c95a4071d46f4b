// Big-integer operands: interned big literals take part in every operator like heap big
// integers, and quotients of big integers in the subnormal range are rounded once, like CPython.
#include <gtest/gtest.h>

#include <random>

#include "interpreter/numbers/number_fixture.hpp"
#include "qor/interpreter/operators/operators.hpp"

namespace qor::interp {
namespace {

using testing::NumberWorld;

TEST(BigOperands, InternedLiteralsActLikeHeapBigIntegers) {
  NumberWorld w;
  const char* decimal = "-1000000000000000000000000000007";
  Value interned = w.interned_big(decimal);
  Value heap_big = w.big(decimal);
  const BinaryOp ops[] = {BinaryOp::Add,      BinaryOp::Sub, BinaryOp::Mul, BinaryOp::TrueDiv,
                          BinaryOp::FloorDiv, BinaryOp::Mod, BinaryOp::Pow, BinaryOp::LShift,
                          BinaryOp::RShift,   BinaryOp::And, BinaryOp::Or,  BinaryOp::Xor};
  for (BinaryOp op : ops)
    for (Value other : {w.i(3), w.f(2.5), w.big("36893488147419103232")}) {
      auto a = binary_op(w.heap, w.interns, op, interned, other);
      auto b = binary_op(w.heap, w.interns, op, heap_big, other);
      if (a) w.keep(*a);
      if (b) w.keep(*b);
      EXPECT_EQ(w.render(a), w.render(b)) << binary_op_text(op);
      auto c = binary_op(w.heap, w.interns, op, other, interned);
      auto d = binary_op(w.heap, w.interns, op, other, heap_big);
      if (c) w.keep(*c);
      if (d) w.keep(*d);
      EXPECT_EQ(w.render(c), w.render(d)) << binary_op_text(op);
    }
  for (UnaryOp op : {UnaryOp::Neg, UnaryOp::Pos, UnaryOp::Invert}) {
    auto a = unary_op(w.heap, w.interns, op, interned);
    auto b = unary_op(w.heap, w.interns, op, heap_big);
    if (a) w.keep(*a);
    if (b) w.keep(*b);
    EXPECT_EQ(w.render(a), w.render(b));
  }
}

TEST(BigOperands, SubnormalQuotientsRoundLikeCPython) {
  NumberWorld w;
  std::mt19937_64 rng(1074);
  std::vector<testing::Case> cases;
  for (int k = 0; k < 400; ++k) {
    // numerator of 1..40 digits over 10**(300..345): quotients from the normal range down to
    // below the smallest subnormal.
    std::string num = std::to_string(1 + rng() % 9);
    for (std::size_t d = rng() % 40; d > 0; --d) num += static_cast<char>('0' + rng() % 10);
    int exponent = 300 + static_cast<int>(rng() % 46);
    Value a = num.size() < 19 ? w.i(std::stoll(num)) : w.big(num);
    Value b = w.big("1" + std::string(exponent, '0'));
    auto r = binary_op(w.heap, w.interns, BinaryOp::TrueDiv, a, b);
    cases.push_back({fmt::format("{} / 10**{}", num, exponent), w.render(r)});
  }
  // Just above half of the smallest subnormal: rounded to 53 bits first it would become the tie
  // and then round to zero.
  for (auto [num, den] :
       {std::pair{"2**59+1", 1134}, std::pair{"3*2**58+1", 1133}, std::pair{"2**60-1", 1135}}) {
    auto n = w.big(num == std::string("2**59+1")     ? "576460752303423489"
                   : num == std::string("3*2**58+1") ? "864691128455135233"
                                                     : "1152921504606846975");
    auto d = binary_op(w.heap, w.interns, BinaryOp::Pow, w.i(2), w.i(den));
    w.keep(*d);
    auto r = binary_op(w.heap, w.interns, BinaryOp::TrueDiv, n, *d);
    cases.push_back({fmt::format("({}) / 2**{}", num, den), w.render(r)});
  }
  testing::expect_cpython(cases);
}

}  // namespace
}  // namespace qor::interp
