// Storage that holds only immediates (a list of ints, the tables of a dict or set, the value
// stack and frames of a deep recursion, an argument pack) counts against the run's memory bound
// like heap entries do: each row grows one kind of storage without end, and must stop with the
// uncatchable MemoryError at the bound, both under a max memory and under the absolute cap
// alone (no max memory set), and never with the process's own out-of-memory failure.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "harness.hpp"

namespace qor::interp {
namespace {

using testing::run_program;

struct Row {
  const char* what;
  const char* program;
};

constexpr Row kRows[] = {
    {"list.append of an int", "x = []\nwhile True:\n    x.append(1)\n"},
    {"list.append of None", "x = []\nwhile True:\n    x.append(None)\n"},
    {"list.append of a function", "def f():\n    pass\nx = []\nwhile True:\n    x.append(f)\n"},
    {"list.append of a lambda", "g = lambda: 0\nx = []\nwhile True:\n    x.append(g)\n"},
    {"list.insert", "x = []\nwhile True:\n    x.insert(len(x), 0)\n"},
    {"list.extend", "x = []\nt = (1, 2, 3, 4, 5, 6, 7, 8)\nwhile True:\n    x.extend(t)\n"},
    {"list comprehension", "x = [None for _ in range(10**12)]\n"},
    {"generator expression", "print(any(x < 0 for x in range(10**13)))\n"},
    {"list()", "x = list(range(10**12))\n"},
    {"tuple()", "x = tuple(range(10**12))\n"},
    {"dict item store", "d = {}\ni = 0\nwhile True:\n    d[i] = None\n    i += 1\n"},
    {"dict comprehension", "d = {i: i for i in range(10**12)}\n"},
    {"set.add", "s = set()\ni = 0\nwhile True:\n    s.add(i)\n    i += 1\n"},
    {"set.add from a nested function",
     "def outer():\n    s = set()\n    def fill():\n        i = 0\n        while True:\n"
     "            s.add(i)\n            s.discard(i - 1)\n            s.add(i - 1)\n"
     "            i += 1\n    fill()\nouter()\n"},
    {"list.append from a nested function",
     "def outer():\n    x = []\n    def fill():\n        while True:\n            x.append(1)\n"
     "            x.append(x.pop())\n    fill()\nouter()\n"},
    {"set()", "print(len(set(range(10**9))))\n"},
    {"set comprehension", "s = {i for i in range(10**12)}\n"},
    {"argument pack", "def f(*a):\n    return len(a)\nf(*range(10**12))\n"},
    {"frames of a deep recursion", "def f(n):\n    return f(n + 1)\nf(0)\n"},
};

constexpr std::size_t kBound = std::size_t{48} << 20;

void expect_memory_error(const Row& row, const ResourceLimits& limits) {
  SCOPED_TRACE(row.what);
  auto out = run_program(row.program, limits);
  EXPECT_EQ(out.exit_kind, "Error");
  const std::string tail = " bytes > " + std::to_string(kBound) + " bytes\n";
  EXPECT_TRUE(out.output.starts_with("MemoryError: memory limit exceeded: ")) << out.output;
  EXPECT_TRUE(out.output.ends_with(tail)) << out.output;
}

ResourceLimits bounded(bool max_memory) {
  ResourceLimits limits;
  if (max_memory) {
    limits.max_memory = kBound;
  } else {
    limits.heap_cap = kBound;  // stands in for the default absolute cap
  }
  limits.recursion_limit = 100'000'000;  // the frames row must meet the memory bound first
  limits.time_limit = Duration{60, 0};   // a row that ignores the bound fails, not hangs
  return limits;
}

TEST(MemoryBound, ImmediateStorageStopsAtTheMaxMemory) {
  for (const Row& row : kRows) expect_memory_error(row, bounded(true));
}

TEST(MemoryBound, ImmediateStorageStopsAtTheAbsoluteCap) {
  for (const Row& row : kRows) expect_memory_error(row, bounded(false));
}

}  // namespace
}  // namespace qor::interp
