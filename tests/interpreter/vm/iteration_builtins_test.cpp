// sum, min, max, sorted, map, filter, zip, enumerate, reversed, any, all and next called by
// programs, against python3 (the builtins that return lists here are wrapped in list() so both
// print the same), then the rows whose texts are this interpreter's own, the limits, and calls
// into program code from inside the builtins.

#include "builtin_calls.hpp"

namespace qor::interp {
namespace {

using testing::expect_own_rows;
using testing::expect_rows_like_cpython;
using testing::run_program;

// Checks the iterating builtins from three sides: one-line expressions compared with python3,
// expressions paired with texts written out here, and whole programs run for their output, heap
// balance or limit errors. The first kind leans on this shared prelude, whose classes feed the
// builtins through program code; the last kind carries its own definitions and reads the Outcome
// of run_program. Countdown(n) yields n-1 down to 0 and is its own iterator, so one object serves
// a single pass: Countdown(3) gives 2, 1, 0. Broken fails with KeyError, which must reach the
// caller and not be taken for the end of iteration.
constexpr std::string_view kPrelude =
    "class Countdown:\n"
    "    def __init__(self, n):\n"
    "        self.n = n\n"
    "    def __iter__(self):\n"
    "        return self\n"
    "    def __next__(self):\n"
    "        if self.n == 0:\n"
    "            raise StopIteration\n"
    "        self.n -= 1\n"
    "        return self.n\n"
    "class Broken:\n"
    "    def __iter__(self):\n"
    "        return self\n"
    "    def __next__(self):\n"
    "        raise KeyError('inside')\n"
    "def neg(x):\n"
    "    return -x\n"
    "def add(a, b):\n"
    "    return a + b\n"
    "def big(x):\n"
    "    return x > 1\n";

// Countdown(3) ends in 0, so all() has to walk to the last item to get False while any() stops at
// the first, 2. In the row with neg over [1, 'a'] the first call succeeds (-1 is true, so 1 is
// kept) and the second raises, so the error arrives with a partial result in hand.
TEST(VmIterationBuiltins, AllAnyFilterMapMatchCPython) {
  expect_rows_like_cpython(
      {
          "all([])",
          "any([])",
          "all([1, 0])",
          "any([0, '', 1])",
          "all(Countdown(3))",
          "any(Countdown(3))",
          "all(5)",
          "any(Broken())",
          "all()",
          "any(1, 2)",
          "list(filter(None, [0, 1, '', 'a']))",
          "list(filter(big, [1, 2, 3]))",
          "list(filter(big, Countdown(4)))",
          "list(filter(None, 5))",
          "list(filter(neg, [1, 'a']))",
          "list(filter(None))",
          "list(filter(None, [1], [2]))",
          "list(map(pow, [2, 3], [5]))",
          "list(map(abs, [-1, -2]))",
          "list(map(add, 'ab', 'cd'))",
          "list(map(neg, Countdown(3)))",
          "list(map(neg, [1, 'a']))",
          "list(map(abs, 5))",
          "list(map(add, [1], 5))",
          "list(map(abs))",
          "list(map())",
          "list(map(abs, Broken()))",
      },
      kPrelude);
}

// Counting from 2**63 - 2 over three items crosses the signed 64-bit limit at the third, and 2**70
// starts beyond it. The strict zip rows move the odd length around, because the message depends on
// which argument is longer or shorter and on how many came before it.
TEST(VmIterationBuiltins, EnumerateZipReversedMatchCPython) {
  expect_rows_like_cpython(
      {
          "list(enumerate('ab', 5))",
          "list(enumerate('ab', start=True))",
          "list(enumerate(iterable='ab', start=5))",
          "list(enumerate([], 3))",
          "list(enumerate('a', 2**70))",
          "list(enumerate('abc', 2**63 - 2))",
          "list(enumerate('ab', -2**63))",
          "list(enumerate(Countdown(2)))",
          "list(enumerate([1], 1.5))",
          "list(enumerate([1], '1'))",
          "list(enumerate([1], begin=1))",
          "list(enumerate([1], iterable=2))",
          "list(enumerate())",
          "list(enumerate([1], 2, 3))",
          "list(enumerate([1], 2, start=3))",
          "list(enumerate(5))",
          "list(zip([1, 2], 'ab'))",
          "list(zip())",
          "list(zip([1, 2, 3], [4, 5]))",
          "list(zip([1, 2], [1], strict=True))",
          "list(zip([1], [1], [1, 2], strict=True))",
          "list(zip('ab', 'abc', strict=True))",
          "list(zip([1, 2], [3, 4], strict=True))",
          "list(zip([1], [2], [3, 4], [5], strict=True))",
          "list(zip([1], 5))",
          "list(zip(Countdown(3), 'abcd'))",
          "list(zip(strict=True))",
          "list(reversed(range(3)))",
          "list(reversed(range(10, 0, -3)))",
          "list(reversed('abc'))",
          "list(reversed('h\\u00e9!'))",
          "list(reversed(b'ab'))",
          "list(reversed((1, 2)))",
          "list(reversed({1: 2, 3: 4}))",
          "list(reversed({1: 2, 3: 4}.items()))",
          "list(reversed({1: 2, 3: 4}.values()))",
          "reversed({1})",
          "reversed(5)",
          "reversed(Countdown(2))",
          "reversed()",
          "reversed([1], [2])",
      },
      kPrelude);
}

// Order matters in several rows: every comparison with nan is false, so max keeps whichever of nan
// and 1 came first, and min([3, 1, 1.0]) keeps the int 1. Adding 0.1 ten times plainly gives
// 0.9999999999999999 but compensated summation gives 1.0, so that row ties the method to the
// python3 in use. A str start is refused even with nothing to add.
TEST(VmIterationBuiltins, SumMinMaxSortedNextMatchCPython) {
  expect_rows_like_cpython(
      {
          "sum([1, 2], 10)",
          "sum([[1], [2]], [])",
          "sum([0.1] * 10)",
          "sum([1], start=5)",
          "sum(range(101))",
          "sum([2**63 - 1, 1])",
          "sum(Countdown(4))",
          "sum([1, 'a'])",
          "sum(['a'], '')",
          "sum([b'a'], b'')",
          "sum([], 'x')",
          "sum()",
          "sum([1], 2, 3)",
          "sum(iterable=[1])",
          "sum(5)",
          "sum(Broken())",
          "max([], default=0)",
          "max(1, 2, default=0)",
          "max([1, 3, 2], key=neg)",
          "min([3, 1, 1.0])",
          "max([float('nan'), 1])",
          "max([1, float('nan')])",
          "min()",
          "min(1, 'a')",
          "max(1, 'a')",
          "max('abc')",
          "min([[2], [1, 2]])",
          "max(1, 2, key=None)",
          "min(Countdown(4))",
          "max(Countdown(4), key=neg)",
          "min([1, 2], key=abs)",
          "max(5)",
          "min([], default=None)",
          "sorted([3, 1, 2], reverse=True)",
          "sorted([3, 1, 2], key=neg)",
          "sorted('bca')",
          "sorted(Countdown(3))",
          "sorted([1, 'a'])",
          "sorted()",
          "sorted([1], [2])",
          "sorted(5)",
          "sorted([2, 1], key=None, reverse=0)",
          "sorted([1, 'a'], key=neg)",
          "next(iter([]))",
          "next(iter([]), 7)",
          "next(iter('ab'))",
          "next(5)",
          "next([1])",
          "next(Countdown(2))",
          "next(Countdown(0), 'end')",
          "next(Broken())",
          "next()",
          "next(1, 2, 3)",
      },
      kPrelude);
}

// Where the texts are the interpreter's own: the newer empty-iterable text of min and max;
// keywords refused by the builtins that take exactly one or two positional values; the
// binder's text for an unknown keyword; min and max name the types of the items compared;
// enumerate without an iterable; and the builtins that return lists print them.
TEST(VmIterationBuiltins, OwnTexts) {
  // Each pair is an expression and the printed value or error expected. The two tuples passed to
  // max tie on 1, so the order is decided by 'a' against 2; the text still names the tuples, where
  // CPython names the inner int and str. Keywords given to all() and filter() are not counted as
  // arguments, hence the zero in their texts.
  expect_own_rows({
      {"max([])", "ValueError: max() iterable argument is empty"},
      {"list(zip([1], foo=1))", "TypeError: zip() got an unexpected keyword argument 'foo'"},
      {"sum([1], strt=2)", "TypeError: sum() got an unexpected keyword argument 'strt'"},
      {"min([1], foo=2)", "TypeError: min() got an unexpected keyword argument 'foo'"},
      {"sorted([1], foo=1)", "TypeError: sort() got an unexpected keyword argument 'foo'"},
      {"max([(1, 'a'), (1, 2)])",
       "TypeError: '>' not supported between instances of 'tuple' and 'tuple'"},
      {"min(())", "ValueError: min() iterable argument is empty"},
      {"all(iterable=[])", "TypeError: all() takes exactly one argument (0 given)"},
      {"filter(function=None, iterable=[1])", "TypeError: filter expected 2 arguments, got 0"},
      {"list(enumerate(start=1))", "TypeError: enumerate() missing required argument 'iterable'"},
      {"map(abs, [-1, -2])", "[1, 2]"},
      {"zip('ab', [1, 2])", "[('a', 1), ('b', 2)]"},
      {"enumerate('ab')", "[(0, 'a'), (1, 'b')]"},
      {"reversed([1, 2])", "[2, 1]"},
      {"filter(None, [0, 1])", "[1]"},
  });
}

// The counter of enumerate goes on past the largest 64-bit int as a big int.
TEST(VmIterationBuiltins, EnumerateCounterPromotesPastInt64) {
  // The counter takes the values 2**63 - 2, 2**63 - 1 and 2**63, so the last column prints -2, -1
  // and 0. The subtraction shows that the promoted counter also works in arithmetic.
  std::string src =
      "for i, c in enumerate('abc', 2**63 - 2):\n"
      "    print(i, c, i - 2**63)\n";
  EXPECT_EQ(run_program(src).output, testing::python_oracle(src));
}

// The builtins that call program code give every object back whatever the call did: map's
// function may raise midway and filter's may empty the list it walks.
TEST(VmIterationBuiltins, CallsIntoProgramCodeLeaveTheHeapClean) {
  // In the first program f(1) empties the list and returns True, so filter keeps 1, finds no more
  // items and prints [1] []. In the second, the list made by f(1) is already held when f(2)
  // raises, and has to be released on the error path.
  const char* const kPrograms[] = {
      "l = [1, 2, 3]\n"
      "def f(x):\n"
      "    while l:\n"
      "        l.pop()\n"
      "    return True\n"
      "print(list(filter(f, l)), l)\n",
      "def f(x):\n"
      "    if x == 2:\n"
      "        raise ValueError('two')\n"
      "    return [x]\n"
      "try:\n"
      "    list(map(f, [1, 2, 3]))\n"
      "except ValueError as e:\n"
      "    print('caught', e)\n",
      "d = {1: 'a'}\n"
      "def k(x):\n"
      "    return -x\n"
      "print(sorted(d, key=k), max([[1], [2]], key=len), min('bca', key=ord))\n",
      "class It:\n"
      "    def __init__(self):\n"
      "        self.i = 0\n"
      "    def __iter__(self):\n"
      "        return self\n"
      "    def __next__(self):\n"
      "        self.i += 1\n"
      "        if self.i > 3:\n"
      "            raise StopIteration\n"
      "        return [self.i]\n"
      "print(list(zip(It(), It(), It())), sum(It(), []))\n",
  };
  for (const char* src : kPrograms) {
    auto got = run_program(src);
    EXPECT_EQ(got.output, testing::python_oracle(src)) << src;
    // The first count is taken before the machine exists and the second after it is gone and
    // cycles are collected, so a difference means a reference that was never given back, not
    // garbage the program left in a cycle.
    EXPECT_EQ(got.live_after, got.live_before) << src;
  }
}

// An endless iterator stops at the time limit, and no handler can catch it.
TEST(VmIterationBuiltins, EndlessIteratorsEndAtTheTimeLimit) {
  ResourceLimits limits;
  // Seconds, then nanoseconds: 0.2 s for each program, counted from after compilation.
  limits.time_limit = Duration{0, 200'000'000};
  const std::string ones =
      "class Ones:\n"
      "    def __iter__(self):\n"
      "        return self\n"
      "    def __next__(self):\n"
      "        return 1\n";
  std::vector<std::string> kPrograms;
  // None of these can finish early: 1 is true, so all() goes on, and max() has to see every item.
  for (const char* call : {"sum(Ones())", "all(Ones())", "max(Ones())", "list(map(abs, Ones()))",
                           "list(zip(Ones(), Ones()))"}) {
    kPrograms.push_back(ones + "try:\n    " + call +
                        "\nexcept BaseException:\n    print('caught')\n");
  }
  // Here the program supplies no __next__ of its own, so the limit has to be noticed while the
  // builtin pulls items, not by counting the program's instructions. sorted() also stores what it
  // pulls, and time must still run out before memory does.
  for (const char* call :
       {"sum(itertools.count())", "max(itertools.repeat(1))", "sorted(itertools.cycle('ab'))"}) {
    kPrograms.push_back(std::string("import itertools\ntry:\n    ") + call +
                        "\nexcept BaseException:\n    print('caught')\n");
  }
  for (const std::string& src : kPrograms) {
    auto got = run_program(src, limits);
    // Searching backwards from position 0 makes this a prefix test, leaving the rest of the
    // message open. Program output comes before the error text, so a printed 'caught' would push
    // the prefix away from the start and fail the check.
    EXPECT_EQ(got.output.rfind("TimeoutError: time limit exceeded: ", 0), 0u) << got.output;
  }
}

// Results built from long iterators are charged before they grow past the memory limit.
TEST(VmIterationBuiltins, LongResultsStopAtTheMemoryLimit) {
  ResourceLimits limits;
  limits.max_memory = 1'000'000;
  // A range takes little room itself; the growth is in the list built from it. A billion items
  // exceed the bound a thousandfold even at one byte each. reversed() belongs here without list()
  // around it because it returns a list in this interpreter.
  for (const char* src : {"list(map(abs, range(10**9)))\n", "sorted(range(10**9))\n",
                          "reversed(range(10**9))\n", "list(range(10**9))\n"}) {
    auto got = run_program(src, limits);
    EXPECT_EQ(got.output.rfind("MemoryError: memory limit exceeded: ", 0), 0u) << src << got.output;
  }
}

}  // namespace
}  // namespace qor::interp
