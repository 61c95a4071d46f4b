// F-string conversion and the packed form of constant format specifications.

#include <gtest/gtest.h>

#include "qor/interpreter/front/prepare.hpp"
#include "qor/interpreter/front/prepare/format_spec.hpp"
#include "tree_dump.hpp"

namespace qor::interp {
namespace {

// Checks how f-strings come out of parse_module and, separately, what FormatSpec::parse makes of a
// specification on its own. This helper turns a snippet into the dump of its tree or an "error: "
// string. In a dump a constant specification appears as one packed hexadecimal number when it
// fits, or as text parts when it does not. Some specifications that the parser of specifications
// rejects still convert as text, while malformed ones fail as syntax errors at their own position.
std::string converted(const std::string& src) {
  Interns interns;
  auto out = parse_module(src, "<qor>", interns);
  if (!out) return "error: " + out.error().message;
  return test::Dump(interns).block(*out);
}

// For `>10`, fill 0x20, alignment 2<<8 and width 10<<14 add up to 0x28220. Precision is stored
// plus one so that 0 can mean none; .2 is therefore 3<<34. The field sizes set the limits: width
// has 20 bits, so 1048575 packs and 1048576 stays text, and precision has 21 bits, so 2097150 is
// the largest that packs.
TEST(FString, PartsConversionsAndDebugTexts) {
  // Packed values are written out bit for bit: fill | align<<8 | sign<<11 | zero<<13 |
  // width<<14 | (precision+1)<<34 | type<<55 | grouping<<60 | alternate<<62.
  const std::pair<const char*, const char*> rows[] = {
      {"f'abc'", "['abc']"},
      {"'ab' f'c'", "[f('ab', 'c')]"},
      {"f''", "[f()]"},
      {"'' f'{x}'", "[f({x})]"},
      {"'a' f'b{x}'", "[f('a', 'b', {x})]"},
      {"f'{x:>10}'", "[f({x:#28220})]"},
      {"f'{x:.2f}'", "[f({x:#300000c00000020})]"},
      {"f'{x:,}'", "[f({x:#1000000000000020})]"},
      {"f'{x:_x}'", "[f({x:#2680000000000020})]"},
      {"f'{x:*^+#1048575%}'", "[f({x:#47800003ffffcb2a})]"},
      {"f'{x:#08x}'", "[f({x:#4680000000022030})]"},
      {"f'{x:010}'", "[f({x:#2a030})]"},
      {"f'{x:.2097150}'", "[f({x:#7ffffc00000020})]"},
      {"f'{x:.2097151}'", "[f({x:('.2097151')})]"},
      {"f'{x:1048576}'", "[f({x:('1048576')})]"},
      {"f'{x:€>5}'", "[f({x:('€>5')})]"},
      {"f'{x:z.2f}'", "[f({x:('z.2f')})]"},
      {"f'{x:.2_f}'", "[f({x:('.2_f')})]"},
      {"f'{x:{w}}'", "[f({x:({w})})]"},
      {"f'{x:>{w!r}.{p}}'", "[f({x:('>', {w!2}, '.', {p})})]"},
      {"f'{d:%Y-%m-%d}'", "[f({d:('%Y-%m-%d')})]"},
      {"f'{x:.}'", "[f({x:('.')})]"},
      {"f'{x:q}'", "[f({x:('q')})]"},
      {"f'{x:,_}'", "[f({x:(',_')})]"},
      {"f'{x:}'", "[f({x})]"},
      {"f'{x!s}{y!r}{z!a}'", "[f({x!1}, {y!2}, {z!3})]"},
      {"f'{x=}'", "[f({x dbg='x='})]"},
      {"f'{x=:}'", "[f({x!1 dbg='x='})]"},
      {"f'{x=!r:>5}'", "[f({x!2:#14220 dbg='x='})]"},
      {"f'{ x=}'", "[f({x dbg=' x='})]"},
      {"f'{ a + b = }'", "[f({(a + b) dbg=' a + b = '})]"},
  };
  // Rows with `=` keep the exact source text, spaces included. With an empty specification after
  // it, `{x=:}` gets conversion 1, the number `!s` has, whereas plain `{x=}` shows none.
  for (const auto& [src, want] : rows) EXPECT_EQ(converted(src), want) << src;
}

TEST(FString, ConstantSpecsThatCannotParseAreSyntaxErrors) {
  for (const char* spec : {"10d5", "<<ab", "abc"}) {
    std::string src = std::string("x = 1\ny = f'{x:") + spec + "}'\n";
    Interns interns;
    auto out = parse_module(src, "<qor>", interns);
    ASSERT_FALSE(out.has_value()) << spec;
    EXPECT_EQ(out.error().kind, ParseConvertError::Kind::Syntax);
    EXPECT_EQ(out.error().message, std::string("Invalid format specifier '") + spec + "'");
    // The specification sits on the second line, so its offset is 15. A position relative to the
    // line or to the f-string would not match.
    EXPECT_EQ(out.error().position.start_byte, src.find(spec));
  }
  Interns interns;
  // The number exceeds 64 bits, so parsing must report overflow instead of wrapping round to a
  // small width.
  auto out = parse_module("f'{x:99999999999999999999999}'", "<qor>", interns);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "Invalid format specifier '99999999999999999999999': width or precision overflows "
            "usize");
}

TEST(FormatSpecParse, FieldsAndFailureTexts) {
  // The string uses every part once, in grammar order, so a part read out of turn shifts the
  // fields after it.
  auto s = FormatSpec::parse("x<+z#010,.3_e");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fill, U'x');
  EXPECT_EQ(s->align, FormatAlign::Left);
  EXPECT_EQ(s->sign, FormatSign::Plus);
  EXPECT_TRUE(s->z && s->alternate);
  // The 0 of "010" sets no flag here and the width is still 10.
  EXPECT_FALSE(s->zero);  // an alignment was given
  EXPECT_EQ(s->width, 10u);
  EXPECT_EQ(s->grouping, FormatGrouping::Comma);
  EXPECT_EQ(s->precision, 3u);
  EXPECT_EQ(s->fraction_grouping, FormatGrouping::Underscore);
  EXPECT_EQ(s->type, 4);  // e
  EXPECT_TRUE(FormatSpec::parse("").has_value());

  // Texts as CPython 3.11's format() gives them (before its " for object of type" suffix).
  const std::pair<const char*, const char*> errors[] = {
      {".", "Format specifier missing precision"},
      {"q", "Unknown format code 'q'"},
      {",_", "Cannot specify both ',' and '_'."},
      {",,", "Cannot specify ',' with ','."},
      {",q", "Cannot specify ',' with 'q'."},
      {"10d5", "Invalid format specifier '10d5'"},
      {"99999999999999999999",
       "Invalid format specifier '99999999999999999999': width or "
       "precision overflows usize"},
  };
  // Unlike the conversion test, this calls the parser directly, so "q", "." and ",_" give errors
  // here although an f-string keeps them as text.
  for (const auto& [spec, msg] : errors) {
    auto r = FormatSpec::parse(spec);
    ASSERT_FALSE(r.has_value()) << spec;
    EXPECT_EQ(format_spec_error(r.error()), msg) << spec;
  }
}

}  // namespace
}  // namespace qor::interp
