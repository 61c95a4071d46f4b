// Methods of builtin kinds that only the host can hand a program, through the embedding runner:
// `date.today()` and `datetime.now(tz)` leave the run as OS calls whose answer becomes the
// call's value, with their argument errors raised inside the run; an open file's
// `__enter__` and `__exit__` called as methods.

#include <gtest/gtest.h>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"

namespace qor::interp {
namespace {

using O = PlumoObject;

// ADD_FAILURE records the failure and lets execution go on, which a helper returning a value
// needs, because the fatal ASSERT macros can only return void. The program "None" therefore
// replaces a failed preparation before p is dereferenced below.
ProgressEvent start(std::string text, PrintWriter& print) {
  std::vector<std::string> names = {"date", "datetime"};
  auto p = prepare_program(std::move(text), "job.py", names);
  if (!p) {
    ADD_FAILURE() << "preparation failed: " << p.error().summary();
    p = prepare_program("None", "job.py", {});
  }
  // Inputs follow the order of the names above: the date type first, then the datetime type.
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
  };
  // Leaving out the timezone, passing None by position and passing tz=None must all produce the
  // same request, 22 with no tz set.
  std::vector<Case> cases = {
      {"r = date.today()\nr", 21, "date.today"},
      {"r = datetime.now()\nr", 22, "datetime.now"},
      {"r = datetime.now(None)\nr", 22, "datetime.now"},
      {"r = datetime.now(tz=None)\nr", 22, "datetime.now"},
  };
  for (const Case& c : cases) {
    PrintWriter print = PrintWriter::collect_text();
    ProgressEvent ev = start(c.program, print);
    ASSERT_TRUE(ev.is<event::OsCall>()) << c.program;
    // This reference points into ev, so every read of the request comes before ev is moved into
    // the resume call.
    auto& call = ev.as<event::OsCall>();
    EXPECT_EQ(static_cast<uint8_t>(call.request.function()), c.os_function);
    EXPECT_EQ(call.request.name(), c.name);
    if (call.request.function() == OsFunction::DateTimeNow) {
      EXPECT_FALSE(call.request.as<os_args::DateTimeNow>().tz.has_value());
    }
    // The answer is deliberately no date: the integer 7 is bound to r and comes back as the final
    // result, which shows that the host's answer itself becomes the value of the call.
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
  // Each program must end in an error event and not in an OS call, so bad arguments are rejected
  // before a request leaves the run. The argument count is checked before the names: tz=None with
  // x=2 reports two keywords given, not an unexpected 'x'.
  std::vector<Case> cases = {
      {"date.today(1)", "TypeError: date.today() takes no arguments (1 given)"},
      {"date.today(x=[1])", "TypeError: date.today() takes no keyword arguments"},
      {"datetime.now(1, 2)", "TypeError: now() takes at most 1 argument (2 given)"},
      {"datetime.now(x=1)", "TypeError: now() got an unexpected keyword argument 'x'"},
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

TEST(TypeMethods, OpenFileEntersAsItselfAndClosesOnExit) {
  // The first list is evaluated left to right, so the file is entered while open and then closed
  // by __exit__. The lambdas delay the later calls until they run inside the try, where each error
  // text is appended to r.
  const char* program = R"(
r = [f.__enter__() is f, f.__exit__(None, None, None)]
for call in [lambda: f.__enter__(), lambda: f.__exit__(), lambda: f.__enter__(1),
             lambda: f.__exit__(None, None, None, k=1)]:
    try:
        call()
    except Exception as e:
        r.append(str(e))
r
)";
  std::vector<std::string> names = {"f"};
  auto p = prepare_program(program, "job.py", names);
  ASSERT_TRUE(p.has_value());
  plumo::FileHandle file;
  file.path = "/data/in.txt";
  std::vector<O> inputs;
  inputs.push_back(O(std::move(file)));
  PrintWriter print = PrintWriter::collect_text();
  ProgressEvent ev = start_run(std::move(*p), std::move(inputs), ResourceLimits{}, print);
  ASSERT_TRUE(ev.is<event::Complete>())
      << (ev.is<event::Error>() ? ev.as<event::Error>().exception.summary() : "");
  // By now the file is closed, yet only the correct __enter__() call reports that. __enter__(1)
  // reports its argument count, so arguments are checked before the file's state.
  std::vector<O> want;
  want.push_back(O(plumo::Bool{true}));
  want.push_back(O(plumo::None{}));
  want.push_back(O::str("I/O operation on closed file."));
  want.push_back(O::str("__exit__ expected 3 arguments, got 0"));
  want.push_back(O::str("__enter__() takes no arguments (1 given)"));
  want.push_back(O::str("__exit__() takes no keyword arguments"));
  EXPECT_EQ(ev.as<event::Complete>().result, O(plumo::List{std::move(want)}));
}

}  // namespace
}  // namespace qor::interp
