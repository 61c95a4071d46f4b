// Suspending a live machine into a snapshot and rebuilding it.

#include "qor/interpreter/embed/run_snapshot.hpp"

#include <fmt/format.h>

#include <utility>

#include "qor/fault.hpp"
#include "qor/interpreter/embed/print_writer.hpp"

namespace qor::interp {

namespace {

StoredFrame store_frame(const Frame& f) {
  return StoredFrame{f.function_id,    f.call_site,    f.ip,        f.stack_base,
                     f.exception_base, f.locals_count, f.init_frame};
}

Frame live_frame(const StoredFrame& s, const PreparedProgram& p) {
  Frame f;
  f.function_id = s.function_id;
  f.call_site = s.call_site;
  const Code* code = p.module_code.get();
  if (s.function_id) {
    uint32_t id = raw(*s.function_id);
    if (id >= p.functions->size() || !(*p.functions)[id].code) {
      throw InternalFault(fmt::format("restore: function id {} outside the function table", id));
    }
    code = (*p.functions)[id].code.get();
  }
  f.code = code;
  f.bytecode = code->bytecode.data();
  f.bytecode_len = code->bytecode.size();
  f.ip = s.ip;
  f.stack_base = s.stack_base;
  f.exception_base = s.exception_base;
  f.locals_count = s.locals_count;
  f.init_frame = s.init_frame;
  return f;
}

}  // namespace

void SuspendedRunDeleter::operator()(SuspendedRun* run) const {
  // The snapshot's values are counted in the run's heap, which goes as a whole: its entries are
  // released there, not value by value.
  delete run;
}

std::unique_ptr<Vm> fresh_vm(SuspendedRun& run, PrintWriter& print) {
  PreparedProgram& p = run.program;
  print.bound_collected(run.heap->tracker().total_limit());
  // Until the step ends, the text the sink keeps is memory of this run.
  print.charge_to(&run.heap->tracker());
  return std::make_unique<Vm>(*run.heap, *p.interns, *p.module_code, *p.functions, p.namespace_size,
                              p.repr_budget, &print);
}

void suspend_vm(SuspendedRun& run, Vm& vm) {
  VmSnapshot& s = run.snapshot;
  s.stack = std::move(vm.stack);
  s.globals = std::move(vm.globals);
  s.exception_stack = std::move(vm.exception_stack);
  vm.stack.clear();
  vm.globals.clear();
  vm.exception_stack.clear();
  s.frames.clear();
  if (!vm.frame.parked) {
    s.frames.reserve(vm.frames.size() + 1);
    for (const Frame& f : vm.frames) s.frames.push_back(store_frame(f));
    s.frames.push_back(store_frame(vm.frame));
  }
  vm.frames.clear();
  s.next_call_id = vm.next_call_id;
  s.current_task = vm.current_task;
  s.instruction_start = vm.instruction_start;
  s.pending_name_offset = vm.pending_name_offset;
  s.scheduler = std::move(vm.scheduler);
  s.timezone_utc = std::exchange(vm.timezone_utc, Value());
  s.re_cache = std::move(vm.re_cache);
}

std::unique_ptr<Vm> restore_vm(SuspendedRun& run, PrintWriter& print) {
  auto vm = fresh_vm(run, print);
  VmSnapshot& s = run.snapshot;
  vm->stack = std::move(s.stack);
  vm->globals = std::move(s.globals);
  vm->exception_stack = std::move(s.exception_stack);
  if (s.frames.empty()) {
    vm->frame.parked = true;  // the main task waits on futures
  } else {
    vm->frames.reserve(s.frames.size() - 1);
    for (std::size_t i = 0; i + 1 < s.frames.size(); ++i) {
      vm->frames.push_back(live_frame(s.frames[i], run.program));
    }
    vm->frame = live_frame(s.frames.back(), run.program);
  }
  vm->recursion_depth = s.frames.empty() ? 0 : s.frames.size() - 1;
  vm->next_call_id = s.next_call_id;
  vm->current_task = s.current_task;
  vm->instruction_start = s.instruction_start;
  vm->pending_name_offset = s.pending_name_offset;
  vm->scheduler = std::move(s.scheduler);
  vm->timezone_utc = std::exchange(s.timezone_utc, Value());
  vm->re_cache = std::move(s.re_cache);
  vm->native_call_budget = kNativeCallBudget;
  s = VmSnapshot{};
  return vm;
}

}  // namespace qor::interp
