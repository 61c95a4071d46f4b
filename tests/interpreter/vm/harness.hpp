#pragma once
// Runs a program through the real front end, compiler and machine in process, and the same
// program through python3 as the oracle. Both give stdout followed by "Kind: message" of an
// uncaught exception.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/bytecode/compile.hpp"
#include "qor/interpreter/core/exception_builders.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/front/prepare.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp::testing {

struct Outcome {
  std::string output;     // stdout, then "Kind: message\n" of an uncaught exception
  std::string exit_kind;  // "Return", "Error", "ExternalCall", ...
  std::size_t live_before = 0;
  std::size_t live_after = 0;  // heap entries left after the machine is gone and cycles collected
  uint32_t first_call_id = 0;
  std::vector<uint32_t> call_ids{};       // of every host call, in order
  std::vector<std::string> host_calls{};  // "name/positional count", in order
};

// Answers a host call (an external function or a method of a host object) with a value of the
// test's making; nothing means None. The request's arguments are the answerer's to use; what it
// leaves in the request is released.
using HostAnswer = std::function<std::optional<Value>(Vm&, HostRequest&)>;

inline std::size_t live_entries(const Heap& heap) { return heap.issued() - heap.free_count(); }

inline std::string exit_kind_name(FrameExit::Kind k) {
  static const char* const kNames[] = {"Return",     "ExternalCall",   "OsCall",       "MethodCall",
                                       "NameLookup", "ResolveFutures", "GlobalLookup", "Error"};
  return kNames[static_cast<int>(k)];
}

// Runs `source`; external function calls and host method calls are answered by `answer`, or
// with None, so a program may call an unknown function and go on.
inline Outcome run_program(std::string_view source, ResourceLimits limits = {},
                           const HostAnswer& answer = {}) {
  Outcome out;
  Interns interns;
  auto parsed = parse_module(source, "main.py", interns);
  if (!parsed) {
    out.output = "front end error";
    out.exit_kind = "Compile";
    return out;
  }
  NameMap names;
  auto prepared = prepare_module(std::move(*parsed), names, interns);
  if (!prepared) {
    out.output = "prepare error";
    out.exit_kind = "Compile";
    return out;
  }
  auto compiled = compile_module(*prepared, names, interns);
  if (!compiled) {
    out.output = "SyntaxError: " + compiled.error().message + "\n";
    out.exit_kind = "Compile";
    return out;
  }
  Heap heap(limits);
  heap.tracker().start_clock();  // a time limit counts from here, as in a run step
  out.live_before = live_entries(heap);
  PrintWriter writer = PrintWriter::collect_text();
  {
    Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
          &writer);
    bool first = true;
    while (true) {
      FrameExit x = vm.run();
      out.exit_kind = exit_kind_name(x.kind);
      if (x.kind == FrameExit::Kind::ExternalCall || x.kind == FrameExit::Kind::MethodCall) {
        if (first) out.first_call_id = x.call_id;
        first = false;
        out.call_ids.push_back(x.call_id);
        out.host_calls.push_back(x.request->name + "/" +
                                 std::to_string(x.request->args.positional_count()));
        std::optional<Value> v;
        if (answer) v = answer(vm, *x.request);
        x.drop_with_heap(heap);
        vm.push(v ? *v : Value::none());
        continue;
      }
      if (x.kind == FrameExit::Kind::GlobalLookup) {
        // The host knows no such name: NameError at the suspended instruction.
        auto r = vm.unwind_exception(
            RunError::exc(ExcType::NameError, name_error(interns.get_str(x.global_name)).arg),
            std::nullopt);
        if (r) continue;
        x.kind = FrameExit::Kind::Error;
        x.error = std::make_unique<RunError>(std::move(r.error()));
      }
      if (x.kind == FrameExit::Kind::Error) {
        const RunError& e = *x.error;
        std::string kind = e.kind() == RunError::Kind::Internal
                               ? std::string("InternalError")
                               : std::string(exception_kind_name(e.exc_type()));
        std::string msg(e.message());
        out.output = *writer.collected_text();
        out.output += msg.empty() ? kind + "\n" : kind + ": " + msg + "\n";
        break;
      }
      out.output = *writer.collected_text();
      x.drop_with_heap(heap);
      break;
    }
  }
  heap.collect_cycles();
  out.live_after = live_entries(heap);
  return out;
}

// The same program under python3: stdout, then the uncaught exception as "Kind: message".
inline std::string python_oracle(std::string_view source) {
  char path[] = "/tmp/qor_vm_oracle_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  {
    std::ofstream f(path);
    f << source;
  }
  close(fd);
  std::string cmd =
      std::string(
          "/usr/bin/python3 -c \"import sys\nsrc=open(sys.argv[1]).read()\ntry:\n "
          "exec(compile(src,'main.py','exec'),{'__name__':'__main__'})\nexcept BaseException "
          "as e:\n sys.stdout.flush(); m=str(e); print(type(e).__name__+(': '+m if m else "
          "''))\" ") +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  std::remove(path);
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace qor::interp::testing
