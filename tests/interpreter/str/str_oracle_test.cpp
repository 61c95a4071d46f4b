// The str methods through the machine, row for row against python3: results and error texts
// over ASCII, Greek, CJK and emoji receivers, every argument form and every error path. The
// rows where this interpreter differs from CPython 3.11 on purpose (fixed character sets, its
// own argument texts, the 3.14 texts) are a separate table with the expected text written out.
// Every run must leave no heap entry behind.

#include <gtest/gtest.h>

#include "../vm/harness.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

// Python source put before each table, so both interpreters run the same helpers. kind() compares
// exact types: a UnicodeEncodeError is not reported as its base ValueError, whatever the order of
// KINDS, and a type outside the list prints as 'Exception'. Idx is an index that is not an int,
// Bad fails during the index conversion, and Chars is a one-shot iterator without a length, so
// join has to consume it through __next__.
constexpr const char* kKindOf =
    "KINDS = [(TypeError, 'TypeError'), (ValueError, 'ValueError'),\n"
    "         (OverflowError, 'OverflowError'), (AttributeError, 'AttributeError'),\n"
    "         (LookupError, 'LookupError'), (UnicodeEncodeError, 'UnicodeEncodeError'),\n"
    "         (ZeroDivisionError, 'ZeroDivisionError')]\n"
    "def kind(e):\n"
    "    return ([n for c, n in KINDS if type(e) is c] or ['Exception'])[0]\n"
    "class Idx:\n"
    "    def __init__(self, n):\n"
    "        self.n = n\n"
    "    def __index__(self):\n"
    "        return self.n\n"
    "class Bad:\n"
    "    def __index__(self):\n"
    "        raise ValueError('bad index')\n"
    "class Chars:\n"
    "    def __init__(self, items):\n"
    "        self.items = items\n"
    "        self.i = 0\n"
    "    def __iter__(self):\n"
    "        return self\n"
    "    def __next__(self):\n"
    "        if self.i == len(self.items):\n"
    "            raise StopIteration\n"
    "        self.i += 1\n"
    "        return self.items[self.i - 1]\n";

// Builds one program for the whole table. Each expression has its own try, so a row that raises
// still prints its line and the later rows run. A syntax error in a row would stop the entire
// program, not just that row.
std::string table_program(const std::vector<std::string>& exprs) {
  std::string src = kKindOf;
  for (const std::string& e : exprs) {
    // Row and output line are matched by position, so a row must print exactly one line. repr
    // keeps that true for results with line breaks, as 'a\n' prints with its escape; an error
    // prints as kind and message, such as "ValueError: substring not found".
    src += "try:\n    r = " + e +
           "\n    print(repr(r))\nexcept Exception as e:\n    print(kind(e) + ':', e)\n";
  }
  return src;
}

// Splits at newlines without adding an empty line for the final one: "a\nb\n" gives a and b. Blank
// lines inside the text are kept, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a newline ends at the end of the text. Left at npos, nl + 1 would wrap
    // to 0 and the loop would start over for ever.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Runs the table on this interpreter only and compares line by line. `expected` must be at least
// as long as `exprs`, because only the number of printed lines is checked before both are indexed.
void expect_rows(const std::vector<std::string>& exprs, const std::vector<std::string>& expected) {
  testing::Outcome got = run_program(table_program(exprs));
  std::vector<std::string> ours = lines_of(got.output);
  ASSERT_EQ(ours.size(), exprs.size()) << got.output;
  for (std::size_t i = 0; i < exprs.size(); ++i) EXPECT_EQ(ours[i], expected[i]) << exprs[i];
  // The count covers the whole program, so a leak in one row fails the table without naming the
  // row.
  EXPECT_EQ(got.live_after, got.live_before) << "heap entries left behind";
}

void expect_table_matches_python(const std::vector<std::string>& exprs) {
  std::vector<std::string> theirs = lines_of(python_oracle(table_program(exprs)));
  // The fatal assertion returns before expect_rows could index past the end of a short answer.
  ASSERT_EQ(theirs.size(), exprs.size()) << "python3 did not answer every row";
  expect_rows(exprs, theirs);
}

TEST(StrOracle, SearchAndPositions) {
  // Positions count characters, not UTF-8 bytes: 'αβγαβγ'.find('γ', 3) is 5, where the byte offset
  // is 10. An empty needle matches at the end but not beyond it: 'abc'.find('', 3) is 3 and
  // find('', 10) is -1, and count('') is 4. Huge bounds are clamped rather than refused. A tuple
  // of prefixes is tried in order, so ('a', 1) succeeds before the 1 is looked at, while ('x', 1)
  // raises TypeError.
  expect_table_matches_python({
      "'héllo'.find('l')",
      "'héllo'.index('o', -1)",
      "'héllo'.rfind('l')",
      "'αβγαβγ'.find('γ', 3)",
      "'αβγαβγ'.rfind('α', 0, 3)",
      "'αβγαβγ'.rindex('β', -3)",
      "'中文字中文'.find('文', 2)",
      "'中文字中文'.count('文')",
      "'a😀b😀c'.find('b')",
      "'a😀b😀c'.rfind('😀')",
      "'a😀b😀c'.index('c', -1)",
      "'abc'.find('', 10)",
      "'abc'.find('', 3)",
      "'abc'.find('', 2, 1)",
      "'abc'.rfind('')",
      "'abc'.rfind('', 10)",
      "'abc'.rfind('', 1, 2)",
      "'abc'.index('', 4)",
      "'abc'.rindex('', 2, 1)",
      "'abc'.count('')",
      "'abc'.count('', 1)",
      "'abc'.count('', 2, 1)",
      "'abc'.count('', 10)",
      "'aaaa'.count('aa')",
      "'aaaa'.count('a', -2)",
      "'abc'.find('b', None, None)",
      "'abc'.find('b', 1.0)",
      "'abc'.find('b', True)",
      "'abc'.find('b', 10**30)",
      "'abc'.find('b', -10**30)",
      "'abc'.find('c', 0, -10**30)",
      "'abc'.find('b', Idx(1))",
      "'abc'.find('b', Bad())",
      "'abc'.find('b', 0, 'x')",
      "'abc'.find('c', -1)",
      "'abc'.find('a', -100, 100)",
      "'a'.index('b')",
      "'a'.rindex('b')",
      "'a'.find(sub='a')",
      "'abc'.startswith('')",
      "'abc'.startswith('', 3)",
      "'abc'.startswith('', 5)",
      "'abc'.startswith('a', 2, 1)",
      "'abc'.startswith('', 2, 1)",
      "'abc'.startswith(('x', 1))",
      "'abc'.startswith(('a', 1))",
      "'abc'.endswith(())",
      "'abc'.endswith(['c'])",
      "'abc'.endswith('c', -1)",
      "'abc'.endswith('b', 0, 2)",
      "'abc'.startswith('b', 1)",
      "'αβγ'.startswith('β', 1)",
      "'αβγ'.endswith(('x', 'γ'))",
      "'abc'.startswith(5)",
      "'abc'.startswith(None)",
      "'abc'.endswith('c', None, None)",
  });
}

TEST(StrOracle, SplitPartitionJoin) {
  // Splitting on whitespace drops empty pieces and splitting on a separator keeps them: ''.split()
  // is [] but ''.split(',') is ['']. With maxsplit 0 only the side where the scan starts is
  // trimmed: ' a b ' gives 'a b ' from split and ' a b' from rsplit. The direction also decides
  // overlaps: 'aaa' on 'aa' gives ['', 'a'] or ['a', '']. A failed partition leaves the text
  // first, a failed rpartition leaves it last. The join rows with a bad second item fail after the
  // first was accepted.
  expect_table_matches_python({
      "' a  b '.split()",
      "''.split()",
      "'   '.split()",
      "'a\\u3000b'.split()",
      "'a\\x85b\\xa0c'.split()",
      "'  a b c  '.split(None, 1)",
      "'  a b c  '.rsplit(None, 1)",
      "' a b '.split(None, 0)",
      "' a b '.rsplit(None, 0)",
      "'a b c'.rsplit(maxsplit=1)",
      "'a,b,'.split(',')",
      "''.split(',')",
      "'a,b,c'.split(',', 1)",
      "'a,b,c'.rsplit(',', 1)",
      "'a,b'.split(',', 0)",
      "'a,b'.split(',', -5)",
      "'aaa'.split('aa')",
      "'aaa'.rsplit('aa')",
      "'α, β, γ'.split(', ')",
      "'中,文'.rsplit(',')",
      "'😀x😀'.split('x')",
      "'a b'.split(sep=None, maxsplit=1)",
      "'a'.split('')",
      "'a'.rsplit('')",
      "'a,b'.split(',', 1.5)",
      "'a,b'.split(',', Idx(0))",
      "'a,b'.split(',', 2**70)",
      "'a\\r\\nb\\rc\\n'.splitlines()",
      "'a\\r\\nb\\rc\\n'.splitlines(keepends=True)",
      "'a\\r\\nb'.splitlines(True)",
      "'\\n\\n'.splitlines()",
      "''.splitlines()",
      "'a\\n'.splitlines(2)",
      "'a\\n'.splitlines(0)",
      "'a\\n'.splitlines(Idx(1))",
      "'a\\n'.splitlines(keepends=2.5)",
      "'a\\n'.splitlines(None)",
      "'a\\n'.splitlines('')",
      "'a\\n'.splitlines([])",
      "'a\\n'.splitlines(2**70)",
      "'abc'.partition('x')",
      "'abc'.rpartition('x')",
      "'a.b.c'.partition('.')",
      "'a.b.c'.rpartition('.')",
      "'αβγβ'.partition('β')",
      "'αβγβ'.rpartition('β')",
      "'a'.partition('')",
      "'a'.rpartition('')",
      "'a'.partition()",
      "'a'.partition('a', 'b')",
      "','.join(['a'])",
      "','.join([])",
      "','.join(['a', 'b', 'c'])",
      "', '.join(('α', 'β'))",
      "'😀'.join('abc')",
      "''.join('abc')",
      "'-'.join({'x': 1, 'y': 2})",
      "'-'.join(Chars(['p', 'q']))",
      "'-'.join(Chars(['p', 3]))",
      "','.join(['a', 1])",
      "','.join([None])",
      "','.join(5)",
      "','.join()",
      "','.join(iter(['a', 'b']))",
      "','.join(range(3))",
  });
}

TEST(StrOracle, StripPadReplace) {
  // An odd padding in center goes left or right by the width's parity: 'ab'.center(5) has two
  // spaces before and one after, 'abc'.center(6) one before and two after. An empty pattern in
  // replace matches around each character, so 'ab' becomes '-a-b-', or '-ab' with count 1. zfill
  // inserts after a sign: '-42' becomes '-0042'. expandtabs restarts its column after \n and \r,
  // and refuses 2**31, one past the largest C int, even when the text has no tab.
  expect_table_matches_python({
      "'  a  '.strip()",
      "'  a  '.lstrip()",
      "'  a  '.rstrip()",
      "'\\u3000a\\u2029'.strip()",
      "'xyaxy'.strip('yx')",
      "'éaé'.strip('é')",
      "'αβγα'.strip('α')",
      "'😀a😀'.rstrip('😀')",
      "'a'.strip('')",
      "'a'.strip(None)",
      "'aab'.lstrip('a')",
      "'abb'.rstrip('b')",
      "'abc'.removeprefix('ab')",
      "'abc'.removeprefix('')",
      "'abc'.removesuffix('abcd')",
      "'abc'.removesuffix('bc')",
      "'αβγ'.removeprefix('α')",
      "'abc'.removeprefix()",
      "'ab'.replace('', '-')",
      "'ab'.replace('', '-', 1)",
      "'αβ'.replace('', '-')",
      "''.replace('', 'x')",
      "'aaa'.replace('aa', 'b')",
      "'abc'.replace('b', 'x', 0)",
      "'abc'.replace('b', 'x', -5)",
      "'abab'.replace('a', 'xy', 1)",
      "'aaaa'.replace('a', 'b')",
      "'α-α'.replace('α', 'ω')",
      "'a'.replace('a', 'b', 1.5)",
      "'ab'.center(5)",
      "'ab'.center(6)",
      "'abc'.center(6)",
      "'a'.center(4, '*')",
      "'a'.center(3, 'é')",
      "'a'.center(3, 'ab')",
      "'a'.center(3, '')",
      "'abc'.center(-1)",
      "'a'.center(width=3)",
      "'a'.center(1.5)",
      "'a'.center(Idx(3))",
      "'a'.ljust(3, 'é')",
      "'a'.rjust(3)",
      "'中'.rjust(3, '文')",
      "'αβ'.ljust(4, '😀')",
      "'-42'.zfill(5)",
      "'+4'.zfill(3)",
      "'ab'.zfill(1)",
      "''.zfill(2)",
      "'-'.zfill(3)",
      "'é'.zfill(3)",
      "'a'.zfill(-3)",
      "'a'.zfill()",
      "'a'.zfill('3')",
      "'a\\tb'.expandtabs()",
      "'a\\tb'.expandtabs(0)",
      "'ab\\n\\tc'.expandtabs(4)",
      "'ab\\r\\tc'.expandtabs(4)",
      "'a\\tb'.expandtabs(-3)",
      "'é\\tb'.expandtabs(4)",
      "'😀\\t'.expandtabs(tabsize=3)",
      "'x'.expandtabs(2**40)",
      "'x'.expandtabs(2**31)",
      "'x'.expandtabs(2**70)",
      "'x'.expandtabs(1.5)",
  });
}

TEST(StrOracle, CaseAndClasses) {
  // Case mapping can change the length: 'straße' grows to 'STRASSE' and 'İ'.lower() has two
  // characters. A capital sigma lowers to 'ς' only at the end of a word, so 'ΑΣ' gives 'ας' but a
  // lone 'Σ' gives 'σ'. An empty string fails the class tests except isascii, and islower needs at
  // least one cased character, so '123' fails. tabsize and keepends are argument names of other
  // rows and must not resolve as methods.
  expect_table_matches_python({
      "'straße'.upper()",
      "'İ'.lower()",
      "len('İ'.lower())",
      "'ΑΣ'.lower()",
      "'ΑΣ'.capitalize()",
      "'ΟΔΟΣ'.title()",
      "'ΑΣ'.swapcase()",
      "'ΣΑ'.lower()",
      "'Σ'.lower()",
      "'ΑΣ ΒΣ'.lower()",
      "'hello world'.capitalize()",
      "'HELLO'.capitalize()",
      "''.capitalize()",
      "'ab-cd ef'.title()",
      "'hello1world'.title()",
      "\"they're\".title()",
      "'aBc'.swapcase()",
      "'ß'.swapcase()",
      "'ÀÉÎ'.lower()",
      "'àéî'.upper()",
      "'中文abc'.upper()",
      "'😀a'.upper()",
      "'MiXeD'.lower()",
      "'abc'.isalpha()",
      "''.isalpha()",
      "'a1'.isalpha()",
      "'αβγ'.isalpha()",
      "'中文'.isalpha()",
      "'😀'.isalpha()",
      "'١٢٣'.isdecimal()",
      "'²'.isdecimal()",
      "'²'.isdigit()",
      "'½'.isnumeric()",
      "'½'.isdigit()",
      "'123'.isdigit()",
      "''.isdigit()",
      "' \\t\\n'.isspace()",
      "''.isspace()",
      "'\\u3000'.isspace()",
      "'abc1'.islower()",
      "'ABC'.islower()",
      "'123'.islower()",
      "'αβ'.islower()",
      "'ABC1'.isupper()",
      "'AbC'.isupper()",
      "'ΑΒ'.isupper()",
      "''.isascii()",
      "'é'.isascii()",
      "'abc'.isascii()",
      "'_x1'.isidentifier()",
      "'1x'.isidentifier()",
      "''.isidentifier()",
      "'été'.isidentifier()",
      "'if'.isidentifier()",
      "'a-b'.isidentifier()",
      "'Hello World'.istitle()",
      "'Hello world'.istitle()",
      "'HEllo'.istitle()",
      "'1A'.istitle()",
      "''.istitle()",
      "'Ab1Cd'.isalnum()",
      "'a b'.isalnum()",
      "'a'.lower(1)",
      "'a'.lower(x=1)",
      "'a'.isdigit(1)",
      "'x'.encode()",
      "'é'.encode('utf-8')",
      "'é'.encode('latin-1')",
      "'é'.encode('ascii')",
      "'é'.encode('ascii', 'replace')",
      "'é'.encode(errors='ignore', encoding='ascii')",
      "'x'.encode('nope')",
      "'x'.encode(5)",
      "'x'.encode(None)",
      "'x'.encode('utf-8', None)",
      "'x'.tabsize()",
      "'x'.keepends()",
      "'x'.nosuch()",
  });
}

// Rows where this interpreter differs from CPython 3.11 on purpose; each is a row of
// tests/programs/README.md's table of deliberate differences.
TEST(StrOracle, DeliberateDifferences) {
  // Each pair is an expression and the exact line it prints, so string results carry their quotes
  // and escapes. python3 is not asked here: it would answer '一'.isnumeric() with True and
  // '中a'.title() with '中A'.
  std::vector<std::pair<std::string, std::string>> rows = {
      // casefold is lower.
      {"'ß'.casefold()", "'ß'"},
      {"'ΑΣ'.casefold()", "'ας'"},
      // The fixed digit set and the Numeric categories.
      {"'⑩'.isdigit()", "True"},
      {"'一'.isnumeric()", "False"},
      // Alphabetic, not the letter categories.
      {"'\\u0345'.isalpha()", "True"},
      // White_Space without U+001C..U+001F.
      {"'\\x1c'.isspace()", "False"},
      {"'a\\x1cb'.split()", "['a\\x1cb']"},
      {"'\\x1ca\\x1c'.strip()", "'\\x1ca\\x1c'"},
      // Lines end only at \n, \r and \r\n.
      {"'a\\x0bb'.splitlines()", "['a\\x0bb']"},
      {"'a\\u2028b'.splitlines()", "['a\\u2028b']"},
      // title and capitalize use the uppercase mapping; a word starts after any character
      // that is not Alphabetic.
      {"'ǆ'.title()", "'Ǆ'"},
      {"'ǆa'.capitalize()", "'Ǆa'"},
      {"'中a'.title()", "'中a'"},
      // Titlecase letters are neither upper nor lower case.
      {"'ǅ'.islower()", "False"},
      {"'ǅa'.islower()", "True"},
      // Fixed decimal and digit sets.
      {"'❶'.isdigit()", "False"},
      {"'𝟎'.isdecimal()", "False"},
      // The argument texts (the display names of the methods and the native binder's texts).
      {"'a'.find('a', 0, 1, 2)", "TypeError: str.find expected at most 3 arguments, got 4"},
      {"'abc'.startswith()", "TypeError: str.startswith expected at least 1 argument, got 0"},
      {"'abc'.startswith('a', 0, 1, 2)",
       "TypeError: str.startswith expected at most 3 arguments, got 4"},
      {"'a'.split(',', 1, 2)", "TypeError: split expected at most 2 arguments, got 3"},
      {"'a'.split(x=1)", "TypeError: split() got an unexpected keyword argument 'x'"},
      {"'a\\n'.splitlines(x=1)", "TypeError: splitlines() got an unexpected keyword argument 'x'"},
      {"'x'.expandtabs(size=4)",
       "TypeError: expandtabs() got an unexpected keyword argument 'size'"},
      {"','.join([], x=1)", "TypeError: str.join() takes exactly one argument (1 given)"},
      {"'a'.replace('a', 'b', count=1)", "'b'"},
      {"'a'.replace(old='a', new='b')",
       "TypeError: replace() takes at least 2 positional arguments (0 given)"},
      {"'a'.replace('a')", "TypeError: replace() takes at least 2 positional arguments (1 given)"},
      // Every binder row counts too many arguments, by position or in total, in one text.
      {"'a'.replace('a', 'b', 1, 2)", "TypeError: replace expected at most 3 arguments, got 4"},
      {"'a'.rsplit(',', 1, 2)", "TypeError: rsplit expected at most 2 arguments, got 3"},
      {"'a'.expandtabs(1, 2)", "TypeError: expandtabs expected at most 1 argument, got 2"},
      {"'a'.expandtabs(1, tabsize=2)", "TypeError: expandtabs expected at most 1 argument, got 2"},
      {"'a'.splitlines(1, 2)", "TypeError: splitlines expected at most 1 argument, got 2"},
      {"'a'.splitlines(True, keepends=1)",
       "TypeError: splitlines expected at most 1 argument, got 2"},
      {"'a'.encode('utf-8', 'strict', 3)", "TypeError: encode expected at most 2 arguments, got 3"},
      {"'a'.encode('utf-8', errors='strict', encoding='ascii')",
       "TypeError: encode expected at most 2 arguments, got 3"},
      {"'a'.strip(1)", "TypeError: expected str"},
      {"'a'.strip(chars='a')", "TypeError: str.strip expected at most 1 argument, got 0"},
      {"'a'.find(1)", "TypeError: expected str"},
      {"'a'.find()", "TypeError: str.find expected at least 1 argument, got 0"},
      {"'a'.count('a', 0, 1, 2)", "TypeError: str.count expected at most 3 arguments, got 4"},
      {"'a'.split(1)", "TypeError: expected str"},
      {"'a'.partition(1)", "TypeError: expected str"},
      {"'a'.removeprefix(1)", "TypeError: expected str"},
      {"'a'.replace(1, 'b')", "TypeError: expected str"},
      {"'a'.center(3, 5)", "TypeError: expected str"},
      {"'a'.center()", "TypeError: str.center expected at least 1 argument, got 0"},
      {"'a'.center(1, 'x', 2)", "TypeError: str.center expected at most 2 arguments, got 3"},
      // format is no method here.
      {"'x'.format(1)", "AttributeError: 'str' object has no attribute 'format'"},
  };
  std::vector<std::string> exprs, expected;
  // The two lists are filled in step because expect_rows pairs them by index.
  for (auto& [e, x] : rows) {
    exprs.push_back(e);
    expected.push_back(x);
  }
  expect_rows(exprs, expected);
}

// A method result is a new value, except the shared empty and one-character strings.
TEST(StrOracle, ResultsAreNewValues) {
  // The lambda binds the receiver once, so `is` compares the result with that very object. The
  // first four calls leave 'ab' unchanged in value and still must not return it. CPython returns
  // the receiver for some of them, so the answers are written out. 'a' gives True because a
  // one-character ASCII result is the shared interned string.
  expect_rows({"(lambda s: s.strip() is s)('ab')", "(lambda s: s.replace('x', 'y') is s)('ab')",
               "(lambda s: s.center(1) is s)('ab')", "(lambda s: s.lower() is s)('ab')",
               "(lambda s: s.strip() is s)('a')"},
              {"False", "False", "False", "False", "True"});
}

}  // namespace
}  // namespace qor::interp
