// The module functions of collections, functools, dataclasses and unicodedata through the whole
// machine: error rows compared with python3 (or with their own text where this interpreter
// deliberately differs), each run as its own program so that the heap's live count is checked
// after every one; and the limits: a million-field namedtuple, a tiny time limit, a
// normalization beyond the memory limit.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../vm/harness.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

constexpr const char* kPrelude = R"(from collections import namedtuple
from functools import reduce
from dataclasses import dataclass, is_dataclass
import unicodedata
@dataclass
class Point:
    x: int
    y: int = 0
@dataclass(frozen=True)
class Frozen:
    x: int
    y: list = None
class Plain:
    pass
class Name:
    def __str__(self):
        raise ValueError('no str')
class Boom:
    def __iter__(self):
        return self
    def __next__(self):
        raise RuntimeError('iteration failed')
def third(a, b):
    if b == 3:
        raise ValueError('third item')
    return a + b
)";

struct Row {
  std::string statement;
  // The expected output when this interpreter deliberately differs from CPython 3.11 (3.14
  // texts, initial by keyword, the unicodedata texts of this module).
  std::optional<std::string> own;
};

// Every row ends the program with an uncaught exception or prints its value.
const std::vector<Row> kRows = {
    // namedtuple
    {"namedtuple('P')", {}},
    {"namedtuple()", {}},
    {"namedtuple('P', 'x', True)", {}},
    {"namedtuple('P', 'x', verbose=True)", {}},
    {"namedtuple('P', 'x', typename='Q')", {}},
    {"namedtuple('P', 5)", {}},
    {"namedtuple('P', [1, 2])", {}},
    {"namedtuple('P', ['x', Name()])", {}},
    {"namedtuple(Name(), 'x')", {}},
    {"namedtuple('P', 'x', defaults=5)", {}},
    {"namedtuple('P', 'x y', defaults=[1, 2, 3])", {}},
    {"namedtuple('P', 'x', defaults=Boom())", {}},
    {"namedtuple('P', Boom())", {}},
    {"namedtuple('P', 'a b a')", {}},
    {"namedtuple('P', 'a _b')", {}},
    {"namedtuple('P', 'a def')", {}},
    {"print(namedtuple('P', 'x y', defaults=[[1]], module=[2])._field_defaults)", {}},
    // reduce
    {"reduce(third, [1, 2, 3, 4])", {}},
    {"reduce(third, [], None)", {}},
    {"print(reduce(third, [], None))", {}},
    {"reduce(third, [])", {}},
    {"reduce(third, 5)", {}},
    {"reduce(5, [1, 2])", {}},
    {"reduce(third, Boom())", {}},
    {"reduce(third, Boom(), [1])", {}},
    {"print(reduce(lambda a, b: [a, b], [[1], [2]], initial=[0]))", "[[[0], [1]], [2]]\n"},
    {"reduce(third)", "TypeError: reduce() takes at least 2 positional arguments (1 given)\n"},
    {"print(reduce(lambda a, b: a + [b], [1, 2], initial=[]))", "[1, 2]\n"},
    {"reduce(third, [1], x=[])", "TypeError: reduce() got an unexpected keyword argument 'x'\n"},
    // is_dataclass
    {"print(is_dataclass(Point), is_dataclass(Point(1)), is_dataclass(Plain), "
     "is_dataclass(Plain()), is_dataclass(5), is_dataclass('Point'), is_dataclass(None))",
     {}},
    {"print(is_dataclass(dataclass), is_dataclass(namedtuple('P', 'x')))", {}},
    {"print(Frozen(1, [2]), is_dataclass(Frozen), is_dataclass(Frozen(1)))", {}},
    {"f = Frozen(1)\nf.x = [2]", {}},
    {"Frozen()", {}},
    {"is_dataclass()", "TypeError: is_dataclass() takes exactly one argument (0 given)\n"},
    {"is_dataclass(Point, Plain)",
     "TypeError: is_dataclass() takes exactly one argument (2 given)\n"},
    {"is_dataclass(Point, k=[1])",
     "TypeError: is_dataclass() takes exactly one argument (1 given)\n"},
    {"is_dataclass(obj=Point)", "TypeError: is_dataclass() takes exactly one argument (0 given)\n"},
    // unicodedata
    {"unicodedata.name('\\0')", {}},
    {"print(unicodedata.name('\\0', [1]))", {}},
    {"unicodedata.name([1])", {}},
    {"unicodedata.lookup('no such name')", "KeyError: undefined character name 'no such name'\n"},
    {"unicodedata.lookup([1])", "TypeError: expected string, not list\n"},
    {"unicodedata.category([1])", {}},
    {"unicodedata.category('ab')",
     "TypeError: category(): argument must be a unicode character, not a string of length 2\n"},
    {"unicodedata.combining(x=[1])",
     "TypeError: combining() takes exactly one argument (0 given)\n"},
    {"unicodedata.normalize('NFC', [1])", {}},
    {"unicodedata.normalize([1], 'x')", {}},
    {"unicodedata.normalize('nfc', 'x')", {}},
    {"unicodedata.normalize('NFC', unistr=[1])", {}},
    {"unicodedata.is_normalized('NFC', [1])", {}},
    {"unicodedata.is_normalized('NFX', 'a')", {}},
};

TEST(ModuleFunctions, ErrorRowsMatchCPythonAndReleaseEveryValue) {
  for (const Row& row : kRows) {
    std::string source = std::string(kPrelude) + row.statement + "\n";
    testing::Outcome got = run_program(source);
    std::string want;
    if (row.own) {
      want = *row.own;
    } else {
      want = python_oracle(source);
    }
    EXPECT_EQ(got.output, want) << row.statement;
    EXPECT_EQ(got.live_after, got.live_before) << "heap entries leaked: " << row.statement;
  }
}

TEST(ModuleFunctions, HostCallInsideReduceIsRefusedWithItsName) {
  auto got = run_program(std::string(kPrelude) + "reduce(lambda a, b: host_function(a), [1, 2])\n");
  EXPECT_EQ(got.output,
            "NotImplementedError: reduce(): external function 'host_function' is not yet "
            "supported in this context\n");
  EXPECT_TRUE(got.host_calls.empty());
  EXPECT_EQ(got.live_after, got.live_before);
}

// Repeated names are found with hash sets: a million fields, and a million repeats renamed,
// finish well inside a test's time, where pairwise scans would run for many minutes.
TEST(ModuleFunctions, MillionFieldNamedtupleIsLinear) {
  auto got = run_program(std::string(kPrelude) +
                         "P = namedtuple('P', ' '.join([f'a{i}' for i in range(10**6)]))\n"
                         "print(len(P._fields), P._fields[-1])\n"
                         "Q = namedtuple('Q', 'a ' * 10**6, rename=True)\n"
                         "print(len(Q._fields), Q._fields[:3], Q._fields[-1])\n");
  EXPECT_EQ(got.output, "1000000 a999999\n1000000 ('a', '_1', '_2') _999999\n");
  EXPECT_EQ(got.live_after, got.live_before);
}

TEST(ModuleFunctions, MillionFieldNamedtupleStopsAtATinyTimeLimit) {
  ResourceLimits limits;
  limits.time_limit = Duration{0, 1};
  auto got = run_program(std::string("from collections import namedtuple\n"
                                     "text = 'a ' * 10**6\n"
                                     "print('before')\n"
                                     "namedtuple('Q', text, rename=True)\n"
                                     "print('after')\n"),
                         limits);
  EXPECT_TRUE(got.output.starts_with("before\nTimeoutError: ")) << got.output;
  EXPECT_EQ(got.live_after, got.live_before);
}

TEST(ModuleFunctions, NormalizeBeyondTheMemoryLimitIsAMemoryError) {
  ResourceLimits limits;
  limits.max_memory = std::size_t{3} << 19;
  // U+FDFA decomposes into 18 characters: 300 KB of text would become 3.3 MB, past the 1.5 MB
  // limit; the MemoryError of the limit ends the run through every handler.
  auto got = run_program(std::string("import unicodedata\n"
                                     "s = '\\ufdfa' * 100000\n"
                                     "print(len(s))\n"
                                     "try:\n"
                                     "    unicodedata.normalize('NFKD', s)\n"
                                     "except MemoryError:\n"
                                     "    print('caught')\n"
                                     "print('after')\n"),
                         limits);
  EXPECT_TRUE(got.output.starts_with("100000\nMemoryError")) << got.output;
  EXPECT_EQ(got.live_after, got.live_before);
}

}  // namespace
}  // namespace qor::interp
