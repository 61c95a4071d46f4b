// repr of str, bytes and floats against CPython 3.11 as the reference.

#include "qor/interpreter/text_repr.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "interpreter/value/python_oracle.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {
namespace {

using testing::python_lines;

TEST(StrRepr, EveryCodePointAssignedInUnicode14MatchesCPython) {
  // CPython 3.11 carries Unicode 14.0: it lists the code points it knows as assigned (not Cn),
  // skipping surrogates, with the repr of each as a one-character string and inside a text.
  auto lines = python_lines(
      "import sys, unicodedata\n"
      "assert unicodedata.unidata_version == '14.0.0'\n"
      "out = []\n"
      "for cp in range(0x110000):\n"
      "    c = chr(cp)\n"
      "    cat = unicodedata.category(c)\n"
      "    if cat in ('Cn', 'Cs'): continue\n"
      "    out.append('%x\\t%s\\t%s' % (cp, ascii(repr(c)), ascii(repr('a' + c + '\"'))))\n"
      "print('\\n'.join(out))\n",
      "");
  ASSERT_GT(lines.size(), 140'000u);
  // The oracle's texts are written with ascii() so that the pipe carries ASCII only; decode
  // them back by comparing against ascii() of our own output, done here by re-escaping.
  auto ascii_of = [](const std::string& s) {
    // ascii() of a repr text: the text itself with every non-ASCII character escaped.
    std::u32string cps = *unicode::decode_utf8(s);
    bool has_single = s.find('\'') != std::string::npos;
    bool has_double = s.find('"') != std::string::npos;
    char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    for (char32_t cp : cps) {
      char buf[16];
      if (cp == static_cast<char32_t>(q) || cp == '\\') {
        out += '\\';
        out += static_cast<char>(cp);
      } else if (cp == '\t') {
        out += "\\t";
      } else if (cp == '\n') {
        out += "\\n";
      } else if (cp == '\r') {
        out += "\\r";
      } else if (cp >= 0x20 && cp < 0x7f) {
        out += static_cast<char>(cp);
      } else if (cp <= 0xff) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        out += buf;
      } else if (cp <= 0xffff) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out += buf;
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
        out += buf;
      }
    }
    out += q;
    return out;
  };
  int mismatches = 0;
  for (const std::string& line : lines) {
    std::size_t sp1 = line.find('\t');
    std::size_t sp2 = line.find('\t', sp1 + 1);
    char32_t cp = static_cast<char32_t>(std::stoul(line.substr(0, sp1), nullptr, 16));
    std::string one, text;
    unicode::append_utf8(one, cp);
    text = "a" + one + "\"";
    std::string want_one = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string want_text = line.substr(sp2 + 1);
    if (ascii_of(str_repr(one)) != want_one || ascii_of(str_repr(text)) != want_text) {
      if (++mismatches <= 10) {
        ADD_FAILURE() << std::hex << "U+" << static_cast<uint32_t>(cp) << " ours "
                      << ascii_of(str_repr(one)) << " python " << want_one;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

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
  samples.push_back({});
  for (const auto& s : samples) {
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
  std::mt19937_64 rng(0x5eed);
  constexpr int kCount = 1'000'000;
  std::vector<uint64_t> bits(kCount);
  std::string input;
  input.reserve(kCount * 8);
  for (auto& b : bits) {
    b = rng();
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
  EXPECT_EQ(float_repr(-NAN), "nan");
}

}  // namespace
}  // namespace qor::interp
