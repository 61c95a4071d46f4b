// format(value, spec) cases with exact texts: the grammar's corner cases, the integer and float
// presentations' edge cases, grouping of the fraction digits (which CPython 3.11 lacks), the
// memory guards on width and precision, and the decimal refusal of very large integers.

#include <gtest/gtest.h>

#include <cmath>

#include "format_fixture.hpp"
#include "qor/interpreter/format/apply.hpp"
#include "qor/interpreter/format/number_text.hpp"

namespace qor::interp {
namespace {

using testing::FormatFixture;

// Drives the formatter through tables: a test builds its values with a FormatFixture, lists rows
// of value, specification and wanted text, and passes them to check_rows. Failures are compared as
// text too, since the fixture turns an error into "ExcType: message", so a refusal is just another
// row. The fixture owns the str, big integer and list values it makes and releases them in its
// destructor, so it has to outlive the rows that refer to them. Tests with very long results leave
// the tables and check the size and selected parts instead. The last two tests call the text
// helpers directly, without a fixture.
struct Row {
  Value value;
  const char* spec;
  std::string want;
};

// Uses EXPECT, so one wrong row does not hide the rows after it, and the specification is added to
// the message because all rows share the same source line. A specification that does not parse or
// has no packed form makes format_packed return nothing, and such a row is checked once only.
void check_rows(FormatFixture& fx, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(fx.format(r.value, r.spec), r.want) << "spec '" << r.spec << "'";
    // The packed form of f-string fields must format the same.
    if (auto packed = fx.format_packed(r.value, r.spec)) {
      EXPECT_EQ(*packed, r.want) << "packed spec '" << r.spec << "'";
    }
  }
}

// Unlike str(), big() and list(), these values do not pass through the fixture's keep(), so
// nothing has to release them.
Value i(int64_t v) { return Value::from_int(v); }
Value f(double v) { return Value::from_float(v); }

// The result has bits + 1 binary digits, which the wanted texts build on. For pow2(70), 70 = 4 *
// 17 + 2, so in hex it is a 4 followed by 17 zeros.
BigInt pow2(uint64_t bits) { return *BigInt(1).shift_left(bits); }

// Sets max_memory alone and leaves the other limits at their defaults.
ResourceLimits memory_limit(std::size_t bytes) {
  ResourceLimits l;
  l.max_memory = bytes;
  return l;
}

TEST(FormatCases, SpecificationGrammar) {
  FormatFixture fx;
  Value ab = fx.str("ab");
  // A first character counts as the fill when an alignment character follows it, so "<<5" fills
  // with '<' and gives "ab<<<". A '0' before the width only supplies the fill if an alignment is
  // given: 5 with "<08" becomes "50000000", and in "*<08" the explicit '*' wins. Width and
  // precision count code points, not bytes: the three-byte euro sign under "^5" still gets two
  // spaces on each side, and ".2" must not cut through it.
  check_rows(fx, {
                     {ab, "<5", "ab   "},
                     {ab, "x<5", "abxxx"},
                     {ab, "<<5", "ab<<<"},
                     {ab, ">5", "   ab"},
                     {ab, "^5", " ab  "},
                     {ab, "05", "ab000"},
                     {i(5), "08", "00000005"},
                     {i(5), "<08", "50000000"},
                     {i(5), "*<08", "5*******"},
                     {fx.str("abcdef"), ".3", "abc"},
                     {fx.str("abcdef"), ".0", ""},
                     {fx.str("abcdef"), ">3.0", "   "},
                     {fx.str("h\xe2\x82\xacllo"), ".2", "h\xe2\x82\xac"},
                     {fx.str("\xe2\x82\xac"), "^5", "  \xe2\x82\xac  "},
                     {fx.str("x"), "\xf0\x9f\x98\x80>3", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80x"},
                     {i(1), ".", "ValueError: Format specifier missing precision"},
                     {i(1), ",_", "ValueError: Cannot specify both ',' and '_'."},
                     {i(1), "_,", "ValueError: Cannot specify both ',' and '_'."},
                     {i(1), ",,", "ValueError: Cannot specify ',' with ','."},
                     {i(1), ",q", "ValueError: Cannot specify ',' with 'q'."},
                 });
}

TEST(FormatCases, ChecksAgainstTheValueKind) {
  FormatFixture fx;
  Value s = fx.str("abc");
  // A bool keeps its name for the empty specification and for a lone fraction separator, but a
  // type or a width turns it into the number, so True with ">3" is "  1". The other rows pin which
  // option is named in the refusal for each kind of value, as the wording differs between str, int
  // and type c.
  check_rows(fx,
             {
                 {Value::from_bool(true), "", "True"},
                 {Value::from_bool(false), ".,", "False"},
                 {Value::from_bool(true), "d", "1"},
                 {Value::from_bool(true), ">3", "  1"},
                 {i(1), "s", "ValueError: Unknown format code 's' for object of type 'int'"},
                 {f(1.5), "c", "ValueError: Unknown format code 'c' for object of type 'float'"},
                 {s, "=10", "ValueError: '=' alignment not allowed in string format specifier"},
                 {s, "+", "ValueError: Sign not allowed in string format specifier"},
                 {s, " ", "ValueError: Space not allowed in string format specifier"},
                 {s, "z",
                  "ValueError: Negative zero coercion (z) not allowed in string format "
                  "specifier"},
                 {s, "#", "ValueError: Alternate form (#) not allowed in string format specifier"},
                 {s, "d", "ValueError: Unknown format code 'd' for object of type 'str'"},
                 {s, ",s", "ValueError: Cannot specify ',' with 's'."},
                 {i(1), "z",
                  "ValueError: Negative zero coercion (z) not allowed in integer format "
                  "specifier"},
                 {i(1), ".2d", "ValueError: Precision not allowed in integer format specifier"},
                 {i(65), "+c", "ValueError: Sign not allowed with integer format specifier 'c'"},
                 {i(65), "#c",
                  "ValueError: Alternate form (#) not allowed with integer format specifier 'c'"},
                 {i(1), ",x", "ValueError: Cannot specify ',' with 'x'."},
                 {f(1.0), ",n", "ValueError: Cannot specify ',' with 'n'."},
             });
}

// Texts of this system where CPython 3.11 differs: parse failures quote the specification and
// are reported without the value's type, the width overflow names the machine word, surrogates
// are refused, and values other than numbers and str are formatted from their str() text.
TEST(FormatCases, SystemTexts) {
  FormatFixture fx;
  // The fixture's context answers "[]" as the str() text, so ">10" pads that with eight spaces and
  // ".1" cuts it to "[". An unknown type code still has to name 'list', not 'str'.
  Value list = fx.list();
  // The long width is 10^20 - 1, which is above the largest 64-bit unsigned value of about 1.8 *
  // 10^19, so it must fail while being parsed. A surrogate such as 0xD800 has no valid UTF-8 form,
  // so type c cannot return it as text.
  check_rows(
      fx, {
              {i(1), "dd", "ValueError: Invalid format specifier 'dd'"},
              {i(1), "5k", "ValueError: Unknown format code 'k'"},
              {i(1), "99999999999999999999",
               "ValueError: Invalid format specifier '99999999999999999999': width or "
               "precision overflows usize"},
              {i(255), ".,x", "ff"},
              {i(0xD800), "c", "ValueError: Invalid Unicode code point"},
              {list, ">10", "        []"},
              {list, "", "[]"},
              {list, ".1", "["},
              {list, "d", "ValueError: Unknown format code 'd' for object of type 'list'"},
              {list, "s", "ValueError: Unknown format code 's' for object of type 'list'"},
              {list, ",", "ValueError: Cannot specify ',' with 's'."},
              {list, "#", "ValueError: Alternate form (#) not allowed in string format specifier"},
              {list, "z",
               "ValueError: Negative zero coercion (z) not allowed in string format "
               "specifier"},
              {list, "=5", "ValueError: '=' alignment not allowed in string format specifier"},
          });
}

TEST(FormatCases, IntegerPresentation) {
  FormatFixture fx;
  Value big70 = fx.big(pow2(70));
  // The same number as INT64_MIN, but held as a big integer. Both forms must print the same
  // digits, and the magnitude 2^63 does not fit a signed 64-bit integer, so a plain negation would
  // overflow.
  Value min64_big = fx.big("-9223372036854775808");
  // Zero padding counts the separators and never lets the text start with one. For 123 under
  // "08,", "000,123" has 7 characters and an eighth would be a comma, so one more zero is added
  // and the result is 9 wide. A base prefix uses up width as well: "#012_x" leaves 10 for the
  // digits, which grow to 11 for the same reason. When centring leaves an odd number of fill
  // characters, the extra one goes to the right.
  check_rows(fx, {
                     {i(255), "#x", "0xff"},
                     {i(255), "#X", "0XFF"},
                     {i(-5), "#b", "-0b101"},
                     {i(8), "o", "10"},
                     {i(1234567), ",", "1,234,567"},
                     {i(0xFFFFFFFF), "_x", "ffff_ffff"},
                     {i(123), "08,", "0,000,123"},
                     {i(-42), "08", "-0000042"},
                     {i(5), "+05", "+0005"},
                     {i(255), "#010x", "0x000000ff"},
                     {i(255), "#012_x", "0x0_0000_00ff"},
                     {i(42), "*=+8", "+*****42"},
                     {i(42), "^6", "  42  "},
                     {i(42), "^7", "  42   "},
                     {i(12), "<05", "12000"},
                     {i(973), "0=9_", "0_000_973"},
                     {i(65), "c", "A"},
                     {i(65), "^5c", "  A  "},
                     {i(65), "05c", "0000A"},
                     {i(0x20AC), "=3c", "  \xe2\x82\xac"},
                     {i(-1), "c", "OverflowError: %c arg not in range(0x110000)"},
                     {i(0x110000), "c", "OverflowError: %c arg not in range(0x110000)"},
                     {big70, "c", "OverflowError: Python int too large to convert to C long"},
                     {big70, "x", "4" + std::string(17, '0')},
                     {big70, "#_b",
                      "0b1" +
                          [] {
                            std::string s;
                            // 2^70 has 71 binary digits, which is 17 groups of four and a leading
                            // group of three. The leading 1 and two zeros form that short group,
                            // so the first separator comes before the zero with k = 2 and then
                            // before every fourth one.
                            for (int k = 0; k < 70; ++k) s += (k % 4 == 2 ? "_0" : "0");
                            return s;
                          }()},
                     {big70, "e", "1.180592e+21"},
                     {big70, "d", "1180591620717411303424"},
                     {fx.big(*pow2(70).negated()), "#X", "-0X4" + std::string(17, '0')},
                     {fx.big(*BigInt(10).pow(400)), "f",
                      "OverflowError: int too large to convert to float"},
                     {i(INT64_MIN), "d", "-9223372036854775808"},
                     {min64_big, "d", "-9223372036854775808"},
                     {i(INT64_MIN), "#x", "-0x8000000000000000"},
                 });
}

TEST(FormatCases, FloatPresentation) {
  FormatFixture fx;
  // Exact halves go to the even digit: 2.5 gives "2", 3.5 gives "4" and 0.125 with ".2f" gives
  // "0.12". Type g chooses its form after rounding, so 9.9999996 is "10" and not an exponent text.
  // With a precision but no type, the exponent form starts one power of ten earlier than with g,
  // so that a fraction digit can stay: under ".3", 10.0 is "10.0" but 100.0 is "1e+02". The z
  // option also acts after rounding, which is why -0.0001 with "z.2f" loses its sign.
  check_rows(fx, {
                     {f(1.5), "e", "1.500000e+00"},
                     {f(12345.678), ".2E", "1.23E+04"},
                     {f(1e-7), ".0e", "1e-07"},
                     {f(1.0), "#.0e", "1.e+00"},
                     {f(1e100), "e", "1.000000e+100"},
                     {f(2.5), ".0f", "2"},
                     {f(3.5), ".0f", "4"},
                     {f(0.5), ".0f", "0"},
                     {f(1.5), ".0f", "2"},
                     {f(0.125), ".2f", "0.12"},
                     {f(1.0), "#.0f", "1."},
                     {f(1234567.0), "g", "1.23457e+06"},
                     {f(0.0001), "g", "0.0001"},
                     {f(0.00001), "g", "1e-05"},
                     {f(100000.0), "g", "100000"},
                     {f(1000000.0), "g", "1e+06"},
                     {f(0.0), "g", "0"},
                     {f(0.0), "#g", "0.00000"},
                     {f(-0.0), "g", "-0"},
                     {f(-0.0), "zg", "0"},
                     {f(1.5), ".0g", "2"},
                     {f(9.9999996), "g", "10"},
                     {f(10.0), ".3", "10.0"},
                     {f(100.0), ".3", "1e+02"},
                     {f(1.5), ".0", "2e+00"},
                     {f(1e20), ".5", "1e+20"},
                     {f(1e16), "", "1e+16"},
                     {f(1e16), "#", "1.e+16"},
                     {f(-0.0), "", "-0.0"},
                     {f(-0.0), "z", "0.0"},
                     {f(NAN), "+", "+nan"},
                     {f(-NAN), "", "nan"},
                     {f(-INFINITY), "F", "-INF"},
                     {f(-INFINITY), "z", "-inf"},
                     {f(-0.0001), "z.2f", "0.00"},
                     {f(0.5), "%", "50.000000%"},
                     {f(0.5), ".0%", "50%"},
                     {f(0.5), "#.0%", "50.%"},
                     {f(INFINITY), "%", "inf%"},
                     {f(1234.5), ",.2f", "1,234.50"},
                     {f(-1234.5), "012,.1f", "-0,001,234.5"},
                     {f(INFINITY), ",f", "inf"},
                     {f(1234567.5), ",f", "1,234,567.500000"},
                     {f(1e300), ".2f",
                      "1000000000000000052504760255204420248704468581108159154915854115511802457"
                      "9889081957863713750804478640437044438328838781769425232353604305756447921"
                      "8478670698284838720092657580373783023379478809005936895323497079994508111"
                      "9038967640880074652742780142494579258788820056842838115669472196386865459"
                      "400540160.00"},
                     {i(1), "e", "1.000000e+00"},
                 });
}

// Grouping of the fraction digits after the precision is a newer grammar than CPython 3.11's.
TEST(FormatCases, FractionGrouping) {
  FormatFixture fx;
  // Fraction groups are counted from the point to the right, so the short group comes last: five
  // digits of 1234.56789 give "567_89". The integer part stays ungrouped unless it has its own
  // separator in front of the point. Values without fraction digits, such as infinity or an int in
  // hex, accept the option and show nothing of it.
  check_rows(fx, {
                     {f(1234.56789), ".5_f", "1234.567_89"},
                     {f(1234.5678), ".,f", "1234.567,800"},
                     {f(1234.5678), ",.,f", "1,234.567,800"},
                     {f(0.5), ".4_%", "50.000_0%"},
                     {f(1.0), ".6_e", "1.000_000e+00"},
                     {f(1.0), ".3_e", "1.000e+00"},
                     {f(INFINITY), ".5_f", "inf"},
                     {i(255), ".,x", "ff"},
                     {i(1), ".,", "1"},
                     {f(1.5), ".,", "1.5"},
                     {f(1.0 / 3), ".,", "0.333,333,333,333,333,3"},
                     {i(1), ".3_f", "1.000"},
                     {i(1), ".4_f", "1.000_0"},
                 });
}

TEST(FormatCases, LongFloatTexts) {
  FormatFixture fx;
  std::string t = fx.format(f(1.0), ".70000f");
  // The size is one digit, the point and 70,000 fraction digits.
  ASSERT_EQ(t.size(), 70'002u);
  EXPECT_EQ(t.substr(0, 2), "1.");
  EXPECT_EQ(t.find_first_not_of('0', 2), std::string::npos);
  // Digits past what the generator produces are zeros, also in exponent form.
  std::string e = fx.format(f(0.1), ".70000e");
  // One digit, the point, 70,000 fraction digits and the four characters of "e-01". This is an
  // ASSERT because the substr calls below rely on the length: size() - 4 would wrap around on a
  // shorter text.
  ASSERT_EQ(e.size(), 70'006u);
  // The double nearest to 0.1 is slightly larger than 0.1, so nonzero digits must appear here,
  // before the zeros that fill the rest.
  EXPECT_EQ(e.substr(0, 20), "1.000000000000000055");
  EXPECT_EQ(e.substr(e.size() - 4), "e-01");
  // Without '#' the general form drops trailing zeros and costs no more than the cut-off.
  EXPECT_EQ(fx.format(f(1.0), ".200000g"), "1");
  // This is the exact value of the double, which ends after 55 decimal places, so the other digits
  // asked for are zeros and are dropped.
  EXPECT_EQ(fx.format(f(0.1), ".1000g"),
            "0.1000000000000000055511151231257827021181583404541015625");
  // With '#' the zeros stay: 1 and 69,999 fraction digits.
  EXPECT_EQ(fx.format(f(1.0), "#.70000g").size(), 70'001u);
}

TEST(FormatCases, MemoryGuardsRunBeforeTheText) {
  FormatFixture fx(memory_limit(100'000));
  const std::string over = "MemoryError: memory limit exceeded: ";
  // The figure in each message is the size asked for, not that of a built text. Grouping adds to
  // it: 90,000 fraction digits need 30,000 separators, which makes 120,000 bytes. The fill counts
  // with its encoded length, so a width of 40,000 in three-byte euro signs also makes 120,000. A
  // width of 99,999 stays under the limit and is built in full.
  check_rows(fx, {
                     {f(1.0), ".200000f", over + "200000 bytes > 100000 bytes"},
                     {i(1), ".200000e", over + "200000 bytes > 100000 bytes"},
                     {f(1.0), "#.200000g", over + "200000 bytes > 100000 bytes"},
                     {f(1.0), "#.200000", over + "200000 bytes > 100000 bytes"},
                     {f(1.0), ".90000,f", over + "120000 bytes > 100000 bytes"},
                     {i(1), "200000", over + "200000 bytes > 100000 bytes"},
                     {fx.str("x"), "\xe2\x82\xac<40000", over + "120000 bytes > 100000 bytes"},
                     // Below the threshold or where no long text arises, the limit is not asked.
                     {f(1.0), ".200000g", "1"},
                     {f(NAN), ".200000f", "nan"},
                     {i(1), "99999", std::string(99'998, ' ') + "1"},
                 });
  // A precision beyond the absolute cap is refused even when no memory limit is set.
  ResourceLimits capped;
  capped.heap_cap = 1 << 20;
  FormatFixture unlimited(capped);
  // 5,000,000,000 does not fit in 32 bits; cut down to them it would become 705,032,704. The
  // prefix alone is compared, so the byte figures after it are not pinned.
  EXPECT_TRUE(unlimited.format(f(1.0), ".5000000000f").starts_with(over))
      << unlimited.format(f(1.0), ".5000000000f");
  // The same request as a width, which reaches the guard through padding instead of through the
  // digits of a float.
  EXPECT_TRUE(unlimited.format(i(1), "5000000000").starts_with(over));
}

TEST(FormatCases, LargeIntegerDigits) {
  FormatFixture fx(memory_limit(100'000));
  const std::string limit =
      "ValueError: Exceeds the limit (4300 digits) for integer string conversion; use "
      "sys.set_int_max_str_digits() to increase the limit";
  // (2^14284 - 1) + 2^14284 is 2^14285 - 1, which has 4301 decimal digits: the smallest all-ones
  // number past the limit of 4300.
  BigInt b14285 = *pow2(14'284).sub(BigInt(1))->add(pow2(14'284));  // 14,285 one bits
  ASSERT_EQ(b14285.bit_length(), 14'285u);
  Value v = fx.big(std::move(b14285));
  // The types d and n and the empty specification all need decimal digits, so all three must
  // refuse with the same text.
  EXPECT_EQ(fx.format(v, "d"), limit);
  EXPECT_EQ(fx.format(v, ""), limit);
  EXPECT_EQ(fx.format(v, "n"), limit);
  // Hex is not bound by the decimal limit. 14,285 bits are one leading bit and 3571 full groups of
  // four, hence a 1 and 3571 times f.
  EXPECT_EQ(fx.format(v, "x"), "1" + std::string(3571, 'f'));
  // One bit less is turned into digits: 2^14284 - 1 has 4300 of them.
  BigInt b14284 = *pow2(14'284).sub(BigInt(1));
  // Has to be taken before the number is moved into the fixture on the next line. It comes
  // straight from to_decimal, so the formatted text is compared with digits that did not go
  // through format.
  std::string want = b14284.to_decimal();
  Value below = fx.big(std::move(b14284));
  std::string digits = fx.format(below, "d");
  EXPECT_EQ(digits.size(), 4300u);
  EXPECT_EQ(digits, want);
  std::string grouped = fx.format(below, ",");
  // 4300 digits are one leading digit and 1433 groups of three, with a separator before each
  // group.
  EXPECT_EQ(grouped.size(), 4300u + 1433u);
  EXPECT_EQ(grouped.substr(0, 6), want.substr(0, 1) + "," + want.substr(1, 3) + ",");
  // The digit estimate of a big integer is checked against the limit before the digits exist.
  Value huge = fx.big(pow2(1'000'000));
  // 2^1000000 has 1,000,001 bits. Both figures equal that count divided by the bits per digit,
  // rounded down, plus 2: 1,000,003 for binary and 250,002 for hex.
  EXPECT_EQ(fx.format(huge, "b"),
            "MemoryError: memory limit exceeded: 1000003 bytes > 100000 bytes");
  EXPECT_EQ(fx.format(huge, "x"),
            "MemoryError: memory limit exceeded: 250002 bytes > 100000 bytes");
  // Type e converts to a float first, and the number is far beyond the range of a double, so this
  // fails with the overflow and not with the memory limit.
  EXPECT_EQ(fx.format(huge, "e"), "OverflowError: int too large to convert to float");
}

TEST(FormatCases, AsciiEscape) {
  EXPECT_EQ(ascii_escape("plain ASCII ~"), "plain ASCII ~");
  EXPECT_EQ(ascii_escape("\xc3\xa9"), "\\xe9");
  EXPECT_EQ(ascii_escape("\xe2\x82\xac"), "\\u20ac");
  EXPECT_EQ(ascii_escape("a\xf0\x9f\x98\x80z"), "a\\U0001f600z");
  // The edges between the escape lengths: U+0080 and U+00FF still take two hex digits, while
  // U+0100 is the first to take four.
  EXPECT_EQ(ascii_escape("\xc2\x80\xc3\xbf\xc4\x80"), "\\x80\\xff\\u0100");
}

TEST(FormatCases, NumberFinishingHelpers) {
  // The last argument is a minimum width that includes separators. Widths 7 and 6 can be met
  // exactly, but 8 would start with a comma and so becomes 9.
  EXPECT_EQ(group_digits("123", 3, ',', 8), "0,000,123");
  EXPECT_EQ(group_digits("123", 3, ',', 7), "000,123");
  EXPECT_EQ(group_digits("123", 3, ',', 6), "00,123");
  EXPECT_EQ(group_digits("", 3, ',', 0), "");
  EXPECT_EQ(group_digits("ff", 4, '_', 10), "0_0000_00ff");
  // With groups of three, only widths divisible by 4 would start with a separator. 1,000,001 is 4
  // * 250,000 + 1, so it is met exactly.
  EXPECT_EQ(group_digits("1", 3, ',', 1'000'001).size(), 1'000'001u);
  EXPECT_EQ(pad_aligned("ab", 5, FormatAlign::Center, U'*'), "*ab**");
  EXPECT_EQ(format_int_radix(5, 3, false, FormatSpec{}).error().message(), "Invalid base");
}

}  // namespace
}  // namespace qor::interp
