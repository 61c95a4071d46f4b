// Runs one program file through the machine once and prints what it printed: the fixed workload
// for instruction-count profiles of a shape (valgrind --tool=callgrind interpreter_vm_run_file
// prog.py), free of the benchmark loop and of python3. With --dis first, it prints the compiled
// code of the module and of every function instead of running it.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "qor/interpreter/bytecode/disasm.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/embed/print_writer.hpp"
#include "qor/interpreter/front/compile.hpp"
#include "qor/interpreter/front/prepare.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

using namespace qor::interp;

int main(int argc, char** argv) {
  bool dis = argc == 3 && std::string(argv[1]) == "--dis";
  if (argc != 2 && !dis) {
    std::fprintf(stderr, "usage: %s [--dis] program.py\n", argv[0]);
    return 2;
  }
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
  Heap heap;
  PrintWriter writer = PrintWriter::collect_text();
  bool ok;
  {
    Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
          &writer);
    FrameExit x = vm.run();
    ok = x.kind == FrameExit::Kind::Return;
    x.drop_with_heap(heap);
  }
  if (const std::string* out = writer.collected_text()) std::fputs(out->c_str(), stdout);
  if (!ok) std::fprintf(stderr, "program failed\n");
  return ok ? 0 : 1;
}
