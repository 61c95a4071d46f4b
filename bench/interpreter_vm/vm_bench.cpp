// Loop- and call-heavy programs run by the machine, each timed against python3 running the same
// program text in the same run. Each benchmark reports the python3 time of one run
// ("python3_ms", measured inside python3 around the program, start-up excluded) and the ratio of
// the machine's time to it ("ratio": below 1 is faster than python3).

#include "../program_timing.hpp"

namespace {

using qor::bench::run_program;

const char* const kIntegerSum = R"(
total = 0
i = 0
while i < 1000000:
    total += i
    i += 1
print(total)
)";

const char* const kNestedLists = R"(
rows = [list(range(200)) for _ in range(200)]
total = 0
for row in rows:
    for v in row:
        if v % 3 == 0:
            total += v
print(total)
)";

const char* const kStringBuilding = R"(
parts = []
s = ''
for i in range(20000):
    s += str(i % 10)
    if len(s) > 50:
        parts.append(s)
        s = ''
print(len(parts), f'{len(s)}')
)";

const char* const kRecursiveFib = R"(
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)
print(fib(24))
)";

const char* const kMethodCalls = R"(
class Counter:
    def __init__(self):
        self.n = 0
    def bump(self, by):
        self.n += by
        return self.n
c = Counter()
for i in range(200000):
    c.bump(1)
print(c.n)
)";

void BM_IntegerSum(benchmark::State& s) { run_program(s, kIntegerSum); }
void BM_NestedLists(benchmark::State& s) { run_program(s, kNestedLists); }
void BM_StringBuilding(benchmark::State& s) { run_program(s, kStringBuilding); }
void BM_RecursiveFib(benchmark::State& s) { run_program(s, kRecursiveFib); }
void BM_MethodCalls(benchmark::State& s) { run_program(s, kMethodCalls); }

BENCHMARK(BM_IntegerSum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedLists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringBuilding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecursiveFib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MethodCalls)->Unit(benchmark::kMillisecond);

}  // namespace
