// int() and float() against CPython 3.11: literal grammar of every base, signs, prefixes,
// underscores, whitespace, invalid literals and their messages, the 4300-digit rule, float
// literals and the correct rounding of big integers; then the rows where this interpreter
// deliberately differs from 3.11, with their expected texts.
#include <gtest/gtest.h>

#include <random>

#include "interpreter/numbers/number_fixture.hpp"
#include "qor/interpreter/builtins/number_parse.hpp"

namespace qor::interp {
namespace {

using testing::Case;
using testing::expect_cpython;
using testing::NumberWorld;

// Most tests here build a table of conversions, run each through the interpreter and compare the
// outcome with what python3 prints for the same call. Conversions gathers such a table: a case
// method converts its arguments at once and stores the Python spelling of the call beside the
// rendered result. Nothing is compared until expect_cpython receives the finished list, so a test
// that adds rows must end with that call. Behaviour that differs from CPython, or that a repr
// cannot show, such as value kinds, reference counts and memory limits, is asserted directly.
struct Conversions {
  NumberWorld w;
  std::vector<Case> cases;

  // An undefined base is left out of the spelled call, so a single argument becomes int(x) and two
  // undefined ones become int(). The result carries its own reference even when int() hands back
  // its argument, so keep() records it for release in every successful case.
  void int_case(Value x, Value base = Value()) {
    auto r = construct_int(w.heap, w.interns, x, base);
    if (r) w.keep(*r);
    cases.push_back({w.call_text("int", {x, base}), w.render(r)});
  }
  // A float lives in the Value itself rather than on the heap, so the result needs no keep().
  void float_case(Value x) {
    auto r = construct_float(w.heap, w.interns, x);
    cases.push_back({w.call_text("float", {x}), w.render(r)});
  }
};

TEST(IntConversion, TableMatchesCPython) {
  Conversions c;
  NumberWorld& w = c.w;
  c.int_case(Value());
  // Covers both integer storage forms and the edges of the 64-bit range: -9223372036854775808.0 is
  // exactly INT64_MIN, while 9223372036854775808.0 is one past INT64_MAX and needs a big integer.
  // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
  for (Value x : {w.b(true), w.b(false), w.i(5), w.i(INT64_MIN), w.big("1180591620717411303424"),
                  w.interned_big("-1180591620717411303424"), w.f(2.9), w.f(-2.9), w.f(1e20),
                  w.f(-0.0), w.f(-1.5e300), w.f(9223372036854775808.0), w.f(-9223372036854775808.0),
                  w.f(NAN), w.f(INFINITY), w.f(-INFINITY), w.none(), w.list()})
    c.int_case(x);
  // Base 10 text.
  for (const char* s : {"12",
                        " 12 ",
                        "\t\n12\r\x0c\x0b",
                        "+12",
                        "-12",
                        "1_000",
                        "1__0",
                        "_1",
                        "1_",
                        "",
                        "+",
                        "-",
                        " ",
                        "- 1",
                        "+-1",
                        "0x10",
                        "010",
                        "00",
                        "0_0",
                        "9223372036854775807",
                        "9223372036854775808",
                        "-9223372036854775808",
                        "-9223372036854775809",
                        "99999999999999999999999",
                        "-0_99999999999999999999999",
                        "1 2",
                        "12a",
                        "\u200312\u3000",
                        "\u00a012\u2029",
                        "\u008512\u205f",
                        "\u180e12",
                        "\u200b12",
                        "1\u00a0",
                        "x\ty"})
    c.int_case(w.str(s));
  // Interned strings are looked up in the intern table instead of on the heap, so they need rows
  // of their own.
  c.int_case(w.interned("34"));
  c.int_case(w.interned("7"));
  // The error message quotes at most 200 characters of the repr: the opening quote and 199 of the
  // 300 x's, with no closing quote.
  c.int_case(w.str(std::string(300, 'x')));
  std::string accents;
  // Each accent takes two bytes in UTF-8, so this row fails if the message is cut by bytes instead
  // of characters.
  for (int k = 0; k < 250; ++k) accents += "\u00e9";
  c.int_case(w.str(accents));
  // Other bases.
  struct Based {
    const char* text;
    int64_t base;
  };
  // A prefix counts only when it suits the base. With base 16, "0b1" is the digits b and 1, giving
  // 177; with base 36, "0x1" is 33 * 36 + 1 = 1189. With base 0 the prefix picks the base, and a
  // leading zero is allowed only if the whole number is zero, so "000" parses and "010" does not.
  for (Based s : std::initializer_list<Based>{
           {"0x1F", 0},
           {" -0x_1F ", 0},
           {"0o17", 0},
           {"0b101", 0},
           {"0B1_0", 0},
           {"010", 0},
           {"0_1", 0},
           {"000", 0},
           {"0_0", 0},
           {"0", 0},
           {"0x", 0},
           {"0x_", 0},
           {"0x__1", 0},
           {"0b2", 0},
           {"1_0", 0},
           {"-0", 0},
           {"0X_ff_FF", 0},
           {"_0x1", 0},
           {"0_x1", 0},
           {"00x1", 0},
           {"0b101", 2},
           {"101", 2},
           {"2", 2},
           {"0b", 2},
           {"0x1F", 16},
           {"0b1", 16},
           {"ff", 16},
           {"FF", 16},
           {"0xg", 16},
           {"x", 16},
           {"0o17", 16},
           {"zz", 36},
           {"ZZ", 36},
           {"0x1", 36},
           {"z_z", 36},
           {"0o17", 8},
           {"0o8", 8},
           {"8", 8},
           {"0x1F", 10},
           {"1"
            "0",
            3},
           {"ffffffffffffffff", 16},
           {"-8000000000000000", 16},
           {"-8000000000000001", 16},
           {"0x_7fff_ffff_ffff_ffff", 0},
           {"0x8000000000000000", 0},
           {"1111111111111111111111111111111111111111111111111111111111111111", 2},
           {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 36}})
    c.int_case(w.str(s.text), w.i(s.base));
  // The base argument.
  for (Value base : {w.b(true), w.b(false), w.i(1), w.i(37), w.i(-1), w.i(INT64_MAX),
                     w.big("1180591620717411303424"), w.interned_big("-1180591620717411303424"),
                     w.f(2.0), w.none(), w.str("10")})
    c.int_case(w.str("11"), base);
  // Base 10 is valid, so what is refused here is an explicit base next to something that is not
  // text, even when that value is already an integer.
  for (Value x : {w.i(5), w.f(5.0), w.none(), w.b(true), w.big("1180591620717411303424")})
    c.int_case(x, w.i(10));
  // Bytes.
  for (const char* s :
       {"12", "  12\n", "\t-0x_1f\r\x0c", "1_0", " 1 2", "\xff", "1\xff", "", "\xc3\xa9"})
    c.int_case(w.bytes(s));
  // An explicit base is honoured for bytes as it is for str, including the prefix lookup of base
  // 0.
  c.int_case(w.bytes("0x1f"), w.i(0));
  c.int_case(w.bytes("z"), w.i(36));
  c.int_case(w.bytes(std::string(300, 'x')));
  // The 4300-digit rule.
  c.int_case(w.str(std::string(4300, '7')));
  // One digit over the limit; the row before it sits exactly on 4300 and still parses.
  c.int_case(w.str(std::string(4301, '7')));
  c.int_case(w.str("-" + std::string(4301, '7')));
  std::string underscored;
  // Builds 4301 digits joined by 4300 underscores, 8601 characters in all. Separators are not
  // digits, so the count checked against the limit is 4301.
  for (int k = 0; k < 4301; ++k) underscored += k ? "_1" : "1";
  c.int_case(w.str(underscored));
  // The limit applies to bases that are not powers of two, so 4301 digits in base 36 are refused
  // while the longer texts in bases 16 and 32 below are accepted. With base 0 it is the base found
  // from the prefix that decides.
  c.int_case(w.str(std::string(4301, 'z')), w.i(36));
  c.int_case(w.str(std::string(5000, 'f')), w.i(16));
  c.int_case(w.str("0x" + std::string(5000, 'f')), w.i(0));
  c.int_case(w.str(std::string(4301, 'v')), w.i(32));
  c.int_case(w.bytes(std::string(4301, '1')));
  expect_cpython(c.cases);

  // "int(base=2)" has no positional spelling in the rows above.
  auto r = construct_int(w.heap, w.interns, Value(), w.i(2));
  // Calling construct_int directly is needed because call_text drops an undefined value and would
  // spell this call as int(2).
  EXPECT_EQ(w.render(r), "TypeError: int() missing string argument");
}

// Random texts over the literal alphabet in random bases: grammar and messages agree.
TEST(IntConversion, RandomLiteralsMatchCPython) {
  Conversions c;
  // The fixed seed gives the same texts on every run, so a failing row can be reproduced.
  std::mt19937_64 rng(4300);
  const std::string alphabet = "0123456789abfxoXOBZz_ +-\t";
  const int64_t bases[] = {0, 2, 8, 10, 16, 36, 7};
  for (int k = 0; k < 3000; ++k) {
    std::string s;
    // Lengths run from 0 to 7, so the empty text is included. Even seven digits in base 36 stay
    // below 36**7 = 78,364,164,096, which keeps this test on grammar and messages, not on big
    // integers.
    std::size_t len = rng() % 8;
    for (std::size_t j = 0; j < len; ++j) s += alphabet[rng() % alphabet.size()];
    // Odd rounds pass str and even rounds bytes. The alphabet has no vertical tab, whose treatment
    // in bytes differs from CPython and is covered in OwnRows.
    if (k % 2)
      c.int_case(c.w.str(s), c.w.i(bases[rng() % std::size(bases)]));
    else
      c.int_case(c.w.bytes(s), c.w.i(bases[rng() % std::size(bases)]));
  }
  expect_cpython(c.cases);
}

TEST(FloatConversion, TableMatchesCPython) {
  Conversions c;
  NumberWorld& w = c.w;
  c.float_case(Value());
  // 2**53 + 1 lies halfway between two doubles and goes to the even one, 2**53. The last big
  // integer is halfway between the largest double, 2**1024 - 2**971, and 2**1024; that tie rounds
  // up out of range, so the row expects an error and not infinity.
  for (Value x :
       {w.b(true), w.b(false), w.i(5), w.i(INT64_MIN), w.i(INT64_MAX), w.i((1LL << 53) + 1),
        w.big("18446744073709553664"),  // 2**64 + 2**11: a tie, to even
        w.big("18446744073709557760"),  // 2**64 + 3 * 2**11: a tie, to even (up)
        w.big("18446744073709553665"),  // just above the tie
        w.interned_big("-18446744073709553664"),
        w.big("179769313486231570814527423731704356798070567525844996598917476803157260780028538"
              "760589558632766878171540458953514382464234321326889464182768467546703537516986049"
              "910576551282076245490090389328944075868508455133942304583236903222948165808559332"
              "123348274797826204144723168738177180919299881250404026184124858368"),  // max
        w.big("179769313486231580793728971405303415079934132710037826936173778980444968292764750"
              "946649017977587207096330286416692887910946555547851940402630657488671505820681908"
              "902000708383676273854845817711531764475730270069855571366959622842914819860834936"
              "475292719074168444365510704342711559699508093042880177904174497792"),  // 2**1024 -
                                                                                      // 2**970
        w.f(1.5), w.f(-0.0), w.f(INFINITY), w.none(), w.list()})
    c.float_case(x);
  // Several rows straddle a rounding boundary. Half of the smallest subnormal is about
  // 2.47032822920623272e-324, so the text ending in 2328e-324 rounds up to 5e-324 and the one
  // ending in 2327e-324 becomes 0.0. Text that is too large, such as 1e400, gives inf, unlike a
  // big integer that is too large.
  for (const char* s : {"1e3",
                        " 1e3 ",
                        "-1.5E-3",
                        "+.5",
                        ".5",
                        "5.",
                        ".",
                        "",
                        " ",
                        "inf",
                        "-Infinity",
                        "+INF",
                        "iNfInItY",
                        "nan",
                        "+NaN",
                        "infinit",
                        "infinityy",
                        "nan(1)",
                        "in f",
                        "1e400",
                        "-1e400",
                        "1e-400",
                        "-1e-400",
                        "2.4703282292062328e-324",
                        "2.4703282292062327e-324",
                        "4.9406564584124654e-324",
                        "2.2250738585072011e-308",
                        "1.7976931348623158e308",
                        "1.7976931348623159e308",
                        "0x1",
                        "0X1p3",
                        "1e",
                        "1e+",
                        "1e-",
                        "e5",
                        "1.2.3",
                        "1 2",
                        "1e5.0",
                        "1E+05",
                        "-0",
                        "-0.0e0",
                        "00001.50000",
                        "\u30001.5\u2003",
                        "\u00851.5",
                        "0.1",
                        "123456789012345678901234567890",
                        "1e99999999999999999999999",
                        "1e-99999999999999999999999",
                        "0e99999999999999999999999",
                        "--1",
                        "+-1",
                        "\u00bd",
                        "1.5\x00",
                        "9007199254740993",
                        "9007199254740992.5000000000000000001",
                        "0.30000000000000000555111512312578270211815834045410156249999999"})
    c.float_case(w.str(s));
  c.float_case(w.interned("2.5"));
  c.float_case(w.str("1." + std::string(800, '3')));
  // The digits alone would underflow and the exponent alone would overflow, yet together they are
  // 10**-401 * 10**400 = 0.1. The next row is the mirror image: 400 nines scaled by 10**-400 round
  // to 1.0.
  c.float_case(w.str("0." + std::string(400, '0') + "1e400"));
  c.float_case(w.str(std::string(400, '9') + "e-400"));
  c.float_case(w.str(std::string(300, 'x')));
  expect_cpython(c.cases);

  // The sign of a NaN does not show in its repr.
  auto neg = float_from_str(" -nan ");
  ASSERT_TRUE(neg);
  // NaN compares unequal even to itself, so the result is checked through its class and its sign
  // bit.
  EXPECT_TRUE(std::isnan(*neg) && std::signbit(*neg));
  auto pos = float_from_str("+nan");
  ASSERT_TRUE(pos);
  EXPECT_TRUE(std::isnan(*pos) && !std::signbit(*pos));
}

// Random decimal texts: the parse is correctly rounded like CPython's.
TEST(FloatConversion, RandomDecimalsRoundLikeCPython) {
  Conversions c;
  std::mt19937_64 rng(1075);
  for (int k = 0; k < 1500; ++k) {
    std::string s = (rng() % 4 == 0) ? "-" : "";
    int digits = 1 + static_cast<int>(rng() % 40);
    // The point may fall before any digit or after the last one. At 0 the text starts with a
    // point; when dot equals digits the loop never reaches it and the text has no point at all.
    int dot = static_cast<int>(rng() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == dot) s += '.';
      s += static_cast<char>('0' + rng() % 10);
    }
    // Half of the texts get an exponent from -350 to 349, enough to reach both overflow and
    // underflow. The cast to int comes before the subtraction because the generator's values are
    // unsigned and would wrap below zero.
    if (rng() % 2) s += fmt::format("e{}", static_cast<int>(rng() % 700) - 350);
    c.float_case(c.w.str(s));
  }
  expect_cpython(c.cases);
}

// Where this interpreter is not 3.11: non-ASCII digits, the vertical tab in bytes, the digit
// limit consulted only for values beyond 64 bits, underscores and bytes in float().
TEST(Conversions, OwnRows) {
  NumberWorld w;
  struct Row {
    std::expected<Value, RunError> got;
    std::string want;
  };
  // All conversions run while this array is built, before the loop takes ownership of any result.
  // Zeros in front do not trip the digit limit when the value fits in 64 bits, so 5000 zeros and
  // "17" give 17. The base 0 row with a minus shows the 200-character cut: a quote, the sign and
  // 198 zeros.
  Row rows[] = {
      {construct_int(w.heap, w.interns, w.str("\u0661\u0662"), Value()),
       "ValueError: invalid literal for int() with base 10: '\u0661\u0662'"},
      {construct_int(w.heap, w.interns, w.str("\uff11"), w.i(0)),
       "ValueError: invalid literal for int() with base 0: '\uff11'"},
      {construct_int(w.heap, w.interns, w.str(std::string(4301, '0')), Value()), "0"},
      {construct_int(w.heap, w.interns, w.str("-" + std::string(5000, '0') + "17"), w.i(0)),
       "ValueError: invalid literal for int() with base 0: '-" + std::string(198, '0')},
      {construct_int(w.heap, w.interns, w.str(std::string(5000, '0') + "17"), Value()), "17"},
      {construct_int(w.heap, w.interns,
                     w.bytes("\x0b"
                             "12"),
                     Value()),
       "ValueError: invalid literal for int() with base 10: b'\\x0b12'"},
      {construct_float(w.heap, w.interns, w.str("1_0")),
       "ValueError: could not convert string to float: '1_0'"},
      {construct_float(w.heap, w.interns, w.str("1_000.5")),
       "ValueError: could not convert string to float: '1_000.5'"},
      {construct_float(w.heap, w.interns, w.bytes("1")),
       "TypeError: float() argument must be a string or a real number, not 'bytes'"},
      {construct_float(w.heap, w.interns, w.str("\u0661.5")),
       "ValueError: could not convert string to float: '\u0661.5'"},
  };
  for (auto& row : rows) {
    if (row.got) w.keep(*row.got);
    EXPECT_EQ(w.render(row.got), row.want);
  }
}

TEST(IntConversion, ResultsAreNormalised) {
  NumberWorld w;
  auto small = int_from_str(w.heap, "-9223372036854775808", 10);
  ASSERT_TRUE(small);
  // INT64_MIN still fits, so it must come back as a plain Int; the next text, one past INT64_MAX,
  // has to be a heap object.
  EXPECT_TRUE(small->is(ValueKind::Int));
  auto big = int_from_str(w.heap, "9223372036854775808", 10);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_ref());
  w.keep(*big);
  auto f = float_to_int(w.heap, -9223372036854775808.0);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is(ValueKind::Int));
  // A heap big integer passes through int() as the same object with one more reference.
  Value b = w.big("1180591620717411303424");
  auto same = construct_int(w.heap, w.interns, b, Value());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->bits_equal(b));
  // One reference belongs to the world and one to the result. Releasing the result below leaves
  // the world's own for its destructor.
  EXPECT_EQ(w.heap.refcount(b.as_ref()), 2u);
  w.heap.release(*same);
}

TEST(IntConversion, HugeTextsAreSizeCheckedBeforeParsing) {
  ResourceLimits limits;
  // A hex digit carries 4 bits, so a million of them need about 500,000 bytes and break this
  // limit, while the 100,000 digits further down need about 50,000 and fit.
  limits.max_memory = 200'000;
  Heap heap(limits);
  // Declared after the heap so that it is destroyed first, while the heap it is bound to still
  // exists.
  auto gmp = heap.bind_gmp();
  auto r = int_from_str(heap, std::string(1'000'000, 'f'), 16);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_catchable());
  EXPECT_EQ(r.error().exc_type(), ExcType::MemoryError);
  // Under the limit the same digits parse.
  auto ok = int_from_str(heap, std::string(100'000, 'f'), 16);
  ASSERT_TRUE(ok);
  // No NumberWorld owns this heap's values, so the test gives the reference back itself.
  heap.release(*ok);
}

}  // namespace
}  // namespace qor::interp
