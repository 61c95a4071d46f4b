// Character names in both directions: the table names, the computed Hangul and CJK names and
// the name aliases.

#include <gtest/gtest.h>

#include <string>

#include "qor/interpreter/unicode/unicode.hpp"

namespace u = qor::interp::unicode;

namespace {

// Checks name_of and lookup_name against each other and against chosen cases. The sweep sends each
// name found in the code space back through the lookup, once as given and once through
// lower_ascii, since the lookup has to ignore case. The case lists then pin what a round trip
// cannot show: exact spellings, code points without a name, aliases that only the lookup knows,
// and malformed names. lower_ascii adds 32 to the letters A to Z and leaves other bytes alone.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

TEST(UnicodeNames, EveryNameRoundTrips) {
  std::size_t named = 0;
  for (char32_t cp = 0; cp <= u::kMaxCodePoint; ++cp) {
    auto name = u::name_of(cp);
    if (!name) continue;
    // The count catches names that are missing from the data: a code point without a name is
    // skipped above, so the round trip alone would still pass.
    ++named;
    ASSERT_EQ(u::lookup_name(*name), cp) << *name;
    ASSERT_EQ(u::lookup_name(lower_ascii(*name)), cp) << *name;
  }
  // Every code point of the derived Name property except the Tangut ideographs (6,145).
  EXPECT_EQ(named, 148853u);
}

TEST(UnicodeNames, NameOf) {
  const std::pair<char32_t, const char*> cases[] = {
      {U' ', "SPACE"},
      {U'a', "LATIN SMALL LETTER A"},
      {0x00E9, "LATIN SMALL LETTER E WITH ACUTE"},
      {0x01A2, "LATIN CAPITAL LETTER OI"},  // its correction alias is no name
      {0xAC00, "HANGUL SYLLABLE GA"},
      {0xAC01, "HANGUL SYLLABLE GAG"},
      {0xD7A3, "HANGUL SYLLABLE HIH"},
      {0xAE4C, "HANGUL SYLLABLE GGA"},
      {0x4E00, "CJK UNIFIED IDEOGRAPH-4E00"},
      {0x20000, "CJK UNIFIED IDEOGRAPH-20000"},
      {0x323AF, "CJK UNIFIED IDEOGRAPH-323AF"},
      {0xF900, "CJK COMPATIBILITY IDEOGRAPH-F900"},
      {0x18B00, "KHITAN SMALL SCRIPT CHARACTER-18B00"},
      {0x1C89, "CYRILLIC CAPITAL LETTER TJE"},
      {0x1F600, "GRINNING FACE"},
      {0xFDFA, "ARABIC LIGATURE SALLALLAHOU ALAYHE WASALLAM"},
      {0x0F0A, "TIBETAN MARK BKA- SHOG YIG MGO"},
      {0xE0100, "VARIATION SELECTOR-17"},
  };
  for (auto [cp, name] : cases) EXPECT_EQ(u::name_of(cp), name) << std::hex << uint32_t(cp);
  // U+0000 and U+0080 have no name here although the Lookup test finds both through aliases;
  // 0x110000 lies one past the code space.
  for (char32_t cp : {0x0000, 0x001F, 0x0080, 0x0378, 0xD800, 0xE000, 0x10FFFD, 0x17000, 0x18D08,
                      0x2A6E0, 0x110000}) {
    EXPECT_EQ(u::name_of(cp), std::nullopt) << std::hex << uint32_t(cp);
  }
}

TEST(UnicodeNames, Lookup) {
  // A leading zero may pad the ideograph number to five digits, so 04E00 is found, while 4E0 and
  // 004E00 in the second list are not. SSYAESS has lead 10, vowel 3 and trail 20: (10 * 21 + 3) *
  // 28 + 20 = 5984, which gives U+C360.
  const std::pair<const char*, char32_t> found[] = {
      {"latin small letter a", U'a'},
      {"Latin Small Letter A", U'a'},
      {"CJK UNIFIED IDEOGRAPH-4E00", 0x4E00},
      {"cjk unified ideograph-4e00", 0x4E00},
      {"CJK UNIFIED IDEOGRAPH-04E00", 0x4E00},
      {"CJK UNIFIED IDEOGRAPH-2EE5D", 0x2EE5D},
      {"HANGUL SYLLABLE GAG", 0xAC01},
      {"hangul syllable gag", 0xAC01},
      {"HANGUL SYLLABLE A", 0xC544},
      {"HANGUL SYLLABLE SSYAESS", 0xAC00 + (10 * 21 + 3) * 28 + 20},
      // Aliases of every type.
      {"NULL", 0x0000},                      // control
      {"NUL", 0x0000},                       // abbreviation
      {"LATIN CAPITAL LETTER GHA", 0x01A2},  // correction
      {"BYTE ORDER MARK", 0xFEFF},           // alternate
      {"ZWNBSP", 0xFEFF},
      {"PADDING CHARACTER", 0x0080},  // figment
      {"line feed", 0x000A},
      {"LATIN CAPITAL LETTER OI", 0x01A2},  // the name itself still works
  };
  for (auto [name, cp] : found) EXPECT_EQ(u::lookup_name(name), cp) << name;
  const char* missing[] = {
      "",
      "LATIN SMALL LETTER A ",
      " LATIN SMALL LETTER A",
      "LATIN  SMALL LETTER A",
      "NO SUCH CHARACTER",
      "CJK UNIFIED IDEOGRAPH-",
      "CJK UNIFIED IDEOGRAPH-E000",
      "CJK UNIFIED IDEOGRAPH-2A6E0",
      "CJK UNIFIED IDEOGRAPH-4E0",
      "CJK UNIFIED IDEOGRAPH-004E00",
      "CJK UNIFIED IDEOGRAPH-4G00",
      "HANGUL SYLLABLE",
      "HANGUL SYLLABLE ",
      "HANGUL SYLLABLE GAGX",
      "HANGUL SYLLABLE X",
      "TANGUT IDEOGRAPH-17000",
      "LATIN SMALL LETTER \xc3\xa9",
      "CJK COMPATIBILITY IDEOGRAPH-F901X",
  };
  for (const char* name : missing) EXPECT_EQ(u::lookup_name(name), std::nullopt) << name;
  // A string far longer than any character name must simply be reported as not found.
  EXPECT_EQ(u::lookup_name(std::string(100000, 'A')), std::nullopt);
}

}  // namespace
