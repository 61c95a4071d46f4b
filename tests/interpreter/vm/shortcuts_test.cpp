// The operations the machine answers where the operands lie (set and dict membership, list and
// set methods, math functions of a module, closure calls, builtin names read in a loop) give
// what the general path gives: compared with python3 on programs that reach each shortcut and
// each of its edges, the heap left as it was found. And sets and dicts that keep adding and
// removing the same keys stay searchable: their index never fills with removed slots.

#include <gtest/gtest.h>

#include "harness.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

struct Program {
  const char* name;
  const char* source;
};

void expect_like_cpython(const Program& p) {
  auto got = run_program(p.source);
  EXPECT_EQ(got.exit_kind, "Return") << p.name << "\n" << got.output;
  EXPECT_EQ(got.output, python_oracle(p.source)) << p.name << "\n" << p.source;
  EXPECT_EQ(got.live_after, got.live_before) << p.name << ": heap entries leaked";
}

// Adding and removing keys over and over, then looking up keys that are not there: each lookup
// must meet an empty index slot. Before the removed slots were counted, the index of each of
// these filled with them and the last lookup never ended.
const Program kChurn[] = {
    {"set_add_discard_same_keys", R"(
s = set()
for k in range(200):
    s.add(k)
    s.discard(k)
print(len(s), 3 in s, 1000 in s)
)"},
    {"set_add_remove_beside_kept", R"(
s = {-1, -2, -3}
for r in range(50):
    for k in range(20):
        s.add(k)
    for k in range(20):
        s.remove(k)
print(sorted(s), 5 in s, -2 in s)
)"},
    {"dict_store_pop_same_keys", R"(
d = {}
for k in range(200):
    d[k] = k
    d.pop(k)
print(len(d), 3 in d, d.get(7, 'missing'))
)"},
    {"dict_store_popitem", R"(
d = {'keep': 0}
for k in range(300):
    d['w' + str(k % 7)] = k
    d.popitem()
print(d, 'w3' in d)
)"},
    {"backtracking_sets", R"(
def solve(n):
    cols = set()
    up = set()
    down = set()
    count = [0]
    def place(row):
        if row == n:
            count[0] += 1
            return
        for c in range(n):
            if c in cols or row + c in up or row - c in down:
                continue
            cols.add(c)
            up.add(row + c)
            down.add(row - c)
            place(row + 1)
            cols.discard(c)
            up.discard(row + c)
            down.discard(row - c)
    place(0)
    return count[0]
print(solve(6), solve(7))
)"},
};

TEST(VmShortcuts, RepeatedAddAndRemoveKeepsTablesSearchable) {
  for (const Program& p : kChurn) expect_like_cpython(p);
}

// Membership and set methods under keys of every kind: ints and strs take the shortcut, equal
// keys of other kinds (1.0, True) and unhashable ones take the general path.
const Program kMembers[] = {
    {"mixed_numeric_keys", R"(
s = {1.0, 2, 'a'}
print(1 in s, True in s, 2.0 in s, 'a' in s, 'a' + '' in s, 3 not in s)
s.add(1)
s.add(True)
s.discard(2.0)
print(sorted(s, key=str), len(s))
)"},
    {"str_objects_as_keys", R"(
words = ['w' + str(i % 5) for i in range(20)]
s = set()
d = {}
for w in words:
    s.add(w)
    d[w] = d.get(w, 0) + 1
print(sorted(s), 'w3' in s, 'w' + '3' in d, 'w9' in d, 'w9' not in d)
for w in words:
    s.discard(w)
print(s, len(d))
)"},
    {"frozenset_and_dict_membership", R"(
f = frozenset([1, 2, 3])
d = {1: 'a', 'k': None}
print(2 in f, 5 in f, 1 in d, 'k' in d, None in d, 1.0 in d)
)"},
    {"list_append_pop", R"(
a = []
for i in range(5):
    a.append(i)
    a.append([i])
print(a.pop(), a.pop(), a, len(a))
while a:
    a.pop()
try:
    a.pop()
except IndexError as e:
    print('IndexError', e)
b = [1, 2, 3]
print(b.pop(0), b.pop(-1), b)
)"},
    {"jumps_after_membership", R"(
s = {1, 2}
n = 0
for i in range(5):
    if i in s:
        n += 1
    if i not in s:
        n += 10
    while i in s and n < 100:
        n += 100
print(n, [i in s for i in range(4)])
)"},
};

TEST(VmShortcuts, MembershipAndContainerMethodsMatchCPython) {
  for (const Program& p : kMembers) expect_like_cpython(p);
}

// Module functions called through the module: the math functions computed at once and their
// domain edges, which take the module's own path.
const Program kModuleCalls[] = {
    {"math_in_domain", R"(
import math
print(math.sqrt(2.0), math.sqrt(16), math.sqrt(0.0), math.sqrt(-0.0), math.sqrt(True))
print(math.sin(0.5), math.cos(0.5), math.sin(-3), math.cos(10**15), math.sqrt(2**62 + 1))
print(math.floor(2.5), math.pow(2, 10), math.sqrt(float('inf')))
)"},
};

TEST(VmShortcuts, ModuleFunctionCallsMatchCPython) {
  for (const Program& p : kModuleCalls) expect_like_cpython(p);
}

// Closures called in place: cells of parameters, captured cells shared with the maker, the
// shapes that still bind generally (defaults, keywords, wrong counts), and recursion's limit.
const Program kClosures[] = {
    {"closure_cells", R"(
def make(a):
    total = [0]
    def add(b, c):
        def inner():
            return b + c
        total[0] += inner() + a
        return total[0]
    return add
f = make(100)
print(f(1, 2), f(3, 4))
def counter():
    n = 0
    def bump(k):
        nonlocal n
        n += k
        return n
    return bump
b = counter()
print(b(1), b(2), b(3))
)"},
    {"closure_recursion_limit", R"(
def outer():
    def down(n):
        return down(n + 1)
    return down
try:
    outer()(0)
except RecursionError as e:
    print('RecursionError')
)"},
};

TEST(VmShortcuts, ClosureCallsMatchCPython) {
  for (const Program& p : kClosures) expect_like_cpython(p);
}

// The repr conversion of a field: plain texts are quoted at once, every other text takes the
// repr protocol (quotes, backslashes, control and non-ASCII characters).
TEST(VmShortcuts, ReprFieldsMatchCPython) {
  expect_like_cpython({"repr_fields", R"(
for s in ['plain', '', "it's", 'say "hi"', 'both \' "', 'back\\slash', 'tab\t', 'caf\u00e9',
          '\x7f', '~ !']:
    print(f'{s!r}|{s!r:>12}|{s!a}')
print(f'{3!r} {None!r} {[1, "a"]!r}')
)"});
}

// Programs whose output differs from CPython 3.11 by design: a set pops its last member (sets
// keep insertion order), and the texts are the newer ones (the role of an unhashable element,
// the math domain errors, a nested function named by its own name). The shortcuts leave them
// exactly as the general path printed them.
struct Expected {
  const char* name;
  const char* source;
  const char* output;
};
const Expected kOwnTexts[] = {
    {"set_pop_and_readd", R"(
s = set(range(10))
for r in range(300):
    x = s.pop()
    s.add(x + 10)
print(len(s), sorted(s)[:3], 0 in s)
)",
     "10 [0, 1, 2] True\n"},
    {"unhashable_member", R"(
s = {1}
try:
    print([1] in s)
except TypeError as e:
    print('TypeError', e)
try:
    s.add([1])
except TypeError as e:
    print('TypeError', e)
try:
    print({} in {1: 2})
except TypeError as e:
    print('TypeError', e)
s.discard(1)
print(s)
)",
     "TypeError unhashable type: 'list'\nTypeError cannot use 'list' as a set element (unhashable "
     "type: 'list')\nTypeError unhashable type: 'dict'\nset()\n"},
    {"math_domain_errors", R"(
import math
for f, x in [(math.sqrt, -1.0), (math.sin, float('inf')), (math.cos, float('-inf'))]:
    try:
        print(f(x))
    except ValueError as e:
        print('ValueError', e)
try:
    math.sqrt('x')
except TypeError as e:
    print('TypeError', e)
try:
    math.cos()
except TypeError as e:
    print('TypeError', e)
print(math.sqrt(float('nan')), math.sin(float('nan')))
try:
    math.nosuch(1)
except AttributeError as e:
    print('AttributeError', e)
)",
     "ValueError expected a nonnegative input, got -1.0\nValueError expected a finite input, got "
     "inf\nValueError expected a finite input, got -inf\nTypeError must be real number, not "
     "str\nTypeError math.cos() takes exactly one argument (0 given)\nnan nan\nAttributeError "
     "module 'math' has no attribute 'nosuch'\n"},
    {"closure_general_shapes", R"(
def outer(x):
    def g(a, b=2):
        return a + b + x
    def h(*args):
        return len(args) + x
    def k(a):
        return a * x
    return g, h, k
g, h, k = outer(10)
print(g(1), g(1, 5), h(), h(1, 2), k(a=3))
try:
    k(1, 2)
except TypeError as e:
    print('TypeError', e)
try:
    k()
except TypeError as e:
    print('TypeError', e)
)",
     "13 16 10 12 30\nTypeError k() takes 1 positional argument but 2 were given\nTypeError k() "
     "missing 1 required positional argument: 'a'\n"},
};

TEST(VmShortcuts, OwnTextsAndOrderUnchanged) {
  for (const Expected& e : kOwnTexts) {
    auto got = run_program(e.source);
    EXPECT_EQ(got.output, e.output) << e.name << "\n" << e.source;
    EXPECT_EQ(got.live_after, got.live_before) << e.name << ": heap entries leaked";
  }
}

// Builtin names read again and again, and a module global of the same name bound later: the
// global wins from then on.
TEST(VmShortcuts, BuiltinNamesReadInLoopsMatchCPython) {
  expect_like_cpython({"builtin_then_global", R"(
def count(xs):
    return len(xs) + (1 if type(xs) is tuple else 0)
print([count((1,) * i) for i in range(3)], NotImplemented, Ellipsis)
def len(x):
    return -1
print([count([1] * i) for i in range(3)])
)"});
}

}  // namespace
}  // namespace qor::interp
