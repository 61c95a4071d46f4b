// Whole programs through the front end, the compiler and the machine, compared with python3 on
// the same text: printed output and the final uncaught exception. Every run must also leave
// the heap as it found it.

#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_EQ(got.output, python_oracle(p.source)) << p.name << "\n" << p.source;
  EXPECT_EQ(got.live_after, got.live_before) << p.name << ": heap entries leaked";
}

// Short programs that end in an uncaught exception (the longer straight-line programs are the
// corpus under tests/programs/vm/).
const Program kStraightLine[] = {
    {"unpack_too_many_iterator", "a, b = iter([1, 2, 3])\n"}, {"unpack_not_enough", "a, b = [1]\n"},
    {"unpack_star_not_enough", "a, *b, c = [1]\n"},           {"unpack_non_iterable", "a, b = 5\n"},
    {"key_error", "d = {'a': 1}\nprint(d['zz'])\n"},          {"index_error", "print([1, 2][5])\n"},
    {"name_error", "print(undefined_name_here)\n"},
};

// Where this system's texts are the newer ones rather than CPython 3.11's.
struct Differs {
  const char* source;
  const char* output;
};
const Differs kDiffers[] = {
    // A sized operand reports its length.
    {"a, b = [1, 2, 3]\n", "ValueError: too many values to unpack (expected 2, got 3)\n"},
    {"a, b = (1, 2, 3, 4)\n", "ValueError: too many values to unpack (expected 2, got 4)\n"},
    {"a, b = {'x': 1, 'y': 2, 'z': 3}\n",
     "ValueError: too many values to unpack (expected 2, got 3)\n"},
    {"d = {[1]: 2}\n", "TypeError: cannot use 'list' as a dict key (unhashable type: 'list')\n"},
    {"print(1 // 0)\n", "ZeroDivisionError: division by zero\n"},
    {"print(5 % 0)\n", "ZeroDivisionError: division by zero\n"},
};

TEST(VmPrograms, NewerTextsWhereTheyDiffer) {
  for (const Differs& d : kDiffers) {
    auto got = run_program(d.source);
    EXPECT_EQ(got.output, d.output) << d.source;
    EXPECT_EQ(got.live_after, got.live_before) << d.source;
  }
}

TEST(VmPrograms, StraightLineCodeMatchesCPython) {
  for (const Program& p : kStraightLine) expect_like_cpython(p);
}

// Augmented assignment mutates a mutable receiver, so every alias sees the change; immutable
// receivers are rebound.
const Program kInPlace[] = {
    {"list_mul_alias", "a = b = []\na *= 2\na += [1]\na *= 2\nprint(a, b, a is b)\n"},
    {"list_add_tuple", "l = [1]\nm = l\nl += (2,)\nl += 'xy'\nprint(l, m)\n"},
    {"list_add_self", "l = [1, 2]\nl += l\nprint(l)\n"},
    {"set_ops_alias", R"(
s = t = {1, 2}
s |= {3}
print(s, t)
s &= {1, 3}
print(s, t)
s -= {1}
print(s, t)
s ^= {3, 4}
print(sorted(s), sorted(t), s is t)
)"},
    {"dict_or_alias", "d = e = {'a': 1}\nd |= {'b': 2}\nprint(d, e, d is e)\n"},
    {"immutable_rebind", "a = b = (1,)\na += (2,)\nx = y = 'p'\nx += 'q'\nprint(a, b, x, y)\n"},
    {"list_add_int", "l = []\nl += 5\n"},
    {"str_add_int", "s = 'a'\ns += 1\n"},
    {"int_add_str", "i = 1\ni += 'a'\n"},
};

TEST(VmPrograms, InPlaceOperatorsSeeThroughAliases) {
  for (const Program& p : kInPlace) expect_like_cpython(p);
}

// Every program under tests/programs/vm/ whose expectation CPython gives.
TEST(VmPrograms, CorpusMatchesCPython) {
  const char* root = std::getenv("QOR_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::filesystem::path dir = std::filesystem::path(root) / "tests/programs/vm";
  ASSERT_TRUE(std::filesystem::exists(dir));
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".py") continue;
    std::string source = testing::read_file(entry.path());
    std::string name = entry.path().filename();
    Program p{name.c_str(), source.c_str()};
    expect_like_cpython(p);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace qor::interp

namespace qor::interp {
namespace {

// Collections that run while native code holds a read view (a sort, a comparison, a hash, a
// repr, a native loop over a program iterator) and the program, from inside the call, drops
// the last outside reference to a cycle that the view's holder reaches: every such cycle is
// gone once the run is over. The collector runs after every container allocation here.
TEST(VmPrograms, CyclesDroppedUnderAnOpenReaderAreCollected) {
  // Enough container allocations and instructions for a collection, in a method body.
  const std::string churn = "        for _ in range(300):\n            []\n";
  const std::string programs[] = {
      "l = [3, 1, 2]\nl.append(l)\nclass K:\n    def key(self, v):\n        global l\n"
      "        l = None\n" +
          churn + "        return 0\nl.sort(key=K().key)\nprint(l)\n",
      "class E:\n    def __eq__(self, other):\n        outer.clear()\n" + churn +
          "        return True\ninner = [E()]\ninner.append(inner)\nouter = [inner]\n"
          "inner = None\nprint(outer == [[E(), 1]], outer)\n",
      "class H:\n    def __hash__(self):\n        box.clear()\n" + churn +
          "        return 1\nt = (H(), [])\nt[1].append(t)\nbox = [t]\nt = None\n"
          "print(hash(box[0]) is not None, box)\n",
      "class R:\n    def __repr__(self):\n        box.clear()\n" + churn +
          "        return 'R'\nr = R()\nr.me = r\nbox = [r]\nr = None\nprint(repr(box), box)\n",
      "class It:\n    def __init__(self):\n        self.me = self\n        self.n = 0\n"
      "    def __iter__(self):\n        return self\n    def __next__(self):\n"
      "        global it\n        it = None\n" +
          churn +
          "        self.n += 1\n        if self.n > 2:\n            raise StopIteration\n"
          "        return self.n\nit = It()\nprint(list(it), it)\n",
  };
  ResourceLimits limits;
  limits.collection_interval = 1;
  for (const std::string& p : programs) {
    auto got = run_program(p, limits);
    EXPECT_EQ(got.output, python_oracle(p)) << p;
    EXPECT_EQ(got.live_after, got.live_before) << p << ": heap entries leaked";
  }
}

}  // namespace
}  // namespace qor::interp
