// abs, bin, oct, hex, chr, ord, round, divmod and pow called by programs: argument binding and
// dispatch through the machine, results and error texts against python3, then the rows where
// this interpreter's texts are its own.

#include "builtin_calls.hpp"

namespace qor::interp {
namespace {

using testing::expect_own_rows;
using testing::expect_rows_like_cpython;

TEST(VmNumericBuiltins, OneArgumentBuiltinsMatchCPython) {
  expect_rows_like_cpython({
      "abs(-5)",        "abs(-2.5)",
      "abs(True)",      "abs(-2**63)",
      "abs(-2**70)",    "abs(-0.0)",
      "abs('a')",       "abs(None)",
      "abs()",          "abs(1, 2)",
      "bin(5)",         "bin(0)",
      "bin(-2**64)",    "bin(1.5)",
      "oct(8)",         "oct(True)",
      "oct(-2**63)",    "hex(255)",
      "hex(-255)",      "hex(2**70)",
      "hex('a')",       "hex()",
      "hex(1, 2)",      "chr(65)",
      "chr(233)",       "chr(0x1F600)",
      "chr(0x10FFFF)",  "chr(0x110000)",
      "chr(-1)",        "chr(True)",
      "chr()",          "ord('a')",
      "ord('\\u00e9')", "ord('\\U0001F600')",
      "ord('')",        "ord('ab')",
      "ord(5)",         "ord()",
  });
}

TEST(VmNumericBuiltins, RoundMatchesCPython) {
  expect_rows_like_cpython({
      "round(2.5)",
      "round(3.5)",
      "round(-2.5)",
      "round(0.5, 0)",
      "round(-0.4, 0)",
      "round(2.675, 2)",
      "round(662.725, 2)",
      "round(1e300, 400)",
      "round(1.5, None)",
      "round(25, -1)",
      "round(35, -1)",
      "round(15, -30)",
      "round(2**70)",
      "round(2**70, -5)",
      "round(5, 3)",
      "round(True)",
      "round(1234.5678, -2)",
      "round(float('nan'))",
      "round(float('inf'))",
      "round(float('nan'), 2)",
      "round('a')",
      "round(1.5, 'x')",
      "round(1.5, 1.0)",
      "round()",
      "round(1, 2, 3)",
      "round(number=2.5)",
      "round(2.567, ndigits=1)",
      "round(x=1)",
      "round(1.25, ndigits=None)",
  });
}

TEST(VmNumericBuiltins, DivmodAndPowMatchCPython) {
  expect_rows_like_cpython({
      "divmod(7, -2)",
      "divmod(-7, 2)",
      "divmod(7.5, 2)",
      "divmod(-7.5, 2)",
      "divmod(7, -2.0)",
      "divmod(2**70, 3)",
      "divmod(-2**63, -1)",
      "divmod(True, 2)",
      "divmod('a', 1)",
      "divmod(1, None)",
      "divmod(1)",
      "divmod(1, 2, 3)",
      "pow(2, 10)",
      "pow(2, 64)",
      "pow(2, -1)",
      "pow(-1, 2**100)",
      "pow(-1, 2**100 + 1)",
      "pow(2.0, 0.5)",
      "pow(2, 10, 1000)",
      "pow(2.0, 2, 5)",
      "pow(2, 3, 5.0)",
      "pow(2, 3, 0)",
      "pow(2, 10, 0)",
      "pow(3, 4, -5)",
      "pow(-3, 3, 5)",
      "pow(2, -1, 5)",
      "pow(2, -1, 4)",
      "pow(2, 3, -5)",
      "pow(2**70, 3, 1000)",
      "pow(2, 3, None)",
      "pow(True, 2)",
      "pow('a', 2)",
      "pow(2, 'a')",
      "pow()",
      "pow(2)",
      "pow(1, 2, 3, 4)",
  });
}

// Where the texts are the interpreter's own: keywords are refused by the builtins that take
// exactly one or two positional values, and pow's parameters cannot be named; strings hold no
// surrogates, ord() takes only str, chr() only ints of 64 bits; the newer division texts; big
// ints and floats do not mix in divmod.
TEST(VmNumericBuiltins, OwnTexts) {
  expect_own_rows({
      {"abs(x=1)", "TypeError: abs() takes exactly one argument (0 given)"},
      {"hex(5, x=1)", "TypeError: hex() takes exactly one argument (1 given)"},
      {"divmod(a=1, b=2)", "TypeError: divmod expected 2 arguments, got 0"},
      {"pow(base=2, exp=3)", "NotImplementedError: pow() does not yet support keyword arguments"},
      {"pow(2, 3, mod=5)", "NotImplementedError: pow() does not yet support keyword arguments"},
      {"chr(2**70)", "TypeError: an integer is required (got type int)"},
      {"chr(1.5)", "TypeError: an integer is required (got type float)"},
      {"divmod(1, 0)", "ZeroDivisionError: division by zero"},
      {"divmod(1, 0.0)", "ZeroDivisionError: division by zero"},
      {"divmod(2**70, 3.0)",
       "TypeError: unsupported operand type(s) for divmod(): 'int' and 'float'"},
      {"pow(0, -1)", "ZeroDivisionError: zero to a negative power"},
      {"pow(0.0, -1.5)", "ZeroDivisionError: zero to a negative power"},
      {"chr(0xD800)", "ValueError: chr() arg not in range(0x110000)"},
      {"ord(b'a')", "TypeError: ord() expected string of length 1, but bytes found"},
      {"pow(2, 2**100)", "OverflowError: exponent too large"},
      {"pow(2.0, 2**100)",
       "TypeError: unsupported operand type(s) for ** or pow(): 'float' and 'int'"},
  });
}

TEST(VmNumericBuiltins, PowerSizeIsCheckedBeforeComputing) {
  ResourceLimits limits;
  limits.max_memory = 1'000'000;
  auto got = testing::run_program(
      "try:\n    pow(10, 10_000_000)\nexcept BaseException:\n    print('caught')\n", limits);
  EXPECT_EQ(got.output.rfind("MemoryError: memory limit exceeded: ", 0), 0u) << got.output;
}

}  // namespace
}  // namespace qor::interp
