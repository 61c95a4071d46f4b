// The codecs on 1 MB inputs: decoding UTF-8 (valid, and with 1% bad bytes under replace) and
// UTF-16, encoding to ASCII and to UTF-16; each program converts 50 times and is timed against
// python3 running the same program text in the same run ("ratio": below 1 is faster than
// python3).

#include "../program_timing.hpp"

namespace {

using qor::bench::run_program;

// `text`: 1,000,000 bytes of UTF-8, 50 bytes a unit, two of its 48 characters non-ASCII.
#define QOR_TEXT "text = 'alph\u00e4 beta gamma delta epsilon omicr\u00f6n zeta' * 20000\n"
#define QOR_FIFTY(expr) "for _ in range(50):\n    r = " expr "\nprint(len(r))\n"

void BM_DecodeUtf8Valid(benchmark::State& s) {
  run_program(s, QOR_TEXT "data = text.encode()\n" QOR_FIFTY("data.decode()"));
}
void BM_DecodeUtf8BadReplace(benchmark::State& s) {
  // One invalid byte in every 100.
  run_program(
      s, "data = (b'alpha beta gamma delta epsilon ' * 3 + b'omicron\\xff') * 10000\n" QOR_FIFTY(
             "data.decode('utf-8', 'replace')"));
}
void BM_DecodeUtf16(benchmark::State& s) {
  run_program(s,
              "data = ('alph\u00e4 beta gamma delta epsilon omicr\u00f6n zeta' * "
              "10000).encode('utf-16')\n" QOR_FIFTY("data.decode('utf-16')"));
}
void BM_EncodeAscii(benchmark::State& s) {
  run_program(s, "text = 'alpha beta gamma delta epsilon omicron zeta ' * 20000\n" QOR_FIFTY(
                     "text.encode('ascii')"));
}
void BM_EncodeUtf16(benchmark::State& s) {
  run_program(s, QOR_TEXT QOR_FIFTY("text.encode('utf-16')"));
}

BENCHMARK(BM_DecodeUtf8Valid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeUtf8BadReplace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeUtf16)->Unit(benchmark::kMillisecond);

}  // namespace
