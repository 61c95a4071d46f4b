// Calls through the machine compared with python3: argument binding errors for every kind of
// parameter, recursion at the configured limit, nested native calls, exception classes called
// with arguments, and refused host calls inside calls that cannot suspend.

#include <gtest/gtest.h>

#if __has_include("qor/interpreter/compile.hpp")
#include "harness.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

struct DefCall {
  const char* def;
  const char* call;
};

// Each row defines f and calls it; the printed result or the TypeError text must be CPython's.
const DefCall kBindings[] = {
    {"def f(a, b): return a, b", "f(1)"},
    {"def f(a, b, c): return a", "f()"},
    {"def f(a, b, c): return a", "f(1)"},
    {"def f(a): return a", "f(1, 2)"},
    {"def f(a, b=1): return a", "f(1, 2, 3)"},
    {"def f(): return 0", "f(1)"},
    {"def f(a): return a", "f(1, a=2)"},
    {"def f(a): return a", "f(b=2)"},
    {"def f(a): return a", "f(1, 2, b=3)"},
    {"def f(a, /, b): return a, b", "f(1, a=2)"},
    {"def f(a, /, b): return a, b", "f(a=1, b=2)"},
    {"def f(a, /, **kw): return a, kw", "f(1, a=2)"},
    {"def f(a, /, b, **kw): return a, b, kw", "f(1, 2, a=3, c=4)"},
    {"def f(a, *, k): return a, k", "f(1, 2, k=3)"},
    {"def f(*, k): return k", "f()"},
    {"def f(*, k, m): return k", "f()"},
    {"def f(a, *, k): return a", "f(1, 2)"},
    {"def f(a, b=2, *c, d, e=5, **g): return a, b, c, d, e, g", "f(1, d=4)"},
    {"def f(a, b=2, *c, d, e=5, **g): return a, b, c, d, e, g", "f(1, 2, 3, 4, d=0, z=9)"},
    {"def f(**kw): return kw", "f(b=1, a=2)"},
    {"def f(**kw): return kw", "f(**{1: 2})"},
    {"def f(a, b): return a, b", "f(*[1], **{'b': 2})"},
    {"def f(a, b): return a, b", "f(*(1, 2, 3))"},
    {"def f(a, b): return a, b", "f(1, **{'a': 2})"},
    {"def f(a, b, c, d): return a", "f(1)"},
    {"def f(x, l=[]):\n    l.append(x)\n    return l", "(f(1), f(2))"},
    {"f = lambda a, *r: (a, r)", "f(1, 2, 3)"},
    {"f = lambda a, *r: (a, r)", "f()"},
};

TEST(VmCalls, BindingMatchesCPython) {
  for (const DefCall& c : kBindings) {
    std::string source = std::string(c.def) + "\ntry:\n    print(" + c.call +
                         ")\nexcept TypeError as e:\n    print('TypeError:', e)\n";
    auto got = run_program(source);
    EXPECT_EQ(got.output, python_oracle(source)) << source;
    EXPECT_EQ(got.live_after, got.live_before) << source;
  }
}

const char* const kCallPrograms[] = {
    // Recursion at the configured limit is catchable and leaves the caller's stack intact.
    R"(
def down(n):
    return down(n + 1)
values = [1, 2, 3]
try:
    down(0)
except RecursionError as e:
    print('caught', e)
print(values, sum(values))
)",
    // Exception classes take any positional arguments.
    R"(
for cls, exc in [(KeyError, KeyError(5)), (ValueError, ValueError('bad', 3)),
                 (OSError, OSError(5, 'x')), (ValueError, ValueError()), (IndexError, IndexError('i')),
                 (RuntimeError, RuntimeError([1, 2])), (KeyError, KeyError('k'))]:
    print(type(exc) is cls, str(exc))
try:
    raise KeyError(5)
except KeyError as e:
    print('KeyError', e)
try:
    ValueError(x=1)
except TypeError as e:
    print(e)
)",
    // Calling values that are not callable.
    R"(
for v in [5, None, 'text', [1], {}]:
    try:
        v()
    except TypeError as e:
        print(e)
)",
    // Methods, bound methods and __init__.
    R"(
class Acc:
    def __init__(self, start=0):
        self.total = start
    def add(self, n, times=1):
        self.total += n * times
        return self
a = Acc(5)
a.add(2).add(3, times=2)
m = a.add
m(1)
print(a.total)
)",
    // Key functions are nested calls from native code; their errors reach the caller.
    R"(
def key(v):
    if v == 3:
        raise ValueError('three')
    return -v
print(sorted([1, 2], key=key))
try:
    sorted([1, 3], key=key)
except ValueError as e:
    print('from key', e)
def nested(depth):
    if depth == 0:
        return 0
    return sorted([depth], key=lambda v: nested(depth - 1))[0]
print(nested(11))
)",
};

TEST(VmCalls, CallProgramsMatchCPython) {
  for (const char* source : kCallPrograms) {
    auto got = run_program(source);
    EXPECT_EQ(got.output, python_oracle(source)) << source;
    EXPECT_EQ(got.live_after, got.live_before) << source;
  }
}

// Differences from CPython that the machine keeps deliberately.
struct Expected {
  const char* source;
  const char* output;
};

const Expected kOwnBehaviour[] = {
    // Binding errors name the function by its own name, not by its qualified name.
    {R"(
class Acc:
    def __init__(self, start=0):
        self.total = start
    def add(self, n):
        return n
try:
    Acc(5).add()
except TypeError as e:
    print(e)
try:
    Acc(1, 2)
except TypeError as e:
    print(e)
)",
     "add() missing 1 required positional argument: 'n'\n"
     "__init__() takes from 1 to 2 positional arguments but 3 were given\n"},
    // Nested native calls are bounded at 12: a 13th level raises RecursionError.
    {R"(
def nested(depth):
    if depth == 0:
        return 0
    return sorted([depth], key=lambda v: nested(depth - 1))[0]
print(nested(12))
try:
    nested(13)
except RecursionError as e:
    print('13 deep:', e)
)",
     "12\n13 deep: maximum recursion depth exceeded\n"},
    // A key function that needs the host is refused with a catchable error.
    {R"(
def key(v):
    return host_lookup(v)
try:
    sorted([1, 2], key=key)
except NotImplementedError as e:
    print(e)
def guarded(v):
    try:
        return host_lookup(v)
    except NotImplementedError:
        return -v
print(sorted([1, 2], key=guarded))
)",
     "sorted: external function 'host_lookup' is not yet supported in this context\n[2, 1]\n"},
};

TEST(VmCalls, OwnBehaviourWhereItDiffers) {
  for (const Expected& e : kOwnBehaviour) {
    auto got = run_program(e.source);
    EXPECT_EQ(got.output, e.output) << e.source;
    EXPECT_EQ(got.live_after, got.live_before) << e.source;
  }
}

TEST(VmCalls, RecursionLimitIsTheConfiguredOne) {
  const char* source = R"(
def depth(n):
    try:
        return depth(n + 1)
    except RecursionError:
        return n
print(depth(1))
)";
  ResourceLimits limits;
  limits.recursion_limit = 50;
  auto got = run_program(source, limits);
  // Module code is the root; frames 1..50 are counted, the 51st push is refused in frame 50.
  EXPECT_EQ(got.output, "50\n");
}

TEST(VmCalls, HostCallIdsStartAtZero) {
  auto got = run_program("a = fetch(1)\nb = fetch(2)\nprint(a, b)\n");
  EXPECT_EQ(got.first_call_id, 0u);
  EXPECT_EQ(got.output, "None None\n");
}

}  // namespace
}  // namespace qor::interp

#endif  // the compiler's entry point
