// Long native operations end at the run's time limit: each row is one operation that would run
// for many seconds (a modular power, a substring search, a power, a sort, a concatenation, a
// division, a repr, a join, a wide float format, the preparation of a huge program), run under
// a short limit; it must end with the uncatchable TimeoutError. How far past the limit it ends
// is measured with `qor-run-program --time-limit=SECONDS`, not here; the bound below only keeps
// a regression from hanging the suite. It counts the processor time the run used, not the time on
// the wall: on a machine busy with other work a run that stops on time can take many seconds of
// wall time to get there, while one that ignores its limit uses many seconds of processor time.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "qor/interpreter/embed/run.hpp"

namespace qor::interp {
namespace {

using testing::run_program;

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(RunawayWork, LongNativeOperationsEndAtTheTimeLimit) {
  struct Case {
    const char* what;
    const char* program;
  };
  const Case cases[] = {
      {"modular power of a huge exponent and modulus", "pow(3, 10**200000, 10**5000 + 7)\n"},
      {"modular power caught by no handler",
       "try:\n    pow(3, 10**200000, 10**5000 + 7)\nexcept BaseException:\n    print('caught')\n"},
      {"substring search of a long needle", "print(('a' * 10**4 + 'b') in 'a' * (4 * 10**8))\n"},
      {"power with an 840-million-bit result", "x = 7 ** (3 * 10**8)\n"},
      {"sorted of ten million items", "sorted(range(10**7, 0, -1))\n"},
      {"sorted with a key of ten million items", "sorted(range(10**7, 0, -1), key=abs)\n"},
      {"sorted with a program key of ten million items",
       "sorted(range(10**7, 0, -1), key=lambda x: -x)\n"},
      {"list doubling by concatenation", "l = [[]] * 1000\nwhile True:\n    l = l + l\n"},
      {"long quotient of big integers", "x = 7 ** (10**8)\ny = 3 ** (10**6)\nq = x // y\n"},
      {"divmod with a long quotient", "x = 7 ** (10**8)\ndivmod(x, 3 ** (10**6) + 1)\n"},
      // The repr ends its text at the deadline and the run fails at its next check.
      {"repr of a huge nested tuple",
       "s = str(((1,)*10**5,)*10**5)\nfor _ in range(1000):\n    pass\n"},
      // Each text is 400 MB of zeros; a few of them fill the time between two periodic checks.
      {"wide float formats in a loop",
       "p = 400000000\nfor _ in range(1000):\n    s = f'{1.5:.{p}f}'\n"},
      {"wide exponent formats in a loop",
       "p = 400000000\nfor _ in range(1000):\n    s = f'{1.5:.{p}e}'\n"},
  };
  for (const Case& c : cases) {
    ResourceLimits limits;
    limits.time_limit = Duration{1, 0};
    auto start = process_cpu_time();
    auto out = run_program(c.program, limits);
    auto took = process_cpu_time() - start;
    EXPECT_EQ(out.exit_kind, "Error") << c.what;
    EXPECT_EQ(out.output.rfind("TimeoutError", 0), 0u) << c.what << ": " << out.output;
    EXPECT_LT(took, std::chrono::seconds(6)) << c.what << " ran far past its limit";
  }
}

// The same bound for the work before the first instruction: the run's time limit covers the
// tokenizer, parser, conversion, name preparation and compiler, so a program of millions of
// statements ends at the limit with the run's own TimeoutError text and no traceback entry.
TEST(RunawayWork, PreparationOfAHugeProgramEndsAtTheTimeLimit) {
  auto repeated = [](std::string_view head, std::string_view line, std::size_t n,
                     std::string_view tail) {
    std::string text(head);
    text.reserve(head.size() + line.size() * n + tail.size());
    for (std::size_t i = 0; i < n; ++i) text += line;
    text += tail;
    return text;
  };
  struct Case {
    const char* what;
    std::string program;
  };
  const Case cases[] = {
      {"three million statements", repeated("x = 0\n", "x += 1\n", 3'000'000, "")},
      {"a function of two million statements",
       repeated("def f():\n    x = 0\n", "    x += 1\n", 2'000'000, "f()\n")},
      {"a list display of six million items", repeated("x = [", "1, ", 6'000'000, "]\n")},
  };
  for (const Case& c : cases) {
    ResourceLimits limits;
    limits.time_limit = Duration{0, 300'000'000};
    PrintWriter print = PrintWriter::collect_text();
    auto start = process_cpu_time();
    std::string outcome;
    auto prepared = prepare_program(c.program, "job.py", {}, limits.time_limit);
    if (!prepared) {
      outcome = prepared.error().summary();
      EXPECT_TRUE(prepared.error().traceback.empty()) << c.what;
    } else {
      ProgressEvent ev = start_run(std::move(*prepared), {}, limits, print);
      outcome = ev.is<event::Error>() ? ev.as<event::Error>().exception.summary() : "completed";
    }
    auto took = process_cpu_time() - start;
    EXPECT_TRUE(outcome.starts_with("TimeoutError: time limit exceeded: "))
        << c.what << ": " << outcome;
    EXPECT_TRUE(outcome.ends_with(" > 300ms")) << c.what << ": " << outcome;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.what << " ran far past its limit";
  }
}

}  // namespace
}  // namespace qor::interp
