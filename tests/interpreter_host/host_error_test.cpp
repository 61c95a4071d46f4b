// The run failure's five displays, the bound on worker messages, and the traceback rendering:
// frame folding, the last line, and a differential against python3's own tracebacks for
// failing programs run in process.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "in_process_fixture.hpp"
#include "qor/fault.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"

namespace qor::host {
namespace {

using interp::ExcType;
using interp::RaisedException;
using interp::StackFrame;

// Both ends of the range sit at column 1, as the folding tests look at file, line and name. A
// frame without a name is rendered as "<module>".
StackFrame frame(std::string file, std::uint32_t line, std::optional<std::string> name) {
  StackFrame f;
  f.filename = std::move(file);
  f.start = {line, 1};
  f.end = {line, 1};
  f.frame_name = std::move(name);
  return f;
}

TEST(HostError, FiveDisplays) {
  RaisedException e(ExcType::KeyError, "'k'");
  EXPECT_EQ(InterpreterHostError::execution(ExecutionFailureKind::Runtime, std::move(e)).display(),
            "Plumo Runtime failure: KeyError: 'k'");
  RaisedException c(ExcType::SyntaxError, "invalid syntax");
  EXPECT_EQ(InterpreterHostError::execution(ExecutionFailureKind::Compile, std::move(c)).display(),
            "Plumo Compile failure: SyntaxError: invalid syntax");
  // The initialiser gives the limit first and the attempted size second, while the display puts
  // the attempted size first: 219 > 218.
  EXPECT_EQ(InterpreterHostError::budget({BudgetLimit::ResultBytes, 218, 219}).display(),
            "execution budget failure: result bytes limit exceeded: 219 > 218");
  auto path = vfs::VPath::parse("a/b").value();
  // The expected text takes the VFS error's own message, so only the prefix is fixed here and the
  // wording of VFS errors may change freely.
  EXPECT_EQ(
      InterpreterHostError::overlay(vfs::VfsError::at(vfs::VfsError::Kind::NotFound, path))
          .display(),
      "internal VFS failure: " + vfs::VfsError::at(vfs::VfsError::Kind::NotFound, path).message());
  // Without a detail the display ends after the feature; with one, a colon and the detail follow.
  EXPECT_EQ(InterpreterHostError::unsupported("future resolution").display(),
            "unsupported Plumo future resolution");
  EXPECT_EQ(InterpreterHostError::unsupported("external function call", "f").display(),
            "unsupported Plumo external function call: f");
  const std::pair<WorkerErrorKind, std::string_view> kinds[] = {
      {WorkerErrorKind::Spawn, "Spawn"},
      {WorkerErrorKind::Transport, "Transport"},
      {WorkerErrorKind::Protocol, "Protocol"},
      {WorkerErrorKind::Crashed, "Crashed"},
      {WorkerErrorKind::Timeout, "Timeout"}};
  for (auto [kind, text] : kinds) {
    EXPECT_EQ(WorkerError::make("gone", kind).display(),
              fmt::format("Plumo worker {} failure: gone", text));
  }
  // The cast gives 5, one past the last index of the table. Such a value must raise a fault
  // instead of yielding some text, so a kind that takes the value 5 needs a row above.
  EXPECT_THROW(worker_error_kind_text(static_cast<WorkerErrorKind>(std::size(kinds))),
               InternalFault);
}

TEST(HostError, WorkerMessagesAreBoundedOnCharacterBoundaries) {
  std::string exact(4096, 'a');
  EXPECT_EQ(bound_worker_message(exact), exact);
  // One byte over the limit: the first 4096 bytes stay and the ellipsis is added after them, so a
  // cut message can be longer than the limit.
  EXPECT_EQ(bound_worker_message(exact + "b"), exact + "\u2026");
  // "é" (2 bytes) straddling byte 4,096: cut before it.
  std::string straddle = std::string(4095, 'a') + "\u00e9" + "zz";
  // Keeping 4096 bytes would split the two-byte character, so the cut moves back to 4095.
  EXPECT_EQ(bound_worker_message(straddle), std::string(4095, 'a') + "\u2026");
  // A 4-byte character starting at byte 4,094.
  std::string wide = std::string(4094, 'a') + "\U0001F600" + "z";
  // Only two of the character's four bytes would fit, so all four are dropped.
  EXPECT_EQ(bound_worker_message(wide), std::string(4094, 'a') + "\u2026");
  InterpreterHostError e = WorkerError::make(std::string(5000, 'x'), WorkerErrorKind::Transport);
  // make applies the bound itself: 4096 bytes kept plus the 3 bytes of the ellipsis in UTF-8 give
  // 4099.
  EXPECT_EQ(e.as<host_error::Worker>().error.message.size(), 4099u);
}

TEST(HostError, RepeatedFramesFoldAfterThree) {
  struct Row {
    std::vector<StackFrame> frames;
    std::string expected;
  };
  auto many = [](int n, std::uint32_t line) {
    std::vector<StackFrame> v;
    for (int i = 0; i < n; ++i) v.push_back(frame("<qor>", line, "f"));
    return v;
  };
  std::string f3 = "  File \"<qor>\", line 2, in f\n";
  std::vector<Row> rows;
  // Of five equal frames three are printed and the fold line counts the other two.
  rows.push_back({many(5, 2), "Traceback (most recent call last):\n" + f3 + f3 + f3 +
                                  "  [Previous line repeated 2 more times]\nRecursionError: x"});
  // Exactly three equal frames leave nothing to fold, so no fold line appears.
  rows.push_back(
      {many(3, 2), "Traceback (most recent call last):\n" + f3 + f3 + f3 + "RecursionError: x"});
  {
    // The same file and line under different function names are not a repeat.
    std::vector<StackFrame> v{frame("<qor>", 4, "f"), frame("<qor>", 4, "g")};
    rows.push_back({std::move(v),
                    "Traceback (most recent call last):\n"
                    "  File \"<qor>\", line 4, in f\n"
                    "  File \"<qor>\", line 4, in g\nRecursionError: x"});
  }
  {
    // A fold in the middle, with different frames around it; the column does not count.
    std::vector<StackFrame> v{frame("<qor>", 9, std::nullopt)};
    for (std::uint32_t col = 1; col <= 4; ++col) {
      StackFrame f = frame("<qor>", 2, "f");
      f.start.column = col;
      v.push_back(std::move(f));
    }
    v.push_back(frame("<qor>", 3, "f"));
    rows.push_back({std::move(v),
                    "Traceback (most recent call last):\n"
                    "  File \"<qor>\", line 9, in <module>\n" +
                        f3 + f3 + f3 +
                        "  [Previous line repeated 1 more times]\n"
                        "  File \"<qor>\", line 3, in f\nRecursionError: x"});
  }
  for (Row& r : rows) {
    RaisedException e(ExcType::RecursionError, "x");
    e.traceback = std::move(r.frames);
    EXPECT_EQ(render_exception(e), r.expected);
  }
}

TEST(HostError, LastLineWithoutFrames) {
  // No message gives the bare type name, while the empty message on the next line still gets its
  // colon and space. Without frames there is no "Traceback" header either.
  EXPECT_EQ(render_exception(RaisedException(ExcType::ZeroDivisionError, std::nullopt)),
            "ZeroDivisionError");
  EXPECT_EQ(render_exception(RaisedException(ExcType::ValueError, "")), "ValueError: ");
  // This type is shown with its module, as Python prints exceptions that are not built in.
  EXPECT_EQ(render_exception(RaisedException(ExcType::JsonDecodeError, "bad")),
            "json.JSONDecodeError: bad");
}

// ---- differential against python3 ---------------------------------------------------------

std::string run_python(const std::string& source) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char name[] = "/tmp/qor-tb-XXXXXX";
  int fd = ::mkstemp(name);
  // The text returned here matches no traceback, so the caller's comparison fails and shows the
  // cause.
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  std::ofstream(name) << source;
  // Python writes tracebacks to stderr, which popen does not capture by itself. The exit status is
  // ignored later because these programs are meant to fail.
  std::string cmd = std::string("/usr/bin/python3 ") + name + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::remove(name);
  return out;
}

// File names aligned, caret and underline lines dropped, trailing newline removed.
std::string normalise(const std::string& text) {
  static const std::regex file_re("File \"[^\"]*\"");
  // The whole line must consist of carets, tildes and blanks, with at least one mark, so lines of
  // source text are kept.
  static const std::regex caret_re("^\\s*[\\^~]+\\s*$");
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (std::regex_match(line, caret_re)) continue;
    out += std::regex_replace(line, file_re, "File \"prog.py\"") + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HostError, TracebacksMatchPython) {
  const std::string programs[] = {
      "def f(n):\n    if n == 0:\n        raise ValueError(n)\n    return f(n - 1)\n\nf(5)\n",
      "def inner(d):\n    return d['missing']\n\ndef outer():\n    x = {}\n    return "
      "inner(x)\n\nouter()\n",
      "def g():\n    raise KeyError\n\ng()\n",
      "x = [1, 2]\nprint(x[5])\n",
      "def a():\n    b()\ndef b():\n    c()\ndef c():\n    raise ValueError('deep')\na()\n",
  };
  for (const std::string& program : programs) {
    programs::WorkspaceCopy copy;
    OsBridgeConfig config = OsBridgeConfig::create("/workspace");
    config.script_name = "prog.py";
    auto outcome = testing::run_in_process_on(program, copy.workspace(), config).outcome;
    // A program that completed would have no exception to render, so it stops the test here.
    ASSERT_FALSE(outcome.has_value()) << program;
    ASSERT_TRUE(outcome.error().is<host_error::Execution>()) << outcome.error().display();
    std::string ours = render_exception(*outcome.error().as<host_error::Execution>().exception);
    EXPECT_EQ(normalise(ours), normalise(run_python(program))) << program;
  }
}

}  // namespace
}  // namespace qor::host
