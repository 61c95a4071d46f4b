// A run that leaves for the host at every call of `ask` behaves as the same program running
// without leaving: the same output and result, the same recursion depth, and nothing a step
// leaves behind piling up across suspensions. The reference is the same program with `ask`
// defined in it (one step), and CPython 3.11 where the program is portable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"

namespace qor::interp {
namespace {

using O = PlumoObject;

const char* const kAskInProgram = "def ask(v=None):\n    return v\n";

struct Outcome {
  std::string output;
  std::string result;  // the result's debug text, or the error summary
  std::size_t suspensions = 0;
};

// The run's printed text and its final value or error.
void finish(Outcome& out, ProgressEvent& ev, PrintWriter& print) {
  out.output = *print.collected_text();
  if (ev.is<event::Complete>()) {
    out.result = ev.as<event::Complete>().result.debug_text();
  } else if (ev.is<event::Error>()) {
    out.result = ev.as<event::Error>().exception.summary();
  } else {
    out.result = "unexpected event";
  }
}

// Runs `text` with `ask` a host function answered with its first argument (None without one).
Outcome run_leaving(const std::string& text, ResourceLimits limits = {}) {
  PrintWriter print = PrintWriter::collect_text();
  auto p = prepare_program(text, "job.py", std::vector<std::string>{"ask"});
  if (!p) return {"", "preparation failed: " + p.error().summary(), 0};
  std::vector<O> inputs;
  inputs.push_back(O(plumo::Function{"ask", std::nullopt}));
  ProgressEvent ev = start_run(std::move(*p), std::move(inputs), limits, print);
  Outcome out;
  while (ev.is<event::FunctionCall>()) {
    ++out.suspensions;
    auto& call = ev.as<event::FunctionCall>();
    O value = call.args.empty() ? O(plumo::None{}) : call.args[0].clone();
    ev = resume_with_result(std::move(ev), answer::Return{std::move(value)}, print);
  }
  finish(out, ev, print);
  return out;
}

// The same program with `ask` defined in it: one step.
Outcome run_staying(const std::string& text, ResourceLimits limits = {}) {
  PrintWriter print = PrintWriter::collect_text();
  auto p = prepare_program(kAskInProgram + text, "job.py", std::vector<std::string>{});
  if (!p) return {"", "preparation failed: " + p.error().summary(), 0};
  ProgressEvent ev = start_run(std::move(*p), {}, limits, print);
  Outcome out;
  finish(out, ev, print);
  return out;
}

// What CPython prints for the program with `ask` defined in it.
std::string cpython_output(const std::string& text) {
  char path[] = "/tmp/qor-suspend-resume-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "(mkstemp failed)";
  ::close(fd);
  std::ofstream(path) << kAskInProgram << text;
  std::string cmd = std::string("/usr/bin/python3 ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  std::remove(path);
  return out;
}

struct Case {
  const char* name;
  std::string text;
  bool portable;      // CPython prints the same
  std::size_t calls;  // the calls of `ask` the run makes
};

TEST(SuspendResume, LeavingAtEveryCallChangesNothingTheProgramSees) {
  std::vector<Case> cases = {
      {"locals of nested frames",
       "def f(n, acc):\n"
       "    x = ask(n) * 2\n"
       "    if n == 0:\n"
       "        return acc + [x]\n"
       "    return f(n - 1, acc + [x])\n"
       "print(f(6, []))\n",
       true, 7},
      {"module globals and loop state",
       "total = 0\n"
       "names = {}\n"
       "for i in range(20):\n"
       "    total += ask(i)\n"
       "    names[str(i)] = ask('v' + str(i))\n"
       "print(total, len(names), names['7'])\n",
       true, 40},
      {"comprehensions and operands held on the stack",
       "print([ask(i) + ask(i * 10) for i in range(4)])\n"
       "print({k: ask(k) * 2 for k in 'abc'})\n"
       "print(sum(ask(i) for i in range(5)), (1, ask(2), 3 + ask(4)))\n",
       true, 18},
      {"a handler around the call",
       "def g():\n"
       "    try:\n"
       "        raise KeyError('k')\n"
       "    except KeyError as e:\n"
       "        v = ask(5)\n"
       "        return repr(e) + ' ' + str(v)\n"
       "print(g())\n",
       true, 1},
      {"a bare raise after the call in the handler",
       "try:\n"
       "    try:\n"
       "        raise ValueError('inner')\n"
       "    except ValueError:\n"
       "        ask(1)\n"
       "        raise\n"
       "except ValueError as e:\n"
       "    print('reraised', e, ask(2))\n",
       true, 2},
      {"an exception chained across the call",
       "try:\n"
       "    try:\n"
       "        1 / 0\n"
       "    except ZeroDivisionError as z:\n"
       "        ask(0)\n"
       "        raise RuntimeError('wrapped') from z\n"
       "except RuntimeError as r:\n"
       "    print(repr(r), ask('after'))\n",
       true, 2},
      {"finally blocks and with-statements",
       "class Ctx:\n"
       "    def __enter__(self):\n"
       "        print('enter', ask(1))\n"
       "        return self\n"
       "    def __exit__(self, a, b, c):\n"
       "        print('exit', ask(2), a is None)\n"
       "        return False\n"
       "def h():\n"
       "    try:\n"
       "        with Ctx():\n"
       "            return ask('body')\n"
       "    finally:\n"
       "        print('finally', ask(3))\n"
       "print(h())\n",
       true, 4},
      {"method calls on instances and closures",
       "class Acc:\n"
       "    def __init__(self):\n"
       "        self.items = []\n"
       "        self.first = ask('init')\n"
       "    def add(self, v):\n"
       "        self.items.append(ask(v))\n"
       "        return self\n"
       "def counter():\n"
       "    n = 0\n"
       "    def step():\n"
       "        nonlocal n\n"
       "        n += ask(1)\n"
       "        return n\n"
       "    return step\n"
       "a = Acc().add(1).add(2)\n"
       "s = counter()\n"
       "s(); s()\n"
       "print(a.first, a.items, s())\n",
       true, 6},
      {"json and re state between calls",
       "import json, re\n"
       "a = json.loads('[\"ab\", \"cd\", {\"k\": \"ab\"}]')\n"
       "ask(0)\n"
       "b = json.loads('[\"ab\", \"cd\"]')\n"
       "p = re.compile('a(b)')\n"
       "ask(1)\n"
       "print(a, b, a[0] == b[0], p.match(ask('abc')).group(1), re.findall('b', ask('bbb')))\n",
       true, 4},
      {"an uncaught error after calls",
       "def f():\n"
       "    ask(1)\n"
       "    return {}['missing' + str(ask(2))]\n"
       "f()\n",
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome leaving = run_leaving(c.text);
    Outcome staying = run_staying(c.text);
    EXPECT_GE(leaving.suspensions, c.calls) << leaving.result;
    EXPECT_EQ(leaving.output, staying.output);
    EXPECT_EQ(leaving.result, staying.result);
    if (c.portable) {
      EXPECT_EQ(leaving.output, cpython_output(c.text));
    }
  }
}

// The frames below a suspended call still count against the recursion limit after the run is
// taken back: recursing from a call made `k` frames deep reaches the limit `k` levels sooner, as
// in the run that never leaves. (The call itself is made where a frame can still be pushed: a
// host call answered at the deepest frame ends the run when its answer is converted.)
TEST(SuspendResume, RecursionLimitCountsTheFramesBelowACall) {
  const std::string text =
      "def down(n):\n"
      "    try:\n"
      "        return down(n + 1)\n"
      "    except RecursionError:\n"
      "        return n\n"
      "def nested(k):\n"
      "    if k == 0:\n"
      "        ask(0)\n"
      "        return down(0)\n"
      "    ask(k)\n"
      "    return nested(k - 1)\n"
      "top = down(0)\n"
      "ask('top')\n"
      "print(top, [top - nested(k) for k in (0, 1, 4, 9)])\n";
  for (std::size_t limit : {30u, 64u, 200u}) {
    ResourceLimits limits;
    limits.recursion_limit = limit;
    Outcome leaving = run_leaving(text, limits);
    Outcome staying = run_staying(text, limits);
    EXPECT_GE(leaving.suspensions, 19u) << leaving.result;
    EXPECT_EQ(leaving.output, staying.output) << limit;
    EXPECT_EQ(leaving.result, staying.result) << limit;
    EXPECT_NE(leaving.output, "") << limit << " " << leaving.result;
  }
}

// What lives for one step only (the objects parked for exception handlers, json's decoded
// strings) is gone at every suspension: the live objects of the suspended run stay level while
// the program goes round a loop that makes them.
TEST(SuspendResume, NothingPilesUpAcrossSuspensions) {
  std::vector<std::pair<const char*, std::string>> cases = {
      {"handled exceptions",
       "for i in range(40):\n"
       "    try:\n"
       "        raise ValueError(i)\n"
       "    except ValueError as e:\n"
       "        ask(i)\n"},
      {"json strs",
       "import json\n"
       "for i in range(40):\n"
       "    v = json.loads('[\"s' + str(i) + '\", \"t\"]')\n"
       "    ask(i)\n"},
      {"errors caught inside called functions",
       "def f(i):\n"
       "    try:\n"
       "        return {}[i]\n"
       "    except KeyError:\n"
       "        return ask(i)\n"
       "for i in range(40):\n"
       "    f(i)\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    PrintWriter print = PrintWriter::collect_text();
    auto p = prepare_program(text, "job.py", std::vector<std::string>{"ask"});
    ASSERT_TRUE(p.has_value());
    std::vector<O> inputs;
    inputs.push_back(O(plumo::Function{"ask", std::nullopt}));
    ProgressEvent ev = start_run(std::move(*p), std::move(inputs), ResourceLimits{}, print);
    std::vector<std::size_t> live;
    while (ev.is<event::FunctionCall>()) {
      live.push_back(suspended_run_info(ev).live_objects);
      ev = resume_with_result(std::move(ev), answer::Return{O(plumo::None{})}, print);
    }
    ASSERT_TRUE(ev.is<event::Complete>())
        << (ev.is<event::Error>() ? ev.as<event::Error>().exception.summary() : "");
    ASSERT_EQ(live.size(), 40u);
    EXPECT_EQ(live[10], live[39]);
  }
}

// A suspended run dropped unanswered takes its machine with it, wherever it stopped.
TEST(SuspendResume, DroppedRunsGoWithTheirMachine) {
  std::vector<std::string> texts = {
      "x = [1, 2, 3]\nask(x)\n",
      "def f(n):\n    return ask(n) if n == 0 else f(n - 1)\nf(30)\n",
      "try:\n    raise KeyError('k')\nexcept KeyError as e:\n    ask(e)\n",
      "import json\nv = json.loads('[\"a\", \"b\"]')\nask(v)\n",
  };
  for (const std::string& text : texts) {
    for (int answered = 0; answered < 2; ++answered) {
      PrintWriter print = PrintWriter::collect_text();
      auto p = prepare_program(text + "ask(2)\n", "job.py", std::vector<std::string>{"ask"});
      ASSERT_TRUE(p.has_value()) << text;
      std::vector<O> inputs;
      inputs.push_back(O(plumo::Function{"ask", std::nullopt}));
      ProgressEvent ev = start_run(std::move(*p), std::move(inputs), ResourceLimits{}, print);
      ASSERT_TRUE(ev.is<event::FunctionCall>()) << text;
      if (answered == 1) {
        ev = resume_with_result(std::move(ev), answer::Return{O(plumo::None{})}, print);
        ASSERT_TRUE(ev.is<event::FunctionCall>()) << text;
      }
      SuspendedRunInfo info = suspended_run_info(ev);
      EXPECT_GE(info.frames, 1u) << text;
      ev = ProgressEvent{};
    }
  }
}

}  // namespace
}  // namespace qor::interp
