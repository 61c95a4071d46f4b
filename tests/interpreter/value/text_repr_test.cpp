// repr of str, bytes and floats against CPython 3.11 as the reference.

#include "qor/interpreter/core/text_repr.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "interpreter/value/python_oracle.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {
namespace {

using testing::python_lines;

// Runs the same inputs through the repr functions here and through a Python script, then compares
// the texts; two literal tables pin the cases worth reading by eye. Each oracle test sends its
// whole batch to one script and gets one line back per item. Lines pair with inputs by position,
// or by the code point printed on the line, so the number of lines is asserted before the
// comparison starts. The two large sweeps count mismatches but describe only the first ten, then
// expect a count of zero.
TEST(StrRepr, EveryCodePointAssignedInUnicode14MatchesCPython) {
  // CPython 3.11 carries Unicode 14.0: it lists the code points it knows as assigned (not Cn),
  // skipping surrogates, with the repr of each alone and inside a text, written as UTF-8.
  auto lines = python_lines(
      "import sys, unicodedata\n"
      "assert unicodedata.unidata_version == '14.0.0'\n"
      "out = []\n"
      "for cp in range(0x110000):\n"
      "    c = chr(cp)\n"
      "    if unicodedata.category(c) in ('Cn', 'Cs'): continue\n"
      "    out.append('%x\\t%s\\t%s' % (cp, repr(c), repr('a' + c + '\"')))\n"
      "sys.stdout.buffer.write('\\n'.join(out).encode('utf-8') + b'\\n')\n",
      "");
  // Without this floor, empty or truncated oracle output would let the loop below pass having
  // compared little or nothing.
  ASSERT_GT(lines.size(), 140'000u);
  int mismatches = 0;
  for (const std::string& line : lines) {
    // A repr never holds a raw tab or newline, so the separators are unambiguous.
    std::size_t sp1 = line.find('\t');
    // For U+0061 the line is 61, tab, 'a', tab, 'aa"'. The tabs sit at 2 and 6, so the first repr
    // is the 3 characters from index 3.
    std::size_t sp2 = line.find('\t', sp1 + 1);
    char32_t cp = static_cast<char32_t>(std::stoul(line.substr(0, sp1), nullptr, 16));
    std::string one;
    unicode::append_utf8(one, cp);
    std::string got_one = str_repr(one);
    std::string got_text = str_repr("a" + one + "\"");
    // The second text ends in a double quote, so U+0027 is tested both alone, where double quotes
    // enclose it, and beside the other quote, where it must be escaped.
    if (got_one != line.substr(sp1 + 1, sp2 - sp1 - 1) || got_text != line.substr(sp2 + 1)) {
      if (++mismatches <= 10) {
        ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << " ours " << got_one;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Single quotes enclose the text unless it holds a single quote and no double quote. With both
// present, single quotes stay and the inner ones are escaped.
TEST(StrRepr, QuoteChoice) {
  struct Case {
    std::string text, repr;
  } cases[] = {
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'"},
      {"\x7f\x01", "'\\x7f\\x01'"},
  };
  for (const Case& c : cases) EXPECT_EQ(str_repr(c.text), c.repr);
}

TEST(BytesRepr, AllBytesMatchCPython) {
  std::string input;
  std::vector<std::vector<uint8_t>> samples;
  for (int b = 0; b < 256; ++b) samples.push_back({static_cast<uint8_t>(b)});
  std::vector<uint8_t> all(256);
  for (int b = 0; b < 256; ++b) all[b] = static_cast<uint8_t>(b);
  samples.push_back(all);
  samples.push_back({'\'', 'x'});
  samples.push_back({'\'', '"'});
  // The empty sample becomes an empty line. The script drops only the piece after the final
  // newline, so this one still yields b''.
  samples.push_back({});
  for (const auto& s : samples) {
    // Hex keeps a newline byte from splitting a sample: 0x0a is sent as the two characters 0a.
    for (uint8_t b : s) input += "0123456789abcdef"[b >> 4], input += "0123456789abcdef"[b & 15];
    input += '\n';
  }
  auto lines = python_lines(
      "import sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(repr(bytes.fromhex(line)))\n",
      input);
  ASSERT_EQ(lines.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::string ours;
    append_bytes_repr(ours, samples[i]);
    EXPECT_EQ(ours, lines[i]) << i;
  }
}

TEST(FloatRepr, RandomBitPatternsMatchCPython) {
  // The fixed seed makes a failing pattern come back on the next run.
  std::mt19937_64 rng(0x5eed);
  constexpr int kCount = 1'000'000;
  std::vector<uint64_t> bits(kCount);
  std::string input;
  input.reserve(kCount * 8);
  for (auto& b : bits) {
    b = rng();
    // The lowest byte goes first to match '<d' in the script, so 1.0 is sent as six zero bytes,
    // then f0 and 3f.
    for (int k = 0; k < 8; ++k) input += static_cast<char>(b >> (8 * k));  // little-endian
  }
  auto lines = python_lines(
      "import sys, struct\n"
      "data = sys.stdin.buffer.read()\n"
      "print('\\n'.join([repr(d) for (d,) in struct.iter_unpack('<d', data)]))\n",
      input);
  ASSERT_EQ(lines.size(), bits.size());
  int mismatches = 0;
  for (int i = 0; i < kCount; ++i) {
    std::string ours = float_repr(std::bit_cast<double>(bits[i]));
    if (ours != lines[i] && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << bits[i] << " ours " << ours << " python " << lines[i];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Positional notation ends between 1e15 and 1e16 at the top and between 0.0001 and 0.00001 at the
// bottom; exponents have at least two digits.
TEST(FloatRepr, EdgeCases) {
  struct Case {
    double x;
    std::string text;
  } cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.0, "-0.0"},
      {-INFINITY, "-inf"},
      {INFINITY, "inf"},
      {NAN, "nan"},
      {1.5e-7, "1.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.25, "0.25"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_repr(c.x), c.text);
  // Unlike zero and infinity, a NaN shows no sign.
  EXPECT_EQ(float_repr(-NAN), "nan");
}

}  // namespace
}  // namespace qor::interp
