#pragma once
// The arithmetic and comparisons of two immediate numbers (int or float) that the dispatch loop
// computes without leaving it. Each answers nothing whenever the general operator could do
// anything else than return a new immediate: an int result that leaves 64 bits, a division by
// zero, a shift count out of range, any bool operand, or an operator kept for the general path
// (int powers, float floor division and modulo). The answers are exactly those of the operators
// layer for the same operands.

#include <cmath>
#include <cstdint>
#include <optional>

#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/operators/operators.hpp"

namespace qor::interp {

namespace immediate_detail {

// Ints below 2**53 in magnitude convert to doubles exactly.
inline bool exact_in_double(int64_t v) {
  constexpr int64_t kExact = int64_t{1} << 53;
  return v > -kExact && v < kExact;
}

inline std::optional<Value> int_binary(BinaryOp op, int64_t a, int64_t b) {
  int64_t r;
  switch (op) {
    case BinaryOp::Add:
      if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
      return Value::from_int(r);
    case BinaryOp::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
      return Value::from_int(r);
    case BinaryOp::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
      return Value::from_int(r);
    case BinaryOp::TrueDiv:
      if (b == 0 || !exact_in_double(a) || !exact_in_double(b)) return std::nullopt;
      return Value::from_float(static_cast<double>(a) / static_cast<double>(b));
    case BinaryOp::FloorDiv:
      if (b == 0 || (a == INT64_MIN && b == -1)) return std::nullopt;
      r = a / b;
      if ((a % b != 0) && ((a < 0) != (b < 0))) --r;
      return Value::from_int(r);
    case BinaryOp::Mod:
      if (b == 0) return std::nullopt;
      if (b == -1) return Value::from_int(0);
      r = a % b;
      if (r != 0 && ((r < 0) != (b < 0))) r += b;
      return Value::from_int(r);
    case BinaryOp::And:
      return Value::from_int(a & b);
    case BinaryOp::Or:
      return Value::from_int(a | b);
    case BinaryOp::Xor:
      return Value::from_int(a ^ b);
    case BinaryOp::RShift:
      if (b < 0) return std::nullopt;
      return Value::from_int(b >= 64 ? (a < 0 ? -1 : 0) : a >> b);
    default:
      return std::nullopt;
  }
}

inline std::optional<Value> float_binary(BinaryOp op, double a, double b) {
  switch (op) {
    case BinaryOp::Add:
      return Value::from_float(a + b);
    case BinaryOp::Sub:
      return Value::from_float(a - b);
    case BinaryOp::Mul:
      return Value::from_float(a * b);
    case BinaryOp::TrueDiv:
      if (b == 0.0) return std::nullopt;
      return Value::from_float(a / b);
    case BinaryOp::Pow: {
      // A positive finite base to a finite nonzero power is the C library's power, unless it
      // overflows; every other case takes the operator's own float power. Its errors (a zero
      // base to a negative power, an overflow) are left to the general path, which raises them.
      if (a > 0.0 && a < HUGE_VAL && b != 0.0 && std::isfinite(b)) {
        double p = std::pow(a, b);
        if (!std::isinf(p)) return Value::from_float(p);
        return std::nullopt;
      }
      auto r = float_pow(a, b);
      if (!r) return std::nullopt;
      return Value::from_float(*r);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace immediate_detail

// `left op right` (binary or in place) for two immediate numbers.
[[gnu::always_inline]] inline std::optional<Value> immediate_binary(BinaryOp op, Value left,
                                                                    Value right) {
  using namespace immediate_detail;
  if (left.is(ValueKind::Int)) {
    if (right.is(ValueKind::Int)) return int_binary(op, left.as_int(), right.as_int());
    if (right.is(ValueKind::Float)) {
      return float_binary(op, static_cast<double>(left.as_int()), right.as_float());
    }
    return std::nullopt;
  }
  if (left.is(ValueKind::Float)) {
    if (right.is(ValueKind::Float)) return float_binary(op, left.as_float(), right.as_float());
    if (right.is(ValueKind::Int)) {
      return float_binary(op, left.as_float(), static_cast<double>(right.as_int()));
    }
  }
  return std::nullopt;
}

// The ordering comparisons (codes 0..5: ==, !=, <, <=, >, >=) of two immediate numbers; an int
// meets a float only where it converts exactly.
[[gnu::always_inline]] inline std::optional<bool> immediate_compare(int code, Value left,
                                                                    Value right) {
  auto order = [code](auto a, auto b) {
    switch (code) {
      case 0:
        return a == b;
      case 1:
        return a != b;
      case 2:
        return a < b;
      case 3:
        return a <= b;
      case 4:
        return a > b;
      default:
        return a >= b;
    }
  };
  using immediate_detail::exact_in_double;
  if (code > 5) return std::nullopt;
  if (left.is(ValueKind::Int)) {
    if (right.is(ValueKind::Int)) return order(left.as_int(), right.as_int());
    if (right.is(ValueKind::Float) && exact_in_double(left.as_int())) {
      return order(static_cast<double>(left.as_int()), right.as_float());
    }
    return std::nullopt;
  }
  if (left.is(ValueKind::Float)) {
    if (right.is(ValueKind::Float)) return order(left.as_float(), right.as_float());
    if (right.is(ValueKind::Int) && exact_in_double(right.as_int())) {
      return order(left.as_float(), static_cast<double>(right.as_int()));
    }
  }
  return std::nullopt;
}

// The same comparison as a bool value.
[[gnu::always_inline]] inline std::optional<Value> immediate_compare_value(int code, Value left,
                                                                           Value right) {
  auto r = immediate_compare(code, left, right);
  if (!r) return std::nullopt;
  return Value::from_bool(*r);
}

}  // namespace qor::interp
