// Loop- and call-heavy programs run by the machine, each timed against python3 running the same
// program text in the same run. Each benchmark reports the python3 time of one run
// ("python3_ms", measured inside python3 around the program, start-up excluded) and the ratio of
// the machine's time to it ("ratio": below 1 is faster than python3).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "qor/interpreter/bytecode/vm/vm.hpp"
#include "qor/interpreter/compile.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/intern.hpp"
#include "qor/interpreter/prepare.hpp"
#include "qor/interpreter/prepare/preparer.hpp"
#include "qor/interpreter/print_writer.hpp"

namespace {

using namespace qor::interp;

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

// Milliseconds of one run under python3, timed inside the interpreter.
double python_ms(const char* source) {
  char path[] = "/tmp/qor_vm_bench_XXXXXX";
  int fd = mkstemp(path);
  {
    std::ofstream f(path);
    f << source;
  }
  close(fd);
  std::string cmd =
      std::string(
          "/usr/bin/python3 -c \"import "
          "sys,time,io,contextlib\nsrc=compile(open(sys.argv[1]).read(),"
          "'m','exec')\nbest=1e9\nfor _ in range(3):\n b=io.StringIO()\n t=time.perf_counter()\n "
          "with contextlib.redirect_stdout(b): exec(src,{})\n "
          "best=min(best,time.perf_counter()-t)\n"
          "print(best*1000)\" ") +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  double ms = 0;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = 0;
  pclose(p);
  std::remove(path);
  return ms;
}

void run_program(benchmark::State& state, const char* source) {
  Interns interns;
  auto parsed = parse_module(source, "bench.py", interns);
  NameMap names;
  auto prepared = prepare_module(std::move(*parsed), names, interns);
  auto compiled = compile_module(*prepared, names, interns);
  if (!compiled) {
    state.SkipWithError("compile failed");
    return;
  }
  double total_ms = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    Heap heap;
    PrintWriter writer = PrintWriter::collect_text();
    auto t0 = std::chrono::steady_clock::now();
    {
      Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
            &writer);
      FrameExit x = vm.run();
      if (x.kind != FrameExit::Kind::Return) {
        state.SkipWithError("program failed");
        return;
      }
    }
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  double py = python_ms(source);
  state.counters["python3_ms"] = py;
  state.counters["ratio"] = py > 0 ? (total_ms / static_cast<double>(runs)) / py : 0;
}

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
