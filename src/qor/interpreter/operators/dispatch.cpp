// The binary and unary dispatchers: numeric operands go to their bodies; every other operand
// pair ends in CPython's TypeError. Operators never look up methods on classes or instances.
#include <fmt/format.h>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/operators/operators.hpp"
#include "qor/try.hpp"

namespace qor::interp {

std::string_view binary_op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
      return "+";
    case BinaryOp::Sub:
      return "-";
    case BinaryOp::Mul:
      return "*";
    case BinaryOp::TrueDiv:
      return "/";
    case BinaryOp::FloorDiv:
      return "//";
    case BinaryOp::Mod:
      return "%";
    case BinaryOp::Pow:
      return "** or pow()";
    case BinaryOp::LShift:
      return "<<";
    case BinaryOp::RShift:
      return ">>";
    case BinaryOp::And:
      return "&";
    case BinaryOp::Or:
      return "|";
    case BinaryOp::Xor:
      return "^";
  }
  // The switch names each enumerator and has no default, so only a value cast from outside the
  // enumeration gets here.
  return "?";
}

RunError matmul_error() {
  return RunError::exc(ExcType::NotImplementedError, "matrix multiplication (@) is not supported");
}

std::string operand_type_name(const Heap& heap, const Interns& interns, const Value& v) {
  return v.type_name(heap, interns);
}

RunError binary_op_type_error(std::string_view op, Type left_type, std::string_view left_name,
                              std::string_view right_name) {
  // The left operand alone picks the wording, and only under + and +=: a list plus an int reads:
  // can only concatenate list (not "int") to list. Other left types fall through to the general
  // text.
  if (op == "+" || op == "+=") {
    if (left_type.kind == TypeKind::Str || left_type.kind == TypeKind::List)
      return RunError::exc(ExcType::TypeError,
                           fmt::format("can only concatenate {} (not \"{}\") to {}", left_name,
                                       right_name, left_name));
    if (left_type.kind == TypeKind::Deque)
      return RunError::exc(
          ExcType::TypeError,
          fmt::format("can only concatenate deque (not \"{}\") to deque", right_name));
  }
  return RunError::exc(
      ExcType::TypeError,
      fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, left_name, right_name));
}

RunError unary_op_type_error(std::string_view op, std::string_view name) {
  return RunError::exc(ExcType::TypeError,
                       fmt::format("bad operand type for unary {}: '{}'", op, name));
}

namespace {

// The result has three outcomes that dispatch tells apart: an error that was raised, a value, or
// nullopt when the body declines the pair, which becomes the TypeError.
BodyResult numeric_body(Heap& heap, BinaryOp op, const Number& a, const Number& b) {
  switch (op) {
    case BinaryOp::Add:
      return numeric_add(heap, a, b);
    case BinaryOp::Sub:
      return numeric_sub(heap, a, b);
    case BinaryOp::Mul:
      return numeric_mul(heap, a, b);
    case BinaryOp::TrueDiv:
      return numeric_truediv(heap, a, b);
    case BinaryOp::FloorDiv:
      return numeric_floordiv(heap, a, b);
    case BinaryOp::Mod:
      return numeric_mod(heap, a, b);
    case BinaryOp::Pow:
      return numeric_pow(heap, a, b);
    case BinaryOp::LShift:
      return numeric_lshift(heap, a, b);
    case BinaryOp::RShift:
      return numeric_rshift(heap, a, b);
    // One body serves the three bitwise operators, so it also needs the operator itself.
    case BinaryOp::And:
    case BinaryOp::Or:
    case BinaryOp::Xor:
      return numeric_bitwise(heap, op, a, b);
  }
  return std::nullopt;
}

// The message text travels apart from the operator so that inplace_op can run Add and still report
// "+=".
OpResult dispatch(Heap& heap, const Interns& interns, BinaryOp op, std::string_view text,
                  const Value& left, const Value& right) {
  // For big integers the Number only points at the stored BigInt, so both operands must stay alive
  // until the body has returned.
  auto a = as_number(heap, interns, left);
  auto b = as_number(heap, interns, right);
  if (a && b) {
    // Two bools keep a bool under the bitwise operators.
    if (left.is(ValueKind::Bool) && right.is(ValueKind::Bool)) {
      // True & False gives False here, not 0. Other operators leave this block and count bools as
      // 0 and 1, so True + True gives the int 2.
      bool x = left.as_bool(), y = right.as_bool();
      if (op == BinaryOp::And) return Value::from_bool(x && y);
      if (op == BinaryOp::Or) return Value::from_bool(x || y);
      if (op == BinaryOp::Xor) return Value::from_bool(x != y);
    }
    auto r = numeric_body(heap, op, *a, *b);
    // The outer layer holds a raised error such as a division by zero and goes out unchanged; the
    // inner optional says whether the body took the pair.
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return **r;
  }
  // Reached when an operand is not a number and also when a body declined two numbers, as for 1.5
  // & 2.
  return std::unexpected(binary_op_type_error(text, left.py_type(heap),
                                              operand_type_name(heap, interns, left),
                                              operand_type_name(heap, interns, right)));
}

}  // namespace

// Floats are declined. Two small operands cannot overflow, since and, or and xor of 64-bit values
// stay within 64 bits.
BodyResult numeric_bitwise(Heap& heap, BinaryOp op, const Number& a, const Number& b) {
  if (!a.is_int() || !b.is_int()) return std::nullopt;
  if (a.kind == Number::Kind::Small && b.kind == Number::Kind::Small) {
    if (op == BinaryOp::And) return Value::from_int(a.small & b.small);
    if (op == BinaryOp::Or) return Value::from_int(a.small | b.small);
    // Whatever is not And or Or is taken as Xor, here and in the big branch, so callers must pass
    // one of these three operators.
    return Value::from_int(a.small ^ b.small);
  }
  auto x = QOR_TRY(to_bigint(a));
  auto y = QOR_TRY(to_bigint(b));
  auto r = op == BinaryOp::And ? x.bit_and(y) : op == BinaryOp::Or ? x.bit_or(y) : x.bit_xor(y);
  if (!r) return std::unexpected(bigint_error(r.error()));
  // The result can be far shorter than the operands: 2**70 & 1 is 0 and must come back as a plain
  // Int.
  return int_value(heap, std::move(*r));
}

OpResult binary_op(Heap& heap, const Interns& interns, BinaryOp op, const Value& left,
                   const Value& right) {
  return dispatch(heap, interns, op, binary_op_text(op), left, right);
}

OpResult inplace_op(Heap& heap, const Interns& interns, BinaryOp op, const Value& left,
                    const Value& right) {
  return dispatch(heap, interns, op, op == BinaryOp::Add ? "+=" : binary_op_text(op), left, right);
}

OpResult unary_op(Heap& heap, const Interns& interns, UnaryOp op, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: {
      // Unary operators turn a bool into an int: -True is -1, +True is 1 and ~True is -2.
      int64_t i = v.as_bool() ? 1 : 0;
      return Value::from_int(op == UnaryOp::Neg ? -i : op == UnaryOp::Pos ? i : ~i);
    }
    case ValueKind::Int: {
      int64_t i = v.as_int();
      // Negating the lowest int64, -2**63, gives 2**63, which does not fit 64 bits, so the
      // negation is done in 128. The complement needs no widening: ~i equals -i - 1 and stays in
      // range.
      if (op == UnaryOp::Neg) return int128_value(heap, -static_cast<__int128>(i));
      return Value::from_int(op == UnaryOp::Pos ? i : ~i);
    }
    case ValueKind::Float:
      if (op == UnaryOp::Neg) return Value::from_float(-v.as_float());
      if (op == UnaryOp::Pos) return v;
      // Only Invert is left for a float, and it ends in the TypeError below.
      break;
    case ValueKind::InternLongInt:
    case ValueKind::Ref:
      // A Ref can be any heap object; one that is not a big integer breaks out to the TypeError.
      if (auto n = as_number(heap, interns, v); n && n->kind == Number::Kind::Big) {
        // The caller keeps its operand and also owns the result, so +v has to hand out a value of
        // its own.
        if (op == UnaryOp::Pos) return heap.clone_value(v);
        auto r = op == UnaryOp::Neg ? n->big->negated() : n->big->inverted();
        if (!r) return std::unexpected(bigint_error(r.error()));
        // Negation can bring a number back into 64 bits: 2**63 is big, but -2**63 is an Int.
        return int_value(heap, std::move(*r));
      }
      break;
    default:
      break;
  }
  std::string_view text = op == UnaryOp::Neg ? "-" : op == UnaryOp::Pos ? "+" : "~";
  return std::unexpected(unary_op_type_error(text, operand_type_name(heap, interns, v)));
}

}  // namespace qor::interp
