// The strict UTF-8 validator against CPython 3.11's "utf-8" codec (strict, and with
// "surrogatepass" for the surrogate form) over every one- and two-byte input and every lead byte
// with the continuation bytes around each boundary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interpreter/value/python_oracle.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::vfs {
namespace {

std::vector<std::string> inputs() {
  std::vector<std::string> out;
  auto add = [&](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    out.push_back(s);
  };
  for (int a = 0; a < 256; ++a) {
    add({a});
    for (int b = 0; b < 256; ++b) add({a, b});
  }
  // Bytes on either side of every continuation-range boundary, and a few in between.
  const int edges[] = {0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int a = 0xC0; a < 256; ++a) {
    for (int b : edges) {
      for (int c : edges) {
        add({a, b, c});
        for (int d : {0x41, 0x7F, 0x80, 0xBF, 0xC0}) add({a, b, c, d});
      }
    }
  }
  // Valid sequences inside longer text, and truncated at the end of it.
  add({'a', 0xE2, 0x82, 0xAC, 'b', 0xF0, 0x9F, 0x98, 0x80});
  add({'a', 0xE2, 0x82});
  add({0xED, 0xA0, 0x80, 0xED, 0xBF, 0xBF, 'z'});
  return out;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(Utf8, AcceptsExactlyWhatPythonsCodecAccepts) {
  const std::vector<std::string> cases = inputs();
  std::string input;
  for (const std::string& c : cases) input += hex(c) + "\n";
  // One line per input: "1" or "0" for strict, then for surrogatepass.
  const std::string script = R"(
import sys
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    verdict = ''
    for errors in ('strict', 'surrogatepass'):
        try:
            b.decode('utf-8', errors)
            verdict += '1'
        except UnicodeDecodeError:
            verdict += '0'
    print(verdict)
)";
  const std::vector<std::string> expected = interp::testing::python_lines(script, input);
  ASSERT_EQ(expected.size(), cases.size());
  int checked = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool strict = expected[i][0] == '1';
    const bool with_surrogates = expected[i][1] == '1';
    ASSERT_EQ(is_valid_utf8(cases[i]), strict) << hex(cases[i]);
    ASSERT_EQ(is_valid_utf8(cases[i], true), with_surrogates) << hex(cases[i]);
    // A valid text is a chain of sequences that each have their own length.
    if (strict) {
      std::size_t at = 0;
      while (at < cases[i].size()) {
        std::size_t n = utf8_sequence_length(cases[i], at);
        ASSERT_GT(n, 0u) << hex(cases[i]) << " at " << at;
        at += n;
      }
      ASSERT_EQ(at, cases[i].size()) << hex(cases[i]);
    }
    ++checked;
  }
  EXPECT_GT(checked, 100000);
}

}  // namespace
}  // namespace qor::vfs
