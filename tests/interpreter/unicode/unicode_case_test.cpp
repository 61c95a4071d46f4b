// Full case mappings and the Final_Sigma context of the text-level lowercase mapping.

#include <gtest/gtest.h>

#include "qor/interpreter/unicode/unicode.hpp"

namespace u = qor::interp::unicode;

namespace {

struct MappingCase {
  char32_t cp;
  std::u32string_view lower, upper, title;
};

TEST(UnicodeCase, CharacterMappings) {
  const MappingCase cases[] = {
      {U'a', U"a", U"A", U"A"},
      {U'A', U"a", U"A", U"A"},
      {U'1', U"1", U"1", U"1"},
      {0x00DF, U"\u00df", U"SS", U"Ss"},           // sharp s
      {0x0130, U"i\u0307", U"\u0130", U"\u0130"},  // I with dot above
      {0x01C6, U"\u01c6", U"\u01c4", U"\u01c5"},   // dz with caron
      {0x01C5, U"\u01c6", U"\u01c4", U"\u01c5"},
      {0x0149, U"\u0149", U"\u02bcN", U"\u02bcN"},      // n preceded by apostrophe
      {0xFB03, U"\ufb03", U"FFI", U"Ffi"},              // ffi ligature
      {0x1F80, U"\u1f80", U"\u1f08\u0399", U"\u1f88"},  // alpha with psili and ypogegrammeni
      {0x0390, U"\u0390", U"\u0399\u0308\u0301", U"\u0399\u0308\u0301"},
      {0x03A3, U"\u03c3", U"\u03a3", U"\u03a3"},  // character level: never final
      {0x1C89, U"\u1c8a", U"\u1c89", U"\u1c89"},  // new in Unicode 16.0
      {0x1C8A, U"\u1c8a", U"\u1c89", U"\u1c89"},
      {0x10400, U"\U00010428", U"\U00010400", U"\U00010400"},
      {0x0345, U"\u0345", U"\u0399", U"\u0399"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << uint32_t(c.cp));
    EXPECT_EQ(u::to_lower(c.cp).view(), c.lower);
    EXPECT_EQ(u::to_upper(c.cp).view(), c.upper);
    EXPECT_EQ(u::to_title(c.cp).view(), c.title);
  }
  // Values beyond the code space map to themselves.
  for (auto mapping : {u::to_lower(0x110000), u::to_upper(0x110000), u::to_title(0x110000)}) {
    ASSERT_EQ(mapping.size, 1);
    EXPECT_EQ(mapping.cp[0], 0x110000u);
  }
}

TEST(UnicodeCase, TextLowerAppliesFinalSigma) {
  const std::pair<std::u32string_view, std::u32string_view> cases[] = {
      {U"\u0391\u03a3", U"\u03b1\u03c2"},                // word end
      {U"\u03a3", U"\u03c3"},                            // no cased letter before
      {U"\u0391\u03a3\u0391", U"\u03b1\u03c3\u03b1"},    // inside a word
      {U"\u0391\u03a3 \u0391", U"\u03b1\u03c2 \u03b1"},  // before a space
      {U"\u0391'\u03a3", U"\u03b1'\u03c2"},              // case-ignorable before
      {U"\u0391\u03a3'\u0391", U"\u03b1\u03c3'\u03b1"},  // case-ignorable, then cased
      {U"\u0391\u03a3'", U"\u03b1\u03c2'"},
      {U"1\u03a3", U"1\u03c3"},  // a digit is not cased
      {U"\u03a3\u03a3", U"\u03c3\u03c2"},
      {U"STRA\u00dfE \u0130", U"stra\u00dfe i\u0307"},
      {U"", U""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(u::lower(in), out) << u::encode_utf8(in);
}

TEST(UnicodeCase, TextUpper) {
  EXPECT_EQ(u::upper(U"stra\u00dfe"), U"STRASSE");
  EXPECT_EQ(u::upper(U"\ufb01x\u1f80"), U"FIX\u1f08\u0399");
  EXPECT_EQ(u::upper(U""), U"");
}

}  // namespace
