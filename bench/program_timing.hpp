#pragma once
// Times a program run by the machine against python3 running the same program text in the same
// benchmark run: reports the python3 time of one run ("python3_ms", measured inside python3
// around the program, start-up excluded) and the ratio of the machine's time to it ("ratio":
// below 1 is faster than python3).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/embed/print_writer.hpp"
#include "qor/interpreter/front/compile.hpp"
#include "qor/interpreter/front/prepare.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::bench {

using namespace qor::interp;

// Milliseconds of one run under python3, timed inside the interpreter.
inline double python_ms(const char* source) {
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

}  // namespace qor::bench
