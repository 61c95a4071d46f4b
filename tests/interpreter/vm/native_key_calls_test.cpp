// Program functions called from native code as keys and callbacks (sorted, list.sort, min, max,
// map, filter): every shape of callee, keys that raise, recurse, call back into native code,
// reach the recursion limit or mutate the list being sorted, against python3; then the texts of
// this interpreter's own (the nested-call budget, what a nested run refuses) and the traceback
// of an exception that leaves a key.

#include "builtin_calls.hpp"

namespace qor::interp {
namespace {

using testing::expect_own_rows;
using testing::expect_rows_like_cpython;
using testing::run_program;

constexpr std::string_view kKeyPrelude =
    "def neg(x):\n"
    "    return -x\n"
    "def twice_then_neg(x):\n"
    "    y = x * 2\n"
    "    z = -y\n"
    "    return z\n"
    "def with_default(x, d=10):\n"
    "    return d - x\n"
    "def two(x, y):\n"
    "    return x\n"
    "def star(*a):\n"
    "    return -a[0]\n"
    "def kw_only(x, *, k=3):\n"
    "    return x % k\n"
    "def make_mod(k):\n"
    "    return lambda x: x % k\n"
    "def zero():\n"
    "    return 0\n"
    "def look(x):\n"
    "    return {1: 'a', 2: 'b', 3: 'c'}[x]\n"
    "class Box:\n"
    "    def __init__(self, v):\n"
    "        self.v = v\n"
    "    def key(self, x):\n"
    "        return (x - self.v) ** 2\n"

    "def deep(n):\n"
    "    if n == 0:\n"
    "        return 0\n"
    "    return deep(n - 1) + 1\n"
    "def inner_sorted(r):\n"
    "    return sorted(r, key=neg)[0]\n"
    "calls = []\n"
    "def logged(x):\n"
    "    calls.append(x)\n"
    "    return x\n"
    "def log_of(xs, key):\n"
    "    calls.clear()\n"
    "    r = sorted(xs, key=key)\n"
    "    return (r, list(calls))\n"
    "def fails_at(bad):\n"
    "    def k(x):\n"
    "        if x == bad:\n"
    "            raise KeyError(x)\n"
    "        return x\n"
    "    return k\n"
    "def sort_kept(xs, key):\n"
    "    try:\n"
    "        xs.sort(key=key)\n"
    "    except Exception as e:\n"
    "        return (repr(e), xs)\n"
    "    return xs\n"
    "shared = [3, 1, 2]\n"
    "def grow(x):\n"
    "    shared.append(x)\n"
    "    return x\n"
    "seen = []\n"
    "def watch(x):\n"
    "    seen.append(len(watched))\n"
    "    return -x\n"
    "watched = [5, 4, 6]\n"
    "def sort_watched():\n"
    "    watched.sort(key=watch)\n"
    "    return (watched, seen)\n"
    "def sort_grown():\n"
    "    try:\n"
    "        shared.sort(key=grow)\n"
    "    except ValueError as e:\n"
    "        return (str(e), shared)\n"
    "def deep_then_again():\n"
    "    try:\n"
    "        sorted([1], key=lambda x: deep(100000))\n"
    "    except RecursionError:\n"
    "        pass\n"
    "    return sorted([3, 1, 2], key=lambda x: deep(x * 50))\n";

// Each callee shape a key can have, each through the builtins that call keys, and what a key
// may do there: raise (the first error wins, the items untouched), recurse to the limit and
// give the depth back, call back into a sort, see the list empty and mutate it.
TEST(NativeKeyCalls, KeysOfEveryShapeMatchCPython) {
  expect_rows_like_cpython(
      {
          // plain functions, lambdas and their locals
          "sorted([3, 1, 2], key=neg)",
          "sorted([3, 1, 2], key=lambda x: -x)",
          "sorted([3, 1, 2], key=twice_then_neg)",
          "sorted([(1, 'b'), (0, 'c'), (1, 'a')], key=lambda p: p[1])",
          "sorted(['bb', 'a', 'ccc'], key=len, reverse=True)",
          "sorted(range(6), key=make_mod(3))",
          // callees that take the general way
          "sorted([3, 1, 2], key=with_default)",
          "sorted([3, 1, 2], key=lambda x, d=1: d * x)",
          "sorted([3, 1, 2], key=star)",
          "sorted([4, 5, 6], key=kw_only)",
          "sorted([3, 1, 2], key=Box(2).key)",
          "sorted([3, 1, 2], key=two)",
          "sorted([3, 1, 2], key=zero)",
          "sorted([3, 1, 2], key=5)",
          // each key called once, in item order
          "log_of([3, 1, 2, 1], logged)",
          "log_of([], logged)",
          // keys that raise: the first error ends the sort, the items stay as they were
          "sorted([1, 0, 2], key=look)",
          "sorted([1, 2, 3], key=fails_at(2))",
          "sort_kept([3, 2, 1], fails_at(2))",
          "sort_kept([3, 2, 1], fails_at(9))",
          "sorted([1, 'a'], key=lambda x: x)",
          "sorted([2, 1], key=lambda x: undefined_name)",
          // keys that call back into native code and into sorts of their own
          "sorted([[3, 1], [2], [0, 5]], key=inner_sorted)",
          "sorted([[3, 1], [2]], key=lambda r: max(r, key=neg))",
          "sorted([3, 1, 2], key=lambda x: sorted([x, -x], key=lambda y: y * y)[0])",
          // recursion inside a key: the limit is met and given back
          "sorted([3, 1, 2], key=lambda x: deep(x * 100))",
          "sorted([1], key=lambda x: deep(100000))",
          "deep_then_again()",
          // list.sort: the list looks empty to the key and may not be changed
          "sort_watched()",
          "sort_grown()",
          // min and max keys
          "max([1, -5, 3], key=abs)",
          "min([[1, 2], [0], [3, 4, 5]], key=len)",
          "max([1, -5, 3], key=neg)",
          "min(4, 2, 8, key=lambda x: x % 3)",
          "max([1, 0], key=look)",
          "min([], key=neg, default='none')",
          "max([2, 1], key=lambda x: deep(100000))",
          // map and filter callbacks
          "list(map(twice_then_neg, [1, 2]))",
          "list(map(lambda x: {1: 1}[x], [1, 0]))",
          "list(filter(lambda x: x % 2, range(7)))",
          "list(filter(fails_at(3), [1, 2, 3, 4]))",
      },
      kKeyPrelude);
}

// min and max over a list or tuple read its items in place, as its iterator would: a key that
// changes the list sees it change; int keys are weighed by their numbers and every other key
// through the general ordering (the first of equal keys wins, mixed kinds are refused with
// CPython's text). Sorts of number keys already in order, in reverse and with equal keys keep
// CPython's stable order.
TEST(NativeKeyCalls, MinMaxAndNumberSortsMatchCPython) {
  std::string prelude =
      "grown = [3, 1, 2]\n"
      "def grow_key(x):\n"
      "    if len(grown) < 6:\n"
      "        grown.append(x + 10)\n"
      "    return x\n"
      "shrunk = [5, 9, 1, 7]\n"
      "def shrink_key(x):\n"
      "    if shrunk:\n"
      "        shrunk.pop()\n"
      "    return -x\n"
      "pairs = [(i // 3, i) for i in range(90)]\n";
  expect_rows_like_cpython(
      {
          "max([3, 9, -2, 9, 4])",
          "min([3, 9, -2, 9, 4])",
          "max((1, 5, 2))",
          "min(list(range(1000, 0, -1)))",
          "max([1, 2.5, 2])",
          "min([True, 0, -1.5])",
          "max([10 ** 30, 5, -10 ** 40])",
          "max(['b', 'abc', 'b'])",
          "min([(1, 'b'), (1, 'a'), (0, 'z')])",
          "max([1, 'a'])",
          "min([[1], 2])",
          "min((), default=-1)",
          "max([7])",
          "max([(1, 'first'), (1, 'second'), (0, 'x')], key=lambda p: p[0])",
          "min([(1, 'first'), (1, 'second'), (2, 'x')], key=lambda p: p[0])",
          "(max(grown, key=grow_key), grown)",
          "(min(shrunk, key=shrink_key), shrunk)",
          "max([1, 2, 3], key=lambda x: 'a' if x == 2 else 1)",
          "sorted(list(range(300)))",
          "sorted(list(range(300, 0, -1)))",
          "sorted(list(range(300)), reverse=True)",
          "sorted([5, 3] + list(range(200)) + [1, 0])",
          "sorted(pairs, key=lambda p: p[0])[:12]",
          "sorted(pairs, key=lambda p: p[0], reverse=True)[:12]",
          "sorted(pairs, key=lambda p: (p[0], -p[1]))[:12]",
          "sorted(pairs, key=lambda p: (-p[0], p[1]), reverse=True)[:12]",
          "sorted(pairs)[-5:]",
      },
      prelude);
}

// Calls from native code nest through a budget of twelve: a key twelve sorts deep still runs,
// the thirteenth is refused with RecursionError, and the budget is whole again afterwards.
TEST(NativeKeyCalls, NestedKeysStopAtTheNativeCallBudget) {
  std::string prelude =
      "def nest(n):\n"
      "    if n == 0:\n"
      "        return 7\n"
      "    return sorted([n], key=lambda x: nest(n - 1))[0]\n"
      "def refused_then_fine():\n"
      "    try:\n"
      "        nest(13)\n"
      "    except RecursionError as e:\n"
      "        return ('refused', str(e), nest(12))\n";
  expect_own_rows(
      {
          {"nest(12)", "12"},
          {"nest(13)", "RecursionError: maximum recursion depth exceeded"},
          {"refused_then_fine()", "('refused', 'maximum recursion depth exceeded', 12)"},
          {"max([1, 2], key=lambda x: nest(13))",
           "RecursionError: maximum recursion depth exceeded"},
      },
      prelude);
}

// A key that needs the host (an external function, an OS function) is refused inside the nested
// run with the caller's name, as a catchable error; the sort then fails with it.
TEST(NativeKeyCalls, KeysThatNeedTheHostAreRefused) {
  auto got = run_program(
      "import os\n"
      "try:\n"
      "    sorted([2, 1], key=lambda x: os.getenv('HOME'))\n"
      "except NotImplementedError as e:\n"
      "    print('caught', e)\n"

      "print(sorted([2, 1], key=lambda x: -x))\n",
      {}, [](Vm&, HostRequest&) { return std::optional<Value>(Value::from_int(0)); });
  EXPECT_EQ(got.output,
            "caught sorted() key argument: OS function 'os.getenv' is not yet supported in this "
            "context\n"

            "[2, 1]\n");
  EXPECT_EQ(got.live_after, got.live_before) << "heap entries leaked";
}

}  // namespace
}  // namespace qor::interp
