// The re module on 1 MB texts, all ASCII and with 5% non-ASCII characters: sub of digit runs,
// findall of words and of "-ing" words, and finditer reading every match's start, each timed
// against python3 running the same program text in the same run ("ratio": below 1 is faster
// than python3; "cpu_ratio" compares the fastest runs in CPU time, the figure to read on a
// loaded machine).
//
// Every row runs a fixed number of times: one run of a row takes longer than the library's
// minimum time, so it would otherwise run once, and that first run pays the page faults of
// memory the process touches for the first time.

#include "../program_timing.hpp"

namespace {

using qor::bench::run_program;

constexpr int kRuns = 10;

// `text`: 1,050,000 characters of words and numbers; the mixed unit has two non-ASCII letters
// in every 42 (5%).
#define QOR_TEXT(unit) "import re\ntext = '" unit "' * 25000\n"

#define QOR_BENCH_PAIR(name, body)                                                         \
  void BM_##name##Ascii(benchmark::State& s) {                                             \
    run_program(s, QOR_TEXT("alpha 123 running beta 4567 gamma jumping ") body);           \
  }                                                                                        \
  void BM_##name##Mixed(benchmark::State& s) {                                             \
    run_program(s, QOR_TEXT("alph\u00e4 123 running beta 4567 gamm\u00e4 jumping ") body); \
  }                                                                                        \
  BENCHMARK(BM_##name##Ascii)->Unit(benchmark::kMillisecond)->Iterations(kRuns);           \
  BENCHMARK(BM_##name##Mixed)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

QOR_BENCH_PAIR(SubDigits, "r = re.sub(r'\\d+', '#', text)\nprint(len(r))\n")
QOR_BENCH_PAIR(FindallWords, "r = re.findall(r'\\w+', text)\nprint(len(r))\n")
QOR_BENCH_PAIR(FindallIng, "r = re.findall(r'[a-z]+ing\\b', text)\nprint(len(r))\n")
QOR_BENCH_PAIR(FinditerStart,
               "total = 0\nfor m in re.finditer(r'\\w+', text):\n    total += m.start()\n"
               "print(total)\n")

}  // namespace
