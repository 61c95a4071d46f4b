// Arbitrary specification and strftime texts over every value kind: each call ends in a text or
// one of the documented exceptions, never a crash, and a huge width or precision is refused by
// the memory limit instead of being built.

#include <gtest/gtest.h>

#include <random>

#include "format_fixture.hpp"
#include "qor/interpreter/format/strftime.hpp"

namespace qor::interp {
namespace {

using testing::FormatFixture;

// Feeds random texts to the formatter and to the two strftime functions and checks how each call
// ends. Both tests build a short text from a fixed-seed generator, run it over their values and
// stop at the first result outside the allowed ones, showing the text that caused it. The format
// test runs under a memory limit of 1 MiB and holds every result that is not a refusal to the same
// size.
TEST(FormatRobustness, ArbitrarySpecificationTexts) {
  ResourceLimits limits;
  limits.max_memory = 1 << 20;
  FormatFixture fx(limits);
  const Value values[] = {Value::from_int(0),
                          Value::from_int(-7),
                          Value::from_int(INT64_MIN),
                          Value::from_bool(true),
                          Value::from_float(-0.0),
                          Value::from_float(1e300),
                          Value::from_float(NAN),
                          Value::from_float(-INFINITY),
                          fx.big("-123456789012345678901234567890"),
                          fx.str("t\xc3\xa9xt"),
                          fx.list()};
  // Whole tokens rather than single characters, so that many draws get past the parser. Neighbours
  // can merge: "9" and "1" make a width of 91. 99999999 is far above the limit of 1,048,576 bytes,
  // 4294967296 is the first number that needs more than 32 bits, and ".200000" stays below the
  // limit, so long texts do get built.
  static const char* kPieces[] = {"<",
                                  ">",
                                  "^",
                                  "=",
                                  "+",
                                  "-",
                                  " ",
                                  "z",
                                  "#",
                                  "0",
                                  "9",
                                  "1",
                                  "99999999",
                                  "4294967296",
                                  ",",
                                  "_",
                                  ".",
                                  ".7",
                                  ".200000",
                                  "b",
                                  "c",
                                  "d",
                                  "e",
                                  "E",
                                  "f",
                                  "F",
                                  "g",
                                  "G",
                                  "n",
                                  "o",
                                  "s",
                                  "x",
                                  "X",
                                  "%",
                                  "k",
                                  "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80"};
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20'000; ++round) {
    std::string spec;
    // Zero to six pieces, so the empty specification is drawn as well.
    int pieces = static_cast<int>(rng() % 7);
    for (int k = 0; k < pieces; ++k) spec += kPieces[rng() % std::size(kPieces)];
    for (Value v : values) {
      std::string out = fx.format(v, spec);
      bool refused = out.starts_with("ValueError: ") || out.starts_with("OverflowError: ") ||
                     out.starts_with("MemoryError: memory limit exceeded");
      if (!refused) {
        // The bound equals max_memory, so a text that got past the guards and grew larger fails
        // here.
        ASSERT_LE(out.size(), std::size_t{1} << 20) << "spec '" << spec << "'";
      }
    }
  }
}

TEST(FormatRobustness, ArbitraryStrftimeTexts) {
  DateTimeData dt;
  // The last supported moment of year 9999, with each time field at its largest, gives the widest
  // numbers and leaves no later day to step to.
  dt.date = CivilDate{9999, 12, 31};
  dt.hour = 23;
  dt.minute = 59;
  dt.second = 59;
  dt.microsecond = 999'999;
  // '%' is listed three times to make directives more frequent. The rest mixes flags, width
  // digits, known letters and ordinary characters, so incomplete and odd directives come up often.
  static constexpr std::string_view kChars = "%%%-_0.369fzq:+YmdHMSjsQcv x\t";
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20'000; ++round) {
    std::string format;
    int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) format.push_back(kChars[rng() % kChars.size()]);
    auto r = datetime_strftime(dt, format);
    if (!r) {
      // A failure is allowed, but only with this one message and as a ValueError.
      ASSERT_EQ(r.error().message(), "Invalid format string") << "'" << format << "'";
      ASSERT_EQ(r.error().exc_type(), ExcType::ValueError);
    }
    // The same text goes through the date-only function, which has no time fields to draw on and
    // may refuse only with the same message.
    auto d = date_strftime(DateData{dt.date}, format);
    if (!d) {
      ASSERT_EQ(d.error().message(), "Invalid format string") << "'" << format << "'";
    }
  }
}

}  // namespace
}  // namespace qor::interp
