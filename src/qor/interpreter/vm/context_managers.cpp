// The with-statement opcodes. Two kinds of value are context managers: instances of classes
// whose namespace defines `__exit__` (and `__enter__`), called as ordinary methods, and open
// files, which enter as themselves and close on exit without swallowing an exception.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/accessors.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/vm/statement_ops.hpp"

namespace qor::interp {

namespace {

// Runs a with block's entry and its two ways out. On entry `op_before_with` checks the manager on
// top of the stack and leaves it there, so that it is still at hand when the block ends.
// `op_with_exit` pops it after a normal end, while `op_with_except_start` only peeks at it and at
// the exception above it. Both exits go through `call_exit`, which gives up the manager and the
// arguments on every path.
RunError context_manager_protocol_error(std::string type_name, std::string_view method) {
  return RunError::exc(
      ExcType::TypeError,
      fmt::format("'{}' object does not support the context manager protocol (missed {} method)",
                  type_name, method));
}

// Takes the type name from the top of the stack, so the manager must not have been popped yet.
RunError missing_exit_error(Vm& vm) {
  return context_manager_protocol_error(vm.type_name(vm.peek()), "__exit__");
}

// Looks in the class, not in the instance's own attributes; `instance` must refer to an
// `InstanceData` entry.
bool class_defines(Vm& vm, HeapId instance, std::string_view name) {
  HeapId cls = std::get<InstanceData>(vm.heap.get(instance)).rec->cls;
  return class_lookup_str(vm.heap, cls, name, vm.interns).has_value();
}

ArgValues three(Value a, Value b, Value c) {
  return ArgValues::args_kwargs(std::vector<Value>{a, b, c}, KwargsValues());
}

// `__exit__` of the manager `cm` (consumed) with the given arguments (consumed).
CallOutcome call_exit(Vm& vm, Value cm, ArgValues args) {
  const HeapData& d = vm.heap.get(cm.as_ref());
  if (std::holds_alternative<InstanceData>(d)) {
    if (!class_defines(vm, cm.as_ref(), "__exit__")) {
      // The name is copied first, since the release may free the object it is read from.
      std::string tn = vm.type_name(cm);
      vm.heap.release(cm);
      args.release(vm.heap);
      return CallOutcome::err(no_attribute_error_owned(std::move(tn), "__exit__"));
    }
    return vm.call_attr(cm, sid(StaticString::Exit), std::move(args));
  }
  args.release(vm.heap);
  if (std::holds_alternative<OpenFileData>(d)) {
    // Set whatever it was before, so a file the body already closed exits without an error.
    std::get<OpenFileData>(vm.heap.get_mut(cm.as_ref())).rec->closed = true;
    vm.heap.release(cm);
    return CallOutcome::value(Value::none());
  }
  std::string tn = vm.type_name(cm);
  vm.heap.release(cm);
  return CallOutcome::err(no_attribute_error_owned(std::move(tn), "__exit__"));
}

}  // namespace

CallOutcome op_before_with(Vm& vm) {
  Value cm = vm.peek();
  if (!cm.is_ref()) return CallOutcome::err(missing_exit_error(vm));
  const HeapData& d = vm.heap.get(cm.as_ref());
  if (std::holds_alternative<InstanceData>(d)) {
    // `__exit__` is tested first, so a class lacking both methods is reported for `__exit__`, and
    // `__enter__` never runs without an `__exit__` to follow.
    if (!class_defines(vm, cm.as_ref(), "__exit__"))
      return CallOutcome::err(missing_exit_error(vm));
    if (!class_defines(vm, cm.as_ref(), "__enter__")) {
      return CallOutcome::err(context_manager_protocol_error(vm.type_name(cm), "__enter__"));
    }
    // The call gets its own reference; the one on the stack stays for the exit.
    return vm.call_attr(vm.heap.clone_value(cm), sid(StaticString::Enter), ArgValues());
  }
  if (const auto* f = std::get_if<OpenFileData>(&d)) {
    if (f->rec->closed) {
      return CallOutcome::err(RunError::exc(ExcType::ValueError, "I/O operation on closed file."));
    }
    return CallOutcome::value(vm.heap.clone_value(cm));
  }
  return CallOutcome::err(missing_exit_error(vm));
}

CallOutcome op_with_exit(Vm& vm) {
  if (!vm.peek().is_ref()) throw InternalFault("WithExit: expected context-manager ref on stack");
  Value cm = vm.pop();
  return call_exit(vm, cm, three(Value::none(), Value::none(), Value::none()));
}

CallOutcome op_with_except_start(Vm& vm) {
  Value e = vm.peek(0);
  if (!e.is_ref()) throw InternalFault("WithExceptStart: expected exception ref on stack");
  Value cm = vm.peek(1);
  if (!cm.is_ref()) throw InternalFault("WithExceptStart: expected context-manager ref on stack");
  // Stays None when the value on top is no exception object.
  Value kind = Value::none();
  if (const auto* x = std::get_if<ExceptionObjData>(&vm.heap.get(e.as_ref()))) {
    kind = Value::builtin(Builtins::of_exc_type(x->exc.exc_type));
  }
  // Clones are passed because `call_exit` consumes them while the stack keeps its own references.
  return call_exit(vm, vm.heap.clone_value(cm), three(kind, vm.heap.clone_value(e), Value::none()));
}

}  // namespace qor::interp
