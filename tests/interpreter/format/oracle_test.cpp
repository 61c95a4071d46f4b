// format(value, spec) against CPython 3.11: 100,000 (value, spec) pairs drawn with a fixed seed
// from the 3.11 specification grammar over ints, big ints, floats, bools and strs, formatted here
// and by one python3 process, compared text for text (failures as "ExcType: message").

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "../value/python_oracle.hpp"
#include "format_fixture.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {
namespace {

using testing::FormatFixture;

// Draws values with specifications, formats them on both sides and compares the answers by
// position. Generator::next makes each Pair, which holds one value twice: as a Value for the
// fixture and as text for the script. The test joins all pairs into one tab-separated input, runs
// the script once and expects one answer line per pair in the same order. Specifications, str
// values and successful results travel as hex, so that no tab or line break in them can split a
// line. The fixture passed to the generator owns the drawn str and big integer values and must
// live until the comparison is done.
struct Pair {
  char kind;           // i int, f float, b bool, s str
  // The form depends on kind: decimal digits for i, a hexadecimal float for f, 1 or 0 for b, and
  // the hex of the UTF-8 bytes for s.
  std::string python;  // the value as the script reads it
  Value value;
  std::string spec;
};

std::string hex_of(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned matters: with a signed char, a byte from 0x80 up would shift to
  // a negative index into kHex.
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The inverse of hex_of, used on the script's OK lines. It takes two digits at a time, and an
// empty text gives an empty result.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

class Generator {
 public:
  explicit Generator(FormatFixture& fx) : fx_(fx), rng_(0x5eed'f0f0'1234ULL) {}

  // Out of 100 draws, about 30 are ints, 10 big ints, 35 floats, 5 bools and 20 strs. The
  // specification is drawn last because its type letters depend on the kind. Everything shares one
  // random sequence, so an added or removed draw changes all pairs after it.
  Pair next() {
    Pair p;
    int k = pick(100);
    if (k < 30) {
      int_value(p);
    } else if (k < 40) {
      big_value(p);
    } else if (k < 75) {
      float_value(p);
    } else if (k < 80) {
      bool b = pick(2);
      p.kind = 'b';
      p.python = b ? "1" : "0";
      p.value = Value::from_bool(b);
    } else {
      str_value(p);
    }
    p.spec = spec_for(p.kind);
    return p;
  }

 private:
  // Gives 0 to n - 1, so n must be positive. It takes the remainder directly because the standard
  // fixes the engine's output, but not that of its distributions.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  void int_value(Pair& p) {
    static constexpr int64_t kEdges[] = {0,        1,      -1,        7,         -42,
                                         255,      65,     1234567,   -1234567,  0x10FFFF,
                                         0x110000, 0xD800, INT64_MAX, INT64_MIN, 4294967295};
    int64_t v;
    int k = pick(10);
    if (k < 3) {
      v = kEdges[pick(std::size(kEdges))];
    } else if (k < 6) {
      v = pick(2001) - 1000;
    } else {
      // Picks a length of 1 to 63 bits so that small and large magnitudes are equally likely. The
      // shift stays between 1 and 63, never the undefined 64, and the result is at most INT64_MAX,
      // so the negation below cannot overflow. With bits = 8 the value lies in 0 to 255.
      int bits = pick(63) + 1;
      v = static_cast<int64_t>(rng_() >> (64 - bits));
      if (chance(50)) v = -v;
    }
    p.kind = 'i';
    p.python = std::to_string(v);
    p.value = Value::from_int(v);
  }

  void big_value(Pair& p) {
    // At least 20 digits with a nonzero first one puts every value outside the 64-bit range. The
    // rarer long ones, up to 999 digits, also reach past the range of a double.
    int digits = chance(90) ? 20 + pick(60) : 100 + pick(900);
    std::string text = chance(50) ? "-" : "";
    text.push_back(static_cast<char>('1' + pick(9)));
    for (int i = 1; i < digits; ++i) text.push_back(static_cast<char>('0' + pick(10)));
    p.kind = 'i';
    p.python = text;
    p.value = fx_.big(text);
  }

  void float_value(Pair& p) {
    static constexpr double kEdges[] = {
        0.0,       -0.0,        0.5,  1.5,     2.5,       0.125,  1e16,     1e-5,
        1e-4,      1e15,        1e17, 100.0,   1e22,      1e100,  5e-324,   1.7976931348623157e308,
        9.9999996, 123456789.0, 0.1,  -1234.5, 1234567.5, 0.0001, 99999.95, 2.0 / 3};
    double d;
    int k = pick(20);
    if (k < 2) {
      d = kEdges[pick(std::size(kEdges))];
    } else if (k < 3) {
      d = pick(3) == 0 ? NAN : pick(2) ? INFINITY : -INFINITY;
    } else if (k < 8) {
      uint64_t bits = rng_();
      std::memcpy(&d, &bits, sizeof d);
      // Random bits can form an infinity or a NaN, which the branch above already draws on
      // purpose.
      if (!std::isfinite(d)) d = 1.0;
    } else if (k < 12) {
      // Halfway candidates: odd numerators over a power of two.
      d = static_cast<double>(2 * pick(100000) + 1) / std::ldexp(1.0, pick(12));
    } else {
      d = static_cast<double>(pick(2000001) - 1000000) * std::pow(10.0, pick(36) - 18);
    }
    p.kind = 'f';
    char buf[64];
    // Hexadecimal text carries the double exactly, so both sides format the same bits. to_chars
    // writes no 0x prefix, and Python's float.fromhex accepts that, as it does inf and nan.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::hex);
    p.python.assign(buf, r.ptr);
    p.value = Value::from_float(d);
  }

  void str_value(Pair& p) {
    static const char* kTexts[] = {"",
                                   "a",
                                   "abc",
                                   "hello world",
                                   "h\xc3\xa9llo",
                                   "\xe2\x82\xacuro",
                                   "\xf0\x9f\x98\x80x",
                                   "0123456789abcdefghij",
                                   "x y z",
                                   "-5"};
    p.kind = 's';
    std::string text = kTexts[pick(std::size(kTexts))];
    p.python = hex_of(text);
    p.value = fx_.str(text);
  }

  // Appends the parts in the order of the grammar, each with its own chance, so many combinations
  // are refused and the error texts get compared too. The fills include alignment and option
  // characters such as '<', '=' and '#', which the parser has to tell apart by position.
  std::string spec_for(char kind) {
    static const char* kFills[] = {
        " ", "*", "0", "x", "<", "=", "^", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "{", "#", "+"};
    static constexpr char kAligns[] = "<>^=";
    std::string s;
    int fa = pick(100);
    if (fa < 20) {
      s += kFills[pick(std::size(kFills))];
      s.push_back(kAligns[pick(4)]);
    } else if (fa < 45) {
      s.push_back(kAligns[pick(4)]);
    }
    if (chance(25)) s.push_back(" +-"[pick(3)]);
    if (chance(10)) s.push_back('z');
    if (chance(20)) s.push_back('#');
    if (chance(25)) s.push_back('0');
    if (chance(55)) s += std::to_string(chance(90) ? pick(26) : pick(70));
    if (chance(20)) s.push_back(chance(50) ? ',' : '_');
    if (chance(40)) s += "." + std::to_string(chance(90) ? pick(26) : pick(130));
    if (chance(80)) {
      // Mostly types that suit the value, some that do not.
      std::string_view fitting = kind == 's' ? "s" : kind == 'f' ? "eEfFgGn%" : "bcdoxXneEfFgG%";
      if (chance(75))
        s.push_back(fitting[pick(static_cast<int>(fitting.size()))]);
      else
        s.push_back("bcdeEfFgGnosxX%"[pick(15)]);
    }
    return s;
  }

  FormatFixture& fx_;
  std::mt19937_64 rng_;
};

// Strips only the line break from a line, because an empty specification leaves a trailing tab
// that the split needs. Each input line yields exactly one output line, "OK " with the hex of the
// text or "ERR " with the exception's type and message.
constexpr const char* kScript = R"(import sys
out = []
for line in sys.stdin.buffer:
    k, v, s = line.rstrip(b'\n').split(b'\t')
    spec = bytes.fromhex(s.decode()).decode()
    v = v.decode()
    x = int(v) if k == b'i' else float.fromhex(v) if k == b'f' else (v == '1') if k == b'b' \
        else bytes.fromhex(v).decode()
    try:
        text = format(x, spec)
        try:
            out.append('OK ' + text.encode().hex())
        except UnicodeEncodeError:
            # Texts here are UTF-8: a surrogate from type c is refused instead.
            out.append('ERR ValueError: Invalid Unicode code point')
    except Exception as e:
        out.append('ERR ' + type(e).__name__ + ': ' + str(e))
sys.stdout.write('\n'.join(out) + '\n')
)";

TEST(FormatOracle, RandomPairsAgreeWithCPython) {
  FormatFixture fx;
  Generator gen(fx);
  constexpr int kPairs = 100'000;
  std::vector<Pair> pairs;
  pairs.reserve(kPairs);
  std::string input;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(gen.next());
    const Pair& p = pairs.back();
    input += p.kind;
    input += '\t' + p.python + '\t' + hex_of(p.spec) + '\n';
  }
  std::vector<std::string> expected = testing::python_lines(kScript, input);
  // The comparison pairs answers by index, so a different count would make it read the wrong line
  // or past the end.
  ASSERT_EQ(expected.size(), pairs.size());
  int failures = 0, successes = 0;
  for (int i = 0; i < kPairs; ++i) {
    const Pair& p = pairs[i];
    std::string want =
        expected[i].starts_with("OK ") ? unhex(expected[i].substr(3)) : expected[i].substr(4);
    successes += expected[i].starts_with("OK ");
    std::string got = fx.format(p.value, p.spec);
    // The counter goes up on each mismatch, but only the first 40 are printed, so a broad failure
    // stays readable and the total is still reported below.
    if (got != want && ++failures <= 40)
      ADD_FAILURE() << "format(" << p.kind << ":" << p.python << ", '" << p.spec << "')\n  got  "
                    << got << "\n  want " << want;
  }
  EXPECT_EQ(failures, 0);
  // The draw must exercise the presentations, not only the refusals.
  EXPECT_GT(successes, kPairs / 2);
}

}  // namespace
}  // namespace qor::interp
