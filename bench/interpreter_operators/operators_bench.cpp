// Operator-heavy programs run by the machine, each timed against python3 running the same
// program text in the same run: small-int, float and big-int arithmetic, shifts and bitwise
// operators, sequence concatenation and repetition, and set and dict-view algebra. Each benchmark
// reports the python3 time of one run ("python3_ms", measured inside python3 around the program,
// start-up excluded) and the ratio of the machine's time to it ("ratio": below 1 is faster than
// python3).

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
