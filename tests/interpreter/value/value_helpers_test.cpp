// Shared value-model helpers: open() modes, print sinks, traceback entry text, identity text.

#include <gtest/gtest.h>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/core/open_mode.hpp"
#include "qor/interpreter/core/stack_frame.hpp"

namespace qor::interp {
namespace {

// Pins the results and exact texts of small helpers used around values: mode parsing, print sinks,
// traceback entries and uuid text. Calls that can fail return either a value or an error, and the
// tests assert which one they got before reading it. The table tests have independent rows, while
// each writer test makes its writes in order on one writer, so a later expectation depends on the
// bytes accepted earlier.
TEST(OpenMode, ParsesOrRefusesWithTheFirstError) {
  // Given when no kind letter appears at all, as in "" and "b". The mode "rw" has two and gets the
  // lower-case text without the clause about plus.
  const std::string kNeedOne =
      "Must have exactly one of create/read/write/append mode and at most one plus";
  // An empty parsed field means the mode must be refused with the given error. In "zr+" both the z
  // and the plus are refusable, and the earlier one is reported. A bad character is quoted as
  // Python's repr would show it: a newline is escaped, a single quote gets double quotes, and a
  // two-byte UTF-8 character stays whole.
  struct Case {
    std::string mode;
    std::optional<FileMode> parsed;
    std::string error;
  } cases[] = {
      {"r", FileMode{FileModeKind::R, false}, ""},
      {"br", FileMode{FileModeKind::R, true}, ""},
      {"wt", FileMode{FileModeKind::W, false}, ""},
      {"ab", FileMode{FileModeKind::A, true}, ""},
      {"", std::nullopt, kNeedOne},
      {"b", std::nullopt, kNeedOne},
      {"rw", std::nullopt, "must have exactly one of create/read/write/append mode"},
      {"rbb", std::nullopt, "invalid mode: binary mode specified twice"},
      {"rtt", std::nullopt, "invalid mode: text mode specified twice"},
      {"r+", std::nullopt, "update modes ('+') are not yet supported"},
      {"x", std::nullopt, "exclusive creation mode is not supported"},
      {"rz", std::nullopt, "invalid mode: 'z'"},
      {"r\n", std::nullopt, "invalid mode: '\\n'"},
      {"r'", std::nullopt, "invalid mode: \"'\""},
      {"r\xc3\xa9", std::nullopt, "invalid mode: '\xc3\xa9'"},
      {"rbt", std::nullopt, "can't have text and binary mode at once"},
      {"zr+", std::nullopt, "invalid mode: 'z'"},
  };
  for (const Case& c : cases) {
    auto r = parse_open_mode(c.mode);
    if (c.parsed) {
      ASSERT_TRUE(r) << c.mode << ": " << r.error();
      EXPECT_EQ(*r, *c.parsed) << c.mode;
    } else {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error(), c.error) << c.mode;
    }
  }
  // The parser refuses a plus, so this kind is built directly. The b comes before the plus, and
  // text mode adds no letter.
  EXPECT_EQ(file_mode_text({FileModeKind::RPlus, true}), "rb+");
  EXPECT_EQ(file_mode_text({FileModeKind::A, false}), "a");
}

TEST(PrintWriter, CollectedTextHonoursItsLimit) {
  PrintWriter w = PrintWriter::collect_text(10);
  ASSERT_TRUE(w.write_str("12345678"));
  // 8 bytes are held and 3 more would make 11, over the limit of 10, so the whole write is refused
  // rather than cut to fit.
  auto refused = w.write_str("abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ExcType::MemoryError);
  EXPECT_EQ(refused.error().message, "memory limit exceeded: 11 bytes > 10 bytes");
  EXPECT_EQ(*w.collected_text(), "12345678") << "nothing of a failed write is kept";
  // 8 + 2 is exactly 10, so the limit itself is allowed; the single space after it is not.
  ASSERT_TRUE(w.write_str("ab"));
  EXPECT_FALSE(w.write_char(' '));
  EXPECT_EQ(*w.collected_text(), "12345678ab");
}

TEST(PrintWriter, ChunksJoinStandardOutputAndCountTheTotal) {
  // The limit counts UTF-8 bytes, not characters: 2 for "ab", 2 for U+00E9 and 1 for the newline
  // make 5, and two more would reach 7.
  PrintWriter w = PrintWriter::collect_chunks(6);
  ASSERT_TRUE(w.write_str("ab"));
  ASSERT_TRUE(w.write_char(U'\u00e9'));
  ASSERT_TRUE(w.write_char('\n'));
  // Consecutive writes to the same stream extend one chunk instead of adding a chunk each.
  ASSERT_EQ(w.collected_chunks()->size(), 1u);
  EXPECT_EQ(w.collected_chunks()->front().text, "ab\xc3\xa9\n");
  auto refused = w.write_str("xy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "memory limit exceeded: 7 bytes > 6 bytes");
}

TEST(PrintWriter, CallbackAndDiscard) {
  // Both callbacks capture this by reference, so it has to outlive the writer.
  std::string seen;
  PrintWriter cb = PrintWriter::callback(
      PrintSink{[&](std::string s) -> std::expected<void, PrintFailure> {
                  // Returns before appending, which is why the failed write leaves no trace in the
                  // collected text. The writer hands the sink's own error kind back to the caller.
                  if (s == "fail")
                    return std::unexpected(PrintFailure{ExcType::OSError, "sink closed"});
                  seen += s;
                  return {};
                },
                [&](char32_t c) -> std::expected<void, PrintFailure> {
                  seen += static_cast<char>(c);
                  return {};
                }});
  ASSERT_TRUE(cb.write_str("hi"));
  ASSERT_TRUE(cb.write_char('!'));
  auto f = cb.write_str("fail");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ExcType::OSError);
  EXPECT_EQ(seen, "hi!");
  PrintWriter d = PrintWriter::discard();
  EXPECT_TRUE(d.write_str(std::string(1 << 20, 'x')));
  // Null tells a writer that collects nothing from one that has collected an empty text.
  EXPECT_EQ(d.collected_text(), nullptr);
}

// Columns count from 1 and the end is exclusive. In the first row, columns 9 to 12 cover "1/0";
// the source keeps an indent of 4, so the underline has 8 spaces and 3 tildes. An empty range
// still gets one tilde, and a range over several lines gets none. The first flag drops the
// underline, the second the ", in" part, and a null text drops the source line.
TEST(StackFrame, Text) {
  auto text = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  struct Case {
    StackFrame f;
    std::string out;
  } cases[] = {
      {{"<qor>", {3, 9}, {3, 12}, "f", text("    x = 1/0"), false, false},
       "  File \"<qor>\", line 3, in f\n    x = 1/0\n        ~~~\n"},
      {{"<qor>", {1, 1}, {1, 1}, std::nullopt, text("raise E"), false, false},
       "  File \"<qor>\", line 1, in <module>\n    raise E\n    ~\n"},
      {{"<qor>", {1, 1}, {1, 8}, std::nullopt, text("raise E"), true, false},
       "  File \"<qor>\", line 1, in <module>\n    raise E\n"},
      {{"<qor>", {2, 1}, {2, 5}, "g", nullptr, false, true}, "  File \"<qor>\", line 2\n"},
      {{"<qor>", {2, 5}, {3, 2}, "g", text("a = (1 +\r\n  2)"), false, false},
       "  File \"<qor>\", line 2, in g\n    a = (1 +\n      2)\n"},
      // Leading whitespace beyond the start column: the underline starts at 4 spaces.
      {{"<qor>", {1, 2}, {1, 3}, "h", text("\t\tyy"), false, false},
       "  File \"<qor>\", line 1, in h\n    yy\n    ~\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f.fmt(), c.out);
}

TEST(UuidText, GroupsEightFourFourFourTwelve) {
  std::array<uint8_t, 16> b{};
  // 17 is 0x11, so byte i prints as the same hex digit twice (byte 10 is 170, or aa) and a
  // misplaced group shows at once.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(uuid_text(b), "00112233-4455-6677-8899-aabbccddeeff");
}

}  // namespace
}  // namespace qor::interp
