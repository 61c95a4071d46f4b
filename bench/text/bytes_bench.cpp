// The bytes methods on a 1 MB value: split, join, replace and a find loop over every
// occurrence, each timed against python3 running the same program text in the same run
// ("ratio": below 1 is faster than python3).

#include "../program_timing.hpp"

namespace {

using qor::bench::run_program;

// `data`: 975,000 bytes of words.
#define QOR_DATA "data = b'alpha beta gamma delta epsilon omicron ' * 25000\n"

void BM_BytesSplit(benchmark::State& s) {
  run_program(s,
              QOR_DATA "for _ in range(10):\n    pieces = data.split(b' ')\nprint(len(pieces))\n");
}
void BM_BytesJoin(benchmark::State& s) {
  run_program(s, QOR_DATA
              "pieces = data.split(b' ')\nfor _ in range(10):\n    r = b','.join(pieces)\n"
              "print(len(r))\n");
}
void BM_BytesReplace(benchmark::State& s) {
  run_program(s,
              QOR_DATA "for _ in range(10):\n    r = data.replace(b'a', b'AA')\nprint(len(r))\n");
}
void BM_BytesFindLoop(benchmark::State& s) {
  run_program(s, QOR_DATA
              "hits = 0\ni = data.find(b'delta')\nwhile i != -1:\n    hits += 1\n"
              "    i = data.find(b'delta', i + 1)\nprint(hits)\n");
}

BENCHMARK(BM_BytesSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesReplace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesFindLoop)->Unit(benchmark::kMillisecond);

}  // namespace
