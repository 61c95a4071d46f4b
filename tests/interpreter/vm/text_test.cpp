// str() and repr() through the whole machine against python3, and the memory bound of a repr
// text far larger than the values it shows.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "harness.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

TEST(Text, ReprAndStrMatchCPython) {
  const char* src =
      R"(print(repr(()), (1,), [1, 'a', b'b', None, True, 1.5, -0.0, 2**100], {1: 'x'}, set(), {1})
print({}.keys(), {'a': 1}.items(), {'a': [1]}.values(), range(5), range(0, 10, 2), range(3, 0, -1))
l = [1]
l.append(l)
t = (l, l)
print(l, t)
d = {}
d['self'] = d
d['list'] = [d]
print(d, d.values())
print(repr('it\'s "q"'), repr('a\nb\t\x00\u00e9\U0001f600\x7f'), repr(b'\x00\xff\'"\n'))
class A:
    pass
class B:
    def __repr__(self):
        return 'B!'
class C:
    def __str__(self):
        return 'C-str'
print([B()], B(), (B(),), {B(): C()}.keys(), C(), str(C()), f'{B()!r} {C()} {B()!s:>4}')
print(str(1.0), str(1e16), str(1e-5), repr(float('inf')), -12345678901234567890, str(-2**70))
print(ValueError('x'), repr(ValueError('x')), repr(TypeError()), str(KeyError('k')))
print([[]], [()], ((),), [{}], {(): []})
class R:
    def __repr__(self):
        return 5
try:
    repr(R())
except TypeError as e:
    print(e)
try:
    print([R()])
except TypeError as e:
    print(e)
class S:
    def __str__(self):
        return [1]
try:
    str(S())
except TypeError as e:
    print(e)
class Boom:
    def __repr__(self):
        raise ValueError('no repr')
try:
    print([1, Boom()])
except ValueError as e:
    print('ValueError', e)
)";
  auto got = run_program(src);
  EXPECT_EQ(got.output, python_oracle(src));
  EXPECT_EQ(got.live_after, got.live_before);
}

// One large list held a thousand times: its text would be far past the memory limit, so the
// repr fails with the uncatchable MemoryError instead of growing a native text without bound.
// Fields with a fixed spec (`.Nf` with a width or none, `d` with a zero-padded width) take a
// short path of their own: its digits against python3's for values near rounding ties, tiny
// and subnormal values, values next to the path's bound and beyond it, signed zeros, and a
// width the text overflows.
TEST(Text, FixedNumberFieldsMatchCPython) {
  std::mt19937_64 rng(7);
  std::string values =
      "[0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 0.0005, 1.0005, 2.675, "
      "9.9995, 99.9999999, 1e-300, -5e-324, 2.2250738585072014e-308, 999999999999999.9, "
      "-999999999999999.9, 1e15, 123456789.987654321, 0.045, -0.0004, 1e14 + 0.5";
  for (int i = 0; i < 300; ++i) {
    // Doubles by their bits around every scale the path takes, and short decimals (ties).
    int exp = static_cast<int>(rng() % 70) - 50;
    double x = std::ldexp(static_cast<double>(rng() >> 11), exp - 53);
    if (rng() & 1) x = -x;
    values += fmt::format(", {:.17g}", x);  // 17 digits: that very double
    values += fmt::format(", {}.{:03}5", rng() % 1000, rng() % 1000);
  }
  values += "]";
  std::string src = "vals = " + values + "\nfor x in vals:\n    print(";
  for (int n = 0; n <= 15; ++n) src += fmt::format("f'{{x:.{}f}}', ", n);
  src += "f'{x:12.3f}', f'{x:3.7f}', f'{x:30.15f}')\n";
  src +=
      "for i in [0, 7, -7, 12345, -12345, 10**18, -(10**18), 2**63 - 1, -(2**63)]:\n"
      "    print(f'{i:05d}', f'{i:d}', f'{i:010}', f'{i:3}', f'{i:025d}', f'{i:01d}')\n";
  auto got = run_program(src);
  EXPECT_EQ(got.output, python_oracle(src));
}

TEST(Text, ReprLargerThanTheMemoryLimitIsAMemoryError) {
  ResourceLimits limits;
  limits.max_memory = std::size_t{64} << 20;
  const char* src =
      "l = [0] * 100000\nx = [l] * 1000\ntry:\n    s = repr(x)\nexcept MemoryError:\n"
      "    print('caught')\nprint(len(s))\n";
  auto got = run_program(src, limits);
  EXPECT_EQ(got.output.rfind("MemoryError: memory limit exceeded: ", 0), 0u) << got.output;
  EXPECT_NE(got.output.find(" bytes > 67108864 bytes\n"), std::string::npos) << got.output;
  EXPECT_EQ(got.output.find("caught"), std::string::npos);
  EXPECT_EQ(got.live_after, got.live_before);
  // Within the bound the same structure renders in full.
  auto small =
      run_program("l = [0] * 1000\nx = [l] * 100\nprint(len(repr(x)), len(str(x)))\n", limits);
  EXPECT_EQ(small.output, "300200 300200\n");
}

}  // namespace
}  // namespace qor::interp
