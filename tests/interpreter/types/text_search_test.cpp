// The byte search under the str and bytes methods (first byte, then the rest, then the general
// search after a few false starts) against std::string_view::find, on texts built to have many
// false starts, hits at the very ends, and needles longer than the text; and the windowed bytes
// search over the same inputs, its answers and its deadline tests.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "qor/fault.hpp"
#include "qor/interpreter/types/bytes/bytes_methods.hpp"
#include "qor/interpreter/types/str/str_common.hpp"

namespace qor::interp {
namespace {

std::size_t reference_find(std::string_view hay, std::string_view needle, std::size_t from) {
  return hay.find(needle, from);
}

TEST(TextSearch, FindBytesAgreesOnFalseStarts) {
  struct Case {
    std::string hay, needle;
  };
  const Case cases[] = {
      {"aaaaaaaaab", "ab"},
      {"aaaaaaaaab", "aab"},
      {"aaaaaaaaaa", "ab"},
      {"abababababac", "abac"},
      {"xaxbxcxdxexfxgxy", "xy"},  // the hit after more false starts than the quick path takes
      {"xaxbxcxy", "xy"},          // the hit on the last quick try
      {"xaxbxcxdxy", "xy"},        // the hit on the first try of the general search
      {"xaxbxcxdx", "xy"},         // a false start on the very last byte
      {"delta", "delta"},
      {"delt", "delta"},
      {"", "ab"},
      {"ab", "ab"},
      {"ba", "ab"},
      {"abc", ""},
      {std::string("a\0b\0a\0c", 7), std::string("\0c", 2)},
      {"\xc3\xa4\xc3\xa4\xc3\xa4"
       "b",
       "\xc3\xa4"
       "b"},
  };
  for (const Case& c : cases) {
    for (std::size_t from = 0; from <= c.hay.size() + 1; ++from) {
      EXPECT_EQ(str_detail::find_bytes(c.hay, c.needle, from),
                reference_find(c.hay, c.needle, from))
          << '"' << c.hay << "\" \"" << c.needle << "\" from " << from;
    }
  }
}

TEST(TextSearch, FindBytesAgreesOnRandomTexts) {
  // Two- and three-letter alphabets make false starts the rule, not the exception.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 20000; ++round) {
    int letters = 2 + round % 2;
    auto draw = [&](std::size_t n) {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % letters);
      return s;
    };
    std::string hay = draw(rng() % 40);
    std::string needle = draw(1 + rng() % 6);
    std::size_t from = rng() % (hay.size() + 2);
    ASSERT_EQ(str_detail::find_bytes(hay, needle, from), reference_find(hay, needle, from))
        << '"' << hay << "\" \"" << needle << "\" from " << from;
  }
}

class CountingHost final : public StrHost {
 public:
  std::expected<void, RunError> deadline() override {
    ++checks_;
    return {};
  }
  ContainerContext& containers() override { throw qor::InternalFault("no containers here"); }
  uint64_t checks() const { return checks_; }

 private:
  uint64_t checks_ = 0;
};

TEST(TextSearch, WindowedFindAgreesAcrossWindowBorders) {
  // "ab" repeated, with one "abX" placed around the window borders: every "ab" before it is a
  // false start of the needle.
  for (std::size_t at : {0u, 65'530u, 65'533u, 65'534u, 65'535u, 65'536u, 131'070u, 139'997u}) {
    std::string hay;
    for (int i = 0; i < 70'000; ++i) hay += "ab";
    hay.replace(at, 3, "abX");
    CountingHost host;
    auto r = bytes_find_checked(hay, "abX", host);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << at;
    EXPECT_EQ(**r, hay.find("abX")) << at;
    // One deadline test per window reached: the window where the hit starts is the last.
    EXPECT_EQ(host.checks(), at / 65'536 + 1) << at;
  }
  CountingHost host;
  std::string none(140'000, 'a');
  auto r = bytes_find_checked(none, "ab", host);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(host.checks(), 3u);
  auto empty = bytes_find_checked("", "ab", host);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(host.checks(), 3u);  // an empty text has no window to test
}

}  // namespace
}  // namespace qor::interp
