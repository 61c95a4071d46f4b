// The exception records a host receives: tracebacks from raw frames, the internal-error form,
// and the one-line summary the program corpus compares.

#include "qor/interpreter/embed/run_progress.hpp"

#include <gtest/gtest.h>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/front/prepare.hpp"

namespace qor::interp {
namespace {

// An internal fault carries no program frame, so an empty source text and an Interns holding none
// of the program's names are enough to convert it. The detail "stack underflow" reaches the host
// behind a fixed prefix, under the ordinary RuntimeError type.
TEST(RunProgress, InternalErrorsBecomeRuntimeErrorWithoutTraceback) {
  Interns interns;
  RaisedException r = raised_from_run_error(RunError::internal("stack underflow"), interns, "");
  EXPECT_EQ(r.exc_type, ExcType::RuntimeError);
  EXPECT_EQ(r.arg, "Internal error in plumo: stack underflow");
  EXPECT_TRUE(r.traceback.empty());
}

TEST(RunProgress, TracebackRunsOutermostFirstWithLinesAndPreviews) {
  Interns interns;
  StringId file = interns.intern("prog.py");
  StringId outer = interns.intern("outer");
  StringId inner = interns.intern("inner");
  const std::string text =
      "def inner():\n"
      "    raise ValueError('bad')\n"
      "def outer():\n"
      "    return (inner()\n"
      "      + 1)\n"
      "outer()\n";
  auto at = [&](std::string_view needle) { return static_cast<uint32_t>(text.find(needle)); };
  // Raw frames run from the raising frame outwards.
  RunError err = RunError::exc(ExcType::ValueError, std::string("bad"));
  // The chain is built from the module inwards because a frame owns its parent through a
  // unique_ptr: the module moves into the middle frame, that one into the raising frame, and the
  // raising frame into the error.
  auto module = std::make_unique<RawStackFrame>();
  module->position = CodeRange{file, at("outer()\n"), at("outer()\n") + 7};
  module->frame_name = sid(StaticString::Module);
  auto mid = std::make_unique<RawStackFrame>();
  mid->position = CodeRange{file, at("(inner()"), at("+ 1)") + 4};  // two lines
  mid->frame_name = outer;
  mid->parent = std::move(module);
  auto top = std::make_unique<RawStackFrame>();
  top->position = CodeRange{file, at("raise"), at("raise") + 23};
  top->frame_name = inner;
  top->hide_caret = true;
  top->parent = std::move(mid);
  err.raise().frame = std::move(top);

  RaisedException r = raised_from_run_error(std::move(err), interns, text);
  EXPECT_EQ(r.exc_type, ExcType::ValueError);
  EXPECT_EQ(r.summary(), "ValueError: bad");
  ASSERT_EQ(r.traceback.size(), 3u);
  const StackFrame& m = r.traceback[0];
  EXPECT_EQ(m.filename, "prog.py");
  EXPECT_EQ(m.frame_name, "<module>");
  EXPECT_EQ(m.start.line, 6u);
  EXPECT_EQ(m.start.column, 1u);
  // Columns count from 1 and the end is exclusive: seven characters from column 1 end at 8.
  EXPECT_EQ(m.end.column, 8u);
  ASSERT_TRUE(m.preview_line);
  EXPECT_EQ(*m.preview_line, "outer()");
  EXPECT_FALSE(m.hide_frame_name);
  const StackFrame& o = r.traceback[1];
  EXPECT_EQ(o.frame_name, "outer");
  EXPECT_EQ(o.start.line, 4u);
  EXPECT_EQ(o.end.line, 5u);
  EXPECT_FALSE(o.preview_line) << "a span over two lines has no preview line";
  const StackFrame& i = r.traceback[2];
  EXPECT_EQ(i.frame_name, "inner");
  EXPECT_EQ(i.start.line, 2u);
  EXPECT_EQ(i.start.column, 5u);
  EXPECT_TRUE(i.hide_caret);
  // The seven tildes are the end column 8 less the start column 1, under a preview indented by
  // four spaces.
  EXPECT_EQ(m.fmt(), "  File \"prog.py\", line 6, in <module>\n    outer()\n    ~~~~~~~\n");
}

TEST(RunProgress, SummaryLines) {
  struct Case {
    ExcType kind;
    std::optional<std::string> arg;
    std::string line;
  };
  // An empty argument prints like a missing one, without a colon. The KeyError argument arrives
  // already quoted and is printed as it stands.
  std::vector<Case> cases = {
      {ExcType::ZeroDivisionError, "division by zero", "ZeroDivisionError: division by zero"},
      {ExcType::StopIteration, std::nullopt, "StopIteration"},
      {ExcType::ValueError, "", "ValueError"},
      {ExcType::JsonDecodeError, "Expecting value: line 1 column 1 (char 0)",
       "json.JSONDecodeError: Expecting value: line 1 column 1 (char 0)"},
      {ExcType::KeyError, "'k'", "KeyError: 'k'"},
  };
  for (const Case& c : cases) EXPECT_EQ(RaisedException(c.kind, c.arg).summary(), c.line);
}

TEST(RunProgress, FrontEndErrorsKeepTheirOneFrame) {
  Interns interns;
  const std::string text = "x = 1\nfrom . import y\n";
  auto parsed = parse_module(text, "job.py", interns);
  ASSERT_FALSE(parsed.has_value());
  RaisedException r = raised_from_front_end(convert_parse_errors(parsed.error(), "job.py", text));
  EXPECT_EQ(r.summary(), "ImportError: attempted relative import with no known parent package");
  ASSERT_EQ(r.traceback.size(), 1u);
  EXPECT_EQ(r.traceback[0].filename, "job.py");
  EXPECT_EQ(r.traceback[0].start.line, 2u);
  EXPECT_TRUE(r.traceback[0].hide_caret);
  EXPECT_FALSE(r.traceback[0].frame_name);
}

}  // namespace
}  // namespace qor::interp
