#pragma once
// Times a program run by the machine against python3 running the same program text in the same
// benchmark run: reports the python3 time of one run ("python3_ms", measured inside python3
// around the program, start-up excluded) and the ratio of the machine's time to it ("ratio":
// below 1 is faster than python3). The same pair is also reported in CPU time of the running
// thread ("python3_cpu_ms", "cpu_ratio": the fastest run of each side), which stays steady on a
// loaded machine where wall time does not.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/bytecode/compile.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/front/prepare.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::bench {

using namespace qor::interp;

// Milliseconds of CPU time used by the calling thread so far.
inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct PythonTimes {
  double wall_ms = 0;  // the best of three runs
  double cpu_ms = 0;   // the best of three runs
};

// The times of one run under python3, taken inside the interpreter.
inline PythonTimes python_times(const char* source) {
  char path[] = "/tmp/qor_vm_bench_XXXXXX";
  int fd = mkstemp(path);
  {
    std::ofstream f(path);
    f << source;
  }
  close(fd);
  std::string cmd = std::string(
                        "/usr/bin/python3 -c \"import "
                        "sys,time,io,contextlib\nsrc=compile(open(sys.argv[1]).read(),"
                        "'m','exec')\nbest=cpu=1e9\nfor _ in range(3):\n b=io.StringIO()\n "
                        "t=time.perf_counter()\n c=time.thread_time()\n "
                        "with contextlib.redirect_stdout(b): exec(src,{})\n "
                        "cpu=min(cpu,time.thread_time()-c)\n best=min(best,time.perf_counter()-t)\n"
                        "print(best*1000,cpu*1000)\" ") +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  PythonTimes times;
  if (std::fscanf(p, "%lf %lf", &times.wall_ms, &times.cpu_ms) != 2) times = {};
  pclose(p);
  std::remove(path);
  return times;
}

// Milliseconds of one run under python3 (wall time), timed inside the interpreter.
inline double python_ms(const char* source) { return python_times(source).wall_ms; }

inline void run_program(benchmark::State& state, const char* source) {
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
  double best_cpu_ms = 1e300;
  int64_t runs = 0;
  for (auto _ : state) {
    Heap heap;
    PrintWriter writer = PrintWriter::collect_text();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = thread_cpu_ms();
    {
      Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
            &writer);
      FrameExit x = vm.run();
      if (x.kind != FrameExit::Kind::Return) {
        state.SkipWithError("program failed");
        return;
      }
    }
    best_cpu_ms = std::min(best_cpu_ms, thread_cpu_ms() - c0);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  PythonTimes py = python_times(source);
  state.counters["python3_ms"] = py.wall_ms;
  state.counters["ratio"] =
      py.wall_ms > 0 ? (total_ms / static_cast<double>(runs)) / py.wall_ms : 0;
  state.counters["python3_cpu_ms"] = py.cpu_ms;
  state.counters["cpu_ratio"] = py.cpu_ms > 0 && runs > 0 ? best_cpu_ms / py.cpu_ms : 0;
}

}  // namespace qor::bench
