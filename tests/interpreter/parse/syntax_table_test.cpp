// Tree shapes and ranges of syntax that CPython 3.11 does not have (type parameters and
// aliases, nested-quote f-strings, t-strings, unparenthesised except lists), of f-string pieces,
// of non-ASCII names and of literal values.

#include <gtest/gtest.h>

#include "dump.hpp"
#include "qor/interpreter/front/parse.hpp"

namespace qor::interp {
namespace {

// Compares the parser's trees with expected dumps written by hand, for syntax that the CPython
// oracle cannot supply. Each source is parsed, test::TreeDump turns the module into lines, and the
// joined lines must equal the row's text exactly. Two further tests read results next to the dump:
// the recorded offsets of class keywords, and the start of the first statement after a byte order
// mark.
struct ShapeCase {
  const char* source;
  const char* dump;  // the dump lines joined by "\n"
};

// A line holds the node kind, its start and end bytes, then details. Text is shown as hex bytes,
// so 'a' reads 61, and floats as their 64 bits, so 2j reads 4000000000000000. Ranges refer to the
// source and not to the value: the three-byte ligature spans 0 to 3 although its name is the two
// letters fi. A debug field shows the text before and after its expression, split by a bar. Spec
// 10 10 is a format spec that is present but empty.
const ShapeCase kCases[] = {
    {"type X = int", "TypeAlias 0 12\nName 5 6 X Store\nName 9 12 int Load"},
    {"type L[T] = list[T]",
     "TypeAlias 0 19\nName 5 6 L Store\nTypeVar 7 8 T\nSubscript 12 19 Load\n"
     "Name 12 16 list Load\nName 17 18 T Load"},
    {"def f[T: int, *Ts, **P = []](x): pass",
     "FunctionDef 0 37 f\narguments - -\narg 29 30 x\nPass 33 37\nTypeVar 6 12 T\n"
     "Name 9 12 int Load\nTypeVarTuple 14 17 Ts\nParamSpec 19 27 P\nList 25 27 Load"},
    {"class C[T = int](B): pass",
     "ClassDef 0 25 C\nName 17 18 B Load\nPass 21 25\nTypeVar 8 15 T\nName 12 15 int Load"},
    {"try:\n  pass\nexcept A, B:\n  pass",
     "Try 0 31\nPass 7 11\nExceptHandler 12 31 -\nTuple 19 23 Load\nName 19 20 A Load\n"
     "Name 22 23 B Load\nPass 27 31"},
    {"try:\n  pass\nexcept* E as e:\n  pass",
     "Try 0 34 star\nPass 7 11\nExceptHandler 12 34 e\nName 20 21 E Load\nPass 30 34"},
    {"f'{\"a\"}'", "Expr 0 8\nJoinedStr 0 8\nFString 0 8\nField 2 7 -\nConstant 3 6 str:61"},
    {"f'{f'{x}'}'",
     "Expr 0 11\nJoinedStr 0 11\nFString 0 11\nField 2 10 -\nJoinedStr 3 9\nFString 3 9\n"
     "Field 5 8 -\nName 6 7 x Load"},
    {"'a' f'b{x!r:>{w}.2}c' \"d\"",
     "Expr 0 25\nJoinedStr 0 25\nStr 0 3 61\nFString 4 21\nText 6 7 62\nField 7 19 r\n"
     "Name 8 9 x Load\nSpec 12 18\nText 12 13 3e\nField 13 16 -\nName 14 15 w Load\n"
     "Text 16 18 2e32\nText 19 20 63\nStr 22 25 64"},
    {"f'{ x = }'",
     "Expr 0 10\nJoinedStr 0 10\nFString 0 10\nField 2 9 - debug[ | = ]\nName 4 5 x Load"},
    {"f'{a+b=!s:}'",
     "Expr 0 12\nJoinedStr 0 12\nFString 0 12\nField 2 11 s debug[|=]\nBinOp 3 6 Add\n"
     "Name 3 4 a Load\nName 5 6 b Load\nSpec 10 10"},
    {"f'{{x}} {{'", "Expr 0 11\nJoinedStr 0 11\nFString 0 11\nText 2 10 7b787d207b"},
    {"f'''{\nx # comment\n}'''",
     "Expr 0 22\nJoinedStr 0 22\nFString 0 22\nField 4 19 -\nName 6 7 x Load"},
    {"t'{x}'", "Expr 0 6\nTemplateStr 0 6\nFString 0 6\nField 2 5 -\nName 3 4 x Load"},
    {"rf'\\d{x}'",
     "Expr 0 9\nJoinedStr 0 9\nFString 0 9\nText 3 5 5c64\nField 5 8 -\nName 6 7 x Load"},
    {"f''", "Expr 0 3\nJoinedStr 0 3\nFString 0 3"},
    // Non-ASCII names are NFKC-normalised; escapes by name.
    {"\xef\xac\x81 = 1", "Assign 0 7\nName 0 3 fi Store\nConstant 6 7 int:1"},
    {"'\\N{EM DASH}\\N{latin small letter a}'", "Expr 0 37\nConstant 0 37 str:e2809461"},
    {"'\\ud800'", "Expr 0 8\nConstant 0 8 str:eda080"},
    // Numbers.
    {"9223372036854775807", "Expr 0 19\nConstant 0 19 int:9223372036854775807"},
    {"9223372036854775808", "Expr 0 19\nConstant 0 19 bigint"},
    {"0x_FF_FF", "Expr 0 8\nConstant 0 8 int:65535"},
    {"1_000.5e-1", "Expr 0 10\nConstant 0 10 float:4059033333333333"},
    {"1e400", "Expr 0 5\nConstant 0 5 float:7ff0000000000000"},
    {"1e-400", "Expr 0 6\nConstant 0 6 float:0000000000000000"},
    {"4.9e-324", "Expr 0 8\nConstant 0 8 float:0000000000000001"},
    {"2j", "Expr 0 2\nConstant 0 2 imag:4000000000000000"},
    // Decorated definitions start at the first `@`.
    {"@ d\n@e\nclass A: pass", "ClassDef 0 20 A\nPass 16 20\nName 2 3 d Load\nName 5 6 e Load"},
};

TEST(SyntaxTable, ShapesAndRanges) {
  for (const ShapeCase& c : kCases) {
    auto r = parse_module_source(c.source);
    if (!r) {
      ADD_FAILURE() << c.source << ": " << r.error().message << " at " << r.error().start;
      continue;
    }
    test::TreeDump d;
    // This must be set before module() fills the lines, because the rows expect FString, Field,
    // Text and Spec entries.
    d.fstring_parts = true;
    d.module(*r->module);
    std::string got;
    // The separator goes in front of each line but the first, which matches the rows: they have no
    // newline at the end.
    for (const auto& l : d.lines) got += (got.empty() ? "" : "\n") + l;
    EXPECT_EQ(got, c.dump) << c.source;
  }
}

// For class A the offset is 3, where the keyword stands, and not 0, where its decorator begins.
// The nested class B follows its outer class at 14, and the comprehension inside the f-string adds
// no entry before class C at 52.
TEST(SyntaxTable, ClassKeywordOffsets) {
  auto r =
      parse_module_source("@d\nclass A:\n  class B: pass\nx = f'{[c for c in y]}'\nclass C: pass");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->class_keyword_offsets, (std::vector<uint32_t>{3, 14, 52}));
}

// The mark is skipped as syntax, yet its three bytes still count in offsets, so x starts at 3.
TEST(SyntaxTable, ByteOrderMarkIsSkipped) {
  auto r = parse_module_source("\xEF\xBB\xBFx = 1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->module->body[0]->range.start, 3u);
}

}  // namespace
}  // namespace qor::interp
