// The ASCII form of a pattern (compiled without the engine's Unicode classes) finds, on every
// all-ASCII subject, exactly the matches and group spans of the pattern's own form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/interpreter/heap/resource.hpp"
#include "qor/interpreter/modules/re/engine.hpp"

namespace qor::interp::testing {
namespace {

constexpr uint32_t kIgnoreCase = re::kFlagIgnoreCase;

// Every successive match's group spans, by Python's empty-match rule.
std::vector<int64_t> walk(const CompiledMatcher& m, const std::string& subject, bool ascii_form) {
  ResourceTracker tracker;
  tracker.start_clock();
  re::EngineState state(tracker);
  state.prepare();
  re::Searcher s(m, subject, state);
  s.skip_encoding_check();
  if (ascii_form) s.use_ascii_form();
  std::vector<int64_t> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    auto found = s.find(pos, after_empty);
    if (!found) {
      out.push_back(-2);  // an engine error, in both forms alike
      break;
    }
    if (!*found) break;
    for (uint32_t g = 0; g <= s.group_count(); ++g) {
      auto [a, b] = s.span(g);
      out.push_back(a);
      out.push_back(b);
    }
    auto [a, b] = s.span(0);
    after_empty = a == b;
    pos = static_cast<std::size_t>(b);
  }
  return out;
}

TEST(ReAsciiForm, FindsWhatTheUnicodeFormFinds) {
  struct Row {
    const char* pattern;
    uint32_t flags;
  };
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
  EXPECT_EQ((*m)->ascii_form(machine_code), nullptr);
}

}  // namespace
}  // namespace qor::interp::testing
