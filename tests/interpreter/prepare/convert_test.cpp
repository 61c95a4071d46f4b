// Conversion of the parser's tree: the refusal table with exact texts, kinds and positions, the
// shapes the converted tree takes, and the nesting budget's boundaries.

#include <gtest/gtest.h>

#include <string>

#include "qor/interpreter/front/prepare.hpp"
#include "tree_dump.hpp"

namespace qor::interp {
namespace {

// Feeds small source texts to parse_module and checks what comes back: either the failure, turned
// into an exception by convert_parse_errors, or the converted tree, written out as text by
// test::Dump. Name preparation is not run, so the expected trees hold plain names without slots.
// Each parse gets its own Interns, which is why numbered literals such as long#0 start again from
// zero in each snippet. The budget tests build long chains from repeated text and probe both sides
// of the nesting limit, looking only at whether the result begins with "error".
struct Refusal {
  const char* source;
  ExcType kind;
  // Either the tail of the "does not yet support" sentence or, after a leading '!', the complete
  // message. The '!' is a mark for the comparison and is not part of the expected text.
  const char* message;
  uint32_t line, column;  // where the error starts
};

// The phrase is appended after a single space, so "type aliases" gives "The plumo syntax parser
// does not yet support type aliases". A row's phrase must therefore read as the object of that
// sentence and carry no final full stop.
std::string support(const char* phrase) {
  return std::string("The plumo syntax parser does not yet support ") + phrase;
}

// Positions name the offending part where there is one, not the whole statement: for the aliased
// future feature the error starts at column 24, just after the 23 characters of "from __future__
// import ". Refusals for a whole construct, such as a class with bases, start at the construct
// itself.
TEST(ConvertRefusal, EveryPhraseWithItsKindAndPosition) {
  using X = ExcType;
  const Refusal rows[] = {
      // statements
      {"x = 1\ndel x\n", X::NotImplementedError, "the 'del' statement", 2, 1},
      {"type X = int\n", X::NotImplementedError, "type aliases", 1, 1},
      {"async def f():\n  async for x in y: pass\n", X::NotImplementedError, "async for loops", 2,
       3},
      {"async def f():\n  async with a: pass\n", X::NotImplementedError,
       "async context managers (async with)", 2, 3},
      {"match x:\n  case 1: pass\n", X::NotImplementedError, "pattern matching (match statements)",
       1, 1},
      {"try:\n  pass\nexcept* E:\n  pass\n", X::NotImplementedError,
       "exception groups (try*/except*)", 1, 1},
      {"from __future__ import division as d\n", X::NotImplementedError,
       "aliasing a `__future__` feature", 1, 24},
      {"from __future__ import annotations, barry_as_FLUFL\n", X::NotImplementedError,
       "the 'barry_as_FLUFL' future feature", 1, 37},
      {"from m import *\n", X::NotImplementedError,
       "!Wildcard imports (`from ... import *`) are not supported", 1, 1},
      {"from . import x\n", X::ImportError,
       "!attempted relative import with no known parent package", 1, 1},
      {"from .m import x\n", X::ImportError,
       "!attempted relative import with no known parent package", 1, 1},
      {"from __future__ import braces\n", X::SyntaxError, "!future feature braces is not defined",
       1, 24},
      {"x = 1\n*a = b\n", X::SyntaxError, "!Expected name, got starred expression", 2, 1},
      {"for *a.b in c: pass\n", X::SyntaxError, "!starred assignment target must be a name", 1, 5},
      {"for [] in c: pass\n", X::SyntaxError, "!empty list in unpack target", 1, 5},
      {"for () in c: pass\n", X::SyntaxError, "!empty tuple in unpack target", 1, 5},
      {"for (a, *b, *c) in xs: pass\n", X::SyntaxError,
       "!multiple starred expressions in assignment", 1, 5},
      {"for obj.attr in xs: pass\n", X::SyntaxError, "!invalid unpacking target: attribute", 1, 5},
      {"with a as x[0]: pass\n", X::SyntaxError, "!invalid unpacking target: subscript", 1, 11},
      {"[0 for a.b in y]\n", X::SyntaxError, "!invalid unpacking target: attribute", 1, 8},
      {"for x[0] in y: pass\n", X::SyntaxError, "!invalid unpacking target: subscript", 1, 5},
      // expressions
      {"def f():\n  x = yield\n", X::NotImplementedError, "yield expressions", 2, 7},
      {"def f():\n  yield from g()\n", X::NotImplementedError, "yield from expressions", 2, 3},
      {"x = t'a'\n", X::NotImplementedError, "template strings (t-strings)", 1, 5},
      {"x = 1j\n", X::NotImplementedError, "complex constants", 1, 5},
      {"x = -1j\n", X::NotImplementedError, "complex constants", 1, 6},
      {"*a, = b\nx = [*a]\nf(*a)\nprint(*a[0])\nx[*a]\nx = *a\n", X::NotImplementedError,
       "starred expressions (*expr)", 6, 5},
      {"*a\n", X::NotImplementedError, "starred expressions (*expr)", 1, 1},
      {"async def f():\n  return [x async for x in y]\n", X::NotImplementedError,
       "async comprehensions", 2, 13},
      // The parser refuses these before conversion sees them; the kind is the same.
      {"x = {**a for a in b}\n", X::SyntaxError, "", 0, 0},
      {"(f() := 1)\n", X::SyntaxError, "", 0, 0},
      {"f() += 1\n", X::SyntaxError, "", 0, 0},
      // classes
      {"class A(object): pass\n", X::NotImplementedError, "class inheritance and metaclasses", 1,
       1},
      {"class A(metaclass=M): pass\n", X::NotImplementedError, "class inheritance and metaclasses",
       1, 1},
      {"class A:\n  @staticmethod\n  def f(): pass\n", X::NotImplementedError,
       "method decorators (classmethod/staticmethod/property)", 2, 3},
      {"class A:\n  a = b = 1\n", X::NotImplementedError,
       "complex class variable targets (only `name = <expr>` is allowed)", 2, 3},
      {"class A:\n  self.x: int = 1\n", X::NotImplementedError,
       "complex class variable targets (only `name = <expr>` is allowed)", 2, 3},
      {"class A:\n  if x: pass\n", X::NotImplementedError,
       "class bodies containing anything other than methods and simple class variables", 2, 3},
      {"class A:\n  f()\n", X::NotImplementedError,
       "class bodies containing anything other than methods and simple class variables", 2, 3},
      {"class A:\n  x = (y := 1)\n", X::NotImplementedError,
       "assignment expressions (`:=`) in class bodies", 2, 8},
      {"class A:\n  def f(self, a=(y := 1)): pass\n", X::NotImplementedError,
       "assignment expressions (`:=`) in class bodies", 2, 18},
      {"@d\nclass A:\n  x: int\n  __annotations__ = {}\n", X::NotImplementedError,
       "assigning `__annotations__` in a class body with annotated names", 2, 1},
  };
  for (const Refusal& r : rows) {
    // The rows share one loop body, so the trace names the snippet in each failure message.
    SCOPED_TRACE(r.source);
    Interns interns;
    auto out = parse_module(r.source, "<qor>", interns);
    // An ASSERT leaves the whole test, so the first snippet that is wrongly accepted also stops
    // the rows after it. It has to come before out.error(), which needs a failed result.
    ASSERT_FALSE(out.has_value());
    // The source text is passed again along with the error; line and column are then read from the
    // frame of the resulting exception.
    FrontEndException e = convert_parse_errors(out.error(), "<qor>", r.source);
    EXPECT_EQ(e.kind, r.kind);
    // These are the rows the parser itself refuses. Their wording and position are not pinned
    // here, only the exception kind.
    if (r.line == 0) continue;
    // The '!' is tested first, so it overrides the kind: the wildcard import row is a
    // NotImplementedError and still gives its full text without the usual prefix.
    std::string want = r.message[0] == '!'        ? std::string(r.message + 1)
                       : r.kind == X::SyntaxError ? std::string(r.message)
                                                  : support(r.message);
    EXPECT_EQ(e.message, want);
    EXPECT_EQ(e.frame.start.line, r.line);
    EXPECT_EQ(e.frame.start.column, r.column);
    // Among these rows the frame name is hidden for syntax errors and shown for the other kinds.
    EXPECT_EQ(e.frame.hide_frame_name, r.kind == X::SyntaxError);
    // The caret is hidden only for the relative imports, the only ImportError rows.
    EXPECT_EQ(e.frame.hide_caret, r.kind == X::ImportError);
    EXPECT_EQ(e.frame.filename, "<qor>");
  }
}

// A failure is folded into the returned string with an "error: " prefix, so callers can compare
// trees and errors in the same way. The dump needs the Interns that the parse filled, since the
// tree refers to names and long literals by id; a fresh one would not know them.
std::string converted(const std::string& src) {
  Interns interns;
  auto out = parse_module(src, "<qor>", interns);
  if (!out) return "error: " + out.error().message;
  return test::Dump(interns).block(*out);
}

// The expected trees show what conversion simplifies. Annotations without a value and imports from
// __future__ turn into pass, a generator expression becomes a list comprehension, and the cause of
// a raise, type parameters and parameter annotations vanish. Boolean chains nest to the right,
// while several with items and elif clauses nest as inner statements. An integer above
// 9223372036854775807 moves to the table of long integers, where equal literals still get separate
// entries.
TEST(ConvertShape, StatementsAndExpressions) {
  // Call rows show the form chosen by the arguments: none, one or two positional ones have forms
  // of their own, three become a plain list, and keywords alone give Kwargs. ArgsKwargs holds
  // positionals, keywords, and at most one `*` and one `**`, with '-' for an absent part. Calls
  // outside that layout, such as `f(*a, b)` with a positional after the star or `f(**a, **b)` with
  // two mappings, become Gen, which keeps the written order.
  const std::pair<const char*, const char*> rows[] = {
      {"x: int\nfrom __future__ import annotations, division\npass\n", "[pass; pass; pass]"},
      {"a and b and c\n", "[(a and (b and c))]"},
      {"x = a or b or c\n", "[x = (a or (b or c))]"},
      {"(x for x in y)\n", "[[x for x in y]]"},
      {"[x for x in y]\n", "[[x for x in y]]"},
      {"f()\nobj.m(1, 2)\ng()(x)\n", "[fEmpty(); obj.mTwo(1, 2); (gEmpty())One(x)]"},
      {"a = b = 1\na[0] = 1\na.b += 1\n", "[a = b = 1; a[0] = 1; a.b += 1]"},
      {"with a as x, b as y: pass\n", "[with a as x [with b as y [pass]]]"},
      {"if a: pass\nelif b: x\nelif c: y\nelse: z\n",
       "[if a [pass] else [if b [x] else [if c [y] else [z]]]]"},
      {"if a: pass\nelse:\n  if b: pass\n", "[if a [pass] else [if b [pass]]]"},
      {"a, *b, *c = v\n", "[(a, *b, *c) = v]"},
      {"raise ValueError() from undefined_name\n", "[raise ValueErrorEmpty()]"},
      {"def f[T](x: T) -> T: return x\n", "[def f(x) [return x]]"},
      {"import os.path, a.b as c\n", "[import os.path->os a.b->c]"},
      {"from m import a, b as c\n", "[from m import a->a b->c]"},
      {"global  x, y\n", "[global x, y]"},
      {"[*a, *b]\n{*a}\n(*a,)\n", "[[*a, *b]; set{*a}; tuple(*a)]"},
      {"{**a, 'k': 1}\n", "[{**a, 'k': 1}]"},
      {"a < b\na < b <= c\n", "[(a < b); chain(a < b <= c)]"},
      {"lambda a, /, b=1, *c, d, **e: 0\n", "[lambda a, /, b=1, *c, d, **e: 0]"},
      {"9223372036854775807\n9223372036854775808\n9223372036854775808\n",
       "[9223372036854775807; long#0; long#1]"},
      {"0x_FF_FF_FF_FF_FF_FF_FF_FF_FF\n", "[long#0]"},
      {"b'x' b'y'\n", "[bytes#0]"},
      // tuple targets of assignments and for loops take attributes and subscripts
      {"self.a, self.b = a, b\n", "[(self.a, self.b) = tuple(a, b)]"},
      {"x[0], x[1] = x[1], x[0]\n", "[(x[0], x[1]) = tuple(x[1], x[0])]"},
      {"a = [o.x, (p[0], q)] = v\n", "[a = (o.x, (p[0], q)) = v]"},
      {"for o.x, (y[i], *z) in v: pass\n", "[for (o.x, (y[i], *z)) in v [pass]]"},
      // calls
      {"f(x=1)\nf(a, x=1)\nf(*a)\nf(**m)\nf(a, *b, c=1, **d)\n",
       "[fKwargs(x=1); fArgsKwargs([a] {x=1} *- **-); fArgsKwargs(- - *a **-); "
       "fArgsKwargs(- - *- **m); fArgsKwargs([a] {c=1} *b **d)]"},
      {"f(*a, b)\nf(*a, *b)\nf(**a, **b)\n(f)(1)\nf(1)(2)\n",
       "[fGen(*a, b |); fGen(*a, *b |); fGen( | **a **b); fOne(1); (fOne(1))One(2)]"},
      {"f(a, b, c)\n", "[fArgs[a, b, c]]"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed source tells which row
  // failed.
  for (const auto& [src, want] : rows) EXPECT_EQ(converted(src), want) << src;
}

TEST(ConvertShape, ClassBodies) {
  // A class always gets __doc__ as its first member and, unless the body assigns it,
  // __annotations__ as its last. `y: int` has no value, so y is missing from the members and
  // appears only as a key, with its annotation kept as text.
  EXPECT_EQ(converted("class C:\n  \"doc\"\n  x = 1\n  def f(self): ...\n  y: int\n"),
            "[class C members=(__doc__,x,f,__annotations__) def C() [__doc__ = 'doc'; x = 1; "
            "def f(self) [...]; __annotations__ = {'y': 'int'}]]");
  // Without a docstring or annotations the two added members still exist, as None and an empty
  // dict. The pass leaves no statement behind.
  EXPECT_EQ(converted("class C():\n  pass\n"),
            "[class C members=(__doc__,__annotations__) def C() [__doc__ = None; "
            "__annotations__ = {}]]");
  // The body's own `__annotations__ = {}` is kept and no second one is added. A string that is not
  // first is no docstring, so 'other' is dropped, as are `...` and the annotated attribute without
  // a value.
  EXPECT_EQ(converted("class C:\n  __annotations__ = {}\n  'other'\n  ...\n  self.x: int\n"),
            "[class C members=(__doc__,__annotations__) def C() [__doc__ = None; "
            "__annotations__ = {}]]");
  // A field with a value is both a member and an annotation. The annotation is the source text as
  // a string, so `int | None` is not evaluated.
  EXPECT_EQ(converted("@dataclass\nclass P:\n  x: dict[str, int | None] = None\n"),
            "[@dataclass class P members=(__doc__,x,__annotations__) def P() [__doc__ = None; "
            "x = None; __annotations__ = {'x': 'dict[str, int | None]'}]]");
}

// The decorators take up the first 9 bytes, so the class has to start at byte 9 and not at 0. The
// end is exclusive: 24 is the index of the final newline, one past "pass".
TEST(ConvertShape, DecoratedClassPositionStartsAtClassKeyword) {
  Interns interns;
  std::string src = "@d\n@e(1)\nclass   C: pass\n";
  auto out = parse_module(src, "<qor>", interns);
  ASSERT_TRUE(out.has_value());
  const auto& cls = std::get<st::ClassDef>((*out)[0].v);
  EXPECT_EQ(cls.position.start_byte, src.find("class"));
  EXPECT_EQ(cls.position.end_byte, src.size() - 1);
}

// The limit applies to decimal digits: 4300 pass and 4301 fail. The hexadecimal literal has 5000
// digits and is still accepted.
TEST(ConvertShape, IntegerLiteralLimits) {
  std::string ok(4300, '7'), bad(4301, '7');
  EXPECT_EQ(converted(ok), "[long#0]");
  EXPECT_EQ(converted(bad),
            "error: Exceeds the limit (4300 digits) for integer string conversion: value has "
            "4301 digits; consider hexadecimal for large integer literals");
  EXPECT_EQ(converted("0x" + std::string(5000, 'f')), "[long#0]");
}

// The literal is 2 to the power 64, whose low 64 bits are all zero, so a value cut to 64 bits
// would print as 0. As the only long literal of this parse it has id 0.
TEST(ConvertShape, LongIntLiteralsCarryTheirValueAndHash) {
  Interns interns;
  auto out = parse_module("18446744073709551616\n", "<qor>", interns);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(interns.get_long_int(LongIntId{0}).to_decimal(), "18446744073709551616");
  EXPECT_NE(interns.long_int_hash(LongIntId{0}), 0u);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each boundary is pinned from both sides by the last length that converts and the first that
// fails. rfind with position 0 matches only at the start of the string, so npos means there is no
// error prefix; the long dump itself is not compared.
TEST(ConvertBudget, BoundariesOfTheNestingBudget) {
  // Boolean chains are not nested in the source but the chain being built is.
  // The statement and the expression statement's value take two levels.
  EXPECT_EQ(converted("x" + repeat(" and x", 197)).rfind("error", 0), std::string::npos);
  // One more `and` than the accepted 197. The chain nests to the right, so each operator adds a
  // level.
  EXPECT_EQ(converted("x" + repeat(" and x", 198)), "error: Source is too deeply nested");
  EXPECT_EQ(converted("x" + repeat(" and x", 249)), "error: Source is too deeply nested");
  // Left-deep sums parse without limit; conversion bounds them.
  EXPECT_EQ(converted("1" + repeat(" + 1", 198)).rfind("error", 0), std::string::npos);
  // Sums get one operator more than boolean chains: 198 additions convert and 199 do not.
  EXPECT_EQ(converted("1" + repeat(" + 1", 199)), "error: Source is too deeply nested");
  // Far past the limit the result must be the same ordinary error. Recursion through all 100000
  // levels could exhaust the stack, so the budget has to end the descent early.
  EXPECT_EQ(converted("1" + repeat(" + 1", 100000)), "error: Source is too deeply nested");
  // Attribute chains are left-deep as well and must be held by the same budget.
  EXPECT_EQ(converted("a" + repeat(".b", 100000)), "error: Source is too deeply nested");
  // elif chains: each clause keeps a level.
  std::string elifs = "if a: pass\n" + repeat("elif a: pass\n", 198);
  // With the leading if this makes 199 clauses, the longest chain accepted; one more elif exceeds
  // the budget.
  EXPECT_EQ(converted(elifs).rfind("error", 0), std::string::npos);
  EXPECT_EQ(converted(elifs + "elif a: pass\n"), "error: Source is too deeply nested");
  EXPECT_EQ(converted("if a: pass\n" + repeat("elif a: pass\n", 300)),
            "error: Source is too deeply nested");
  // with items: each further item keeps a level.
  std::string items = "with a" + repeat(", a", 199);
  // The statement has 200 items here, one written first and 199 repeated. The 201st is refused,
  // since each item becomes a with inside the previous one.
  EXPECT_EQ(converted(items + ": pass\n").rfind("error", 0), std::string::npos);
  EXPECT_EQ(converted(items + ", a: pass\n"), "error: Source is too deeply nested");
}

}  // namespace
}  // namespace qor::interp
