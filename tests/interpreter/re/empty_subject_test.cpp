// Searches over an empty subject whose view holds no address (a default string_view): every
// successive search, including those that enter the machine code directly, finds what the same
// search finds over an empty string with an address, and what CPython finds over "".

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/heap/resource.hpp"
#include "qor/interpreter/modules/re/engine.hpp"

namespace qor::interp::testing {
namespace {

constexpr std::size_t kGuardBytes = std::size_t{64} << 10;

// Group spans of every successive match by Python's empty-match rule; -2 marks an engine error.
std::vector<int64_t> walk(const CompiledMatcher& m, std::string_view subject) {
  // An inaccessible region mapped just before the engine state: mappings are placed top-down,
  // so the machine-code stack usually ends where it begins, and a write past the stack's end
  // faults here instead of landing unseen in whatever mapping lies above it.
  void* guard = ::mmap(nullptr, kGuardBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ResourceTracker tracker;
  tracker.start_clock();
  re::EngineState state(tracker);
  state.prepare();
  re::Searcher s(m, subject, state);
  std::vector<int64_t> out;
  std::size_t pos = 0;
  bool after_empty = false;
  // Three rounds: the second and third searches run after the encoding was checked.
  for (int round = 0; round < 3 && pos <= subject.size(); ++round) {
    auto found = s.find(pos, after_empty);
    if (!found) {
      out.push_back(-2);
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
  if (guard != MAP_FAILED) ::munmap(guard, kGuardBytes);
  return out;
}

TEST(ReEmptySubject, AnAddresslessViewSearchesLikeAnEmptyString) {
  struct Row {
    const char* pattern;
    re::Form form;
    std::vector<int64_t> spans;  // CPython's group spans over ""
  };
  const Row kRows[] = {
      {"((1)?(1)x|yx|y)2|", re::Form::Search, {0, 0, -1, -1, -1, -1, -1, -1}},
      {"(x)?y|", re::Form::Search, {0, 0, -1, -1}},
      {"x|", re::Form::Search, {0, 0}},
      {"a*", re::Form::Search, {0, 0}},
      {"(a|)|", re::Form::Search, {0, 0, 0, 0}},
      {"(x)?y|", re::Form::Match, {0, 0, -1, -1}},
      {"(x)?y|", re::Form::Fullmatch, {0, 0, -1, -1}},
      {"(x)?y", re::Form::Search, {}},
  };
  for (const Row& row : kRows) {
    auto search = re::compile_search(row.pattern, 0);
    ASSERT_TRUE(search) << row.pattern;
    std::shared_ptr<CompiledMatcher> m = *search;
    if (row.form != re::Form::Search) {
      auto anchored = re::compile_anchored(**search, row.form);
      ASSERT_TRUE(anchored) << row.pattern;
      m = *anchored;
    }
    EXPECT_EQ(walk(*m, std::string_view{}), row.spans) << row.pattern;
    EXPECT_EQ(walk(*m, std::string_view("")), row.spans) << row.pattern;
  }
}

}  // namespace
}  // namespace qor::interp::testing
