// The except clauses of a program against every exception kind a host can raise into it,
// compared with the class hierarchy of CPython 3.11 (io.UnsupportedOperation is both an OSError
// and a ValueError, TimeoutError an OSError, ...).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../value/python_oracle.hpp"
#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"

namespace qor::interp {
namespace {

// Every kind, with the expression naming its class in CPython.
struct Kind {
  // Raised into the program under test as the answer to its fetch() call.
  ExcType type;
  // Evaluated with eval in the CPython script, so a dotted name such as io.UnsupportedOperation
  // needs its module in that script's import line.
  std::string cpython;
};
// The order matters: row i of the CPython table is compared with the run for kKinds[i].
const std::vector<Kind> kKinds = {
    {ExcType::Exception, "Exception"},
    {ExcType::BaseException, "BaseException"},
    {ExcType::SystemExit, "SystemExit"},
    {ExcType::KeyboardInterrupt, "KeyboardInterrupt"},
    {ExcType::ArithmeticError, "ArithmeticError"},
    {ExcType::OverflowError, "OverflowError"},
    {ExcType::ZeroDivisionError, "ZeroDivisionError"},
    {ExcType::LookupError, "LookupError"},
    {ExcType::IndexError, "IndexError"},
    {ExcType::KeyError, "KeyError"},
    {ExcType::RuntimeError, "RuntimeError"},
    {ExcType::NotImplementedError, "NotImplementedError"},
    {ExcType::RecursionError, "RecursionError"},
    {ExcType::AttributeError, "AttributeError"},
    {ExcType::FrozenInstanceError, "dataclasses.FrozenInstanceError"},
    {ExcType::NameError, "NameError"},
    {ExcType::UnboundLocalError, "UnboundLocalError"},
    {ExcType::ValueError, "ValueError"},
    {ExcType::UnicodeDecodeError, "UnicodeDecodeError"},
    {ExcType::UnicodeEncodeError, "UnicodeEncodeError"},
    {ExcType::JsonDecodeError, "json.JSONDecodeError"},
    {ExcType::ImportError, "ImportError"},
    {ExcType::ModuleNotFoundError, "ModuleNotFoundError"},
    {ExcType::OSError, "OSError"},
    {ExcType::FileNotFoundError, "FileNotFoundError"},
    {ExcType::FileExistsError, "FileExistsError"},
    {ExcType::IsADirectoryError, "IsADirectoryError"},
    {ExcType::NotADirectoryError, "NotADirectoryError"},
    {ExcType::PermissionError, "PermissionError"},
    {ExcType::UnsupportedOperation, "io.UnsupportedOperation"},
    {ExcType::TimeoutError, "TimeoutError"},
    {ExcType::AssertionError, "AssertionError"},
    {ExcType::MemoryError, "MemoryError"},
    {ExcType::StopIteration, "StopIteration"},
    {ExcType::SyntaxError, "SyntaxError"},
    {ExcType::TypeError, "TypeError"},
    {ExcType::RePatternError, "re.error"},
    {ExcType::BinasciiError, "binascii.Error"},
};

// The handler classes tried, by their builtin names (the same text in both interpreters).
const std::vector<std::string> kHandlers = {
    "BaseException",  "Exception",    "ArithmeticError",   "LookupError",       "RuntimeError",
    "AttributeError", "NameError",    "ValueError",        "ImportError",       "OSError",
    "KeyError",       "TimeoutError", "FileNotFoundError", "UnicodeDecodeError"};

// Gives a list literal of bare names, "[BaseException, Exception, ..., UnicodeDecodeError, ]",
// which evaluates to the classes themselves. The trailing comma is valid Python. Both the script
// and the tested program embed this text, so their letters line up by position.
std::string handler_list() {
  std::string out;
  for (const std::string& h : kHandlers) out += h + ", ";
  return "[" + out + "]";
}

// One line of T/F per kind, one letter per handler.
std::vector<std::string> cpython_table() {
  // The script reads one class expression per line and prints one row for it, taking issubclass(k,
  // h) as the answer to whether "except h" would catch k.
  std::string script =
      "import io, json, re, binascii, dataclasses\n"
      "handlers = " +
      handler_list() + "\n" +
      "for line in __import__('sys').stdin:\n"
      "    k = eval(line.strip())\n"
      "    print(''.join('T' if issubclass(k, h) else 'F' for h in handlers))\n";
  // One line per kind in table order, which is what keeps the output rows matched to kKinds.
  std::string input;
  for (const Kind& k : kKinds) input += k.cpython + "\n";
  return testing::python_lines(script, input);
}

TEST(ExceptionKinds, ExceptClausesFollowTheHierarchy) {
  std::vector<std::string> expected = cpython_table();
  // An expression that CPython cannot evaluate ends the script early and leaves fewer rows;
  // without this check expected[i] could then read past the end.
  ASSERT_EQ(expected.size(), kKinds.size());
  // Each pass calls fetch() once and adds exactly one letter: T if the handler under test catches
  // the exception, F if it falls through to BaseException. The closing bare row makes the string
  // the result of the run. For KeyError only BaseException, Exception, LookupError and KeyError
  // match, giving "TTFTFFFFFFTFFF".
  const std::string program =
      "row = ''\n"
      "for h in " +
      handler_list() + ":\n" +
      "    try:\n"
      "        fetch()\n"
      "    except h:\n"
      "        row += 'T'\n"
      "    except BaseException:\n"
      "        row += 'F'\n"
      "row\n";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    PrintWriter print = PrintWriter::collect_text();
    // Prepared anew for each kind because start_run consumes the program by move.
    auto prepared = prepare_program(program, "job.py", std::vector<std::string>{"fetch"});
    ASSERT_TRUE(prepared.has_value());
    std::vector<PlumoObject> inputs;
    // The single input supplies the value for the single name "fetch" declared above, a host
    // function, so calling it suspends the run.
    inputs.push_back(PlumoObject(plumo::Function{"fetch", std::nullopt}));
    ProgressEvent ev = start_run(std::move(*prepared), std::move(inputs), ResourceLimits{}, print);
    // The run stops once per handler, 14 times for each kind, and every stop is answered with the
    // same exception. Each resume consumes the old event and returns the next one.
    while (ev.is<event::FunctionCall>()) {
      ev = resume_with_result(std::move(ev), answer::Error{kKinds[i].type, "m", std::nullopt},
                              print);
    }
    // An exception that neither clause catches would end the run as an Error and fail here, before
    // the result is read.
    ASSERT_TRUE(ev.is<event::Complete>()) << kKinds[i].cpython;
    EXPECT_EQ(ev.as<event::Complete>().result, PlumoObject::str(expected[i]))
        << kKinds[i].cpython << " against " << handler_list();
  }
}

}  // namespace
}  // namespace qor::interp
