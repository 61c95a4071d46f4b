// str() and repr() through the whole machine against python3, and the memory bound of a repr
// text far larger than the values it shows.

#include <gtest/gtest.h>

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
