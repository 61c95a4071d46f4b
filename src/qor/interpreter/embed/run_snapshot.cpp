// Parking a live machine in its run between two steps and taking it back.

#include "qor/interpreter/embed/run_snapshot.hpp"

#include <utility>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/print_writer.hpp"

namespace qor::interp {

namespace {

// The module frame a fresh machine starts on, parked: the main task waits on futures.
Frame parked_module_frame(const Code& module) {
  Frame f;
  f.code = &module;
  f.bytecode = module.bytecode.data();
  f.bytecode_len = module.bytecode.size();
  f.locals_count = module.namespace_size;
  f.parked = true;
  return f;
}

}  // namespace

void SuspendedRunDeleter::operator()(SuspendedRun* run) const {
  // The parked machine's values are counted in the run's heap, which goes as a whole: they are
  // released there, not value by value.
  if (Vm* vm = run->machine.get()) {
    vm->stack.clear();
    vm->globals.clear();
    vm->exception_stack.clear();
    vm->scheduler.reset();
    vm->timezone_utc = Value();
  }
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

void suspend_vm(SuspendedRun& run, std::unique_ptr<Vm> vm) {
  if (!vm) throw InternalFault("suspend: no machine");
  // No error outlives its step: the objects parked for a handler go, as do the strs json.loads
  // decoded in it.
  vm->json_string_cache.release(vm->heap);
  vm->heap.release_parked_exceptions();
  vm->print_writer = nullptr;
  if (vm->frame.parked) {
    // Every task waits: the machine keeps no frame of its own.
    vm->frames.clear();
    vm->frame = parked_module_frame(*vm->module_code);
  }
  run.machine = std::move(vm);
}

std::unique_ptr<Vm> restore_vm(SuspendedRun& run, PrintWriter& print) {
  if (!run.machine) throw InternalFault("restore: the run holds no machine");
  std::unique_ptr<Vm> vm = std::move(run.machine);
  print.bound_collected(run.heap->tracker().total_limit());
  print.charge_to(&run.heap->tracker());
  vm->print_writer = &print;
  if (vm->frame.parked) {
    vm->recursion_depth = 0;
  } else {
    // A step starts with no frame waiting on a nested run and none parked: the outer frames
    // are counted against the recursion limit.
    for (Frame& f : vm->frames) {
      f.marked_for_return = false;
      f.parked = false;
    }
    vm->frame.marked_for_return = false;
    vm->recursion_depth = vm->frames.size();
  }
  vm->native_call_budget = kNativeCallBudget;
  return vm;
}

std::size_t parked_frame_count(const SuspendedRun& run) {
  const Vm* vm = run.machine.get();
  if (vm == nullptr || vm->frame.parked) return 0;
  return vm->frames.size() + 1;
}

}  // namespace qor::interp
