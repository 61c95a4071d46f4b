// Syntax errors: exact texts and byte ranges, and which error wins when there are several.

#include <gtest/gtest.h>

#include "qor/interpreter/front/parse.hpp"

namespace qor::interp {
namespace {

// Pins the exact message and byte range of the error for each rejected source, and checks that
// similar valid forms still parse. TextsAndRanges walks kCases, parses each source as a whole
// module and compares the one error it gets with the row. AcceptedNearMisses guards the other
// side, so that a check made stricter to satisfy a row does not start to refuse legal Python. The
// rows share no state, so they can be added or reordered freely.
struct ErrorCase {
  const char* source;
  const char* message;
  uint32_t start;
  uint32_t end;
};

// Ranges are half-open byte offsets into the source. In "f(x=1, 2)" the late argument is the byte
// at 7, hence 7 to 8. In b'é' the single character gives 2 to 4, because it takes two bytes. An
// error at the end of the text may be empty, as in "x = " with 4 to 4, while "x = \n" covers the
// newline with 4 to 5. For a missing block the range is that of the token found in its place: "if
// x:\npass" gives 6 to 10. For wrong indentation it is the leading whitespace, so "  x = 1" gives
// 0 to 2.
const ErrorCase kCases[] = {
    // Parse errors.
    {"x = ", "Expected an expression", 4, 4},
    {"x = \n", "Expected an expression", 4, 5},
    {"f(x=1, 2)", "Positional argument cannot follow keyword argument", 7, 8},
    {"f(**a, b)", "Positional argument cannot follow keyword argument unpacking", 7, 8},
    {"f(**a, *b)", "Iterable argument unpacking cannot follow keyword argument unpacking", 7, 8},
    {"f(a=1, a=2)", "Duplicate keyword argument a", 7, 8},
    {"f(a for a in b, c)", "Unparenthesized generator expression cannot be used here", 2, 14},
    {"a b", "Simple statements must be separated by newlines or semicolons", 2, 3},
    {"x = 1; if y: pass",
     "Compound statements are not allowed on the same line as simple statements", 7, 9},
    {"if x:\npass", "Expected an indented block after `if` statement", 6, 10},
    {"if x:\n  pass\nelse:\npass", "Expected an indented block after `else` clause", 19, 23},
    {"if x: pass\nelif y:\nz", "Expected an indented block after `elif` clause", 19, 20},
    {"for x in y:\nz", "Expected an indented block after `for` statement", 12, 13},
    {"while x:\nz", "Expected an indented block after `while` statement", 9, 10},
    {"class A:\nz", "Expected an indented block after `class` definition", 9, 10},
    {"def f():\nz", "Expected an indented block after function definition", 9, 10},
    {"try:\nz", "Expected an indented block after `try` statement", 5, 6},
    {"try:\n  a\nexcept:\nz", "Expected an indented block after `except` clause", 17, 18},
    {"with a:\nz", "Expected an indented block after `with` statement", 8, 9},
    {"match x:\ncase 1: pass", "Expected an indented block after `match` statement", 9, 13},
    {"match x:\n  case 1:\n  z", "Expected an indented block after `case` block", 21, 22},
    {"  x = 1", "Unexpected indentation", 0, 2},
    {"x = 1\n  y = 2", "Unexpected indentation", 6, 8},
    {"x = (1 2)", "Expected `)`, found number", 7, 8},
    {"x = [1, 2", "unexpected EOF while parsing", 9, 9},
    {"x = 1 if y", "Expected `else`, found newline", 10, 10},
    {"def f(a=1, b): pass", "Parameter without a default cannot follow a parameter with a default",
     11, 12},
    {"def f(**k, a): pass", "Parameter cannot follow var-keyword parameter", 11, 12},
    {"def f(*a=1): pass", "Parameter with `*` or `**` cannot have default value", 8, 9},
    {"def f(*): pass", "Expected one or more keyword parameter after `*` separator", 6, 7},
    {"def f(*, **k): pass", "Expected one or more keyword parameter after `*` separator", 6, 7},
    {"async x", "Expected `def`, `with` or `for` to follow `async`, found name", 6, 7},
    {"global", "Global statement must have at least one name", 6, 6},
    {"def f():\n  nonlocal\n", "Nonlocal statement must have at least one name", 19, 20},
    {"del", "Delete statement must have at least one target", 3, 3},
    {"import", "Expected one or more symbol names after import", 6, 6},
    {"from a import", "Expected one or more symbol names after import", 13, 13},
    {"type X[] = int", "Type parameter list cannot be empty", 6, 8},
    {"f() = 1", "Invalid assignment target", 0, 3},
    {"a + 1 = 2", "Invalid assignment target", 0, 5},
    {"(a, b + 1) = x", "Invalid assignment target", 4, 9},
    {"for f() in x: pass", "Invalid assignment target", 4, 7},
    {"x = yield = 1", "Invalid assignment target", 4, 9},
    {"[a, b] += 1", "Invalid augmented assignment target", 0, 6},
    {"a, b: int", "Invalid annotated assignment target", 0, 4},
    {"del f()", "Invalid delete target", 4, 7},
    {"del *a", "Delete statement must have at least one target", 4, 5},
    {"(a.b := 1)", "Assignment expression target must be an identifier", 1, 4},
    {"x = (*a)", "Starred expression cannot be used here", 5, 7},
    {"{**a for a in b}", "dict unpacking cannot be used in dict comprehension", 0, 4},
    {"[*a for a in b]", "Expected `]`, found `for`", 4, 7},
    {"{*a for a in b}", "Iterable unpacking cannot be used in a comprehension", 1, 3},
    {"match x:\n  case 1 + 1: pass", "Expected an imaginary number in complex literal pattern", 20,
     21},
    {"match x:\n  case 1j + 1j: pass", "Expected a real number in complex literal pattern", 16, 18},
    {"match x:\n  case a as _: pass", "cannot use '_' as a target", 21, 22},
    {"match x:\n  case *a: pass", "Star pattern cannot be used here", 16, 18},
    {"match x:\n  case (*a): pass", "Star pattern cannot be used here", 17, 19},
    {"match x:\n  case C(a=1, b): pass", "positional patterns follow keyword patterns", 23, 24},
    {"'a' b'b'", "cannot mix bytes and nonbytes literals", 0, 8},
    {"f'{x!z}'", "f-string: invalid conversion character", 5, 6},
    {"f'{lambda x: 1}'", "f-string: lambda expressions are not allowed without parentheses", 3, 9},
    {"f'{x! r}'", "f-string: conversion type must come right after the exclamation mark", 5, 6},
    {"f'{}'", "f-string: valid expression required before `}`", 3, 4},
    {"f'{x y}'", "Unexpected token at the end of an expression", 5, 6},
    {"t'{x \"y\"}'", "Unexpected token at the end of an expression", 5, 8},
    {"f'{x!r y}'", "f-string: expecting `}`", 7, 8},
    {"[x for x in 1, 2]", "Unparenthesized tuple expression cannot be used here", 12, 16},
    {"(x for x in a, b)", "Unparenthesized tuple expression cannot be used here", 12, 16},
    {"{k: 1 for k in a, b, c}", "Unparenthesized tuple expression cannot be used here", 15, 22},
    {"{k for k in a if b for c in d, e}", "Unparenthesized tuple expression cannot be used here",
     28, 32},
    {"x := 1", "Unparenthesized named expression cannot be used here", 0, 1},
    {"f(yield)", "Yield expression cannot be used here", 2, 7},
    {"x = 1 + lambda: 2", "Lambda expression cannot be used here", 8, 17},
    {"a[]", "Expected index or slice expression", 2, 3},
    // Lexical errors.
    {"x = 'abc", "missing closing quote in string literal", 4, 8},
    {"x = '''abc\n", "missing closing quote in string literal", 4, 11},
    {"x = 'abc\ny = 1", "missing closing quote in string literal", 4, 8},
    {"if x:\n    a\n  b", "unindent does not match any outer indentation level", 12, 14},
    {"$", "Got unexpected token $", 0, 1},
    // Prefix letters that make no prefix, glued to a quote.
    {"x = ub'a'", "Got unexpected string", 4, 7},
    {"x = Rbf\"a\"", "Got unexpected string", 4, 8},
    {"x = ff''", "Got unexpected string", 4, 7},
    {"a ? b", "Got unexpected token ?", 2, 3},
    {"b'\xc3\xa9'", "bytes can only contain ASCII literal characters", 2, 4},
    {"x = 1 \\ y", "Expected a newline after line continuation character", 6, 7},
    {"x = 1 + \\", "unexpected EOF while parsing", 8, 9},
    {"f'}'", "f-string: single `}` is not allowed", 2, 3},
    {"f'abc", "f-string: unterminated string", 0, 5},
    {"f'''abc", "f-string: unterminated triple-quoted string", 0, 7},
    {"f'{x:a\n}'",
     "f-string: newlines are not allowed in format specifiers when using single quotes", 6, 7},
    {"'\\N{LATIN SMALL LETTER A'", "Missing `}` in Unicode escape sequence", 1, 24},
    {"'\\N'", "Missing `{` in Unicode escape sequence", 1, 3},
    {"x = 0777",
     "leading zeros in decimal integer literals are not permitted; use an 0o prefix "
     "for octal integers",
     4, 8},
    {"x = 1__0", "invalid decimal literal", 4, 7},
    {"x = 0x", "invalid hexadecimal literal", 4, 6},
    {"x = 0o8", "invalid digit '8' in octal literal", 6, 7},
    {"x = 1abc", "invalid decimal literal", 4, 6},
    {"x = )", "unmatched ')'", 4, 5},
    {"x = (]", "closing parenthesis ']' does not match opening parenthesis '('", 5, 6},
    {"if x:\n\tif y:\n        pass", "inconsistent use of tabs and spaces in indentation", 13, 21},
    // Only the first error in source order is reported; a lexical error wins a tie.
    {"x = (1 2)\ny = 'abc", "Expected `)`, found number", 7, 8},
    {"x = 1 2 'abc", "Simple statements must be separated by newlines or semicolons", 6, 7},
    {"x = 'abc", "missing closing quote in string literal", 4, 8},
};

// The three parts of an error are checked apart, so a changed wording and a shifted range show up
// as separate failures. When a message is changed on purpose, the rows that quote it must change
// with it, since the comparison is on the full text and includes case, backquotes and punctuation.
TEST(SyntaxError, TextsAndRanges) {
  for (const ErrorCase& c : kCases) {
    auto r = parse_module_source(c.source);
    if (r) {
      // A successful parse holds no error to read, so the row is reported and left before
      // r.error() is used. ADD_FAILURE does not end the test, and the remaining rows still run.
      ADD_FAILURE() << "accepted: " << c.source;
      continue;
    }
    // message is a string object, so this compares characters and not the address of the literal
    // in the table.
    EXPECT_EQ(r.error().message, c.message) << c.source;
    EXPECT_EQ(r.error().start, c.start) << c.source;
    EXPECT_EQ(r.error().end, c.end) << c.source;
  }
}

// Several entries differ from a rejected row by one detail. "x = 00" is legal because all its
// digits are zero, while "x = 0777" is not. "case *a,:" is a sequence pattern thanks to its comma,
// while "case *a:" is a star pattern standing alone. A parameter without a default may follow one
// with a default once a bare * stands between them, as c does after b=1. A generator without its
// own parentheses is fine as the sole argument of a call. The words match, case and type remain
// usable as plain names.
TEST(SyntaxError, AcceptedNearMisses) {
  // Forms close to the errors above that Python accepts.
  const char* ok[] = {
      "f(a, *b, c=1, *d, **e, f=2)",
      "def f(a, /, b=1, *, c, d=2, **e): pass",
      "x: int",
      "(x): int = 1",
      "a.b: int",
      "x = yield_ = 1",
      "lambda: (yield)",
      "match = 1\nmatch.x = 2\nmatch(1)\n",
      "case = 1",
      "type = 1\ntype(x)\n",
      "1if x else 2",
      "x = 0_0",
      "x = 00",
      "del (a), [b, c.d], e[0]",
      "for *a, b in c: pass",
      "with (a as b, c as d): pass",
      "with (a, b): pass",
      "with (a): pass",
      "print(*a, b)",
      "f(x for x in y)",
      "[x for x in (1, 2)]",
      "[x for x in a if b]",
      "f(x for x in a)",
      "x = rb'a' + Br'b' + u'c' + F'd' + fR'e'",
      "ub = 1\nx = ub",
      "f'{x!r} {x = } {x:>3} {x!s:{w}}'",
      "a[1:2, ::3, *b]",
      "x = 1;",
      "if x: pass; y = 1",
      "try:\n  pass\nexcept* E:\n  pass",
      "try:\n  pass\nexcept A, B:\n  pass",
      "f'{x!r:>{w}} {y=} {z = !s:^3}'",
      "f'{\"a\"}' f'{f\"{1}\"}'",
      "t'{x}'",
      "def f[T: int, *Ts, **P](x: T) -> T: pass",
      "match x:\n case *a,: pass",
      "match x:\n case f'x' | -1j | 1 - 2j | a.b() | [*_] | {1: _, **r}: pass",
      "class A[T = int]: pass",
      "type X[T] = list[T]",
      "x = \\\n 1",
      "\xEF\xBB\xBFx = 1",
      "",
  };
  // Acceptance is all that is checked here. The trees of some of these forms, such as "except A,
  // B" and t'{x}', are compared in syntax_table_test.cpp, so a form that parses to the wrong tree
  // has to be caught there. The last entry is the empty text, which must give a module and not an
  // error.
  for (const char* s : ok) {
    auto r = parse_module_source(s);
    // The condition in the streamed text reads the error's message just when r holds no tree, so a
    // failing entry shows both its source and the reason it was refused.
    EXPECT_TRUE(r.has_value()) << s << ": " << (r ? "" : r.error().message);
  }
}

}  // namespace
}  // namespace qor::interp
