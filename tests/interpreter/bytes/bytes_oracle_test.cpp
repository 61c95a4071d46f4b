// The bytes methods through the machine, row for row against python3: results and error texts
// over all 256 byte values, empty and one-byte receivers, literals and heap bytes, every
// argument form and error path. The rows where this interpreter differs from CPython 3.11 on
// purpose are a separate table with the expected text written out. Every run must leave no
// heap entry behind.

#include <gtest/gtest.h>

#include "../vm/harness.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

// Python source put in front of each table. kind() tests type(e) is c, so an exception whose exact
// class is not listed prints as Exception; UnicodeDecodeError needs its own entry because it would
// not count as a ValueError. mk() turns numbers into bytes through hex digits: 171 gives 'a' from
// 171 // 16 = 10 and 'b' from 171 % 16 = 11. Since mk() itself uses join and fromhex, a break in
// either one disturbs all the tables.
constexpr const char* kPrelude =
    "KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'),\n"
    "         (OverflowError, 'OverflowError'), (AttributeError, 'AttributeError'),\n"
    "         (LookupError, 'LookupError'), (UnicodeDecodeError, 'UnicodeDecodeError')]\n"
    "def kind(e):\n"
    "    return ([n for c, n in KINDS if type(e) is c] or ['Exception'])[0]\n"
    "class Idx:\n"
    "    def __init__(self, n):\n"
    "        self.n = n\n"
    "    def __index__(self):\n"
    "        return self.n\n"
    "class Items:\n"
    "    def __init__(self, items):\n"
    "        self.items = items\n"
    "        self.i = 0\n"
    "    def __iter__(self):\n"
    "        return self\n"
    "    def __next__(self):\n"
    "        if self.i == len(self.items):\n"
    "            raise StopIteration\n"
    "        self.i += 1\n"
    "        return self.items[self.i - 1]\n"
    "HEXD = '0123456789abcdef'\n"
    "def mk(xs):\n"
    "    return bytes.fromhex(''.join([HEXD[x // 16] + HEXD[x % 16] for x in xs]))\n"
    "ALL = mk(range(256))\n"
    "HEAP = b'abc' + b'' \n";

// Gives each expression its own try block that prints one line, either the repr of the value or
// the kind and text of the exception, so a failing row does not stop the rows after it. Output
// line i therefore belongs to expression i, which expect_rows relies on; an expression must not
// print anything itself.
std::string table_program(const std::vector<std::string>& exprs) {
  std::string src = kPrelude;
  for (const std::string& e : exprs) {
    // The expression is pasted in as code, not as a string, so it must be valid Python on one
    // line: a syntax error in a single row keeps the whole program from running.
    src += "try:\n    r = " + e +
           "\n    print(repr(r))\nexcept Exception as e:\n    print(kind(e) + ':', e)\n";
  }
  return src;
}

// Splits at newlines without adding an empty entry for the newline that ends the text. Empty lines
// in the middle are kept, so the row numbers stay aligned with the expressions.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a newline is still kept: the end of the text takes the newline's place,
    // and start then becomes size + 1, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Runs the table in this interpreter only and compares it row by row with texts the caller
// supplies. The caller must pass one expected text per expression, because both vectors are read
// with the same index.
void expect_rows(const std::vector<std::string>& exprs, const std::vector<std::string>& expected) {
  testing::Outcome got = run_program(table_program(exprs));
  std::vector<std::string> ours = lines_of(got.output);
  // Must be fatal, since the loop below indexes ours by the expression's number. A program that
  // stopped early has too few lines, and the raw output in the message then shows where it
  // stopped.
  ASSERT_EQ(ours.size(), exprs.size()) << got.output;
  for (std::size_t i = 0; i < exprs.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << exprs[i];
  // Counted once for the whole table, so a failure here does not say which row kept an entry;
  // halving the table finds it.
  EXPECT_EQ(got.live_after, got.live_before) << "heap entries left behind";
}

// Gives the identical program to python3 and uses its lines as the expected texts. No result is
// written down here, so the rows must be ones on which both sides are meant to agree, including
// the wording of errors.
void expect_table_matches_python(const std::vector<std::string>& exprs) {
  std::vector<std::string> theirs = lines_of(python_oracle(table_program(exprs)));
  // Stops before the comparison when python3 is unable to run the program or prints a different
  // number of lines, so that an oracle problem is not reported as wrong results.
  ASSERT_EQ(theirs.size(), exprs.size()) << "python3 did not answer every row";
  expect_rows(exprs, theirs);
}

TEST(BytesOracle, SearchAndAffixes) {
  // Slice bounds are clamped, not refused: an end of -10**30 becomes 0 and a start of 10**30 lies
  // past the end, so both searches give -1. An empty needle matches at each position including the
  // end, so b'abc' counts 4 of them, 3 from index 1 and 1 from index 3. Matches do not overlap, so
  // b'aaaa' holds b'aa' twice. The row with two bad arguments pins which one is reported. Doubled
  // backslashes leave the escape for Python to read.
  expect_table_matches_python({
      "b'abc'.find(b'b')",
      "HEAP.find(b'c')",
      "b'abc'.find(b'', 3)",
      "b'abc'.find(b'b', 2, 1)",
      "b'abc'.rfind(b'')",
      "b'abc'.index(b'')",
      "b''.rfind(b'x')",
      "b''.find(b'')",
      "b'a'.find(b'a')",
      "b'a'.rfind(b'a', -1)",
      "b'aaaa'.count(b'aa')",
      "b'abc'.count(b'')",
      "b'abc'.count(b'', 1)",
      "b'abc'.count(b'', 3)",
      "b'abcabc'.rfind(b'abc')",
      "b'abcabc'.rindex(b'b', 0, 3)",
      "b'abcabc'.find(b'c', -2)",
      "b'abcabc'.find(b'a', -100, 100)",
      "b'abcabc'.find(b'c', 0, -10**30)",
      "b'abc'.find(b'b', 10**30)",
      "b'abc'.find(b'b', None, None)",
      "b'abc'.find(b'b', Idx(1))",
      "b'abc'.find(b'b', True)",
      "b'abc'.find(b'a', 'x')",
      "b'abc'.find('a', 'x')",
      "b'a'.index(b'b')",
      "b'a'.rindex(b'b')",
      "b'abc'.find(sub=b'a')",
      "ALL.find(b'\\xff')",
      "ALL.find(mk([0]))",
      "ALL.rfind(mk([128, 129]))",
      "ALL.count(mk([7]))",
      "ALL.index(b'\\x80', 100)",
      "b'abc'.startswith(b'')",
      "b'abc'.startswith(b'a')",
      "b'abc'.startswith(b'b', 1)",
      "b'abc'.startswith(b'a', 2, 1)",
      "b'abc'.startswith(())",
      "b'abc'.startswith((b'x', b'a'))",
      "b'abc'.endswith(b'c', -1)",
      "b'abc'.endswith(b'b', 0, 2)",
      "b'abc'.endswith((b'x', b'bc'))",
      "b'abc'.startswith('a')",
      "b'abc'.startswith(5)",
      "b'abc'.startswith(None)",
      "b''.startswith(b'')",
      "b''.endswith(b'a')",
  });
}

TEST(BytesOracle, ReplaceStripPadding) {
  // An empty pattern inserts before each byte and at the end: b'ab' becomes b'-a-b-', or b'-a-b'
  // with a count of 2. Odd padding in center depends on the width: b'ab' in 5 has 3 to place and
  // puts 2 on the left, while b'abc' in 6 also has 3 but puts 1 on the left. zfill keeps a sign in
  // front, so b'-42' in 5 is b'-0042'. Unlike a slice bound, a count of 2**64 is an OverflowError.
  expect_table_matches_python({
      "b'ab'.replace(b'', b'-')",
      "b'ab'.replace(b'', b'-', 2)",
      "b''.replace(b'', b'x')",
      "b''.replace(b'', b'x', 0)",
      "b'aaa'.replace(b'a', b'b', 0)",
      "b'aaa'.replace(b'a', b'bc', 2)",
      "b'aaa'.replace(b'aa', b'')",
      "b'abcabc'.replace(b'bc', b'X')",
      "b'abc'.replace(b'x', b'y')",
      "b'abc'.replace('a', b'b')",
      "b'abc'.replace(b'a', b'b', 'x')",
      "b'abc'.replace(b'a', b'b', 2**64)",
      "ALL.replace(b'\\x00', b'')[:3]",
      "b'  a  '.strip()",
      "b'xax'.strip(b'')",
      "b'\\x0ba'.lstrip()",
      "b'\\x1ca\\x1c'.strip()",
      "b'xyaxy'.strip(b'xy')",
      "b'xyaxy'.lstrip(b'xy')",
      "b'xyaxy'.rstrip(b'xy')",
      "b'abc'.strip(None)",
      "b'abc'.strip('a')",
      "ALL.strip() == ALL",
      "ALL.strip(ALL[:128])",
      "b''.strip()",
      "b'ab'.center(4, b'*')",
      "b'ab'.center(5, b'*')",
      "b'abc'.center(6, b'*')",
      "b'abc'.center(2)",
      "b'ab'.ljust(4, b'*')",
      "b'ab'.rjust(4, b'\\xff')",
      "b'ab'.rjust(-3)",
      "b'ab'.center('4')",
      "b'ab'.center(Idx(4))",
      "b'ab'.ljust(width=4)",
      "b'-42'.zfill(5)",
      "b'+'.zfill(3)",
      "b''.zfill(3)",
      "b'abc'.zfill(-1)",
      "b'abc'.zfill()",
      "b'abc'.zfill('x')",
      "b'abc'.removeprefix(b'ab')",
      "b'abc'.removeprefix(b'x')",
      "b'abc'.removesuffix(b'')",
      "b'abc'.removesuffix(b'bc')",
      "b'abc'.removeprefix('a')",
      "b'abc'.removeprefix()",
  });
}

TEST(BytesOracle, CaseAndPredicates) {
  // Only ASCII letters have case here, so byte 0xe9 passes through upper() unchanged. The counting
  // rows slice with ALL[i:i+1] because ALL[i] would be an int; they give 52 letters, 10 digits, 6
  // whitespace bytes and 128 ASCII bytes. On empty bytes isascii() is True while isalpha(),
  // isalnum() and istitle() are False. casefold, encode and isnumeric exist on str but not on
  // bytes, so those rows expect an AttributeError.
  expect_table_matches_python({
      "ALL.lower()",
      "ALL.upper()",
      "ALL.swapcase()",
      "ALL.capitalize()",
      "ALL.title()",
      "b'hello WORLD 1\\xe9'.upper()",
      "b'hELLO wORLD'.capitalize()",
      "b'1abc'.capitalize()",
      "b'a1b c-d'.title()",
      "b''.lower()",
      "[ALL[i:i+1].isalpha() for i in range(256)].count(True)",
      "[ALL[i:i+1].isdigit() for i in range(256)].count(True)",
      "[ALL[i:i+1].isalnum() for i in range(256)].count(True)",
      "[ALL[i:i+1].isspace() for i in range(256)].count(True)",
      "[ALL[i:i+1].islower() for i in range(256)].count(True)",
      "[ALL[i:i+1].isupper() for i in range(256)].count(True)",
      "[ALL[i:i+1].isascii() for i in range(256)].count(True)",
      "[ALL[i:i+1].istitle() for i in range(256)].count(True)",
      "b'Hello World'.istitle()",
      "b'HeLlo'.istitle()",
      "b'1A'.istitle()",
      "b'123'.istitle()",
      "b'abc1'.islower()",
      "b'123'.islower()",
      "b'ABC1'.isupper()",
      "b'\\t\\n '.isspace()",
      "b'\\x1c'.isspace()",
      "b'\\x80'.isascii()",
      "b''.isascii()",
      "b''.isalpha()",
      "b''.isalnum()",
      "b''.istitle()",
      "b'a'.lower(1)",
      "b'a'.lower(x=1)",
      "b'a'.casefold()",
      "b'a'.encode()",
      "b'a'.isnumeric()",
      "b'a'.nosuch()",
      "b'x'.upper() == (b'x' + b'').upper()",
  });
}

TEST(BytesOracle, JoinSplitPartition) {
  // Splitting on whitespace drops empty pieces and splitting on a separator keeps them:
  // b''.split() is an empty list, b''.split(b',') holds one empty piece. The direction matters
  // when matches could overlap: b'aaa' split on b'aa' gives b'' and b'a', rsplit gives b'a' and
  // b''. Bytes 0x1c and 0x85 are not whitespace, so ALL.split() has 3 pieces, cut at 9 to 13 and
  // at 32. b'-'.join(b'ab') fails because iterating bytes yields ints.
  expect_table_matches_python({
      "b', '.join([b'a', b'b', b'c'])",
      "b'-'.join([])",
      "b'-'.join([b'x'])",
      "b'-'.join((b'x', b'y'))",
      "b''.join(x for x in [b'a', b'b'])",
      "b'-'.join(Items([b'a', HEAP]))",
      "b'-'.join({b'k': 1})",
      "b'-'.join([b'a', 'b'])",
      "b'-'.join(5)",
      "b'-'.join(b'ab')",
      "b'-'.join('ab')",
      "b'-'.join(Items([b'a', 1]))",
      "b'a'.join()",
      "b' a  b '.split()",
      "b''.split()",
      "b'   '.split()",
      "b'a\\x1cb\\x85c'.split()",
      "b'  a b c  '.split(None, 1)",
      "b'  a b c  '.rsplit(None, 1)",
      "b' a b '.split(None, 0)",
      "b' a b '.rsplit(None, 0)",
      "b'a b c'.rsplit(maxsplit=1)",
      "b'a,b,'.split(b',')",
      "b''.split(b',')",
      "b'a,b,c'.split(b',', 1)",
      "b'a,b,c'.rsplit(b',', 1)",
      "b'a,b'.split(b',', 0)",
      "b'a,b'.split(b',', -5)",
      "b'aaa'.split(b'aa')",
      "b'aaa'.rsplit(b'aa')",
      "b'a,b'.split(sep=b',')",
      "b'a,b'.split(b'')",
      "b'a,b'.split(',')",
      "b'a,b'.split(b',', 'x')",
      "b'a,b'.split(b',', 2**64)",
      "ALL.split(b'\\x80')[1][:2]",
      "len(ALL.split())",
      "b'a\\nb\\r\\nc\\rd'.splitlines()",
      "b'a\\nb\\r\\nc\\rd\\n'.splitlines(True)",
      "b'a\\x0bb\\x0cc\\x1cd'.splitlines()",
      "b''.splitlines()",
      "b'\\n\\n'.splitlines()",
      "b'a\\n'.splitlines(keepends=1)",
      "b'a\\n'.splitlines('x')",
      "b'a\\n'.splitlines(None)",
      "b'a=b=c'.partition(b'=')",
      "b'a=b=c'.rpartition(b'=')",
      "b'abc'.partition(b'=')",
      "b'abc'.rpartition(b'=')",
      "b'abc'.partition(b'')",
      "b'abc'.partition('=')",
      "b'abc'.partition()",
      "b''.rpartition(b'x')",
  });
}

TEST(BytesOracle, HexFromhexDecode) {
  // A positive group size counts from the right and a negative one from the left: five bytes with
  // 2 give 01:0203:0405, with -2 they give 0102:0304:05. A size of 0, or one larger than the
  // input, writes no separator. fromhex allows spaces between bytes but not inside one, so '0 1'
  // is an error.
  expect_table_matches_python({
      "b'\\x01\\xab'.hex()",
      "b''.hex()",
      "ALL.hex()[250:270]",
      "len(ALL.hex())",
      "b'\\x01\\x02\\x03\\x04\\x05'.hex(':', 2)",
      "b'\\x01\\x02\\x03\\x04\\x05'.hex(':', -2)",
      "b'\\x01\\x02\\x03\\x04\\x05'.hex(':', 0)",
      "b'\\x01\\x02\\x03\\x04\\x05'.hex(':', 10)",
      "b'\\x01\\x02\\x03\\x04\\x05'.hex(':')",
      "b'\\x01\\x02'.hex(b'-')",
      "b'\\x01\\x02'.hex(':', 'x')",
      "b'\\x01\\x02\\x03'.hex(sep=' ', bytes_per_sep=Idx(-1))",
      "b''.hex(':', 3)",
      "bytes.fromhex('')",
      "bytes.fromhex('  ')",
      "bytes.fromhex('0 1')",
      "bytes.fromhex('\\xe9\\xe9')",
      "bytes.fromhex('zz')",
      "bytes.fromhex('01 zz')",
      "bytes.fromhex(b'01')",
      "bytes.fromhex([1])",
      "bytes.fromhex(1)",
      "bytes.fromhex()",
      "b''.fromhex('ff00')",
      "b'abc'.decode()",
      "b'\\xc3\\xa9'.decode('utf-8')",
      "b'\\xe9'.decode('latin-1')",
      "b'\\xff'.decode()",
      "b'\\xff'.decode('ascii', 'replace')",
      "b'\\xff'.decode(errors='ignore')",
      "b'a'.decode('nosuch')",
      "b'a'.decode(1)",
      "b'a'.decode('utf-8', 'strict', 3)",
  });
}

// Where the texts are the newer ones, or where bytes-like means bytes only.
TEST(BytesOracle, KeptTexts) {
  // A tuple given to startswith is type-checked to its end even though b'a' already matches at
  // index 0. Without a separator hex ignores the group size, so bytes_per_sep='x' raises nothing.
  std::vector<std::string> exprs = {
      "b'abc'.find(98)",
      "98 in b'abc'",
      "b'abc'.startswith((b'a', 1))",
      "b'abc'.startswith((b'a', 'b'))",
      "b'ab'.center(4, b'**')",
      "bytes.fromhex('abc')",
      "b'abc'.find(b'', 5)",
      "b'abc'.count(b'', 5)",
      "b'abc'.index(b'', 4)",
      "b'abc'.startswith(b'', 10)",
      "b'abc'.rfind(b'', 2, 1)",
      "b'\\x01\\x02'.hex(':', 2**31)",
      "b'abc'.find('a')",
      "b'abc'.find()",
      "b'abc'.find(b'a', 0, 1, 2)",
      "b'abc'.startswith()",
      "b'abc'.endswith(b'c', 0, 3, 4)",
      "b'abc'.replace(old=b'a', new=b'b')",
      "b'abc'.replace(b'a')",
      "b'abc'.replace(b'a', 1)",
      "b'abc'.strip(1)",
      "b'abc'.strip(b'a', b'b')",
      "b'ab'.center()",
      "b'ab'.center(4, b'*', 1)",
      "b'ab'.center(4, '*')",
      "b'abc'.removeprefix(1)",
      "b'a'.join(iterable=[])",
      "b'a,b'.split(1)",
      "b'a,b'.split(b',', 1, 2)",
      "b'\\x01\\x02'.hex('--')",
      "b'\\x01\\x02'.hex('\\xe9')",
      "b'\\x01'.hex(1)",
      "b'\\x01\\x02'.hex(bytes_per_sep='x')",
      "bytes.fromhex(' 01 ab\\u3000FF ')",
  };
  // Paired with exprs by position, so a row is added or removed at the same place in both lists.
  // Neighbouring literals with no comma between them form one entry.
  std::vector<std::string> expected = {
      "TypeError: a bytes-like object is required",
      "True",
      "TypeError: startswith first arg must be bytes or a tuple of bytes, not tuple containing "
      "int at index 1",
      "TypeError: startswith first arg must be bytes or a tuple of bytes, not tuple containing "
      "str at index 1",
      "TypeError: bytes.center() argument 2 must be a byte string of length 1, not bytes of "
      "length 2",
      "ValueError: fromhex() arg must contain an even number of hexadecimal digits",
      "-1",
      "0",
      "ValueError: subsection not found",
      "False",
      "-1",
      "OverflowError: Python int too large to convert to C int",
      "TypeError: a bytes-like object is required, not 'str'",
      "TypeError: bytes.find expected at least 1 argument, got 0",
      "TypeError: bytes.find expected at most 3 arguments, got 4",
      "TypeError: bytes.startswith expected at least 1 argument, got 0",
      "TypeError: bytes.endswith expected at most 3 arguments, got 4",
      "b'bbc'",
      "TypeError: replace() missing 1 required positional argument: 'new'",
      "TypeError: a bytes-like object is required",
      "TypeError: a bytes-like object is required",
      "TypeError: bytes.strip expected at most 1 argument, got 2",
      "TypeError: bytes.center expected at least 1 argument, got 0",
      "TypeError: bytes.center expected at most 2 arguments, got 3",
      "TypeError: a bytes-like object is required, not 'str'",
      "TypeError: a bytes-like object is required",
      "TypeError: bytes.join() takes exactly one argument (0 given)",
      "TypeError: a bytes-like object is required",
      "TypeError: split expected at most 2 arguments, got 3",
      "ValueError: sep must be a single ASCII character",
      "ValueError: sep must be a single ASCII character",
      "TypeError: sep must be str or bytes",
      "'0102'",
      "b'\\x01\\xab\\xff'",
  };
  expect_rows(exprs, expected);
}

// hex with every separator and grouping in -4..4 against python3 on random inputs, and
// fromhex reading each back.
TEST(BytesOracle, HexGroupingOnRandomInputs) {
  // The generator is plain integer arithmetic from a fixed seed, so both interpreters draw the
  // same inputs; the first draw is 1406932606, and modulo 12 that makes a first value of 10 bytes.
  // Lengths run from 0 to 11. The periods 4 and 9 share no factor, so 36 rounds cover each pairing
  // of separator and group size. Reading back uses a space because fromhex skips spaces but
  // rejects ':'. The hash is compared only with itself, since string hashes differ between
  // processes.
  std::string program =
      "HEXD = '0123456789abcdef'\n"
      "def mk(xs):\n"
      "    return bytes.fromhex(''.join([HEXD[x // 16] + HEXD[x % 16] for x in xs]))\n"
      "seed = 12345\n"
      "def rnd():\n"
      "    global seed\n"
      "    seed = (seed * 1103515245 + 12345) % 2147483648\n"
      "    return seed\n"
      "bad = 0\n"
      "out = []\n"
      "for i in range(1000):\n"
      "    b = mk([rnd() % 256 for _ in range(rnd() % 12)])\n"
      "    sep = [':', ' ', b'-', '_'][i % 4]\n"
      "    n = i % 9 - 4\n"
      "    h = b.hex(sep, n)\n"
      "    out.append(h)\n"
      "    if bytes.fromhex(b.hex(' ', n)) != b:\n"
      "        bad += 1\n"
      "print(bad)\n"
      "print(len('|'.join(out)))\n"
      "print(hash('|'.join(out)) == hash('|'.join(out)), '|'.join(out)[:200])\n"
      "print('|'.join(out)[-200:])\n";
  // Compared as one text, not through expect_rows, because the program prints totals and excerpts,
  // not one line per expression.
  testing::Outcome got = run_program(program);
  EXPECT_EQ(got.output, python_oracle(program));
  // The first line is the number of values that did not survive hex and fromhex; it has to be 0 in
  // its own right, not merely equal to python3's count.
  EXPECT_EQ(lines_of(got.output)[0], "0");
}

}  // namespace
}  // namespace qor::interp
