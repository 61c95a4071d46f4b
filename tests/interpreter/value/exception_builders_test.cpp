// The exceptions the interpreter raises itself: texts and data records.

#include "qor/interpreter/core/exception_builders.hpp"

#include <gtest/gtest.h>

#include "qor/interpreter/core/intern.hpp"

namespace qor::interp {
namespace {

// Pins the exact texts and side data of the errors that the interpreter builds itself: unknown
// names, missing attributes, unbound locals and Unicode codec failures. The import hint appears
// for json and asyncio but not for math or jsonx, so it depends on the whole name. The other
// builders are checked through the message, the caret flag and the data record.
TEST(ExceptionBuilders, NameErrorHints) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"json", "name 'json' is not defined. Did you forget to import 'json'?"},
      {"asyncio", "name 'asyncio' is not defined. Did you forget to import 'asyncio'?"},
      {"jsonx", "name 'jsonx' is not defined"},
      {"math", "name 'math' is not defined"},
  };
  for (const Case& c : cases) {
    SimpleException e = name_error(c.name);
    EXPECT_EQ(e.exc_type, ExcType::NameError);
    EXPECT_EQ(e.arg, c.text);
    EXPECT_FALSE(e.data);
  }
}

TEST(ExceptionBuilders, AttributeAndUnboundLocal) {
  RunError a = attribute_error_for_type("int", "foo");
  EXPECT_EQ(a.message(), "type object 'int' has no attribute 'foo'");
  EXPECT_TRUE(a.raise().hide_caret);
  Interns in;
  StringId x = in.intern("total");
  // The slot number shows only when no name is known: slot 3 with a name prints 'total', slot 7
  // without one prints '<local 7>'.
  RunError u = unbound_local_error(in, 3, x);
  EXPECT_EQ(u.exc_type(), ExcType::UnboundLocalError);
  EXPECT_EQ(u.message(),
            "cannot access local variable 'total' where it is not associated with a value");
  EXPECT_FALSE(u.raise().hide_caret);
  EXPECT_EQ(unbound_local_error(in, 7, std::nullopt).message(),
            "cannot access local variable '<local 7>' where it is not associated with a value");
}

TEST(ExceptionBuilders, DecodeErrors) {
  // The end is exclusive. From 3 to 4 is a single byte, so the text gives its value; 5 to 8 is
  // three bytes, printed as 5-7 with no value.
  EXPECT_EQ(format_unicode_decode_error("utf-8", 0xff, 3, 4, "invalid start byte"),
            "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte");
  EXPECT_EQ(format_unicode_decode_error("utf-8", 0xe2, 5, 8, "unexpected end of data"),
            "'utf-8' codec can't decode bytes in position 5-7: unexpected end of data");
  // The size limit is inclusive: 65,536 bytes still get a record, one more byte gets none.
  std::vector<uint8_t> small(65'536, 'x'), large(65'537, 'x');
  EXPECT_TRUE(make_unicode_decode_error("utf-8", small, 0, 1, "r"));
  EXPECT_FALSE(make_unicode_decode_error("utf-8", large, 0, 1, "r"));
  auto enc = make_unicode_encode_error("ascii", "h\xc3\xa9", 1, 2, "ordinal not in range(128)");
  ASSERT_TRUE(enc);
  auto& data = *std::get<std::unique_ptr<UnicodeErrorData>>(*enc);
  EXPECT_EQ(std::get<std::string>(data.object), "h\xc3\xa9");
  EXPECT_EQ(data.end, 2u);
}

}  // namespace
}  // namespace qor::interp
