// Equality, ordering and membership through the whole machine: tables of expressions run once
// as one program here and once under python3, compared line by line; the rows where this
// interpreter deliberately differs from CPython 3.11 carry their own expected text.

#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "support/expected_unsupported.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

// Names every table may use.
constexpr const char* kPrelude = R"(nan = float('nan')
d = {'a': 1, 'b': 2}
e = {'b': 2, 'a': 1}
class Never:
    def __eq__(self, other):
        return False
class Always:
    def __eq__(self, other):
        return True
class Box:
    def __init__(self, items):
        self.items = items
    def __contains__(self, x):
        return x in self.items
class Walk:
    def __init__(self, items):
        self.items = items
    def __iter__(self):
        return iter(self.items)
class Plain:
    pass
class NoContains:
    __contains__ = None
never = Never()
KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'), (KeyError, 'KeyError'),
         (IndexError, 'IndexError'), (AttributeError, 'AttributeError'),
         (ZeroDivisionError, 'ZeroDivisionError'), (RecursionError, 'RecursionError'),
         (OverflowError, 'OverflowError'), (NotImplementedError, 'NotImplementedError'),
         (RuntimeError, 'RuntimeError'), (MemoryError, 'MemoryError')]
def show(label, f):
    try:
        r = f()
    except Exception as exc:
        kind = [n for c, n in KINDS if type(exc) is c] or ['Exception']
        print(label, '!', kind[0] + ':', exc)
        return
    print(label, '=', repr(r))
)";

// The library containers. The tuple classes are made at each call, so that a row using one
// answers for itself while the machine cannot make them.
constexpr const char* kLibraryPrelude =
    R"(from collections import deque, Counter, namedtuple, defaultdict
def P(*args):
    return namedtuple('P', 'x y')(*args)
def Q(*args):
    return namedtuple('Q', 'a b')(*args)
)";

// One program of `show` calls, one per expression.
std::string table_program(const std::vector<std::string>& exprs) {
  // Neither prelude prints anything, so the first output line belongs to row 0 and line i to row
  // i. Both parts end in a newline, so the text appended next starts at column zero, as Python
  // needs.
  std::string src = std::string(kLibraryPrelude) + kPrelude;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    // The lambda delays the expression until show calls it inside its try, so a row that raises
    // prints its error line and the rows after it still run. Row 1 of the equality table becomes
    // show(1, lambda: [1, 2] == [1, 2.0]) and prints "1 = True". A row must keep its commas inside
    // brackets, or the rest would be passed to show as extra arguments.
    src += "show(" + std::to_string(i) + ", lambda: " + exprs[i] + ")\n";
  }
  return src;
}

// The newline that ends the last line adds no empty entry: "a\nb\n" gives two lines and empty text
// gives none. A blank line in the middle is kept as an empty string, so later positions don't
// shift.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the rows here and under python3 and reports every row that differs. The rows on
// `unsupported` answer "not supported yet" today and are not compared; see ExpectedUnsupported.
void expect_table_like_cpython(const std::vector<std::string>& exprs,
                               std::span<const std::string_view> unsupported) {
  qor::testing::ExpectedUnsupported expected("this table's expected-unsupported list", unsupported);
  std::string src = table_program(exprs);
  // The whole table is one run, so rows share the globals of the preludes, such as d and never. A
  // row that changed one of them would change the answers of the rows after it.
  auto got = run_program(src);
  std::string want = python_oracle(src);
  auto g = lines_of(got.output), w = lines_of(want);
  // One line per row is what lets w[i] be matched with exprs[i]. ASSERT returns from this helper
  // on a mismatch, so the loop below can't index past the end of w. A row whose repr held a
  // newline would break the count.
  ASSERT_EQ(w.size(), exprs.size()) << "python3 did not run the table:\n" << want;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    // If the run stopped early there are fewer lines than rows; the placeholder makes each absent
    // row fail under its own expression instead of reading past the end of g.
    std::string mine = i < g.size() ? g[i] : "<missing>";
    // The list sees each row's output first, and the row is held against python3 only when this
    // returns true.
    if (expected.compare(exprs[i], mine)) {
      EXPECT_EQ(mine, w[i]) << exprs[i];
    }
  }
  // This has to follow the loop, because only then has each row been handed to the list.
  expected.expect_all_seen();
  // The loop looks at no more than one line per row, so lines printed beyond the last row are
  // caught only here.
  EXPECT_EQ(g.size(), w.size()) << got.output;
  EXPECT_EQ(got.live_after, got.live_before) << "heap entries leaked";
}

// The rows of each table that answer "not supported yet" today, one a line: a row that starts
// working fails until its line is deleted.
const std::vector<std::string_view> kEqualityUnsupported = {};

// Many rows come in pairs that split identity from equality. Containers accept an identical
// element before asking __eq__, so [nan] == [nan] is True while nan == nan is False, and [never]
// == [never] is True while two separate Never() objects make the lists unequal.
TEST(Compare, EqualityOverContainersMatchesCPython) {
  // Ranges are equal when they yield the same values, whatever their bounds: range(0, 3, 2) and
  // range(0, 4, 2) both give 0, 2, and range(1, 2, 5) and range(1, 3, 7) both give just 1. Two
  // Counters treat a missing key as zero, so Counter(a=1, b=0) == Counter(a=1) holds, but against
  // a plain dict the extra key counts and the result is False.
  const std::vector<std::string> rows = {
      "[1, 2] == [1, 2]",
      "[1, 2] == [1, 2.0]",
      "[1, 2] == (1, 2)",
      "(1, 2) == (1, 2)",
      "(1, [2, {3: (4,)}]) == (1, [2, {3: (4,)}])",
      "(1, [2, {3: (4,)}]) == (1, [2, {3: (5,)}])",
      "[] == []",
      "[[]] == [[]]",
      "P(1, 2) == (1, 2)",
      "(1, 2) == P(1, 2)",
      "P(1, 2) == Q(1, 2)",
      "P(1, 2) != (1, 3)",
      "[nan] == [nan]",
      "nan == nan",
      "(nan, 1) == (nan, 1)",
      "deque([1, 2]) == deque([1, 2])",
      "deque([1, 2]) == [1, 2]",
      "deque([1, 2]) == deque([2, 1])",
      "d == e",
      "d == {'a': 1}",
      "d == {'a': 1, 'b': 3}",
      "defaultdict(list, d) == d",
      "Counter(a=1, b=0) == Counter(a=1)",
      "Counter(a=1, b=0) == {'a': 1}",
      "Counter(a=1) == {'a': 1}",
      "Counter() == Counter(a=0)",
      "d.keys() == {'a', 'b'}",
      "{'a', 'b'} == d.keys()",
      "d.keys() == e.keys()",
      "d.keys() == {'a'}",
      "d.keys() == frozenset(['a', 'b'])",
      "d.items() == {('a', 1), ('b', 2)}",
      "{('a', 1), ('b', 2)} == d.items()",
      "d.items() == e.items()",
      "d.items() == {'a': 2, 'b': 2}.items()",
      "d.keys() == d.items()",
      "d.values() == d.values()",
      "{1: []}.items() == {(1, 2)}",
      "set([1]) == frozenset([1])",
      "frozenset() == set()",
      "{1, 2} == {2, 1}",
      "{1, 2} == {1, 3}",
      "{1, 2} != {1, 2}",
      "range(0, 3, 2) == range(0, 4, 2)",
      "range(0) == range(5, 2)",
      "range(1, 2, 5) == range(1, 3, 7)",
      "range(3) == range(0, 3, 1)",
      "range(3) == [0, 1, 2]",
      "slice(1, None) == slice(1, None)",
      "slice(1) == slice(None, 1)",
      "slice(1, 2) == slice(1, 3)",
      "[never] == [never]",
      "[Never()] == [Never()]",
      "[Always()] == [5]",
      "[5] == [Always()]",
      "[1, 2] != [1, 2]",
      "[1, 2] != [1, 3]",
      "1 == 1.0",
      "2**70 == 2.0**70",
      "(1, 2, 3) == (1, 2)",
      "b'ab' == b'ab'",
      "'a' == b'a'",
      "None == None",
      "None != 0",
  };
  expect_table_like_cpython(rows, kEqualityUnsupported);
}

const std::vector<std::string_view> kOrderingUnsupported = {};

// Sequences are ordered by their first unequal pair, and by length if there is none. [1, {}] < [1,
// {}] therefore never orders the two dicts: all pairs are equal, the lengths match, and the answer
// is False rather than a TypeError.
TEST(Compare, OrderingMatchesCPython) {
  const std::vector<std::string> rows = {
      "1 < 2.5",
      "2**70 > 1.0e20",
      "True < 2",
      "-1 < False",
      "nan < 1",
      "1 < nan",
      "nan >= nan",
      "nan <= nan",
      "[nan] < [nan]",
      "[1, nan] < [1, 2]",
      "'a' < 'b'",
      "'ab' < 'a'",
      "'\\u00e9' > 'z'",
      "b'a' < b'b'",
      "b'' < b'\\x00'",
      "(1, 2) < (1, 3)",
      "[1] < [1, 0]",
      "[1, 0] <= [1]",
      "[1, {}] < [1, {}]",
      "[1, {}] <= [1, {}]",
      "(1, 'a') < (1, 'b')",
      "(2, 'a') < (1, 'b')",
      "P(1, 2) < (1, 3)",
      "(1, 3) > P(1, 2)",
      "deque([1, 2]) < deque([1, 3])",
      "deque([1]) >= deque([1])",
      "[[1, 2], [3]] < [[1, 2], [4]]",
      "[1] < (1,)",
      "None < None",
      "1 < 'a'",
      "'a' >= 1",
      "[1] > 1",
      "{} < {}",
      "Plain() < Plain()",
      "Counter(a=1) < Counter(a=2)",
      "Counter(a=1) <= Counter(a=1, b=3)",
      "Counter(a=1) < Counter(a=1, b=0)",
      "Counter(a=2) >= Counter(b=1)",
      "Counter() < Counter()",
      "Counter() <= Counter()",
      "Counter(a=3, b=1) > Counter(a=2)",
      "Counter(a=3) >= Counter(a=3)",
      "Counter(a='x') < Counter(a=1)",
      "Counter(a=1) < {'a': 2}",
      "Counter(a=nan) <= Counter(a=1)",
  };
  expect_table_like_cpython(rows, kOrderingUnsupported);
}

const std::vector<std::string_view> kMembershipUnsupported = {};

// Rows cover both answers and the errors, since a wrong operand may raise instead of giving False:
// 256 in b'A' is a ValueError because it is no byte value, and [] in {1} is a TypeError because a
// list can't be hashed.
TEST(Compare, MembershipMatchesCPython) {
  // A range excludes its stop: range(10, 0, -5) holds 10 and 5 but not 0, while range(1, 10, 4)
  // reaches 9. In the two rows with bounds near the 64-bit limits, the distance from start to stop
  // is about twice the largest signed 64-bit value, so plain signed subtraction would overflow.
  const std::vector<std::string> rows = {
      "'' in ''",
      "'' in 'abc'",
      "'bc' in 'abcd'",
      "'cb' in 'abcd'",
      "'\\u00e9' in 'caf\\u00e9'",
      "1 in 'abc'",
      "None in 'abc'",
      "65 in b'A'",
      "True in b'\\x01'",
      "False in b'\\x01'",
      "256 in b'A'",
      "-1 in b'A'",
      "2**70 in b'A'",
      "b'' in b''",
      "b'bc' in b'abcd'",
      "'A' in b'A'",
      "1.5 in b'A'",
      "None in b'A'",
      "1 in [1, 2]",
      "3 in [1, 2]",
      "1.0 in [1, 2]",
      "[] in [[]]",
      "[1] in [[1]]",
      "nan in [nan]",
      "never in [never]",
      "Never() in [Never()]",
      "Always() in [1]",
      "1 in [Always()]",
      "2 in (1, 2)",
      "2 in P(1, 2)",
      "2 in deque([1, 2])",
      "never in deque([never])",
      "'a' in d",
      "1 in d",
      "[] in {}",
      "[] in {1}",
      "[] in d.keys()",
      "'a' in d.keys()",
      "('a', 1) in d.items()",
      "('a', 2) in d.items()",
      "['a', 1] in d.items()",
      "('a', 1, 2) in d.items()",
      "P('a', 1) in d.items()",
      "([], 2) in d.items()",
      "(1, 2) in {1: 2}.items()",
      "2 in d.values()",
      "3 in d.values()",
      "1 in {1, 2}",
      "1.0 in frozenset([1])",
      "(1, []) in {1}",
      "3 in range(5)",
      "3.0 in range(5)",
      "3.5 in range(5)",
      "nan in range(5)",
      "float('inf') in range(5)",
      "2**70 in range(2**62)",
      "True in range(2)",
      "5 in range(10, 0, -5)",
      "0 in range(10, 0, -5)",
      "10 in range(10, 0, -5)",
      "9 in range(1, 10, 4)",
      "-9223372036854775807 in range(-9223372036854775807, 9223372036854775807, 2)",
      "9223372036854775805 in range(-9223372036854775807, 9223372036854775807, 2)",
      "'x' in range(3)",
      "1 in NoContains()",
      "2 in Box([1, 2])",
      "5 in Box([1, 2])",
      "2 in iter([1, 2, 3])",
      "2 in map(abs, [-1, -2])",
      "1 not in [1]",
      "'a' not in 'b'",
  };
  expect_table_like_cpython(rows, kMembershipUnsupported);
}

// An iterator is consumed up to and including the match.
TEST(Compare, MembershipConsumesAnIterator) {
  // The list after each test shows what was left: finding 2 leaves [3, 4], looking for the absent
  // 9 leaves [], finding 3 in the range iterator leaves [4, 5], and finding 'b' in the key
  // iterator leaves ['c'].
  const char* src =
      "it = iter([1, 2, 3, 4])\nprint(2 in it, list(it))\nit = iter([1, 2])\nprint(9 in it, "
      "list(it))\n"
      "r = iter(range(6))\nprint(3 in r, list(r))\nk = iter({'a': 1, 'b': 2, 'c': 3})\n"
      "print('b' in k, list(k))\n";
  auto got = run_program(src);
  EXPECT_EQ(got.output, python_oracle(src));
  EXPECT_EQ(got.live_after, got.live_before);
}

// Program code that runs inside a comparison changes what is compared: the scans re-read the
// containers, the deque walk refuses, and deep self-reference is a catchable RecursionError.
// `expected` is set where this interpreter differs from CPython 3.11: the RecursionError of a
// comparison has no " in comparison" suffix, the truth of NotImplemented is a TypeError, and a
// dict whose size changes during `==` fails as a dict walk does.
struct Behaviour {
  // Printed when the row fails, in place of the whole program text.
  const char* name;
  const char* source;
  // Null means that python3 supplies the expected output, so rows that agree with CPython can
  // leave this out.
  const char* expected = nullptr;
};
// In list_shrinks_during_eq the first element's __eq__ empties l and returns True; the scan must
// then notice that no items remain, and the lengths 0 and 3 make the result False. The second half
// does the same through m, where the match on the first element still gives True. In
// contains_raises, `in` turns the returned list into a bool while Odd() == 1 hands back 'yes'
// unchanged. The last row leaves its exception uncaught, so its expected output is the error line
// itself.
const Behaviour kBehaviours[] = {
    {"deque_eq_appends", R"(from collections import deque
class Grow:
    def __eq__(self, other):
        q.append(1)
        return True
q = deque([Grow(), 2])
try:
    print(q == deque([0, 2]))
except RuntimeError as e:
    print('RuntimeError', e)
print(len(q))
)"},
    {"deque_contains_appends", R"(from collections import deque
class Grow:
    def __eq__(self, other):
        q.append(1)
        return False
q = deque([Grow(), 2])
try:
    print(2 in q)
except RuntimeError as e:
    print('RuntimeError', e)
)"},
    {"self_containing_lists", R"(a = []
a.append(a)
b = []
b.append(b)
print(a == a, a in a)
try:
    print(a == b)
except RecursionError as e:
    print('RecursionError', e)
try:
    print(a < b)
except RecursionError as e:
    print('RecursionError', e)
print('after')
)",
     "True True\nRecursionError maximum recursion depth exceeded\n"
     "RecursionError maximum recursion depth exceeded\nafter\n"},
    {"list_shrinks_during_eq", R"(class Cut:
    def __eq__(self, other):
        while l:
            l.pop()
        return True
l = [Cut(), 1, 2]
print(l == [0, 1, 2], l)
m = [Cut(), 5]
l = m
print(7 in l, l)
)"},
    {"dict_values_grows", R"(class Grow:
    def __eq__(self, other):
        dd['new'] = 1
        return False
dd = {'a': Grow(), 'b': 2}
try:
    print(2 in dd.values())
except RuntimeError as e:
    print('RuntimeError', e)
)"},
    {"dict_eq_grows", R"(class Grow:
    def __eq__(self, other):
        left['new'] = 1
        return True
left = {'a': Grow(), 'b': 2}
try:
    print(left == {'a': 1, 'b': 2})
except RuntimeError as e:
    print('RuntimeError', e)
print(len(left))
)",
     "RuntimeError dictionary changed size during iteration\n3\n"},
    {"contains_raises", R"(class Bad:
    def __contains__(self, x):
        raise ValueError('no ' + str(x))
try:
    print(1 in Bad())
except ValueError as e:
    print('ValueError', e)
class Weird:
    def __contains__(self, x):
        return [x]
print(3 in Weird(), 3 not in Weird())
class Odd:
    def __eq__(self, other):
        return 'yes'
print(Odd() == 1, Odd() != 1, [Odd()] == [1])
)"},
    {"contains_not_implemented", R"(class NI:
    def __contains__(self, x):
        return NotImplemented
print(1 in NI())
)",
     "TypeError: NotImplemented should not be used in a boolean context\n"},
};

TEST(Compare, ProgramCodeInsideComparisonsMatchesCPython) {
  // Each program runs on its own, unlike the table rows, because these change their own globals
  // while they are being compared.
  for (const Behaviour& b : kBehaviours) {
    auto got = run_program(b.source);
    // python3 is started only for rows without a written text.
    EXPECT_EQ(got.output, b.expected ? std::string(b.expected) : python_oracle(b.source)) << b.name;
    EXPECT_EQ(got.live_after, got.live_before) << b.name << ": heap entries leaked";
  }
}

// Where this interpreter differs from CPython 3.11 on purpose: no ordering method of a class
// is consulted, sets and views have no subset order, a nested pair without an order names the
// outer operands, the argument-error type names of builtins, and the newer texts of the
// membership errors.
struct Differs {
  // Put inside a lambda like the table rows, so it may use the names of kPrelude and the class
  // Ordered added by the test.
  const char* expr;
  const char* shown;  // "= repr" or "! Type: message"
};
// CPython answers many of these rows differently: {1} < {1, 2} is True there, Ordered() <
// Ordered() is True through __lt__, and [{}] < [{'a': 1}] names 'dict' and 'dict', the pair that
// could not be ordered, where this interpreter names the two lists.
const Differs kDiffers[] = {
    // Two floats with the same bits are the same value, so a NaN finds itself.
    {"[float('nan')] == [float('nan')]", "= True"},
    {"float('nan') in [float('nan')]", "= True"},
    {"[{}] < [{'a': 1}]", "! TypeError: '<' not supported between instances of 'list' and 'list'"},
    {"[1, None] > [1, 2]", "! TypeError: '>' not supported between instances of 'list' and 'list'"},
    {"{1} < {1, 2}", "! TypeError: '<' not supported between instances of 'set' and 'set'"},
    {"{1} >= {2}", "! TypeError: '>=' not supported between instances of 'set' and 'set'"},
    {"frozenset() >= set()",
     "! TypeError: '>=' not supported between instances of 'frozenset' and 'set'"},
    {"{}.keys() <= {}.keys()",
     "! TypeError: '<=' not supported between instances of 'dict_keys' and 'dict_keys'"},
    {"Ordered() < Ordered()",
     "! TypeError: '<' not supported between instances of 'Ordered' and 'Ordered'"},
    {"int in 'abc'",
     "! TypeError: 'in <string>' requires string as left operand, not "
     "builtin_function_or_method"},
    {"1 in 5", "! TypeError: argument of type 'int' is not a container or iterable"},
    {"1 not in None", "! TypeError: argument of type 'NoneType' is not a container or iterable"},
    {"1 in 2.5", "! TypeError: argument of type 'float' is not a container or iterable"},
    {"1 in Plain()", "! TypeError: argument of type 'Plain' is not a container or iterable"},
};

// python3 isn't consulted here; each line is compared with the text written in kDiffers.
TEST(Compare, StatedDifferencesFromCPython) {
  // The library prelude is left out because no row here uses its containers.
  std::string src = kPrelude;
  // Its __lt__ returns True, so the row expecting a TypeError would fail if the method were ever
  // called.
  src += "class Ordered:\n    def __lt__(self, other):\n        return True\n";
  for (std::size_t i = 0; i < std::size(kDiffers); ++i) {
    src += "show(" + std::to_string(i) + ", lambda: " + kDiffers[i].expr + ")\n";
  }
  auto got = run_program(src);
  auto g = lines_of(got.output);
  for (std::size_t i = 0; i < std::size(kDiffers); ++i) {
    // show prints the index before the result, so the stored text gets it in front: row 0 expects
    // "0 = True".
    std::string want = std::to_string(i) + " " + kDiffers[i].shown;
    EXPECT_EQ(i < g.size() ? g[i] : "<missing>", want) << kDiffers[i].expr;
  }
  // Most rows end in an exception, so this also checks that the error paths give back their heap
  // entries.
  EXPECT_EQ(got.live_after, got.live_before);
}

}  // namespace
}  // namespace qor::interp
