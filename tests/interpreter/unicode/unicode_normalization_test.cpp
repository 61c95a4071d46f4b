// The four normalization forms against NormalizationTest: the committed extract always, the
// whole file when QOR_UCD_DIR names a folder holding the UCD as JSON (scripts/fetch-ucd).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "qor/interpreter/unicode/unicode.hpp"

namespace u = qor::interp::unicode;
using u::NormalizationForm;

namespace {

// Runs the normalization functions over rows of five columns, over hand-picked strings and over
// long or interrupted input. Both data-driven tests turn text into a NormCase with parse_hex_list
// and hand it to check. The ASSERT macros in check leave only check itself, so the callers ask
// HasFatalFailure after each row and stop there. The full run also records which single characters
// part 1 lists, and check_unlisted then requires all the others, surrogates aside, to stay
// unchanged.
struct NormCase {
  std::u32string c[5];  // source, NFC, NFD, NFKC, NFKD
};

// Splits at spaces, so "0044 0307" gives two code points and an empty text gives an empty string.
// A token that does not start as a hexadecimal number makes std::stoul throw.
std::u32string parse_hex_list(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    // After trailing spaces the token is empty, and std::stoul would throw on it.
    if (j > i) out.push_back(std::stoul(std::string(text.substr(i, j - i)), nullptr, 16));
    i = j;
  }
  return out;
}

// A file that cannot be opened gives an empty string, not an error; the callers notice through the
// emptiness check or the minimum number of tests.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hex(const std::u32string& s) {
  std::ostringstream o;
  for (char32_t c : s) o << std::hex << uint32_t(c) << ' ';
  return o.str();
}

// The conformance conditions of NormalizationTest.
void check(const NormCase& t, std::size_t line) {
  const auto& c = t.c;
  SCOPED_TRACE(testing::Message() << "test " << line << ": " << hex(c[0]));
  // Source, NFC and NFD are canonically equivalent, so they share one NFC and one NFD result. The
  // two compatibility columns have their own, while NFKC and NFKD bring all five columns together.
  // Messages count columns from 1, the array from 0.
  for (int i : {0, 1, 2}) ASSERT_EQ(u::nfc(c[i]), c[1]) << "NFC of column " << i + 1;
  for (int i : {3, 4}) ASSERT_EQ(u::nfc(c[i]), c[3]) << "NFC of column " << i + 1;
  for (int i : {0, 1, 2}) ASSERT_EQ(u::nfd(c[i]), c[2]) << "NFD of column " << i + 1;
  for (int i : {3, 4}) ASSERT_EQ(u::nfd(c[i]), c[4]) << "NFD of column " << i + 1;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(u::nfkc(c[i]), c[3]) << "NFKC of column " << i + 1;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(u::nfkd(c[i]), c[4]) << "NFKD of column " << i + 1;
  ASSERT_TRUE(u::is_normalized(NormalizationForm::NFC, c[1]));
  ASSERT_TRUE(u::is_normalized(NormalizationForm::NFD, c[2]));
  ASSERT_TRUE(u::is_normalized(NormalizationForm::NFKC, c[3]));
  ASSERT_TRUE(u::is_normalized(NormalizationForm::NFKD, c[4]));
  // A source equal to its normalized column was already required to pass above, so only a
  // differing one must be rejected.
  if (c[0] != c[1]) {
    ASSERT_FALSE(u::is_normalized(NormalizationForm::NFC, c[0]));
  }
  if (c[0] != c[2]) {
    ASSERT_FALSE(u::is_normalized(NormalizationForm::NFD, c[0]));
  }
}

// Every code point that is not a single-character source of part 1 is left alone by all
// four forms.
void check_unlisted(const std::vector<bool>& listed) {
  for (char32_t cp = 0; cp <= u::kMaxCodePoint; ++cp) {
    if (listed[cp] || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    std::u32string s(1, cp);
    ASSERT_EQ(u::nfc(s), s) << std::hex << uint32_t(cp);
    ASSERT_EQ(u::nfd(s), s) << std::hex << uint32_t(cp);
    ASSERT_EQ(u::nfkc(s), s) << std::hex << uint32_t(cp);
    ASSERT_EQ(u::nfkd(s), s) << std::hex << uint32_t(cp);
  }
}

TEST(UnicodeNormalization, CommittedExtract) {
  const char* root = std::getenv("QOR_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "QOR_SOURCE_DIR is set by the test registration";
  std::istringstream in(
      read_file(std::string(root) + "/tests/interpreter/unicode/data/normalization_extract.txt"));
  std::string line;
  std::size_t n = 0, tests = 0;
  while (std::getline(in, line)) {
    // Counts comments and blank lines too, so that a failure trace gives the real line of the
    // file; tests counts only the rows checked.
    ++n;
    if (line.empty() || line[0] == '#') continue;
    NormCase t;
    std::size_t start = 0;
    for (int col = 0; col < 5; ++col) {
      std::size_t end = line.find(';', start);
      t.c[col] = parse_hex_list(line.substr(start, end - start));
      // The fifth field may end at the line's end, where substr cuts the overlong count. A row
      // with fewer than four semicolons leaves start at npos too early, and the next substr throws
      // std::out_of_range.
      start = end == std::string::npos ? end : end + 1;
    }
    check(t, n);
    if (HasFatalFailure()) return;
    ++tests;
  }
  EXPECT_GT(tests, 500u);
}

// Reads NormalizationTest.json: objects whose "...Sequence" keys hold arrays of hexadecimal
// strings; "@PartN" source sequences separate the parts.
TEST(UnicodeNormalization, FullNormalizationTest) {
  const char* dir = std::getenv("QOR_UCD_DIR");
  if (dir == nullptr) {
    GTEST_SKIP() << "QOR_UCD_DIR is not set; run scripts/fetch-ucd and set it to that folder "
                    "to check the whole NormalizationTest";
  }
  std::string json = read_file(std::string(dir) + "/NormalizationTest.json");
  // A folder that was named but holds no data is a broken setup, not an absent one.
  ASSERT_FALSE(json.empty()) << "QOR_UCD_DIR names " << dir
                             << ", which has no NormalizationTest.json";
  const std::string_view keys[5] = {"sourceSequence", "NFCSequence", "NFDSequence", "NFKCSequence",
                                    "NFKDSequence"};
  std::vector<bool> listed(u::kMaxCodePoint + 1);
  std::string part;
  NormCase t;
  // Number of columns read since the last source sequence. A row is checked when it reaches 5, so
  // sourceSequence has to come before the other four keys of its object.
  int filled = 0;
  std::size_t tests = 0, pos = 0;
  // Returns the next quoted string that opens no later than limit and moves p behind its closing
  // quote; without one, p stays put. The views point into json, which must not change while they
  // are in use. Escaped quotes are not recognized.
  auto next_string = [&](std::size_t& p, std::size_t limit) -> std::optional<std::string_view> {
    std::size_t a = json.find('"', p);
    if (a == std::string::npos || a > limit) return std::nullopt;
    std::size_t b = json.find('"', a + 1);
    p = b + 1;
    return std::string_view(json).substr(a + 1, b - a - 1);
  };
  while (auto key = next_string(pos, json.size())) {
    int k = -1;
    for (int i = 0; i < 5; ++i) {
      if (*key == keys[i]) k = i;
    }
    if (k < 0) continue;
    // The closing bracket is the limit for the items, which keeps the loop from running into the
    // next key.
    std::size_t close = json.find(']', pos);
    ASSERT_NE(close, std::string::npos);
    std::vector<std::string_view> items;
    while (auto item = next_string(pos, close)) items.push_back(*item);
    pos = close + 1;
    // A part marker is no test row. Should its object carry the other four arrays as well, filled
    // only climbs from 0 to 4, so no check starts before the next source resets it to 1.
    if (k == 0 && items.size() == 1 && items[0].starts_with("@")) {
      part = std::string(items[0]);
      filled = 0;
      continue;
    }
    t.c[k].clear();
    for (auto item : items) t.c[k] += parse_hex_list(item);
    filled = k == 0 ? 1 : filled + 1;
    if (filled == 5) {
      ++tests;
      if (part == "@Part1" && t.c[0].size() == 1) listed[t.c[0][0]] = true;
      check(t, tests);
      if (HasFatalFailure()) return;
      filled = 0;
    }
  }
  // Guards against a scan that recognizes few or no rows and would otherwise pass without testing
  // anything.
  EXPECT_GT(tests, 19000u);
  check_unlisted(listed);
}

TEST(UnicodeNormalization, KnownForms) {
  struct Case {
    NormalizationForm form;
    std::u32string_view in, out;
  };
  const Case cases[] = {
      {NormalizationForm::NFC, U"e\u0301", U"\u00e9"},
      {NormalizationForm::NFD, U"\u00e9", U"e\u0301"},
      {NormalizationForm::NFKC, U"\ufb01", U"fi"},
      {NormalizationForm::NFC, U"\ufb01", U"\ufb01"},
      {NormalizationForm::NFKD, U"\u00bd", U"1\u20442"},
      {NormalizationForm::NFC, U"", U""},
      {NormalizationForm::NFKD, U"", U""},
      // Canonical order of combining marks, then composition past a lower class.
      {NormalizationForm::NFD, U"a\u0301\u0323", U"a\u0323\u0301"},
      {NormalizationForm::NFC, U"a\u0301\u0323", U"\u1ea1\u0301"},
      // Blocked: a mark of the same class stands between.
      {NormalizationForm::NFC, U"a\u0302\u0301", U"\u1ea5"},
      {NormalizationForm::NFC, U"a\u0301\u0301", U"\u00e1\u0301"},
      // Hangul by arithmetic.
      {NormalizationForm::NFD, U"\uac01", U"\u1100\u1161\u11a8"},
      {NormalizationForm::NFC, U"\u1100\u1161\u11a8", U"\uac01"},
      {NormalizationForm::NFC, U"\uac00\u11a8", U"\uac01"},
      {NormalizationForm::NFC, U"\uac01\u11a8", U"\uac01\u11a8"},
      // Two starters composing (Oriya vowel sign), and a composition exclusion.
      {NormalizationForm::NFC, U"\u0b47\u0b3e", U"\u0b4b"},
      {NormalizationForm::NFC, U"\u0958", U"\u0915\u093c"},
      // Singletons and the compatibility forms of a Hangul letter.
      {NormalizationForm::NFC, U"\u212b", U"\u00c5"},
      {NormalizationForm::NFKC, U"\u3131", U"\u1100"},
      {NormalizationForm::NFKD, U"\ufdfa",
       U"\u0635\u0644\u0649 \u0627\u0644\u0644\u0647 \u0639\u0644\u064a\u0647 "
       U"\u0648\u0633\u0644\u0645"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::normalize(c.form, c.in), c.out)
        << static_cast<int>(c.form) << ": " << hex(std::u32string(c.in));
  }
}

TEST(UnicodeNormalization, LongRunsOfMarks) {
  // One starter with many marks in reverse class order: sorted once, composed once.
  std::u32string in = U"a";
  // Gives 40,001 code points, with the marks alternating between class 230 and 220. Sorting must
  // bring all 20,000 U+0323 before the first U+0301.
  for (int i = 0; i < 20000; ++i) in += U"\u0301\u0323";
  std::u32string nfd = u::nfd(in);
  ASSERT_EQ(nfd.size(), in.size());
  EXPECT_EQ(nfd.substr(0, 3), U"a\u0323\u0323");
  EXPECT_EQ(nfd.back(), U'\u0301');
  std::u32string nfc = u::nfc(in);
  // Only the first U+0323 merges with the a; the other marks find no composite with U+1EA1 and
  // remain.
  ASSERT_EQ(nfc.size(), in.size() - 1);
  EXPECT_EQ(nfc[0], U'\u1ea1');
}

// Stores what it receives and returns false once limit code points have arrived; the one that
// reaches the limit is still stored.
class CountingSink final : public u::CodePointSink {
 public:
  explicit CountingSink(std::size_t limit) : limit_(limit) {}
  bool put(char32_t cp) override {
    got.push_back(cp);
    return got.size() < limit_;
  }
  std::u32string got;

 private:
  std::size_t limit_;
};

TEST(UnicodeNormalization, SinkCanStopTheStream) {
  std::u32string in = U"\uac01abc\u00e9";
  // The full NFD has 8 code points: 3 for the Hangul syllable, 3 for abc, 2 for the accented e.
  // Each limit from 1 to 7 therefore stops early, 1 and 2 inside the syllable and 7 between the e
  // and its accent. Comparing with the exact prefix shows that nothing is put after a false
  // return.
  for (std::size_t limit = 1; limit < 8; ++limit) {
    CountingSink sink(limit);
    bool done = u::normalize(NormalizationForm::NFD, in, sink);
    std::u32string full = u::nfd(in);
    EXPECT_EQ(done, limit > full.size());
    EXPECT_EQ(sink.got, full.substr(0, limit));
  }
}

TEST(UnicodeNormalization, QuickCheckAndIsNormalized) {
  using F = NormalizationForm;
  EXPECT_EQ(u::quick_check(F::NFC, U'a'), u::QuickCheck::Yes);
  // U+0301 may combine with a character before it, so alone it cannot settle the answer.
  EXPECT_EQ(u::quick_check(F::NFC, 0x0301), u::QuickCheck::Maybe);
  EXPECT_EQ(u::quick_check(F::NFC, 0x0958), u::QuickCheck::No);
  EXPECT_EQ(u::quick_check(F::NFD, 0x00E9), u::QuickCheck::No);
  EXPECT_EQ(u::quick_check(F::NFKD, 0xFB01), u::QuickCheck::No);
  EXPECT_EQ(u::quick_check(F::NFD, 0xFB01), u::QuickCheck::Yes);
  EXPECT_EQ(u::quick_check(F::NFKC, 0xFB01), u::QuickCheck::No);
  // The case with classes out of order needs more than a check per character: neither mark
  // decomposes, and only their sequence breaks NFD.
  const std::tuple<F, std::u32string_view, bool> cases[] = {
      {F::NFC, U"\u00e9", true},         {F::NFD, U"\u00e9", false},
      {F::NFC, U"e\u0301", false},       {F::NFC, U"\u0b3e", true},  // Maybe, then compared
      {F::NFD, U"a\u0301\u0323", false},                             // classes out of order
      {F::NFKC, U"\ufb01", false},       {F::NFKD, U"abc", true},
  };
  for (auto [form, text, ok] : cases) {
    EXPECT_EQ(u::is_normalized(form, text), ok) << hex(std::u32string(text));
  }
  for (F form : {F::NFC, F::NFD, F::NFKC, F::NFKD}) EXPECT_TRUE(u::is_normalized(form, U""));
}

}  // namespace
