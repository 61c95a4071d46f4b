// abs, bin, oct, hex, chr, ord, round, divmod and pow against CPython 3.11, then the rows where
// this interpreter keeps texts or behaviours of its own.
#include "qor/interpreter/builtins/numeric_builtins.hpp"

#include <gtest/gtest.h>

#include <random>

#include "interpreter/numbers/number_fixture.hpp"
#include "qor/interpreter/operators/numeric.hpp"

namespace qor::interp {
namespace {

using testing::Case;
using testing::expect_cpython;
using testing::NumberWorld;

using Unary = BuiltinResult (*)(Heap&, const Interns&, const Value&);

// Gathers one row per call, pairing the Python text with what the C++ builtin gave. The calls run
// at once while the comparison waits for expect_cpython at the end of a test, so a test that
// leaves out that last call checks nothing.
struct Calls {
  NumberWorld w;
  std::vector<Case> cases;

  // A failed result has no value to hold, so only a success goes to keep. render takes both, which
  // lets an expected exception sit in the table as an ordinary row.
  void add(std::string python, BuiltinResult r) {
    if (r) w.keep(*r);
    cases.push_back({std::move(python), w.render(r)});
  }
  // The text and the call are built from the same x, so the expression Python evaluates can't
  // drift from the value the builtin receives.
  void unary(const char* name, Unary fn, Value x) {
    add(w.call_text(name, {x}), fn(w.heap, w.interns, x));
  }
  // A default Value() stands for an argument left out. It is not None: round(5) and round(5, None)
  // are separate rows of the table.
  void round(Value x, Value n = Value()) {
    add(w.call_text("round", {x, n}), builtin_round(w.heap, w.interns, x, n));
  }
  void divmod(Value a, Value b) {
    add(w.call_text("divmod", {a, b}), builtin_divmod(w.heap, w.interns, a, b));
  }
  // As in round, an empty m means the two-argument form, while w.none() passes an explicit None as
  // the modulus.
  void pow(Value a, Value b, Value m = Value()) {
    add(w.call_text("pow", {a, b, m}), builtin_pow(w.heap, w.interns, a, b, m));
  }
};

TEST(NumericBuiltins, AbsAndRadixTablesMatchCPython) {
  Calls c;
  NumberWorld& w = c.w;
  // The magnitude of INT64_MIN is 2**63, one more than an int64_t holds, so that row has to come
  // back as a big integer. The interned literal lies one below INT64_MIN. The last four rows are
  // types abs() rejects, where the error text is what gets compared.
  for (Value x :
       {w.b(true), w.b(false), w.i(5), w.i(-5), w.i(0), w.i(INT64_MIN), w.i(INT64_MAX), w.f(-0.0),
        w.f(-1.5), w.f(NAN), w.f(-INFINITY), w.big("-1000000000000000000000000000000"),
        w.big("1000000000000000000000000000000"), w.interned_big("-9223372036854775809"),
        w.str("a"), w.none(), w.list(), w.bytes("x")})
    c.unary("abs", &builtin_abs, x);
  // The sign goes before the prefix, so -255 is -0xff and not a two's complement pattern. 2**64 is
  // a one followed by zeros in bin and hex, which shows up lost inner zeros. 2**128-1 doesn't
  // divide evenly into octal digits: 128 = 42 * 3 + 2, so oct gives a leading 3 and then 42
  // sevens.
  for (auto [name, fn] : {std::pair{"bin", &builtin_bin}, std::pair{"oct", &builtin_oct},
                          std::pair{"hex", &builtin_hex}})
    for (Value x :
         {w.i(0), w.i(-255), w.i(255), w.b(true), w.b(false), w.i(INT64_MIN), w.i(INT64_MAX),
          w.big("18446744073709551616"), w.big("-1000000000000000000000000000000"),
          w.interned_big("340282366920938463463374607431768211455"), w.f(1.5), w.str("a"),
          w.none()})
      c.unary(name, fn, x);
  expect_cpython(c.cases);
}

TEST(NumericBuiltins, ChrAndOrdTablesMatchCPython) {
  Calls c;
  NumberWorld& w = c.w;
  // The code points cover each UTF-8 length from one to four bytes, and 0xd7ff and 0xe000 are the
  // neighbours of the surrogate block. The surrogates themselves are left to OwnRows because the
  // answers differ there. 0x10ffff is the last valid argument and 0x110000 the first to fail.
  for (Value x : {w.i(0), w.i(65), w.i(0x7f), w.i(0xe9), w.i(0x20ac), w.i(0xd7ff), w.i(0xe000),
                  w.i(0x1f600), w.i(0x10ffff), w.i(0x110000), w.i(-1), w.i(-2147483648), w.b(true)})
    c.unary("chr", &builtin_chr, x);
  for (Value x :
       {w.str("a"), w.str("\u00e9"), w.str("\u20ac"), w.str("\U0001f600"), w.str("\U0010ffff"),
        w.str(""), w.str("ab"), w.str("\u00e9\u00e9"), w.interned("a"), w.interned("\u00e9"),
        w.interned(""), w.interned("xyz"), w.none(), w.i(5), w.f(1.0), w.list()})
    c.unary("ord", &builtin_ord, x);
  expect_cpython(c.cases);
}

TEST(NumericBuiltins, RoundTableMatchesCPython) {
  Calls c;
  NumberWorld& w = c.w;
  const char* big70 = "1180591620717411303424";
  // Integers.
  c.round(w.i(5));
  // A bool rounds as an int, so round(True) prints 1 and not True, and one digit to the left of
  // the point turns it into 0.
  c.round(w.b(true));
  c.round(w.b(true), w.i(0));
  c.round(w.b(true), w.i(-1));
  c.round(w.i(5), w.none());
  c.round(w.i(5), w.i(2));
  // Ties go to the even multiple: 25 gives 20, 35 gives 40, 15 gives 20 and 5 gives 0. Both 64-bit
  // bounds round away from zero at the last digit, INT64_MAX to 9223372036854775810, so the result
  // leaves the int64_t range although the argument was inside it.
  for (int64_t x :
       std::initializer_list<int64_t>{25, 35, -25, -35, 15, 14, 16, 5, -5, 0, INT64_MAX, INT64_MIN})
    c.round(w.i(x), w.i(-1));
  // 10**30 doesn't fit in 64 bits, so the answer 0 can't come from a plain 64-bit division by the
  // power.
  c.round(w.i(15), w.i(-30));
  // 10**19 is itself above INT64_MAX, yet the value is more than half of it, so the result is
  // 10**19 and not 0. The next row stays in range, giving -9 * 10**18.
  c.round(w.i(INT64_MAX), w.i(-19));
  c.round(w.i(INT64_MIN), w.i(-18));
  c.round(w.big(big70));
  c.round(w.big(big70), w.i(-5));
  // The value is about 1.18 * 10**21, under half of 10**22, so it rounds to 0 here and again with
  // one digit more.
  c.round(w.big(big70), w.i(-22));
  c.round(w.big(big70), w.i(-23));
  // A tie beyond 64 bits: the tens digit is 0 and already even, so the 5 is dropped. In the next
  // row the tens digit is 1, so ...15 goes up to ...20.
  c.round(w.interned_big("-1000000000000000000000000000005"), w.i(-1));
  c.round(w.big("1000000000000000000000000000015"), w.i(-1));
  // A digit count too big for 64 bits but positive asks for no rounding, so the integer comes back
  // unchanged, big or small.
  c.round(w.big("-1000000000000000000000000000000"), w.big(big70));
  c.round(w.i(12345), w.big(big70));
  // Floats.
  for (double x : {2.5, 3.5, -2.5, 0.5, 1.5, -0.5, 0.4999999999999999, 4503599627370497.0, 1e20,
                   -1e300, 2.675, -0.0})
    c.round(w.f(x));
  // Without a digit count the result must be an int, which NaN and the infinities can't become, so
  // these rows compare exceptions. With a digit count, as in the table below, they come back as
  // floats.
  for (double x : {NAN, INFINITY, -INFINITY}) c.round(w.f(x));
  struct Digits {
    double x;
    int64_t n;
  };
  // 0.125 and 0.375 are exact in binary and thus real ties, giving 0.12 and 0.38, while 2.675 is
  // stored slightly low and gives 2.67. The largest double overflows at -308 and at -307, since
  // 2e308 and 1.8e308 are both out of range. At 324 digits 5e-324 comes back as it is, at 323 it
  // becomes zero. A negative value rounded away keeps its sign as -0.0.
  for (Digits d : std::initializer_list<Digits>{{2.675, 2},
                                                {662.725, 2},
                                                {0.5, 0},
                                                {-0.4, 0},
                                                {1e300, 400},
                                                {1e300, -400},
                                                {1.7976931348623157e308, -308},
                                                {1.7976931348623157e308, -307},
                                                {123.456, -1},
                                                {123.456, -2},
                                                {-123.456, -3},
                                                {5e-324, 323},
                                                {5e-324, 324},
                                                {1e-320, 320},
                                                {1e22, -22},
                                                {5e22, -23},
                                                {0.125, 2},
                                                {0.375, 2},
                                                {-0.125, 2},
                                                {2.5, 0},
                                                {1.15, 1},
                                                {1.25, 1},
                                                {1e-5, 3},
                                                {-1e-5, 3},
                                                {0.1, 17},
                                                {1234.5678, 323},
                                                {1234.5678, -308},
                                                {-1234.5678, -309},
                                                {NAN, 2},
                                                {INFINITY, -2},
                                                {-0.0, 3}})
    c.round(w.f(d.x), w.i(d.n));
  c.round(w.f(2.5), w.b(true));
  // Digit counts beyond 64 bits act by their sign alone: a huge positive one leaves the float as
  // it is, a huge negative one gives zero with the sign of the float, so -1.5 becomes -0.0.
  c.round(w.f(1.5), w.big(big70));
  c.round(w.f(1.5), w.big("-1180591620717411303424"));
  c.round(w.f(-1.5), w.interned_big("-1180591620717411303424"));
  c.round(w.f(1.5), w.f(1.0));
  c.round(w.i(1), w.str("1"));
  c.round(w.str("a"));
  c.round(w.none());
  c.round(w.list(), w.i(1));
  expect_cpython(c.cases);
}

// round(int, -k) for k = 1..25 over ties, near-ties and the 64-bit bounds, small and big.
TEST(NumericBuiltins, RoundIntegersToNegativeDigitsMatchesCPython) {
  Calls c;
  NumberWorld& w = c.w;
  // Running k past 19 takes 10**k out of the 64-bit range, so the same leads meet both small and
  // big powers.
  for (int k = 1; k <= 25; ++k) {
    // With k - 1 zeros after it, a lead ending in 5 is exactly halfway between multiples of 10**k.
    // For k = 3, 500 gives 0, 1500 gives 2000 and 2500 gives 2000.
    std::string zeros(k - 1, '0');
    std::vector<Value> xs = {w.i(INT64_MAX), w.i(INT64_MIN), w.i(INT64_MAX - 1)};
    for (std::string lead : {"5", "15", "25", "-5", "-15", "-25", "49", "51", "-49", "-51",
                             "4999999999999999999999999", "1000000000000000000000000005",
                             "-1000000000000000000000000015"}) {
      std::string decimal = lead + zeros;
      std::string digits = decimal[0] == '-' ? decimal.substr(1) : decimal;
      // Up to 18 digits fit in an int64_t for certain, so stoll can't throw. With 19 digits it
      // depends on the value, so those go through w.big. The sign is stripped first because it
      // would count as a digit.
      if (digits.size() < 19)
        xs.push_back(w.i(std::stoll(decimal)));
      else
        xs.push_back(w.big(decimal));
    }
    for (Value x : xs) c.round(x, w.i(-k));
  }
  expect_cpython(c.cases);
}

// round(float, n) over decimal ties that are not exact in binary, and random floats.
TEST(NumericBuiltins, RoundFloatsToDigitsMatchesCPython) {
  Calls c;
  NumberWorld& w = c.w;
  // The fixed seed makes a failing row come back on the next run.
  std::mt19937_64 rng(662725);
  for (int k = 0; k < 1500; ++k) {
    int n = static_cast<int>(rng() % 4);
    // x.yy5 style texts: halfway in decimal, a little off in binary.
    double scale = std::pow(10.0, n + 1);
    // The integer ends in 5, and scale puts that 5 one place beyond the digits kept. With n = 2,
    // 12345 / 1000 is 12.345, halfway between 12.34 and 12.35 on paper. With n = 0 the fraction is
    // .5, exact in binary, so those rows are true ties.
    double x = (static_cast<double>(rng() % 2'000'000) * 10 + 5) / scale;
    if (rng() % 2) x = -x;
    c.round(w.f(x), w.i(n));
  }
  for (int k = 0; k < 1500; ++k) {
    // Shifting by 11 leaves 53 bits, which a double holds exactly, so the conversion doesn't
    // round. The exponent then runs from -150 to 49.
    double x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 150);
    // The cast comes before the subtraction: taken from the unsigned remainder, 20 would wrap for
    // remainders below 20. The digit count runs from -20 to 39.
    int64_t n = static_cast<int64_t>(rng() % 60) - 20;
    c.round(w.f(rng() % 2 ? -x : x), w.i(n));
  }
  expect_cpython(c.cases);
}

TEST(NumericBuiltins, DivmodTableMatchesCPython) {
  Calls c;
  NumberWorld& w = c.w;
  const char* big70 = "1180591620717411303424";
  struct Pair {
    Value a, b;
  };
  // Quotients are floored and the remainder takes the sign of the divisor: 7 by -2 gives (-4, -1),
  // -7 by 2 gives (-4, 1). INT64_MIN by -1 is 2**63, which overflows a plain 64-bit division. For
  // floats, -1e-300 by 1e300 gives (-1.0, 1e300), and -0.0 by 1.0 gives (-0.0, 0.0).
  for (Pair p : std::initializer_list<Pair>{{w.i(7), w.i(-2)},
                                            {w.i(-7), w.i(2)},
                                            {w.i(7), w.i(2)},
                                            {w.i(-7), w.i(-2)},
                                            {w.i(INT64_MIN), w.i(-1)},
                                            {w.i(INT64_MIN), w.i(1)},
                                            {w.i(INT64_MAX), w.i(INT64_MIN)},
                                            {w.b(true), w.i(2)},
                                            {w.i(5), w.b(true)},
                                            {w.b(true), w.b(false)},
                                            {w.i(1), w.i(0)},
                                            {w.big(big70), w.i(3)},
                                            {w.big("-1180591620717411303424"), w.i(7)},
                                            {w.big(big70), w.big("-36893488147419103232")},
                                            {w.i(3), w.big(big70)},
                                            {w.i(-3), w.interned_big(big70)},
                                            {w.big(big70), w.i(0)},
                                            {w.f(7.5), w.i(2)},
                                            {w.f(-7.5), w.f(2.0)},
                                            {w.f(7.5), w.i(-2)},
                                            {w.i(1), w.f(0.0)},
                                            {w.f(1.0), w.i(0)},
                                            {w.f(1e308), w.f(1e-308)},
                                            {w.f(-0.0), w.f(1.0)},
                                            {w.f(0.0), w.f(-1.0)},
                                            {w.f(NAN), w.f(1.0)},
                                            {w.f(INFINITY), w.f(1.0)},
                                            {w.f(1.0), w.f(INFINITY)},
                                            {w.f(-1.0), w.f(INFINITY)},
                                            {w.f(5.0), w.f(-INFINITY)},
                                            {w.f(0.1), w.f(0.01)},
                                            {w.f(-1e-300), w.f(1e300)},
                                            {w.i(INT64_MAX), w.f(0.5)},
                                            {w.str("a"), w.i(1)},
                                            {w.none(), w.f(1.5)},
                                            {w.i(1), w.list()}})
    c.divmod(p.a, p.b);
  expect_cpython(c.cases);
  // divmod(x, y) == (x // y, x % y) for floats as for ints, the mended floor division included.
  for (auto [a, b] : {std::pair{0.1, 0.01}, std::pair{-1e-300, 1e300}, std::pair{7.5, -2.0},
                      std::pair{1e16, 3.0}, std::pair{-0.5, 1e-320}}) {
    auto d = builtin_divmod(w.heap, w.interns, w.f(a), w.f(b));
    ASSERT_TRUE(d);
    // t refers into the heap object, so the release at the end of the loop body has to come after
    // both comparisons.
    auto& t = std::get<TupleData>(w.heap.get(d->as_ref()));
    double q, m;
    float_divmod(a, b, q, m);
    // This compares with ==, so a pair whose result is NaN could not be listed here, and -0.0
    // passes for 0.0. The sign of zero is checked by the text rows above.
    EXPECT_EQ(t.items[0].as_float(), q);
    EXPECT_EQ(t.items[1].as_float(), m);
    w.heap.release(*d);
  }
}

TEST(NumericBuiltins, PowTableMatchesCPython) {
  Calls c;
  NumberWorld& w = c.w;
  const char* big100 = "1267650600228229401496703205376";
  // An empty m in a row means pow with two arguments.
  struct Triple {
    Value b, e, m;
  };
  // Bases -1, 0 and 1 have answers for exponents of 2**100 and above, where -1 depends on parity
  // alone. With a modulus the result takes its sign: 3**4 mod -5 is -4. A negative exponent goes
  // through the inverse: 3**-2 mod 7 is 5**2 mod 7, or 4. It fails where base and modulus share a
  // factor, as with 2 and 4 or 6 and 9. Modulus 1 gives 0 even for 0**0.
  for (Triple t : std::initializer_list<Triple>{
           {w.i(2), w.i(10), {}},
           {w.i(2), w.i(64), {}},
           {w.i(2), w.i(-1), {}},
           {w.i(0), w.i(-1), {}},
           {w.f(0.0), w.f(-1.5), {}},
           {w.i(0), w.i(0), {}},
           {w.i(-1), w.big(big100), {}},
           {w.i(-1), w.big("1267650600228229401496703205377"), {}},
           {w.i(1), w.big(big100), {}},
           {w.i(0), w.big(big100), {}},
           {w.f(1.1), w.i(30), {}},
           {w.f(2.0), w.f(0.5), {}},
           {w.f(-2.0), w.i(3), {}},
           {w.f(10.0), w.i(400), {}},
           {w.i(2), w.f(0.5), {}},
           {w.b(true), w.b(true), {}},
           {w.str("a"), w.i(2), {}},
           {w.i(2), w.i(3), w.none()},
           {w.i(2), w.i(10), w.i(1000)},
           {w.f(2.0), w.i(2), w.i(5)},
           {w.i(2), w.i(3), w.f(5.0)},
           {w.i(2), w.i(3), w.i(0)},
           {w.i(2), w.i(-1), w.i(0)},
           {w.i(2), w.i(10), w.i(0)},
           {w.i(3), w.i(4), w.i(-5)},
           {w.i(-3), w.i(3), w.i(5)},
           {w.i(2), w.i(3), w.i(-5)},
           {w.i(2), w.i(-1), w.i(5)},
           {w.i(2), w.i(-1), w.i(4)},
           {w.i(3), w.i(-2), w.i(7)},
           {w.i(-3), w.i(-1), w.i(7)},
           {w.i(3), w.i(-1), w.i(-7)},
           {w.i(0), w.i(-1), w.i(1)},
           {w.i(0), w.i(-1), w.i(-1)},
           {w.i(5), w.i(0), w.i(-3)},
           {w.i(0), w.i(0), w.i(1)},
           {w.i(7), w.i(0), w.i(5)},
           {w.i(6), w.i(-1), w.i(9)},
           {w.big("1000000000000000000000000000000"), w.big("100000000000000000000"),
            w.big("1000000000000000009")},
           {w.big(big100), w.i(-1), w.big("1000000000000000000000000000001")},
           {w.i(INT64_MIN), w.i(INT64_MAX), w.i(INT64_MAX)},
           {w.interned_big(big100), w.i(-3), w.interned_big("-1000000000000000000000000000057")},
           {w.b(true), w.b(true), w.i(2)},
           {w.i(2), w.i(2), w.b(true)}})
    c.pow(t.b, t.e, t.m);
  expect_cpython(c.cases);
}

// Where 3.11 differs: surrogates and wide ints in chr(), bytes in ord(), big integers with floats
// in divmod(), powers too large to compute, fractional powers of negative floats, huge float
// exponents, the modulus type text, the order of round()'s checks, and huge negative ndigits, which
// CPython computes.
TEST(NumericBuiltins, OwnRows) {
  NumberWorld w;
  Value big70 = w.big("1180591620717411303424");
  struct Row {
    BuiltinResult got;
    const char* want;
  };
  // The calls run while the array is built, before any row is checked. The chr row for 1 << 32
  // catches narrowing: cut to 32 bits the argument would be 0 and pass as a valid character.
  Row rows[] = {
      {builtin_chr(w.heap, w.interns, w.i(0xd800)), "ValueError: chr() arg not in range(0x110000)"},
      {builtin_chr(w.heap, w.interns, w.i(0xdfff)), "ValueError: chr() arg not in range(0x110000)"},
      {builtin_chr(w.heap, w.interns, big70), "TypeError: an integer is required (got type int)"},
      {builtin_chr(w.heap, w.interns, w.i(INT64_MIN)),
       "ValueError: chr() arg not in range(0x110000)"},
      {builtin_chr(w.heap, w.interns, w.i(int64_t{1} << 32)),
       "ValueError: chr() arg not in range(0x110000)"},
      {builtin_chr(w.heap, w.interns, w.str("a")),
       "TypeError: an integer is required (got type str)"},
      {builtin_chr(w.heap, w.interns, w.f(1.5)),
       "TypeError: an integer is required (got type float)"},
      {builtin_ord(w.heap, w.interns, w.bytes("a")),
       "TypeError: ord() expected string of length 1, but bytes found"},
      {builtin_divmod(w.heap, w.interns, big70, w.f(3.0)),
       "TypeError: unsupported operand type(s) for divmod(): 'int' and 'float'"},
      {builtin_divmod(w.heap, w.interns, w.f(3.0), big70),
       "TypeError: unsupported operand type(s) for divmod(): 'float' and 'int'"},
      {builtin_pow(w.heap, w.interns, w.f(-8.0), w.f(1.0 / 3), Value()), "nan"},
      {builtin_pow(w.heap, w.interns, w.f(2.0), w.big("1267650600228229401496703205376"), Value()),
       "TypeError: unsupported operand type(s) for ** or pow(): 'float' and 'int'"},
      {builtin_pow(w.heap, w.interns, w.i(2), w.big("1267650600228229401496703205376"), Value()),
       "OverflowError: exponent too large"},
      {builtin_pow(w.heap, w.interns, w.str("a"), w.i(2), w.i(3)),
       "TypeError: pow() 3rd argument not allowed unless all arguments are integers"},
      {builtin_round(w.heap, w.interns, w.str("a"), w.f(1.5)),
       "TypeError: 'float' object cannot be interpreted as an integer"},
      {builtin_round(w.heap, w.interns, w.i(15), w.big("-1180591620717411303424")), "0"},
      {builtin_round(w.heap, w.interns, big70, w.big("-1180591620717411303424")), "0"},
  };
  for (auto& row : rows) {
    if (row.got) w.keep(*row.got);
    EXPECT_EQ(w.render(row.got), row.want);
  }
}

TEST(NumericBuiltins, AbsOfTimedelta) {
  NumberWorld w;
  // Seconds carry the sign and nanos count forward from them, so negating a value with a nonzero
  // fraction must borrow a second. From -2 s + 0.5 s the result is 2 - 1 = 1 s and 0.5 s. With
  // zero nanos there is no borrow.
  struct Row {
    int64_t seconds;
    int32_t nanos;
    int64_t want_seconds;
    int32_t want_nanos;
  };
  // -1.5 s is stored as -2 s + 0.5 s.
  for (Row r :
       {Row{-2, 500'000'000, 1, 500'000'000}, Row{1, 500'000'000, 1, 500'000'000}, Row{0, 0, 0, 0},
        Row{-86'399'999'913'600, 0, 86'399'999'913'600, 0}, Row{-1, 999'999'999, 0, 1}}) {
    Value td = w.keep(Value::ref(*w.heap.alloc(HeapData{TimeDeltaData{r.seconds, r.nanos}})));
    auto a = builtin_abs(w.heap, w.interns, td);
    ASSERT_TRUE(a);
    auto& out = std::get<TimeDeltaData>(w.heap.get(a->as_ref()));
    EXPECT_EQ(out.seconds, r.want_seconds);
    EXPECT_EQ(out.nanoseconds, r.want_nanos);
    // The result carries a reference of its own, also where the input was not negative, and is
    // released once here; td stays with w.
    w.heap.release(*a);
  }
}

TEST(NumericBuiltins, ResultsAreNormalisedAndArgumentsKept) {
  NumberWorld w;
  auto a = builtin_abs(w.heap, w.interns, w.i(INT64_MIN));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_ref());
  w.keep(*a);
  // The opposite direction to INT64_MIN: a big argument whose magnitude fits in 64 bits must come
  // back as a small Int, so equal numbers don't end up in two forms. The modular power after it,
  // 2**65 mod 7 = 4, checks the same for a reduced result.
  auto n = builtin_abs(w.heap, w.interns, w.big("-9223372036854775807"));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->is(ValueKind::Int));
  auto q = builtin_pow(w.heap, w.interns, w.big("36893488147419103232"), w.i(1), w.i(7));
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->is(ValueKind::Int));
  // Borrowed arguments keep their single reference whatever the outcome.
  Value big = w.big("1180591620717411303424");
  // One call of each outcome: round succeeds with an integer, divmod fails on the zero divisor,
  // and hex succeeds with a string. Once each success is released, only the reference held by w
  // may remain, so a builtin that kept or dropped one would change the count.
  for (int k = 0; k < 3; ++k) {
    auto r = k == 0   ? builtin_round(w.heap, w.interns, big, Value())
             : k == 1 ? builtin_divmod(w.heap, w.interns, big, w.i(0))
                      : builtin_hex(w.heap, w.interns, big);
    if (r) w.heap.release(*r);
  }
  EXPECT_EQ(w.heap.refcount(big.as_ref()), 1u);
}

}  // namespace
}  // namespace qor::interp
