// Searches over an empty subject whose view holds no address (a default string_view): every
// successive search, those that enter the machine code directly included, finds what the same
// search finds over an empty string with an address, and what CPython finds over "".

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <memory>
#include <string_view>
#include <vector>

#include "qor/interpreter/modules/re/engine.hpp"
#include "walk.hpp"

namespace qor::interp::testing {
namespace {

// The walk with an inaccessible region mapped just before it: mappings are placed top-down, so
// the machine-code stack the walk maps usually ends where the region begins, and a write past
// the stack's end faults instead of landing unseen in whatever mapping lies above it.
std::vector<int64_t> guarded_walk(const CompiledMatcher& m, std::string_view subject) {
  constexpr std::size_t kGuardBytes = std::size_t{64} << 10;
  void* guard = ::mmap(nullptr, kGuardBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::vector<int64_t> out = walk(m, subject);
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
    EXPECT_EQ(guarded_walk(*m, std::string_view{}), row.spans) << row.pattern;
    EXPECT_EQ(guarded_walk(*m, std::string_view("")), row.spans) << row.pattern;
  }
}

}  // namespace
}  // namespace qor::interp::testing
