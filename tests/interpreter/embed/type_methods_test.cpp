// The clock reads of the date and datetime type objects through the embedding runner:
// `date.today()` and `datetime.now(tz)` leave the run as OS calls whose answer becomes the
// call's value; their argument errors are raised inside the run.

#include <gtest/gtest.h>

#include "qor/interpreter/print_writer.hpp"
#include "qor/interpreter/run.hpp"

namespace qor::interp {
namespace {

using O = PlumoObject;

ProgressEvent start(std::string text, PrintWriter& print) {
  std::vector<std::string> names = {"date", "datetime"};
  auto p = prepare_program(std::move(text), "job.py", names);
  if (!p) {
    ADD_FAILURE() << "preparation failed: " << p.error().summary();
    p = prepare_program("None", "job.py", {});
  }
  std::vector<O> inputs;
  inputs.push_back(O(plumo::TypeObject{PlumoType::of(PlumoTypeCode::Date)}));
  inputs.push_back(O(plumo::TypeObject{PlumoType::of(PlumoTypeCode::DateTime)}));
  return start_run(std::move(*p), std::move(inputs), ResourceLimits{}, print);
}

TEST(TypeMethods, ClockReadsAreOsCalls) {
  struct Case {
    std::string program;
    uint8_t os_function;
    std::string name;
    std::size_t args;
  };
  std::vector<Case> cases = {
      {"r = date.today()\nr", 21, "date.today", 0},
      {"r = datetime.now()\nr", 22, "datetime.now", 1},
      {"r = datetime.now(None)\nr", 22, "datetime.now", 1},
      {"r = datetime.now(tz=None)\nr", 22, "datetime.now", 1},
  };
  for (const Case& c : cases) {
    PrintWriter print = PrintWriter::collect_text();
    ProgressEvent ev = start(c.program, print);
    ASSERT_TRUE(ev.is<event::OsCall>()) << c.program;
    auto& call = ev.as<event::OsCall>();
    EXPECT_EQ(call.os_function, c.os_function);
    EXPECT_EQ(call.function_name, c.name);
    ASSERT_EQ(call.args.size(), c.args);
    if (c.args == 1) EXPECT_EQ(call.args[0], O(plumo::None{}));
    EXPECT_TRUE(call.kwargs.empty());
    ev = resume_with_result(std::move(ev), answer::Return{O(plumo::Int{7})}, print);
    ASSERT_TRUE(ev.is<event::Complete>()) << c.program;
    EXPECT_EQ(ev.as<event::Complete>().result, O(plumo::Int{7}));
  }
}

TEST(TypeMethods, ArgumentErrorsStayInsideTheRun) {
  struct Case {
    std::string program;
    std::string error;
  };
  std::vector<Case> cases = {
      {"date.today(1)", "TypeError: date.today() takes no arguments (1 given)"},
      {"date.today(x=[1])", "TypeError: date.today() takes no keyword arguments"},
      {"datetime.now(1, 2)", "TypeError: now() takes at most 1 argument (2 given)"},
      {"datetime.now(x=1)", "TypeError: 'x' is an invalid keyword argument for now()"},
      {"datetime.now(tz=None, x=2)", "TypeError: now() takes at most 1 keyword argument (2 given)"},
      {"datetime.now([1])",
       "TypeError: tzinfo argument must be None or of a tzinfo subclass, not type 'list'"},
      {"date.tomorrow()",
       "AttributeError: type object 'datetime.date' has no attribute 'tomorrow'"},
  };
  for (const Case& c : cases) {
    PrintWriter print = PrintWriter::collect_text();
    ProgressEvent ev = start(c.program, print);
    ASSERT_TRUE(ev.is<event::Error>()) << c.program;
    EXPECT_EQ(ev.as<event::Error>().exception.summary(), c.error) << c.program;
  }
}

}  // namespace
}  // namespace qor::interp
