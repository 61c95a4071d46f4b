// The str methods on 1 MB texts, all ASCII and with 5% non-ASCII characters: split, join,
// replace and a find loop over every occurrence, each timed against python3 running the same
// program text in the same run ("ratio": below 1 is faster than python3).

#include "../program_timing.hpp"

namespace {

using qor::bench::run_program;

// `text`: 975,000 characters of words; the mixed unit has two non-ASCII letters in every 39 (5%).
#define QOR_TEXT(unit) "text = '" unit "' * 25000\n"

#define QOR_BENCH_PAIR(name, body)                                                      \
  void BM_##name##Ascii(benchmark::State& s) {                                          \
    run_program(s, QOR_TEXT("alpha beta gamma delta epsilon omicron ") body);           \
  }                                                                                     \
  void BM_##name##Mixed(benchmark::State& s) {                                          \
    run_program(s, QOR_TEXT("alph\u00e4 beta gamma delta epsilon omicr\u00f6n ") body); \
  }                                                                                     \
  BENCHMARK(BM_##name##Ascii)->Unit(benchmark::kMillisecond);                           \
  BENCHMARK(BM_##name##Mixed)->Unit(benchmark::kMillisecond);

QOR_BENCH_PAIR(Split, "for _ in range(10):\n    pieces = text.split(' ')\nprint(len(pieces))\n")
QOR_BENCH_PAIR(Join,
               "pieces = text.split(' ')\nfor _ in range(10):\n    r = ','.join(pieces)\n"
               "print(len(r))\n")
QOR_BENCH_PAIR(Replace, "for _ in range(10):\n    r = text.replace('a', 'AA')\nprint(len(r))\n")
QOR_BENCH_PAIR(FindLoop,
               "hits = 0\ni = text.find('delta')\nwhile i != -1:\n    hits += 1\n"
               "    i = text.find('delta', i + 1)\nprint(hits)\n")

}  // namespace
