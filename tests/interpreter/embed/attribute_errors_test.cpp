// The attribute error texts as a run reports them, with the caret of the failing line: hidden
// for a missing attribute or method, shown for a store on an object without attribute storage
// and for argument errors.

#include <gtest/gtest.h>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"

namespace qor::interp {
namespace {

// Runs each small program until it fails, then compares the error summary and the hide_caret flag
// of the last traceback entry with a table. The programs take no inputs, so the first event from
// start_run must already be the Error. An ASSERT ends the whole test at the first broken case,
// while an EXPECT lets the later cases still run.
TEST(AttributeErrors, TextsAndCarets) {
  struct Case {
    std::string program;
    std::string error;
    bool caret_hidden;
  };
  // Loading and calling a missing name expect the same text. A class as receiver changes it to the
  // "type object 'C'" form, except for ValueError.__name__, whose text speaks of a 'type' object.
  std::vector<Case> cases = {
      {"x = 5\nx.nope", "AttributeError: 'int' object has no attribute 'nope'", true},
      {"x = 5\nx.nope()", "AttributeError: 'int' object has no attribute 'nope'", true},
      {"[].nope([1])", "AttributeError: 'list' object has no attribute 'nope'", true},
      {"'s'.nope()", "AttributeError: 'str' object has no attribute 'nope'", true},
      {"int.real", "AttributeError: type object 'int' has no attribute 'real'", true},
      {"dict.nope()", "AttributeError: type object 'dict' has no attribute 'nope'", true},
      {"class C:\n    pass\nC().nope", "AttributeError: 'C' object has no attribute 'nope'", true},
      {"class C:\n    pass\nC.nope()", "AttributeError: type object 'C' has no attribute 'nope'",
       true},
      {"ValueError.__name__", "AttributeError: 'type' object has no attribute '__name__'", true},
      {"x = 5\nx.a = 1",
       "AttributeError: 'int' object has no attribute 'a' and no __dict__ for setting new "
       "attributes",
       false},
      {"[].a = [1]",
       "AttributeError: 'list' object has no attribute 'a' and no __dict__ for setting new "
       "attributes",
       false},
      {"object.__setattr__(5, 'x', 1)",
       "AttributeError: 'int' object has no attribute 'x' and no __dict__ for setting new "
       "attributes",
       false},
      {"[].append()", "TypeError: list.append() takes exactly one argument (0 given)", false},
      {"[].__exit__(1, 2)", "TypeError: __exit__ expected 3 arguments, got 2", false},
  };
  for (const Case& c : cases) {
    auto p = prepare_program(c.program, "job.py", {});
    // Must hold before *p is moved from below.
    ASSERT_TRUE(p.has_value()) << c.program;
    PrintWriter print = PrintWriter::collect_text();
    ProgressEvent ev = start_run(std::move(*p), {}, ResourceLimits{}, print);
    ASSERT_TRUE(ev.is<event::Error>()) << c.program;
    const RaisedException& e = ev.as<event::Error>().exception;
    EXPECT_EQ(e.summary(), c.error) << c.program;
    // back() on an empty traceback would be undefined behaviour, so this check has to stop the
    // test first.
    ASSERT_FALSE(e.traceback.empty()) << c.program;
    EXPECT_EQ(e.traceback.back().hide_caret, c.caret_hidden) << c.program;
  }
}

}  // namespace
}  // namespace qor::interp
