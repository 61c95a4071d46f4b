// Operator-heavy programs run by the machine, each timed against python3 running the same
// program text in the same run: small-int, float and big-int arithmetic, shifts and bitwise
// operators, sequence concatenation and repetition, and set and dict-view algebra. Each benchmark
// reports the python3 time of one run ("python3_ms", measured inside python3 around the program,
// start-up excluded) and the ratio of the machine's time to it ("ratio": below 1 is faster than
// python3).

#include "../program_timing.hpp"

namespace {

using qor::bench::run_program;

const char* const kIntArithmetic = R"(
acc = 0
for i in range(100000):
    acc = (acc + i * 7 - (i // 3) + i % 11) ^ (i << 2)
print(acc)
)";

const char* const kFloatArithmetic = R"(
x = 0.0
for i in range(100000):
    x = x * 0.5 + i / 3.0 - (i % 7) ** 0.5
print(x)
)";

const char* const kBigIntArithmetic = R"(
a = 3 ** 200
b = 7 ** 150
acc = 0
for i in range(15000):
    acc += a * i - b // (i + 1) + (a >> (i % 64)) & b
print(acc % 1000003)
)";

const char* const kSequenceOps = R"(
total = 0
for i in range(20000):
    t = (i, i + 1) + (i,)
    l = [i] * 3 + [0]
    s = 'ab' * 3 + str(i % 10)
    total += len(t) + len(l) + len(s)
print(total)
)";

const char* const kSetAlgebra = R"(
a = set(range(0, 300, 2))
b = set(range(0, 300, 3))
n = 0
for i in range(1000):
    n += len(a | b) + len(a & b) + len(a - b) + len(a ^ b)
print(n)
)";

const char* const kViewAlgebra = R"(
d = {k: k * 2 for k in range(200)}
other = list(range(100, 300))
n = 0
for i in range(1000):
    n += len(d.keys() & other) + len(d.keys() - other) + len(d.keys() | other)
print(n)
)";
void BM_IntArithmetic(benchmark::State& s) { run_program(s, kIntArithmetic); }
void BM_FloatArithmetic(benchmark::State& s) { run_program(s, kFloatArithmetic); }
void BM_BigIntArithmetic(benchmark::State& s) { run_program(s, kBigIntArithmetic); }
void BM_SequenceOps(benchmark::State& s) { run_program(s, kSequenceOps); }
void BM_SetAlgebra(benchmark::State& s) { run_program(s, kSetAlgebra); }
void BM_ViewAlgebra(benchmark::State& s) { run_program(s, kViewAlgebra); }

BENCHMARK(BM_IntArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigIntArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequenceOps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAlgebra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewAlgebra)->Unit(benchmark::kMillisecond);

}  // namespace
