#pragma once
// The entry of a call of a compiled function where nothing can refuse its frame, and the return
// from a frame, inline at the machine's call and return sites.

#include <optional>

#include "qor/fault.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp {

// The running frame saved onto the frame list and a call of a compiled function made the running
// one, written field by field.
[[gnu::always_inline]] inline void place_function_frame(Vm& vm, FunctionId id, const Code& code,
                                                        std::size_t stack_base,
                                                        uint16_t locals_count,
                                                        std::optional<uint32_t> site) {
  vm.frames.push_back(vm.frame);
  Frame& f = vm.frame;
  f.function_id = id;
  f.call_site = site;
  f.code = &code;
  f.bytecode = code.bytecode.data();
  f.bytecode_len = code.bytecode.size();
  f.ip = 0;
  f.stack_base = stack_base;
  f.exception_base = vm.exception_stack.size();
  f.locals_count = locals_count;
  f.marked_for_return = false;
  f.parked = false;
  f.init_frame = false;
}

[[gnu::always_inline]] inline bool Vm::push_counted_frame(FunctionId id, const Code& code,
                                                          std::size_t stack_base,
                                                          uint16_t locals_count) {
  if (frame.parked || recursion_depth >= heap.tracker().recursion_limit() ||
      frames.size() >= frames.capacity() || stack.capacity() != charged_stack_capacity) {
    return false;
  }
  ++recursion_depth;
  std::optional<uint32_t> site;
  if (instruction_start <= UINT32_MAX) site = static_cast<uint32_t>(instruction_start);
  place_function_frame(*this, id, code, stack_base, locals_count, site);
  return true;
}

[[noreturn, gnu::cold, gnu::noinline]] inline void frame_fault(const char* what) {
  throw InternalFault(what);
}

[[gnu::always_inline]] inline bool Vm::pop_frame() {
  if (frames.empty()) [[unlikely]]
    frame_fault("cannot pop the root frame");
  std::size_t base = frame.stack_base;
  bool marked = frame.marked_for_return;
  frame = frames.back();
  frames.pop_back();
  if (base > stack.size()) [[unlikely]]
    frame_fault("index out of range: frame stack base");
  // Releasing never touches the value stack: its ends are read once.
  for (const Value *v = stack.data() + base, *end = stack.data() + stack.size(); v != end; ++v) {
    heap.release(*v);
  }
  cut_stack(base);
  instruction_start = frame.ip;
  if (!frame.parked && recursion_depth > 0) --recursion_depth;
  return marked;
}

}  // namespace qor::interp
