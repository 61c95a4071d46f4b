// Operator opcodes: binary and in-place arithmetic, comparisons, identity, membership and the
// unary operators. Operands are popped right first; both are released on every path.

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/vm/handlers.hpp"

namespace qor::interp {

namespace {

// Executes operator opcodes by popping operands from the machine's stack, computing a value and
// pushing it, or returning the error with nothing pushed. Plain numbers take short paths that skip
// reference counting; other operands go to the vm_ protocol functions, and most binary results
// then pass through one routine that releases both operands. In-place operators first offer a heap
// object on the left the chance to change itself, and fall back to the binary protocol if it
// declines.
struct Operands {
  Value left, right;
};

Operands pop_two(Vm& vm) {
  Value r = vm.pop();
  Value l = vm.pop();
  return {l, r};
}

// The operands are released before the result is looked at, so a result that is one of them, or
// lies inside one, must carry its own reference.
VmStatus finish(Vm& vm, Operands o, VmResult r) {
  vm.heap.release(o.left);
  vm.heap.release(o.right);
  if (!r) return std::unexpected(std::move(r.error()));
  vm.push(*r);
  return {};
}

}  // namespace

static bool is_number(const Value& v) {
  return v.is(ValueKind::Int) || v.is(ValueKind::Float) || v.is(ValueKind::Bool);
}

VmStatus op_binary(Vm& vm, BinaryOp op) {
  Operands o = pop_two(vm);
  if (is_number(o.left) && is_number(o.right)) {
    // Two immediate numbers go straight to the numeric operators; nothing to release.
    OpResult r = binary_op(vm.heap, vm.interns, op, o.left, o.right);
    if (!r) return std::unexpected(std::move(r.error()));
    vm.push(*r);
    return {};
  }
  return finish(vm, o, vm_binary(vm, op, o.left, o.right, false));
}

VmStatus op_inplace(Vm& vm, BinaryOp op) {
  Operands o = pop_two(vm);
  if (is_number(o.left) && is_number(o.right)) {
    OpResult r = inplace_op(vm.heap, vm.interns, op, o.left, o.right);
    if (!r) return std::unexpected(std::move(r.error()));
    vm.push(*r);
    return {};
  }
  // Three outcomes: an error releases both operands, true means the left object was changed in
  // place, and false leaves both operands still owned here for the binary protocol below.
  if (o.left.is_ref()) {
    auto handled = vm_inplace_mutate(vm, op, o.left, o.right);
    if (!handled) {
      vm.heap.release(o.left);
      vm.heap.release(o.right);
      return std::unexpected(std::move(handled.error()));
    }
    if (*handled) {
      // The same object stays the result, so every alias sees the change.
      vm.push(o.left);
      // Only the right operand is released: the reference popped for the left one has gone back
      // onto the stack.
      vm.heap.release(o.right);
      return {};
    }
  }
  return finish(vm, o, vm_binary(vm, op, o.left, o.right, true));
}

VmStatus op_matmul(Vm& vm) {
  Operands o = pop_two(vm);
  // No operand types are tried, but the error still passes through the shared exit so that both
  // popped references are given back.
  return finish(vm, o, std::unexpected(matmul_error()));
}

VmStatus op_compare(Vm& vm, int code) {
  Operands o = pop_two(vm);
  // The bound on the code keeps the table index within its six entries; identity and membership
  // codes on two ints go on to the switch.
  if (o.left.is(ValueKind::Int) && o.right.is(ValueKind::Int) && code <= 5) {
    int64_t a = o.left.as_int(), b = o.right.as_int();
    static constexpr bool (*kCmp[])(int64_t, int64_t) = {
        [](int64_t x, int64_t y) { return x == y; }, [](int64_t x, int64_t y) { return x != y; },
        [](int64_t x, int64_t y) { return x < y; },  [](int64_t x, int64_t y) { return x <= y; },
        [](int64_t x, int64_t y) { return x > y; },  [](int64_t x, int64_t y) { return x >= y; },
    };
    vm.push(Value::from_bool(kCmp[code](a, b)));
    return {};
  }
  VmResult r = Value::none();
  switch (code) {
    case 0:
      r = vm_eq(vm, o.left, o.right);
      break;
    case 1: {
      VmResult eq = vm_eq(vm, o.left, o.right);
      if (eq) {
        // The equality result may be an object rather than a bool, so its truth is taken before
        // its reference is released, and only then inverted.
        auto t = py_bool(*eq, vm.heap, vm.interns);
        vm.heap.release(*eq);
        r = t ? VmResult(Value::from_bool(!*t)) : VmResult(std::unexpected(std::move(t.error())));
      } else {
        r = std::move(eq);
      }
      break;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
      auto b = vm_compare_order(vm, code, o.left, o.right);
      r = b ? VmResult(Value::from_bool(*b)) : VmResult(std::unexpected(std::move(b.error())));
      break;
    }
    case 6:
    case 7:
      // Code 6 asks for identity and 7 for its negation: for identical operands under code 7, true
      // == false gives False.
      r = Value::from_bool(is_identical(o.left, o.right) == (code == 6));
      break;
    default: {
      // The container is the right operand and the item the left, hence the swapped arguments.
      // Code 8 keeps the answer and 9 inverts it: an item found under code 9 gives True == false,
      // so False.
      auto b = vm_contains(vm, o.right, o.left);
      r = b ? VmResult(Value::from_bool(*b == (code == 8)))
            : VmResult(std::unexpected(std::move(b.error())));
      break;
    }
  }
  return finish(vm, o, std::move(r));
}

VmStatus op_not(Vm& vm) {
  Value v = vm.pop();
  auto t = py_bool(v, vm.heap, vm.interns);
  vm.heap.release(v);
  if (!t) return std::unexpected(std::move(t.error()));
  vm.push(Value::from_bool(!*t));
  return {};
}

VmStatus op_unary(Vm& vm, UnaryOp op) {
  Value v = vm.pop();
  // Immediates that cannot overflow are computed here; everything else (the negation of the
  // smallest int, big integers, and the TypeErrors) goes through the operator layer.
  switch (v.kind()) {
    // A bool counts as 0 or 1 and the result is an int: for True, negation gives -1, plus gives 1
    // and inversion gives -2.
    case ValueKind::Bool:
      vm.push(Value::from_int(op == UnaryOp::Neg   ? -static_cast<int64_t>(v.as_bool())
                              : op == UnaryOp::Pos ? static_cast<int64_t>(v.as_bool())
                                                   : ~static_cast<int64_t>(v.as_bool())));
      return {};
    case ValueKind::Int:
      if (op == UnaryOp::Pos) {
        vm.push(v);
        return {};
      }
      if (op == UnaryOp::Invert) {
        vm.push(Value::from_int(~v.as_int()));
        return {};
      }
      // The smallest int is -2^63 and its negation 2^63 is one above the int64_t maximum, so
      // negating it here would be signed overflow.
      if (v.as_int() != INT64_MIN) {
        vm.push(Value::from_int(-v.as_int()));
        return {};
      }
      break;
    case ValueKind::Float:
      if (op == UnaryOp::Neg) {
        vm.push(Value::from_float(-v.as_float()));
        return {};
      }
      if (op == UnaryOp::Pos) {
        vm.push(v);
        return {};
      }
      break;
    default:
      break;
  }
  VmResult r = vm_unary(vm, op, v);
  vm.heap.release(v);
  if (!r) return std::unexpected(std::move(r.error()));
  vm.push(*r);
  return {};
}

}  // namespace qor::interp
