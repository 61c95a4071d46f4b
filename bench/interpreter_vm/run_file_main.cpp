// Runs one program file through the machine once and prints what it printed: the fixed workload
// for instruction-count profiles of a shape (valgrind --tool=callgrind interpreter_vm_run_file
// prog.py), free of the benchmark loop and of python3. With --dis first, it prints the compiled
// code of the module and of every function instead of running it. With --time N it compiles once,
// runs the program N times and prints, after the program's output of the last run, a line
// "qor-time <best wall ms> <best thread cpu ms>" (the run alone: parse and compile excluded), the
// machine's side of the in-process figures of shapes_vs_python3.py.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/bytecode/compile.hpp"
#include "qor/interpreter/bytecode/disasm.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/front/prepare.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

using namespace qor::interp;

namespace {

// Milliseconds of CPU time used by the calling thread so far.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bool dis = argc == 3 && std::string(argv[1]) == "--dis";
  bool timed = argc == 4 && std::string(argv[1]) == "--time";
  if (argc != 2 && !dis && !timed) {
    std::fprintf(stderr, "usage: %s [--dis | --time N] program.py\n", argv[0]);
    return 2;
  }
  int runs = timed ? std::max(1, std::atoi(argv[2])) : 1;
  std::ifstream in(argv[argc - 1]);
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  Interns interns;
  auto parsed = parse_module(source, "bench.py", interns);
  if (!parsed) {
    std::fprintf(stderr, "parse failed\n");
    return 1;
  }
  NameMap names;
  auto prepared = prepare_module(std::move(*parsed), names, interns);
  if (!prepared) {
    std::fprintf(stderr, "prepare failed\n");
    return 1;
  }
  auto compiled = compile_module(*prepared, names, interns);
  if (!compiled) {
    std::fprintf(stderr, "compile failed\n");
    return 1;
  }
  if (dis) {
    std::fputs(disassemble(*compiled->code, &interns, compiled->slot_names).c_str(), stdout);
    for (const FunctionDef& f : compiled->functions) {
      if (!f.code) continue;
      std::printf("\n== %s\n", std::string(interns.get_str(f.name.name)).c_str());
      std::fputs(disassemble(*f.code, &interns, compiled->slot_names).c_str(), stdout);
    }
    return 0;
  }
  bool ok = true;
  double best_wall = 1e300;
  double best_cpu = 1e300;
  for (int run = 0; run < runs && ok; ++run) {
    Heap heap;
    PrintWriter writer = PrintWriter::collect_text();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = thread_cpu_ms();
    {
      Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
            &writer);
      FrameExit x = vm.run();
      ok = x.kind == FrameExit::Kind::Return;
      x.drop_with_heap(heap);
    }
    best_cpu = std::min(best_cpu, thread_cpu_ms() - c0);
    best_wall = std::min(
        best_wall,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (run + 1 == runs) {
      if (const std::string* out = writer.collected_text()) std::fputs(out->c_str(), stdout);
    }
  }
  if (!ok) std::fprintf(stderr, "program failed\n");
  if (ok && timed) std::printf("qor-time %.3f %.3f\n", best_wall, best_cpu);
  return ok ? 0 : 1;
}
