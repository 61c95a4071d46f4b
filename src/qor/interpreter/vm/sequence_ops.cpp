// The dispatch loop's binary, in-place and unary operators on non-numeric operands: the operator
// layer computes them; this file lends it the machine's hooks (hashing, equality, iteration,
// ordering, subscripts, calls).

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/containers.hpp"
#include "qor/interpreter/types/library_kinds.hpp"
#include "qor/interpreter/vm/vm_util.hpp"

namespace qor::interp {

using namespace vm_util;

namespace {

// Builds the hook table for one operation. The lambdas capture `vm` by reference, so the context
// must not outlive the machine; the callers below each keep it as a local for a single operator
// call.
OperatorContext operator_context(Vm& vm) {
  KeyContext keys = vm_key_context(vm);
  ContainerContext cx{
      std::move(keys),
      native_call(vm),
      [](const Value&, const Value&) -> std::expected<Ordering, RunError> {
        // Ordering goes through the `vm_compare_order` hook further down, so a call arriving here
        // is a broken internal assumption and throws instead of returning a RunError.
        throw InternalFault("the operators use the machine's ordering, not the container hook");
      },
      [&vm](const Value& v) { return vm_repr_text(vm, v); },
      [&vm](const Value& a, const Value& b, char op) {
        // Re-enters the full dispatch with `inplace` false, so the operands go through the plain
        // operator. Every `op` other than '-' is treated as addition.
        return vm_binary(vm, op == '-' ? BinaryOp::Sub : BinaryOp::Add, a, b, false);
      },
      [](HeapId) -> std::expected<std::optional<Value>, RunError> {
        throw InternalFault("the operators never step itertools objects through the hook");
      }};
  return OperatorContext{
      std::move(cx), [&vm](const Value& v) { return vm_collect(vm, v); },
      [&vm](int code, const Value& a, const Value& b) { return vm_compare_order(vm, code, a, b); },
      [&vm](const Value& c, const Value& k) { return vm_getitem(vm, c, k); }};
}

// The ref test must come first, because only a ref has a heap entry whose kind can be read.
bool mutable_receiver(Vm& vm, const Value& v) {
  if (!v.is_ref()) return false;
  switch (heap_kind(vm.heap.get(v.as_ref()))) {
    case HeapKind::List:
    case HeapKind::Deque:
    case HeapKind::Set:
    case HeapKind::Dict:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Tries one operand family after another and stops at the first that claims the pair; the hook
// table is built only once the cheaper families have declined.
VmResult vm_binary(Vm& vm, BinaryOp op, const Value& a, const Value& b, bool inplace) {
  // Numbers, sequences and dates need none of the machine's hooks; sets, views, dicts and
  // Counters get them.
  if (as_number(vm.heap, vm.interns, a) && as_number(vm.heap, vm.interns, b))
    return inplace ? inplace_op(vm.heap, vm.interns, op, a, b)
                   : binary_op(vm.heap, vm.interns, op, a, b);
  // Three outcomes: an error is passed on, a value is the result, and an empty optional means the
  // pair is not handled here, so control falls to the next family. The two blocks below follow the
  // same pattern.
  if (BodyResult r = sequence_binary(vm.heap, vm.interns, op, a, b); !r || *r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return **r;
  }
  if (BodyResult r = library_kind(HeapKind::Path).binary(vm.heap, vm.interns, op, a, b); !r || *r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return **r;
  }
  if (BodyResult r = temporal_binary(vm.heap, op, a, b); !r || *r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return **r;
  }
  // One collection operand on either side is enough; `binary_operator` then decides whether the
  // pair is valid.
  if (is_collection_operand(vm.heap, a) || is_collection_operand(vm.heap, b)) {
    OperatorContext ocx = operator_context(vm);
    return binary_operator(ocx, op, a, b, inplace);
  }
  // Only in-place addition gets its own spelling in the message; a failed in-place subtraction is
  // reported with the text of the plain operator.
  std::string_view text = inplace && op == BinaryOp::Add ? "+=" : binary_op_text(op);
  return std::unexpected(binary_op_type_error(text, a.py_type(vm.heap),
                                              operand_type_name(vm.heap, vm.interns, a),
                                              operand_type_name(vm.heap, vm.interns, b)));
}

// Yields false without touching `a` when it is not a list, deque, set or dict; otherwise the
// answer is that of `inplace_mutate`. The kind of `b` is not checked here.
std::expected<bool, RunError> vm_inplace_mutate(Vm& vm, BinaryOp op, const Value& a,
                                                const Value& b) {
  if (!mutable_receiver(vm, a)) return false;
  OperatorContext ocx = operator_context(vm);
  return inplace_mutate(ocx, op, a, b);
}

VmResult vm_unary(Vm& vm, UnaryOp op, const Value& v) {
  // Invert skips the hook path even for a dict or time delta and goes straight to `unary_op`, as
  // do values that are not refs.
  if (v.is_ref() && op != UnaryOp::Invert) {
    HeapKind k = heap_kind(vm.heap.get(v.as_ref()));
    if (k == HeapKind::Dict || k == HeapKind::TimeDelta) {
      OperatorContext ocx = operator_context(vm);
      return unary_operator(ocx, op, v);
    }
  }
  return unary_op(vm.heap, vm.interns, op, v);
}

}  // namespace qor::interp
