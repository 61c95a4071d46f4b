// The machine's state: construction, the shared value stack, frame push and pop with the
// recursion limit, and unwinding through the exception tables.

#include <algorithm>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/verify.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/async_exec.hpp"
#include "qor/interpreter/vm/frame_entry.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/vm.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// The value stack's first reservation (16 KiB).
constexpr std::size_t kInitialStackValues = 1024;

}  // namespace

void HostRequest::release(Heap& h) {
  args.release(h);
  h.release(object);
  object = Value();
  pending_result.clear(h);
  if (answer) h.release(*answer);
  answer.reset();
  h.release(lookup_default);
  lookup_default = Value();
}

void CallOutcome::free_owned() {
  request_.reset();
  error_.reset();
}

void CallOutcome::drop(Heap& h) {
  if (kind_ == Kind::Value || kind_ == Kind::AwaitValue) h.release(value_);
  value_ = Value();
  if (request_) request_->release(h);
  request_.reset();
  error_.reset();
}

void FrameExit::drop_with_heap(Heap& h) {
  if (kind == Kind::Return) h.release(value);
  value = Value();
  if (request) request->release(h);
  request.reset();
}

Vm::Vm(Heap& h, Interns& in, const Code& module, const FunctionTable& fns,
       std::size_t globals_count, uint32_t budget, PrintWriter* print)
    : heap(h),
      interns(in),
      module_code(&module),
      functions(&fns),
      print_writer(print),
      globals(globals_count),
      repr_budget(budget) {
  // The dispatch loop reads the bytecode without bounds tests: a machine runs no code object
  // that has not passed the check, hand-built ones included.
  verify_program_code(module, fns);
  frame.code = &module;
  frame.bytecode = module.bytecode.data();
  frame.bytecode_len = module.bytecode.size();
  // Module variables live in `globals`; the stack still holds one unused slot per module slot,
  // because comprehension variables of module code are numbered above the namespace size.
  frame.locals_count = module.namespace_size;
  // Reserved once, so the frames of most programs never move the stack while they run.
  stack.reserve(std::max<std::size_t>(kInitialStackValues, 2 * module.namespace_size));
  stack.resize(module.namespace_size);
}

Vm::~Vm() {
  heap.tracker().sub_live(charged_stack_bytes);
  release_scheduler(*this);
  for (Value v : stack) heap.release(v);
  for (Value v : globals) heap.release(v);
  for (Value v : exception_stack) heap.release(v);
  heap.release(timezone_utc);
  json_string_cache.release(heap);
  // No error outlives its machine: the objects parked for a handler go with it.
  heap.release_parked_exceptions();
}

void Vm::stack_underflow() { throw InternalFault("stack underflow"); }

void Vm::peek_out_of_range() { throw InternalFault("index out of range: stack peek"); }

std::vector<Value> Vm::drain_stack_top(std::size_t n) {
  if (n > stack.size()) throw InternalFault("index out of range: drain_stack_top");
  std::vector<Value> out(stack.end() - static_cast<std::ptrdiff_t>(n), stack.end());
  stack.resize(stack.size() - n);
  return out;
}

ArgValues Vm::pop_args(std::size_t n) {
  switch (n) {
    case 0:
      return ArgValues();
    case 1:
      return ArgValues::one(pop());
    case 2: {
      Value b = pop();
      Value a = pop();
      return ArgValues::two(a, b);
    }
    default:
      return ArgValues::args_kwargs(drain_stack_top(n), KwargsValues());
  }
}

ArgValues args_from_positional(std::vector<Value> values) {
  switch (values.size()) {
    case 0:
      return ArgValues();
    case 1:
      return ArgValues::one(values[0]);
    case 2:
      return ArgValues::two(values[0], values[1]);
    default:
      return ArgValues::args_kwargs(std::move(values), KwargsValues());
  }
}

std::string_view Vm::str_text(StringId id) const { return interns.get_str(id); }

std::string Vm::type_name(const Value& v) const { return v.type_name(heap, interns); }

std::expected<void, RunError> Vm::count_frame(std::size_t stack_base) {
  if (frame.parked) return {};
  // The refused frame's namespace is already on the stack: removed on every refusal.
  auto refuse = [&](RunError err) -> std::expected<void, RunError> {
    if (stack_base < stack.size()) {
      for (std::size_t i = stack_base; i < stack.size(); ++i) heap.release(stack[i]);
      stack.resize(stack_base);
    }
    return std::unexpected(std::move(err));
  };
  std::size_t limit = heap.tracker().recursion_limit();
  if (recursion_depth >= limit) {
    return refuse(ResourceError::recursion(limit, limit + 1).to_run_error());
  }
  // One more frame may need room: the frame list grows at most once per push, the value stack
  // by the callee's namespace, already placed.
  if (frames.size() == frames.capacity() || stack.capacity() != charged_stack_capacity)
      [[unlikely]] {
    if (frames.size() == frames.capacity()) {
      std::size_t cap = std::max<std::size_t>(16, frames.capacity() * 2);
      if (auto ok = heap.tracker().check_growth(cap * sizeof(Frame)); !ok) {
        return refuse(ok.error().to_run_error());
      }
      frames.reserve(cap);
    }
    if (auto ok = charge_stacks(); !ok) return refuse(std::move(ok.error()));
  }
  ++recursion_depth;
  return {};
}

std::expected<void, RunError> Vm::charge_stacks() {
  std::size_t now = stack_storage_bytes();
  charged_stack_capacity = stack.capacity();
  ResourceTracker& t = heap.tracker();
  if (now <= charged_stack_bytes) {
    t.sub_live(charged_stack_bytes - now);
    charged_stack_bytes = now;
    return {};
  }
  std::size_t growth = now - charged_stack_bytes;
  auto ok = t.check_growth(growth);
  t.add_live(growth);
  charged_stack_bytes = now;
  if (!ok) return std::unexpected(ok.error().to_run_error());
  return {};
}

std::expected<void, RunError> Vm::push_frame(Frame f) {
  QOR_TRY(count_frame(f.stack_base));
  frames.push_back(frame);
  frame = f;
  return {};
}

std::expected<void, RunError> Vm::push_function_frame(FunctionId id, const Code& code,
                                                      std::size_t stack_base,
                                                      uint16_t locals_count) {
  if (push_counted_frame(id, code, stack_base, locals_count)) return {};
  std::optional<uint32_t> site;
  if (!frame.parked && instruction_start <= UINT32_MAX) {
    site = static_cast<uint32_t>(instruction_start);
  }
  QOR_TRY(count_frame(stack_base));
  place_function_frame(*this, id, code, stack_base, locals_count, site);
  return {};
}

namespace {

std::optional<CodeRange> location_of(const Code& code, std::size_t offset) {
  std::optional<CodeRange> found;
  for (const LocationEntry& row : code.locations) {
    if (row.offset > offset) break;
    found = row.span;
  }
  return found;
}

// Adds a traceback entry for `offset` of the running frame at the outer end of the chain;
// `tail` remembers that end between the calls of one unwinding.
void add_traceback(RunError& err, const Frame& f, std::size_t offset, const FunctionTable& fns,
                   bool hide_caret, RawStackFrame*& tail) {
  if (offset > UINT32_MAX) throw InternalFault("instruction IP exceeds u32");
  auto entry = std::make_unique<RawStackFrame>();
  if (auto span = location_of(*f.code, offset)) entry->position = *span;
  if (f.function_id) {
    entry->frame_name = function_def(fns, *f.function_id).name.name;
  } else {
    entry->frame_name = sid(StaticString::Module);
  }
  entry->hide_caret = hide_caret;
  ExceptionRaise& r = err.raise();
  if (!r.frame) {
    r.frame = std::move(entry);
    tail = r.frame.get();
    return;
  }
  if (!tail) {
    tail = r.frame.get();
    while (tail->parent) tail = tail->parent.get();
  }
  tail->parent = std::move(entry);
  tail = tail->parent.get();
}

}  // namespace

// An error that left a nested run of program code started by native code (a sort key, a map
// callback): the frame that called the native code gains its entry at the outer end of the
// traceback, at that call, as the unwinding of a call between frames gives its site. The
// unwinding in the caller's own loop adds no entry for its running frame to a traceback that
// already has one.
void add_native_caller_traceback(Vm& vm, RunError& err) {
  if (err.kind() == RunError::Kind::Internal || !err.raise().frame) return;
  RawStackFrame* tail = nullptr;
  add_traceback(err, vm.frame, vm.instruction_start, *vm.functions, false, tail);
}

std::expected<Value, RunError> Vm::exception_object(const RunError& err) {
  if (std::optional<Value> parked = heap.take_exception(err)) return *parked;
  auto id = heap.alloc(ExceptionObjData{err.raise().exc.clone()});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

RunError Vm::raise_value(const Value& v) {
  if (v.is(ValueKind::Builtin)) {
    Builtins b = v.as_builtin();
    if (b.kind == Builtins::Kind::ExcType) return RunError::exc(b.exc_type, std::nullopt);
  } else if (v.is_ref()) {
    const HeapData& d = heap.get(v.as_ref());
    if (auto* e = std::get_if<ExceptionObjData>(&d)) {
      RunError r = RunError::exc(e->exc.exc_type, std::nullopt);
      r.raise().exc = e->exc.clone();
      return r;
    }
  }
  return RunError::exc(ExcType::TypeError, "exceptions must derive from BaseException");
}

std::expected<void, RunError> Vm::unwind_exception(RunError err, std::optional<Value> exc_value) {
  RawStackFrame* tail = nullptr;
  if (err.kind() != RunError::Kind::Internal && !err.raise().frame) {
    add_traceback(err, frame, instruction_start, *functions, err.raise().hide_caret, tail);
  }
  while (true) {
    if (err.kind() == RunError::Kind::Exc) {
      const ExceptionTableEntry* row = nullptr;
      for (const ExceptionTableEntry& e : frame.code->exceptions) {
        if (e.start <= instruction_start && instruction_start < e.end) {
          row = &e;
          break;
        }
      }
      if (row) {
        Value exc;
        if (exc_value) {
          exc = *exc_value;
          exc_value.reset();
        } else {
          auto made = exception_object(err);
          if (!made) {
            err = std::move(made.error());
            continue;
          }
          exc = *made;
        }
        std::size_t depth = frame.stack_base + frame.locals_count + row->stack_depth;
        if (depth > stack.size()) throw InternalFault("index out of range: handler stack depth");
        for (std::size_t i = depth; i < stack.size(); ++i) heap.release(stack[i]);
        stack.resize(depth);
        std::size_t edepth = frame.exception_base + row->exception_depth;
        if (edepth > exception_stack.size()) {
          throw InternalFault("index out of range: handler exception depth");
        }
        for (std::size_t i = edepth; i < exception_stack.size(); ++i) {
          heap.release(exception_stack[i]);
        }
        exception_stack.resize(edepth);
        if (row->cleanup == 0) stack.push_back(heap.clone_value(exc));
        exception_stack.push_back(exc);
        frame.ip = row->handler;
        return {};
      }
    }
    if (frames.empty()) break;
    std::optional<uint32_t> site = frame.call_site;
    bool marked = pop_frame();
    if (marked) {
      // The error leaves this loop for the native code that called into it: the object goes
      // with it, for the handler further out.
      if (exc_value) heap.park_exception(err, *exc_value);
      return std::unexpected(std::move(err));
    }
    if (site && err.kind() != RunError::Kind::Internal) {
      instruction_start = *site;
      add_traceback(err, frame, *site, *functions, false, tail);
    }
  }
  if (exc_value) heap.park_exception(err, *exc_value);
  return std::unexpected(std::move(err));
}

}  // namespace qor::interp
