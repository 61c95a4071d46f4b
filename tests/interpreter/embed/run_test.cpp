// Driving programs through preparation, run steps and host answers: preparation failures as one
// exception, inputs in and results out as host objects, function calls answered with values and
// exceptions, name lookups, the frames and call ids a suspended run keeps, and the time limit.

#include "qor/interpreter/embed/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/embed/run_progress.hpp"

namespace qor::interp {
namespace {

using O = PlumoObject;

// A failed preparation is recorded as a test failure and replaced by the trivial program "None",
// so the caller still gets a program to run and no error is dereferenced as a value.
PreparedProgram prepare(std::string text, std::vector<std::string> inputs = {}) {
  auto p = prepare_program(std::move(text), "job.py", inputs);
  if (!p) {
    ADD_FAILURE() << "preparation failed: " << p.error().summary();
    return prepare_program("None", "job.py", {}).value();
  }
  return std::move(*p);
}

// Holds what has to outlast a single step. Tests change `limits` before calling start(), which
// prepares the text and runs it to its first event; they then pass the same `print` to each resume
// call, so output() shows the text of the whole run so far and not just of the last step.
struct Driver {
  PrintWriter print = PrintWriter::collect_text();
  ResourceLimits limits;

  ProgressEvent start(std::string text, std::vector<std::string> names = {},
                      std::vector<O> inputs = {}) {
    return start_run(prepare(std::move(text), std::move(names)), std::move(inputs), limits, print);
  }
  std::string output() const { return *print.collected_text(); }
};

// Moves the result out of the event, so it can be read once per event. A run that failed or
// stopped early is recorded as a test failure and yields None, which lets the caller's comparison
// go on without touching the wrong variant.
O result_of(ProgressEvent& ev) {
  if (ev.is<event::Error>()) {
    ADD_FAILURE() << "run failed: " << ev.as<event::Error>().exception.summary();
    return O(plumo::None{});
  }
  EXPECT_TRUE(ev.is<event::Complete>()) << "the run is not complete";
  if (!ev.is<event::Complete>()) return O(plumo::None{});
  EXPECT_FALSE(ev.run) << "a final event owns no run";
  return std::move(ev.as<event::Complete>().result);
}

// Copies the summary and leaves the event as it was, so callers can go on to inspect the
// traceback, or call this again for a failure message.
std::string error_of(ProgressEvent& ev) {
  EXPECT_TRUE(ev.is<event::Error>());
  if (!ev.is<event::Error>()) return "(no error)";
  return ev.as<event::Error>().exception.summary();
}

TEST(Run, InputNamesMustBeIdentifiers) {
  struct Case {
    std::string name;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a-b", "Input name 'a-b' not a valid identifier"},
      {"1x", "Input name '1x' not a valid identifier"},
      {"", "Input name '' not a valid identifier"},
      {"it's", "Input name \"it's\" not a valid identifier"},
  };
  for (const Case& c : cases) {
    // The bad name comes second, behind a good one, so the check has to go past the first input.
    // In the message the name is quoted as Python's repr would quote it: "it's" holds a single
    // quote and so gets double quotes.
    std::vector<std::string> names = {"ok", c.name};
    auto p = prepare_program("ok", "job.py", names);
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_EQ(p.error().exc_type, ExcType::SyntaxError);
    EXPECT_EQ(p.error().arg, c.message);
    ASSERT_EQ(p.error().traceback.size(), 1u);
    EXPECT_EQ(p.error().traceback[0].filename, "job.py");
  }
  // Keywords and non-ASCII identifiers pass this check.
  std::vector<std::string> names = {"lambda", "données"};
  EXPECT_TRUE(prepare_program("1", "job.py", names).has_value());
}

TEST(Run, PreparationErrorsAreOneExceptionWithOneFrame) {
  struct Case {
    std::string text;
    std::string summary;
    uint32_t line;
  };
  std::vector<Case> cases = {
      {"x = 1\ny = 'open\n", "SyntaxError: missing closing quote in string literal", 2},
      {"from . import y\n", "ImportError: attempted relative import with no known parent package",
       1},
      {"a = 1\nmatch a:\n    case 1:\n        pass\n",
       "NotImplementedError: The plumo syntax parser does not yet support pattern matching (match "
       "statements)",
       2},
  };
  for (const Case& c : cases) {
    auto p = prepare_program(c.text, "job.py", {});
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().summary(), c.summary);
    ASSERT_EQ(p.error().traceback.size(), 1u);
    EXPECT_EQ(p.error().traceback[0].filename, "job.py");
    EXPECT_EQ(p.error().traceback[0].start.line, c.line);
  }
}

TEST(Run, FinalExpressionIsTheResult) {
  struct Case {
    std::string text;
    O result;
  };
  // With x = 41, "x + 1" gives 42, while a program ending in an assignment gives None, the same as
  // one ending in the expression None. The last case shows that an earlier print() does not
  // disturb the result.
  std::vector<Case> cases;
  cases.push_back({"x + 1", O(plumo::Int{42})});
  cases.push_back({"y = x * 2", O(plumo::None{})});
  cases.push_back({"y = x\nNone", O(plumo::None{})});
  cases.push_back({"print(x)\n[x, 'a']", O(plumo::List{})});
  cases.back().result.as<plumo::List>().items.push_back(O(plumo::Int{41}));
  cases.back().result.as<plumo::List>().items.push_back(O::str("a"));
  for (Case& c : cases) {
    Driver d;
    std::vector<O> inputs;
    inputs.push_back(O(plumo::Int{41}));
    ProgressEvent ev = d.start(c.text, {"x"}, std::move(inputs));
    EXPECT_EQ(result_of(ev), c.result) << c.text;
  }
}

TEST(Run, InputFailures) {
  {
    Driver d;
    std::vector<O> three;
    for (int i = 0; i < 3; ++i) three.push_back(O(plumo::Int{i}));
    // Three values for two names: the surplus is refused before any program frame exists, hence
    // the empty traceback.
    ProgressEvent ev = d.start("a", {"a", "b"}, std::move(three));
    EXPECT_EQ(error_of(ev), "RuntimeError: too many inputs for namespace");
    EXPECT_TRUE(ev.as<event::Error>().exception.traceback.empty());
  }
  {
    Driver d;
    std::vector<O> inputs;
    inputs.push_back(O(plumo::Int{1}));
    // The counts match this time and the first value is good, so the second is what fails: a Repr
    // can come out of a run but is not accepted as an input.
    inputs.push_back(O::repr("<x>"));
    ProgressEvent ev = d.start("a", {"a", "b"}, std::move(inputs));
    EXPECT_EQ(error_of(ev), "RuntimeError: invalid input type: 'Repr' is not a valid input value");
  }
}

// Every variant a host can hand in comes back out as the program's result.
TEST(Run, InputsComeBackAsTheResult) {
  std::vector<O> values;
  values.push_back(O(plumo::Ellipsis{}));
  values.push_back(O(plumo::NotImplemented{}));
  values.push_back(O(plumo::Bool{true}));
  values.push_back(O(plumo::BigInt{plumo::Sign::Minus, {0, 1}}));
  values.push_back(O(plumo::Float{2.5}));
  values.push_back(O::str("héllo"));
  values.push_back(O(plumo::Bytes{{1, 2}}));
  values.push_back(O(plumo::Date{2024, 2, 29}));
  values.push_back(O(plumo::TimeZone{3600, std::string("X")}));
  values.push_back(O(plumo::Exception{ExcType::OSError, std::string("nope")}));
  values.push_back(O(plumo::TypeObject{PlumoType::of(PlumoTypeCode::Int)}));
  values.push_back(O(plumo::Builtin{BuiltinFunction::Len}));
  values.push_back(O(plumo::Path{"/workspace/x"}));
  values.push_back(O(plumo::Function{"tool", std::nullopt}));
  for (const O& v : values) {
    Driver d;
    std::vector<O> inputs;
    // The run consumes its inputs, so it gets a clone and the original stays for the comparison.
    inputs.push_back(v.clone());
    ProgressEvent ev = d.start("value", {"value"}, std::move(inputs));
    EXPECT_EQ(result_of(ev), v) << v.debug_text();
  }
}

TEST(Run, ListContainingItselfComesBackWithTheCycleMarker) {
  Driver d;
  // After the second statement the list is [1, itself]. The host's result is a tree of values and
  // cannot hold that loop, so the outer list is converted in full and the reference back to it, at
  // index 1, becomes a Cycle marker.
  ProgressEvent ev = d.start("a = [1, 2]\na[1] = a\na");
  O got = result_of(ev);
  ASSERT_TRUE(got.is<plumo::List>()) << got.debug_text();
  const auto& items = got.as<plumo::List>().items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], O(plumo::Int{1}));
  ASSERT_TRUE(items[1].is<plumo::Cycle>()) << got.debug_text();
  EXPECT_EQ(items[1].as<plumo::Cycle>().placeholder, "[...]");
}

TEST(Run, FunctionCallsStopAndResumeWithValues) {
  Driver d;
  std::vector<O> inputs;
  inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
  ProgressEvent ev = d.start("r = fetch(1, 'two', key=[3])\nprint('got', r)\ns = fetch(r)\ns",
                             {"fetch"}, std::move(inputs));
  ASSERT_TRUE(ev.is<event::FunctionCall>());
  {
    // This reference points into the event, which the resume below replaces; the block ends its
    // life before that.
    auto& call = ev.as<event::FunctionCall>();
    EXPECT_EQ(call.function_name, "fetch");
    // Call ids start at 0 and go up by one with the run's next call.
    EXPECT_EQ(call.call_id, 0u);
    EXPECT_FALSE(call.method_call);
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0], O(plumo::Int{1}));
    EXPECT_EQ(call.args[1], O::str("two"));
    ASSERT_EQ(call.kwargs.size(), 1u);
    EXPECT_EQ(call.kwargs[0].key, O::str("key"));
    ASSERT_TRUE(call.kwargs[0].value.is<plumo::List>());
  }
  // The event owns the suspended run, so it is moved into the resume call and the variable takes
  // the next event. The answer becomes the value of the call expression: it is bound to r,
  // printed, and passed on as the first argument of the second call.
  ev = resume_with_result(std::move(ev), answer::Return{O::str("answer")}, d.print);
  ASSERT_TRUE(ev.is<event::FunctionCall>());
  EXPECT_EQ(ev.as<event::FunctionCall>().call_id, 1u);
  EXPECT_EQ(ev.as<event::FunctionCall>().args[0], O::str("answer"));
  EXPECT_EQ(d.output(), "got answer\n");
  ev = resume_with_result(std::move(ev), answer::Return{O(plumo::Int{5})}, d.print);
  EXPECT_EQ(result_of(ev), O(plumo::Int{5}));
}

TEST(Run, HostExceptionsAreRaisedAtTheCall) {
  const std::string text =
      "def inner():\n"
      "    return fetch()\n"
      "def middle():\n"
      "    return inner()\n"
      "def outer():\n"
      "    try:\n"
      "        return middle()\n"
      "    except KeyError as e:\n"
      "        print('handled', e)\n"
      "        return fetch()\n"
      "outer()\n";
  Driver d;
  std::vector<O> inputs;
  inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
  ProgressEvent ev = d.start(text, {"fetch"}, std::move(inputs));
  ASSERT_TRUE(ev.is<event::FunctionCall>());
  // The module frame counts as a frame but not towards the recursion depth, so four frames give
  // depth 3. Id 0 went to the pending call, which makes 1 the next.
  SuspendedRunInfo info = suspended_run_info(ev);
  EXPECT_EQ(info.frames, 4u);  // module, outer, middle, inner
  EXPECT_EQ(info.recursion_depth, 3u);
  EXPECT_EQ(info.next_call_id, 1u);
  // The handler in `outer` still applies after the run was suspended and restored.
  ev = resume_with_result(std::move(ev), answer::Error{ExcType::KeyError, "'gone'", std::nullopt},
                          d.print);
  // The KeyError unwinds `inner` and `middle` and is caught in `outer`, which prints and calls
  // fetch() again. That leaves the module and `outer`: two frames, depth 1. The argument was given
  // with its quotes, so the printed text shows them too.
  ASSERT_TRUE(ev.is<event::FunctionCall>()) << (ev.is<event::Error>() ? error_of(ev) : "");
  EXPECT_EQ(d.output(), "handled 'gone'\n");
  EXPECT_EQ(ev.as<event::FunctionCall>().call_id, 1u);
  info = suspended_run_info(ev);
  EXPECT_EQ(info.frames, 2u);
  EXPECT_EQ(info.recursion_depth, 1u);
  // Uncaught, the host's exception ends the run with a traceback through the program.
  ev = resume_with_exception(std::move(ev), answer::Error{ExcType::OSError, "down", std::nullopt},
                             d.print);
  EXPECT_EQ(error_of(ev), "OSError: down");
  const auto& tb = ev.as<event::Error>().exception.traceback;
  ASSERT_EQ(tb.size(), 2u);
  EXPECT_EQ(tb[0].frame_name, "<module>");
  EXPECT_EQ(tb[1].frame_name, "outer");
  EXPECT_EQ(tb[1].start.line, 10u);
}

TEST(Run, ProgramInstancesComeBackAsThemselves) {
  Driver d;
  std::vector<O> inputs;
  inputs.push_back(O(plumo::Function{"echo", std::nullopt}));
  ProgressEvent ev = d.start(
      "class Point:\n    pass\np = Point()\np.x = 1\nq = echo(p)\nprint(q is p, q.x)\n"
      "r = echo(p)\n(q is r, p)",
      {"echo"}, std::move(inputs));
  BoundaryId first{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ev.is<event::FunctionCall>()) << (ev.is<event::Error>() ? error_of(ev) : "");
    // A clone, because the event and its arguments are moved into the resume call while the
    // argument is being handed back as the answer.
    O arg = ev.as<event::FunctionCall>().args.at(0).clone();
    ASSERT_TRUE(arg.is<plumo::ClassInstance>()) << arg.debug_text();
    auto& rec = *arg.as<plumo::ClassInstance>().rec;
    EXPECT_EQ(rec.type.name, "Point");
    EXPECT_EQ(rec.type.origin, ClassOrigin::Sandbox);
    // The first round records the id, so the comparison below has weight in the second round, when
    // the same object is passed out again.
    if (i == 0) first = rec.instance_id;
    EXPECT_EQ(rec.instance_id, first) << "the identity is kept for the object's life";
    rec.attrs.clear();  // changed attributes do not matter: the object itself comes back
    ev = resume_with_result(std::move(ev), answer::Return{std::move(arg)}, d.print);
  }
  O got = result_of(ev);
  ASSERT_TRUE(got.is<plumo::Tuple>()) << got.debug_text();
  // The first item is `q is r`: both answers led back to the one object p. The printed "True 1"
  // shows that q.x is still 1 although the attributes were cleared on the host's copy.
  EXPECT_EQ(got.as<plumo::Tuple>().items.at(0), O(plumo::Bool{true}));
  EXPECT_EQ(d.output(), "True 1\n");
}

TEST(Run, UnconvertibleAnswersEndTheRun) {
  Driver d;
  std::vector<O> inputs;
  inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
  // The call stands inside `except Exception`, yet the handler must not run: a return value that
  // cannot be converted ends the run from outside the program. The empty output proves it. A bad
  // answer to a name lookup behaves differently and can be caught.
  ProgressEvent ev = d.start("try:\n    fetch()\nexcept Exception:\n    print('caught')\n",
                             {"fetch"}, std::move(inputs));
  ASSERT_TRUE(ev.is<event::FunctionCall>());
  ev = resume_with_result(std::move(ev), answer::Return{O::repr("<r>")}, d.print);
  EXPECT_EQ(error_of(ev), "RuntimeError: invalid return type: 'Repr' is not a valid input value");
  EXPECT_EQ(d.output(), "");
}

TEST(Run, TracebackOfNestedCalls) {
  Driver d;
  ProgressEvent ev = d.start(
      "def inner():\n    raise ValueError('bad')\ndef outer():\n    return inner()\nprint('x')\n"
      "outer()\n");
  EXPECT_EQ(error_of(ev), "ValueError: bad");
  const auto& tb = ev.as<event::Error>().exception.traceback;
  ASSERT_EQ(tb.size(), 3u);
  EXPECT_EQ(tb[0].frame_name, "<module>");
  EXPECT_EQ(tb[0].start.line, 6u);
  EXPECT_EQ(tb[1].frame_name, "outer");
  EXPECT_EQ(tb[2].frame_name, "inner");
  EXPECT_EQ(tb[2].start.line, 2u);
  EXPECT_EQ(tb[0].filename, "job.py");
}

TEST(Run, NameLookupsAskTheHostOnce) {
  {
    Driver d;
    ProgressEvent ev = d.start("total = 0\nfor i in range(1000):\n    total += base\ntotal");
    int lookups = 0;
    // `base` is read 1000 times but the loop must turn once: the first answer is kept for the
    // later reads. The sum confirms that they all saw it, 1000 times 2.
    while (ev.is<event::NameLookup>()) {
      ++lookups;
      EXPECT_EQ(ev.as<event::NameLookup>().name, "base");
      ev = resume_with_lookup(std::move(ev), lookup::Value{O(plumo::Int{2})}, d.print);
    }
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(result_of(ev), O(plumo::Int{2000}));
  }
  struct Case {
    std::string name;
    std::string error;
  };
  std::vector<Case> cases = {
      {"nothing", "NameError: name 'nothing' is not defined"},
      {"json", "NameError: name 'json' is not defined. Did you forget to import 'json'?"},
  };
  // The program is the bare name, so the lookup is its first event. Answering Undefined raises the
  // usual NameError; a name that is also an importable module gets the import hint added.
  for (const Case& c : cases) {
    Driver d;
    ProgressEvent ev = d.start(c.name);
    ASSERT_TRUE(ev.is<event::NameLookup>());
    ev = resume_with_lookup(std::move(ev), lookup::Undefined{}, d.print);
    EXPECT_EQ(error_of(ev), c.error);
  }
  {
    Driver d;
    // An unusable lookup value is raised inside the program as a RuntimeError, so the handler
    // catches it and its text becomes the result.
    ProgressEvent ev = d.start("try:\n    v = thing\nexcept RuntimeError as e:\n    v = str(e)\nv");
    ASSERT_TRUE(ev.is<event::NameLookup>());
    ev = resume_with_lookup(std::move(ev), lookup::Value{O::repr("<x>")}, d.print);
    EXPECT_EQ(result_of(ev),
              O::str("invalid name lookup result: 'Repr' is not a valid input value"));
  }
}

TEST(Run, DroppingASuspendedRunReleasesIt) {
  Driver d;
  std::vector<O> inputs;
  inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
  // The list holds itself and the dict holds the list, so the heap being dropped contains a
  // reference cycle, reachable from the argument of the pending call.
  ProgressEvent ev =
      d.start("a = [1]\na[0] = a\nb = {'k': a}\nfetch(b)", {"fetch"}, std::move(inputs));
  ASSERT_TRUE(ev.is<event::FunctionCall>()) << (ev.is<event::Error>() ? error_of(ev) : "");
  EXPECT_GT(suspended_run_info(ev).live_objects, 2u);
  // The event goes out of scope unanswered: the sanitizer build checks that nothing leaks.
}

// An internal fault thrown inside a step (here broken bytecode, or a host answering an event with
// the wrong kind of answer) ends the run with the same final event as an internal error value.
TEST(Run, InternalFaultsEndTheRunLikeInternalErrorValues) {
  // The module code is shared, so it is copied, the copy gets a single byte that is no valid
  // opcode, and the program is pointed at the copy. Preparation itself has succeeded, which leaves
  // the fault to surface in the run's first step.
  auto broken = [] {
    PreparedProgram p = prepare("1 + 1");
    auto code = std::make_shared<Code>(*p.module_code);
    code->bytecode = {200};
    p.module_code = std::move(code);
    return p;
  };
  // Gives an event suspended at a function call, for the cases that answer it with the wrong kind
  // of answer.
  auto call_event = [](Driver& d) {
    std::vector<O> inputs;
    inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
    return d.start("fetch(1)", {"fetch"}, std::move(inputs));
  };
  struct Case {
    const char* what;
    std::function<ProgressEvent(Driver&)> step;
    std::string fault;
  };
  const Case cases[] = {
      {"start", [&](Driver& d) { return start_run(broken(), {}, d.limits, d.print); },
       "invalid opcode in bytecode"},
      {"lookup answer to a call",
       [&](Driver& d) {
         return resume_with_lookup(call_event(d), lookup::Value{O(plumo::Int{1})}, d.print);
       },
       "resume: the answer does not fit the suspended event"},
      {"futures answer to a call",
       [&](Driver& d) { return resume_with_futures(call_event(d), {}, d.print); },
       "resume: the answer does not fit the suspended event"},
      {"result answer to a lookup",
       [&](Driver& d) {
         // The undefined name stops the run at a lookup, so an answer meant for a call does not
         // fit.
         return resume_with_result(d.start("missing"), answer::Return{O(plumo::Int{1})}, d.print);
       },
       "resume: the answer does not fit the suspended event"},
      {"exception answer to a complete run",
       [&](Driver& d) {
         // The program "1" is complete after its first step and its event owns no run, so the
         // fault is a different one: there is nothing to resume.
         return resume_with_exception(d.start("1"), answer::Error{ExcType::ValueError, "x", {}},
                                      d.print);
       },
       "resume: the event owns no suspended run"},
  };
  for (const Case& c : cases) {
    Driver d;
    ProgressEvent ev = c.step(d);
    // Although these faults are thrown, they must reach the host as an event and not escape from
    // the step. The broken run is gone with it: the event owns nothing that could be resumed.
    ASSERT_TRUE(ev.is<event::Error>()) << c.what;
    EXPECT_FALSE(ev.run) << c.what;
    const RaisedException& e = ev.as<event::Error>().exception;
    EXPECT_EQ(e.summary(), "RuntimeError: Internal error in plumo: " + c.fault) << c.what;
    EXPECT_TRUE(e.traceback.empty()) << c.what;
    Interns interns;
    // Converts the same fault text as an error value and compares type and argument, so the two
    // ways an internal fault can arise stay indistinguishable to the host.
    RaisedException by_value = raised_from_run_error(RunError::internal(c.fault), interns, "");
    EXPECT_EQ(e.exc_type, by_value.exc_type) << c.what;
    EXPECT_EQ(e.arg, by_value.arg) << c.what;
  }
}

TEST(Run, TimeLimitCountsRunTimeOnly) {
  {
    Driver d;
    d.limits.time_limit = Duration{0, 0};
    ProgressEvent ev = d.start("total = 0\nfor i in range(100000):\n    total += i\ntotal");
    // The message goes on with the time used, which differs from run to run, so the fixed
    // beginning is compared.
    EXPECT_TRUE(error_of(ev).starts_with("TimeoutError: time limit exceeded: ")) << error_of(ev);
  }
  {
    // A zero limit fails even a step that ends with a host call.
    Driver d;
    d.limits.time_limit = Duration{0, 0};
    std::vector<O> inputs;
    inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
    ProgressEvent ev =
        d.start("x = 0\nfor i in range(1000):\n    x += i\nfetch()", {"fetch"}, std::move(inputs));
    EXPECT_TRUE(error_of(ev).starts_with("TimeoutError: time limit exceeded: ")) << error_of(ev);
  }
  {
    // The host's time between steps is never charged.
    Driver d;
    // The limit is 0.2 s and the host sleeps for 0.15 s twice. Charging those 0.3 s to the run
    // would exceed the limit, while a single sleep would still fit under it, so both rounds are
    // needed.
    d.limits.time_limit = Duration{0, 200'000'000};
    std::vector<O> inputs;
    inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
    ProgressEvent ev = d.start("fetch()\nfetch()\n'done'", {"fetch"}, std::move(inputs));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(ev.is<event::FunctionCall>());
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ev = resume_with_result(std::move(ev), answer::Return{O(plumo::None{})}, d.print);
    }
    EXPECT_EQ(result_of(ev), O::str("done"));
  }
}

// The run's time covers the preparation of its program: a preparation past the limit ends with
// the run's own TimeoutError (no traceback entry, not a compile failure), and the time it took
// is already spent when the run starts.
TEST(Run, PreparationCountsAgainstTheTimeLimit) {
  auto p = prepare_program("x = 1\n", "job.py", {}, Duration{0, 0});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().exc_type, ExcType::TimeoutError);
  EXPECT_TRUE(p.error().summary().starts_with("TimeoutError: time limit exceeded: ") &&
              p.error().summary().ends_with(" > 0ns"))
      << p.error().summary();
  EXPECT_TRUE(p.error().traceback.empty());

  // 20,000 additions make the preparation long enough to measure, and give the total a known value
  // of 20000 when the run is allowed to finish.
  std::string text = "total = 0\n";
  for (int i = 0; i < 20000; ++i) text += "total += 1\n";
  text += "total";
  for (bool leave_time : {false, true}) {
    auto prepared = prepare_program(text, "job.py", {}, Duration{100, 0});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().summary();
    // Copied out here because the prepared program is moved into start_run below, after the limit
    // has been derived from this value.
    const Duration spent = prepared->preparation_time;
    EXPECT_GT(spent, Duration{});
    Driver d;
    // A limit of just the preparation's own time leaves nothing to the run.
    d.limits.time_limit = leave_time ? spent.plus(Duration{100, 0}) : spent;
    ProgressEvent ev = start_run(std::move(*prepared), {}, d.limits, d.print);
    if (leave_time) {
      EXPECT_EQ(result_of(ev), O(plumo::Int{20000}));
    } else {
      EXPECT_TRUE(error_of(ev).starts_with("TimeoutError: time limit exceeded: ")) << error_of(ev);
    }
  }
}

// What the collecting sink keeps is memory of the run: the printed text and the program's values
// share the max memory, and print() fails with the catchable MemoryError (the total it would
// reach, then the limit) once the text would pass it; nothing of that print is kept.
TEST(Run, CollectedPrintOutputCountsAgainstTheMemoryLimit) {
  Driver d;
  // 64 MiB, the 67108864 bytes named in the message. The 30 prints of the loop would need about
  // 300 MB, so the limit is met long before the loop ends.
  d.limits.max_memory = std::size_t{64} << 20;
  ProgressEvent ev = d.start(
      "s = 'x' * 10**7\nn = 0\nm = ''\ntry:\n    for i in range(30):\n        print(s)\n"
      "        n += 1\nexcept MemoryError as e:\n    m = str(e)\n[n, m]");
  // The result arriving at all shows that the program caught the MemoryError and went on. n counts
  // the prints that succeeded: the string and five prints come to 60,000,005 bytes, and a sixth
  // would make 70,000,006.
  O result = result_of(ev);
  const auto* items = std::get_if<plumo::List>(&result.data);
  ASSERT_TRUE(items && items->items.size() == 2) << "no [n, m] result";
  // 10 MB of values, then 10,000,001 bytes per print: the sixth passes 64 MiB.
  EXPECT_EQ(items->items[0], O(plumo::Int{5}));
  const auto* message = std::get_if<plumo::Str>(&items->items[1].data);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->text.starts_with("memory limit exceeded: ") &&
              message->text.ends_with(" bytes > 67108864 bytes"))
      << message->text;
  // Five whole prints of ten million characters plus a newline. A sixth that had been kept in part
  // would make the text longer than this.
  EXPECT_EQ(d.output().size(), 5u * 10'000'001u);
  // Taking the text moves it out of the writer, so output() is empty afterwards; the size check
  // above has to come first.
  EXPECT_EQ(d.print.take_collected_text().size(), 5u * 10'000'001u);
  EXPECT_EQ(d.output(), "") << "the text was taken out";
}

TEST(Run, HeapChunksAreSizedFromTheNamespace) {
  std::string text;
  // The 299 variables v0 to v298 and the input `fetch` make up the 300 names. The program ends
  // with a host call so that the heap can be inspected while the run is suspended.
  for (int i = 0; i < 299; ++i) text += "v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  text += "fetch()\n";
  Driver d;
  std::vector<O> inputs;
  inputs.push_back(O(plumo::Function{"fetch", std::nullopt}));
  ProgressEvent ev = d.start(text, {"fetch"}, std::move(inputs));
  ASSERT_TRUE(ev.is<event::FunctionCall>());
  EXPECT_EQ(suspended_run_info(ev).heap_chunks, 2u);  // 300 slots need two chunks of 256
}

}  // namespace
}  // namespace qor::interp

namespace qor::interp {
namespace {

// The memory limit counts what the program allocates (the digits of its big integers, the
// payloads of its objects, each further chunk of entry slots), not the heap's own fixed part:
// the 100,000-byte value 1 << 799999 fits 101,000 bytes and 140,000, and fails 100,000 only
// because of itself, with the total it would have reached in the text.
TEST(Run, MemoryLimitCountsTheProgramsAllocations) {
  struct Case {
    std::size_t limit;
    const char* program;
    bool fits;
  };
  // 1 << 799999 has 800,000 bits, or 100,000 bytes, so a limit of 101,000 leaves 1,000 for
  // everything else. 1 << 699999 takes 87,500 bytes: one fits under 100,000, two need 175,000. The
  // right shifts bring the result down to 1, so a large value need not be handed out.
  const Case cases[] = {
      {140'000, "x = 1 << 799999\nx >> 799999", true},
      {101'000, "x = 1 << 799999\nx >> 799999", true},
      {100'000, "x = 1 << 799999\nx >> 799999", false},
      {100'000, "x = 1 << 699999\nx >> 699999", true},
      {100'000, "x = [1 << 699999, 1 << 699999]\n1", false},
  };
  for (const Case& c : cases) {
    Driver d;
    d.limits.max_memory = c.limit;
    ProgressEvent ev = d.start(c.program);
    std::string what = ev.is<event::Error>() ? error_of(ev) : "";
    if (c.fits) {
      // An empty text means that the run did not end in an error; the value of the result is not
      // compared.
      EXPECT_EQ(what, "") << c.limit << " " << c.program;
      continue;
    }
    const std::string prefix = "MemoryError: memory limit exceeded: ";
    const std::string suffix = fmt::format(" bytes > {} bytes", c.limit);
    ASSERT_TRUE(what.starts_with(prefix) && what.ends_with(suffix)) << what;
    // The number follows the prefix directly, and stoul stops at the space before "bytes".
    std::size_t total = std::stoul(what.substr(prefix.size()));
    EXPECT_GT(total, c.limit) << what;
    // The margin covers the largest overshoot among the cases: two values of 87,500 bytes reach
    // 175,000 against a limit of 100,000, which leaves 5,000 below the bound. Counting a sizeable
    // fixed part of the heap would break it.
    EXPECT_LT(total, c.limit + 80'000) << what << ": more than the program's values";
  }
}

}  // namespace
}  // namespace qor::interp
