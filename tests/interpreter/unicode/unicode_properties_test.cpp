// General category, combining class, binary properties and the str character classes.

#include <gtest/gtest.h>

#include <vector>

#include "qor/interpreter/unicode/ucd_data.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace u = qor::interp::unicode;

namespace {

// Checks categories, combining classes, character predicates, identifiers and UTF-8 conversion.
// Most tests walk a table of chosen cases, such as the CategoryCase rows, which pair a code point
// with its two-letter code. The white space, decimal and digit tests instead build the expected
// set as a bit per code point and compare the whole code space, so a character wrongly included
// fails as surely as a missing one. Sweeps use ASSERT and end at the first mismatch, while the
// tables use EXPECT and report each wrong case.
struct CategoryCase {
  char32_t cp;
  const char* code;
};

TEST(UnicodeCategory, KnownCharacters) {
  // The rows name each of the 30 general categories at least once, then probe the edges of ranges:
  // U+D7A3 is the last Hangul syllable and U+D7A4 already unassigned. Values from 0x110000 up,
  // even 0xFFFFFFFF, must give Cn although they lie outside the code space.
  const CategoryCase cases[] = {
      {U'A', "Lu"},
      {U'a', "Ll"},
      {U'0', "Nd"},
      {U' ', "Zs"},
      {0x01C5, "Lt"},
      {0x02B0, "Lm"},
      {0x4E00, "Lo"},
      {0x0301, "Mn"},
      {0x0903, "Mc"},
      {0x20DD, "Me"},
      {0x2160, "Nl"},
      {0x00BD, "No"},
      {U'_', "Pc"},
      {U'-', "Pd"},
      {U'(', "Ps"},
      {U')', "Pe"},
      {0x00AB, "Pi"},
      {0x00BB, "Pf"},
      {U'!', "Po"},
      {U'+', "Sm"},
      {U'$', "Sc"},
      {U'^', "Sk"},
      {0x00A9, "So"},
      {0x2028, "Zl"},
      {0x2029, "Zp"},
      {0x0000, "Cc"},
      {0x00AD, "Cf"},
      {0xD800, "Cs"},
      {0xDFFF, "Cs"},
      {0xE000, "Co"},
      {0x10FFFD, "Co"},
      {0x0378, "Cn"},
      {0xFFFE, "Cn"},
      {0x10FFFF, "Cn"},
      {0x110000, "Cn"},
      {0xFFFFFFFF, "Cn"},
      // New in Unicode 16.0.
      {0x1C89, "Lu"},
      {0x1C8A, "Ll"},
      {0x10D40, "Nd"},
      {0x1CCF0, "Nd"},
      // Ranges given only by their ends in the database.
      {0x3400, "Lo"},
      {0x4DBF, "Lo"},
      {0x9FFF, "Lo"},
      {0xAC00, "Lo"},
      {0xD7A3, "Lo"},
      {0xD7A4, "Cn"},
      {0x2EE5D, "Lo"},
      {0x323AF, "Lo"},
      {0x17000, "Lo"},
      {0xF0000, "Co"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::category_code(u::category(c.cp)), c.code) << std::hex << uint32_t(c.cp);
  }
}

TEST(UnicodeCategory, TwoStageTableShape) {
  // 4,352 16-bit first-stage entries and a 41,728-byte second stage (plus the literal's NUL).
  EXPECT_EQ(sizeof(u::data::kCategoryStage1), 2 * 4352 + 1);
  // 0x110000 code points over 4,352 first-stage entries make blocks of 256, so 41,728 bytes at one
  // per code point are 163 blocks. New table data that changes this number needs the new size
  // here.
  EXPECT_EQ(sizeof(u::data::kCategoryStage2), 41728 + 1);
  for (char32_t cp = 0; cp <= u::kMaxCodePoint; ++cp) {
    // There are 30 categories, numbered from 0, so a larger value would mean a damaged table
    // entry.
    ASSERT_LT(static_cast<unsigned>(u::category(cp)), 30u);
  }
}

TEST(UnicodeCombiningClass, Values) {
  // Canonical ordering sorts by these values, which is why U+0323 with 220 goes before U+0301 with
  // 230. Beyond the code space the class is 0.
  const std::pair<char32_t, unsigned> cases[] = {
      {U'a', 0},     {0x0301, 230}, {0x0323, 220},  {0x0334, 1},   {0x05B0, 10},
      {0x0E38, 103}, {0x302A, 218}, {0x1D165, 216}, {0x110000, 0}, {0x16FF0, 6},
  };
  for (auto [cp, ccc] : cases) EXPECT_EQ(u::combining_class(cp), ccc) << std::hex << uint32_t(cp);
}

// The White_Space set, exactly.
TEST(UnicodeProperties, WhiteSpaceSet) {
  std::vector<char32_t> expected = {0x0085, 0x00A0, 0x1680, 0x2028, 0x2029,
                                    0x202F, 0x205F, 0x3000, U' '};
  for (char32_t c = 0x09; c <= 0x0D; ++c) expected.push_back(c);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) expected.push_back(c);
  // One element more than the highest code point, because that code point is itself an index.
  std::vector<bool> want(u::kMaxCodePoint + 1);
  for (char32_t c : expected) want[c] = true;
  for (char32_t cp = 0; cp <= u::kMaxCodePoint; ++cp) {
    ASSERT_EQ(u::is_white_space(cp), want[cp]) << std::hex << uint32_t(cp);
    // is_space must accept the same set as White_Space, which leaves out U+001C to U+001F.
    ASSERT_EQ(u::is_space(cp), want[cp]);
  }
}

// The decimal and digit sets are fixed lists, checked code point by code point.
TEST(UnicodeProperties, DecimalAndDigitSets) {
  // Each entry is the zero of a run of ten consecutive digits, so the 56 entries stand for 560
  // decimal characters.
  const char32_t starts[] = {
      0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
      0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
      0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
      0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
      0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
      0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x1E950, 0x1FBF0};
  static_assert(std::size(starts) == 56);
  std::vector<bool> decimal(u::kMaxCodePoint + 1), digit(u::kMaxCodePoint + 1);
  for (char32_t s : starts) {
    // A decimal character is a digit as well, so both sets grow together; the additions below go
    // to the digit set alone.
    for (char32_t c = s; c < s + 10; ++c) decimal[c] = digit[c] = true;
  }
  for (char32_t c : {0x00B2, 0x00B3, 0x00B9, 0x2070, 0x24EA, 0x24FF}) digit[c] = true;
  // Both ends belong to the range: 0x2074 to 0x2079 adds six characters.
  const std::pair<char32_t, char32_t> ranges[] = {{0x2074, 0x2079}, {0x2080, 0x2089},
                                                  {0x2460, 0x247C}, {0x2488, 0x2490},
                                                  {0x24F5, 0x24FE}, {0x2780, 0x2793}};
  for (auto [lo, hi] : ranges) {
    for (char32_t c = lo; c <= hi; ++c) digit[c] = true;
  }
  for (char32_t cp = 0; cp <= u::kMaxCodePoint; ++cp) {
    ASSERT_EQ(u::is_decimal(cp), decimal[cp]) << std::hex << uint32_t(cp);
    ASSERT_EQ(u::is_digit(cp), digit[cp]) << std::hex << uint32_t(cp);
  }
}

// The flags follow the order of the table's columns. Decimal implies digit and digit implies
// numeric in the rows, but not the reverse: superscript two is no decimal, and one half is only
// numeric. A titlecase letter is neither upper nor lower, and the Roman numeral is uppercase
// although its category is Nl.
struct ClassCase {
  char32_t cp;
  bool alpha, decimal, digit, numeric, printable, upper, lower;
};

TEST(UnicodeProperties, CharacterClasses) {
  const ClassCase cases[] = {
      // cp      alpha  dec    digit  num    print  upper  lower
      {U'a', true, false, false, false, true, false, true},
      {U'Z', true, false, false, false, true, true, false},
      {U'5', false, true, true, true, true, false, false},
      {0x0661, false, true, true, true, true, false, false},     // ARABIC-INDIC DIGIT ONE
      {0x00B2, false, false, true, true, true, false, false},    // superscript two
      {0x2469, false, false, true, true, true, false, false},    // circled number ten
      {0x2776, false, false, false, true, true, false, false},   // dingbat negative circled one
      {0x00BD, false, false, false, true, true, false, false},   // one half
      {0x1D7CE, false, false, false, true, true, false, false},  // mathematical bold zero
      {0x2160, true, false, false, true, true, true, false},     // ROMAN NUMERAL ONE
      {0x01C5, true, false, false, false, true, false, false},   // Dz with caron: titlecase
      {0x0345, true, false, false, false, true, false, true},    // ypogegrammeni
      {0x00AA, true, false, false, false, true, false, true},    // feminine ordinal indicator
      {U' ', false, false, false, false, true, false, false},
      {0x00A0, false, false, false, false, false, false, false},
      {U'\n', false, false, false, false, false, false, false},
      {0x00AD, false, false, false, false, false, false, false},
      {0x2028, false, false, false, false, false, false, false},
      {0xE000, false, false, false, false, false, false, false},
      {0x0378, false, false, false, false, false, false, false},
      {0x4E00, true, false, false, false, true, false, false},
      {0x1C89, true, false, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    // The expectations below carry no message of their own, so the trace tells which code point
    // failed.
    SCOPED_TRACE(testing::Message() << std::hex << uint32_t(c.cp));
    EXPECT_EQ(u::is_alpha(c.cp), c.alpha);
    EXPECT_EQ(u::is_decimal(c.cp), c.decimal);
    EXPECT_EQ(u::is_digit(c.cp), c.digit);
    EXPECT_EQ(u::is_numeric(c.cp), c.numeric);
    EXPECT_EQ(u::is_printable(c.cp), c.printable);
    EXPECT_EQ(u::is_uppercase(c.cp), c.upper);
    EXPECT_EQ(u::is_lowercase(c.cp), c.lower);
  }
}

TEST(UnicodeProperties, Identifiers) {
  const std::pair<std::u32string_view, bool> cases[] = {
      {U"_x1", true},        {U"x", true},
      {U"_", true},          {U"\u00e9t\u00e9", true},
      {U"1x", false},        {U"", false},
      {U"a-b", false},       {U"a b", false},
      {U"x\u00b7", true},  // middle dot continues
      {U"\u00b7x", false},   {U"\u2118", true},
      {U"\u309b", false},  // not XID_Start
      {U"a\u0301", true},    {U"\u0301a", false},
      {U"\u0660", false},  // digit first
      {U"a\u0660", true},    {U"\u4e00\u4e8c", true},
      {U"$", false},         {U"a\u200d", true},
      {U"\U0001d400", true}, {U"\u2160", true},
  };
  for (auto [text, ok] : cases) {
    EXPECT_EQ(u::is_identifier(text), ok) << u::encode_utf8(text);
    // The UTF-8 variant has to agree with the code point variant on each case, including the empty
    // text.
    EXPECT_EQ(u::is_identifier_utf8(u::encode_utf8(text)), ok) << u::encode_utf8(text);
  }
  // Malformed UTF-8 is answered with false, even after a valid first character.
  EXPECT_FALSE(u::is_identifier_utf8("a\xff"));
  EXPECT_TRUE(u::is_xid_start(U'A'));
  // The underscore is no XID_Start, yet "_" and "_x1" above are identifiers, so is_identifier has
  // to admit it at the start as an extra rule.
  EXPECT_FALSE(u::is_xid_start(U'_'));
  EXPECT_TRUE(u::is_xid_continue(U'_'));
  EXPECT_FALSE(u::is_xid_continue(0x110000));
}

TEST(UnicodeUtf8, StrictDecoding) {
  // C0 80 and E0 80 80 are overlong forms of U+0000. F4 8F BF BF is U+10FFFF, the highest value
  // allowed, and F4 90 80 80 would be U+110000. The rest are a sequence cut short, a lone
  // continuation byte and a five-byte form.
  const std::pair<std::string_view, bool> cases[] = {
      {"abc", true},
      {"\xc3\xa9", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\x80", false},
      {"\xe0\x80\x80", false},
      {"\xed\xa0\x80", false},  // surrogate
      {"\xf4\x90\x80\x80", false},
      {"\xc3", false},
      {"\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(u::decode_utf8(text).has_value(), ok) << text;
  // The lowest and highest code point of each encoded length, from one byte to four. The braces
  // keep the leading U+0000, which a pointer to a literal would take for the end.
  std::u32string all = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  EXPECT_EQ(u::decode_utf8(u::encode_utf8(all)), all);

  // One code point at a time; an invalid sequence leaves the position where it is.
  std::string text = "a\xc3\xa9\xf0\x9f\x98\x80\xc3";
  // The characters take 1, 2 and 4 bytes, so pos goes 0, 1, 3, 7. The lone C3 at 7 lacks its
  // second byte and leaves pos there.
  std::size_t pos = 0;
  EXPECT_EQ(u::next_utf8(text, pos), U'a');
  EXPECT_EQ(u::next_utf8(text, pos), U'\u00e9');
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(u::next_utf8(text, pos), U'\U0001f600');
  EXPECT_EQ(u::next_utf8(text, pos), std::nullopt);
  EXPECT_EQ(pos, 7u);
  // The end of the text gives nullopt as well, so a caller tells it from an invalid sequence by
  // comparing pos with the size.
  pos = text.size();
  EXPECT_EQ(u::next_utf8(text, pos), std::nullopt);
}

}  // namespace
