// Byte offsets to lines, character columns and previews.

#include "qor/interpreter/core/source_map.hpp"

#include <gtest/gtest.h>

namespace qor::interp {
namespace {

TEST(SourceMap, LinesAndCharacterColumns) {
  struct Case {
    const char* text;
    uint32_t offset;
    uint32_t line;
    uint32_t column;
  };
  const Case cases[] = {
      {"abc", 0, 1, 1},
      {"abc", 3, 1, 4},
      {"ab\ncd", 3, 2, 1},
      {"ab\ncd", 2, 1, 3},        // the "\n" itself
      {"\xc3\xa9 = 1", 3, 1, 3},  // two-byte character, space, equals sign
      {"x\n\xe2\x82\xac\xe2\x82\xac!", 8, 2, 3},
      {"abc\n", 4, 2, 1},  // empty last line
      {"abc", 99, 1, 4},   // beyond the text: counted up to its end
      {"0123456789abcdefXYZ\n", 18, 1, 19},
  };
  for (const Case& c : cases) {
    SourceMap map(c.text);
    SourceMap::LinePosition p = map.line_of(c.offset);
    EXPECT_EQ(p.loc.line, c.line) << c.text << " @" << c.offset;
    EXPECT_EQ(p.loc.column, c.column) << c.text << " @" << c.offset;
    EXPECT_EQ(p.index, c.line - 1);
  }
}

TEST(SourceMap, LineTextsDropLineEnds) {
  SourceMap map("a = 1\r\n\r\nb\n");
  EXPECT_EQ(map.line_count(), 4u);
  EXPECT_EQ(map.line_text(0), "a = 1");
  EXPECT_EQ(map.line_text(1), "");
  EXPECT_EQ(map.line_text(2), "b");
  EXPECT_EQ(map.line_text(3), "");
}

TEST(SourceMap, Previews) {
  std::string text = "x = 1\n    foo(a,\n    b)\nz\n";
  SourceMap map(text);
  // One line: the whole line, untrimmed; cached and shared.
  SpanLocation one = map.span_location(10, 13);
  EXPECT_EQ(*one.preview, "    foo(a,");
  EXPECT_EQ(one.start.column, 5u);
  EXPECT_EQ(one.end.column, 8u);
  SpanLocation again = map.span_location(14, 15);
  EXPECT_EQ(one.preview.get(), again.preview.get());
  // Two lines from the middle of line 2: common indentation cut, joined by one "\n".
  SpanLocation two = map.span_location(10, 23);
  EXPECT_EQ(*two.preview, "foo(a,\nb)");
  EXPECT_EQ(two.start.line, 2u);
  EXPECT_EQ(two.end.line, 3u);
  EXPECT_EQ(two.end.column, 7u);

  std::string six = "a\n  l2\n  l3\n  l4\n  l5\n  l6\n  l7\n";
  SourceMap m6(six);
  SpanLocation many = m6.span_location(2, static_cast<uint32_t>(six.size() - 1));
  EXPECT_EQ(*many.preview, "l2\n...<4 lines>...\nl7");

  std::string three = "f(\n\n  x)\n";
  SourceMap m3(three);
  SpanLocation blank = m3.span_location(0, 7);
  EXPECT_EQ(*blank.preview, "f(\n\n  x)");  // the blank line takes no part in the cut

  std::string uni =
      "\xe2\x80\x83"
      "a(\n"
      "\xe2\x80\x83"
      "b)\n";  // EM SPACE indentation
  SourceMap mu(uni);
  EXPECT_EQ(*mu.span_location(3, 10).preview, "a(\nb)");

  EXPECT_EQ(*map.span_location(20, 3).preview, "");
}

TEST(SourceMap, WindowsLineEndsInPreviews) {
  SourceMap map("a(\r\n  b)\r\n");
  EXPECT_EQ(*map.span_location(0, 8).preview, "a(\n  b)");
}

}  // namespace
}  // namespace qor::interp
