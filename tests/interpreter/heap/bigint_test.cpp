// Big integers over GMP: conversions checked against CPython 3.11 as an independent reference,
// and GMP's allocations counted in the bound run's account.

#include "qor/interpreter/core/bigint.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <random>

#include "interpreter/value/python_oracle.hpp"

namespace qor::interp {
namespace {

using testing::python_lines;

// The fixed seed gives the same numbers on every run, so a failure can be repeated. Both the
// rounding and the round-trip tests draw on this list.
std::vector<std::string> corpus() {
  std::mt19937_64 rng(20261216);
  // Doubles near 2**60 are 256 apart. Adding 128 lands exactly halfway and rounds to the even
  // neighbour, 2**60, while adding 129 must round up; a conversion that drops the low bits gets
  // the second wrong.
  std::vector<std::string> out = {
      "0",
      "-1",
      "9007199254740993",
      "-9007199254740993",
      "9007199254740995",
      "18446744073709551617",
      "170141183460469231731687303715884105727",
      // halfway cases around 2**60 and 2**100 with and without sticky bits
      "1152921504606846977",
      "1152921504606847104",
      "1152921504606847105",
      "1267650600228229401496703205376",
      "1267650600228229682971679916032",
      // just below and above the float range
      "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797"
      "75872070963302864166928879109465555478519404026306574886715058206819089020007083836762738548"
      "45817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711"
      "559699508093042880177904174497791",
      "17976931348623158079372897140530123816696703189165904577842837359193409954900590800306615413"
      "17224974955203490220893153981087160873986141240110003591130692870129384134366279632625845132"
      "11436082897451398563328032034734779613519217637436106106048810768093405094003587458689917779"
      "418098045054140946232086734766080",
  };
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 17 to 316 digits. The largest double has 309, so random numbers can also
    // fall in the overflow range.
    int digits = 17 + static_cast<int>(rng() % 300);
    std::string s = (rng() & 1) ? "-" : "";
    // The first digit is never zero, so the text is already in the form to_decimal writes and can
    // be compared directly.
    s += static_cast<char>('1' + rng() % 9);
    for (int d = 1; d < digits; ++d) s += static_cast<char>('0' + rng() % 10);
    out.push_back(s);
  }
  return out;
}

TEST(BigInt, ToDoubleRoundsLikeCPython) {
  auto numbers = corpus();
  std::string input;
  for (auto& n : numbers) input += n + "\n";
  // float.hex writes the double exactly, so no decimal rounding on the way back can hide a
  // difference in the last bit.
  auto expected = python_lines(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    try: print(float(int(line)).hex())\n"
      "    except OverflowError: print('overflow')\n",
      input);
  ASSERT_EQ(expected.size(), numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    BigInt b = *BigInt::from_decimal(numbers[i]);
    auto d = b.to_double();
    // An empty result is the only sign of overflow; infinity is not used for it.
    if (expected[i] == "overflow") {
      EXPECT_FALSE(d) << numbers[i];
      continue;
    }
    ASSERT_TRUE(d) << numbers[i];
    double want = std::strtod(expected[i].c_str(), nullptr);
    EXPECT_EQ(*d, want) << numbers[i] << " python " << expected[i];
  }
}

// Goes through both forms, decimal text and little-endian bytes with a separate sign.
TEST(BigInt, DecimalAndMagnitudeRoundTrips) {
  for (const std::string& n : corpus()) {
    BigInt b = *BigInt::from_decimal(n);
    EXPECT_EQ(b.to_decimal(), n);
    auto mag = b.magnitude_le();
    // The last byte is the most significant one. Zero has no bytes at all, hence the check for
    // empty.
    EXPECT_TRUE(mag.empty() || mag.back() != 0) << "no leading zero byte";
    BigInt back = *BigInt::from_magnitude(mag, b.sign() < 0);
    EXPECT_EQ(back.compare(b), 0) << n;
    // The bit count rounded up to whole bytes: 256 has 9 bits, so (9 + 7) / 8 gives 2, and zero
    // gives 0.
    EXPECT_EQ(mag.size(), (b.bit_length() + 7) / 8);
  }
  // Stricter than Python's int(), which accepts both " 1" and "1_000".
  for (std::string_view bad : {"", "-", "12a", " 1", "1_000"}) {
    EXPECT_FALSE(BigInt::from_decimal(bad)) << bad;
  }
}

// The negative side reaches one further than the positive, so both edges are tested with their
// first value outside.
TEST(BigInt, Int64Boundaries) {
  struct Case {
    std::string text;
    std::optional<int64_t> fits;
  } cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const Case& c : cases) {
    BigInt b = *BigInt::from_decimal(c.text);
    EXPECT_EQ(b.to_int64(), c.fits) << c.text;
    if (c.fits) {
      EXPECT_EQ(b.compare(*c.fits), 0);
    }
  }
  EXPECT_EQ(BigInt(-5).compare(BigInt(3)), -1);
  // 300 times log2(10) is about 996.6, which takes 997 bits.
  EXPECT_EQ(BigInt::from_double(1e300)->bit_length(), 997u);
  EXPECT_FALSE(BigInt::from_double(0.5));
}

TEST(BigInt, AllocationsAreCountedInTheBoundAccount) {
  GmpAccount account;
  {
    // Declared before big, so big is destroyed first and its memory is returned while the account
    // is still bound. In the other order the final zero could not be relied on.
    GmpAccountScope scope(&account);
    BigInt big = *BigInt::from_decimal(std::string(3000, '7'));
    EXPECT_GE(account.live_bytes, big.allocated_bytes());
    // A decimal digit carries about 3.32 bits, so 3000 digits need at least 3000 * 332 / 800 =
    // 1245 bytes.
    EXPECT_GE(big.allocated_bytes(), 3000u * 332 / 800);
    // The estimate comes from the digit count alone and must not fall below what the number really
    // takes.
    EXPECT_GE(BigInt::decimal_result_bytes(3000), big.allocated_bytes());
  }
  EXPECT_EQ(account.live_bytes, 0u) << "everything allocated in the scope was freed in it";
}

}  // namespace
}  // namespace qor::interp
