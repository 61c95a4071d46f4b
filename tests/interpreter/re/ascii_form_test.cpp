// The ASCII form of a pattern (compiled without the engine's Unicode classes) finds, on every
// all-ASCII subject, exactly the matches and group spans of the pattern's own form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/interpreter/modules/re/engine.hpp"
#include "walk.hpp"

namespace qor::interp::testing {
namespace {

// Compiles each pattern once and walks it twice over every subject, changing just the last
// argument of walk, then requires equal results. A final case covers a pattern for which a second
// form would be pointless.
constexpr uint32_t kIgnoreCase = re::kFlagIgnoreCase;

TEST(ReAsciiForm, FindsWhatTheUnicodeFormFinds) {
  struct Row {
    const char* pattern;
    uint32_t flags;
  };
  // Under ignore-case the Kelvin sign matches k and the long s matches s, so even a pattern
  // without ASCII letters can match an ASCII subject.
  const Row kRows[] = {
      {"\\w+", 0},
      {"\\W+", 0},
      {"\\d+", 0},
      {"\\D", 0},
      {"\\s+", 0},
      {"\\S+", 0},
      {"\\b", 0},
      {"\\B", 0},
      {"\\b\\w+\\b", 0},
      {"[\\w-]+", 0},
      {"[^\\w\\s]", 0},
      {"[\\d\\s]+", 0},
      {"(?a:\\w)\\W", 0},
      {"(?u:\\s)", 0},
      {"k", kIgnoreCase},
      {"s+", kIgnoreCase},
      {"\u212a", kIgnoreCase},
      {"\u017f", kIgnoreCase},
      {"[\u212a\u017f]+", kIgnoreCase},
      {"[^k]+", kIgnoreCase},
      {"[a-z]+ing\\b", 0},
      {"(?i)\\w+ING", 0},
      {".", 0},
      {"(\\w)(\\d)?", 0},
      {"(?<=\\s)\\w", 0},
      {"\\w*", 0},
      {"x*", 0},
      {"(?m)^\\w|\\w$", 0},
      {"\\x1c|[\\x1f]", 0},
      {"[\u00e9a]", 0},
      {"\\N{LATIN SMALL LETTER A}+", 0},
  };
  // Bytes 0x1c to 0x1f are whitespace to Python's Unicode \s but not to its ASCII one, so they
  // expose a wrongly narrowed class.
  const std::string kSubjects[] = {
      "ab 12 Kks\x1c_x\tSs-9 ing fooING k k\x0b\x0c\r\n",
      "",
      " ",
      "word word\nline2 x1 KELVIN kelvin ss s_s",
      std::string("\x1f\x7f!\"#$%&'()*+,-./:;<=>?@[\\]^`{|}~"),
  };
  for (const Row& row : kRows) {
    auto m = re::compile_search(row.pattern, row.flags);
    ASSERT_TRUE(m) << row.pattern;
    bool machine_code = false;
    // Without this, a pattern that has no ASCII form could pass the comparison below without
    // testing anything.
    EXPECT_NE((*m)->ascii_form(machine_code), nullptr) << row.pattern;
    for (const std::string& s : kSubjects) {
      EXPECT_EQ(walk(**m, s, true), walk(**m, s, false)) << row.pattern << " on " << s;
    }
  }
}

TEST(ReAsciiForm, AsciiPatternsHaveNoSecondForm) {
  auto m = re::compile_search("\\w+", re::kFlagAscii);
  ASSERT_TRUE(m);
  bool machine_code = false;
  // Null is the right answer here: the ASCII flag already limits the pattern's own form to ASCII
  // classes.
  EXPECT_EQ((*m)->ascii_form(machine_code), nullptr);
}

}  // namespace
}  // namespace qor::interp::testing
