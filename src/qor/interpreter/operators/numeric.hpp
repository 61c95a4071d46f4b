#pragma once
// The numeric bodies behind the operator dispatchers: bool, int, big int and float operands.
// A body answers `std::nullopt` when it does not accept the operand pair.

#include <cstdint>
#include <expected>
#include <optional>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/operators/operators.hpp"

namespace qor::interp {

using BodyResult = std::expected<std::optional<Value>, RunError>;

// A numeric operand: bool and int are `Small`, a heap big integer is `Big`.
struct Number {
  enum class Kind : uint8_t { Small, Big, Float } kind = Kind::Small;
  int64_t small = 0;
  const BigInt* big = nullptr;
  double f = 0.0;

  bool is_int() const { return kind != Kind::Float; }
  bool is_zero() const;
  // The nearest double; infinity with the sign for big integers beyond the float range.
  double to_double() const;
};

std::optional<Number> as_number(const Heap& heap, const Value& v);
// The same, also reading interned big-integer literals.
std::optional<Number> as_number(const Heap& heap, const Interns& interns, const Value& v);

// The integer as a value: an Int when it fits 64 signed bits, else a new heap big integer.
OpResult int_value(Heap& heap, BigInt&& v);
OpResult int128_value(Heap& heap, __int128 v);
// A big integer copy of an integer operand.
std::expected<BigInt, RunError> to_bigint(const Number& n);
RunError bigint_error(BigIntError e);
// Bits of |n| for an integer operand.
std::size_t magnitude_bits(const Number& n);
// The magnitude of a big integer when it fits in 64 bits.
std::optional<uint64_t> magnitude_u64(const BigInt& v);
// The size check of a result of `bytes` before it is built (the max memory above 100,000 bytes,
// and the absolute cap always).
std::expected<void, RunError> check_result_bytes(const Heap& heap, std::size_t bytes);

RunError division_by_zero_error();

BodyResult numeric_add(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_sub(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_mul(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_truediv(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_floordiv(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_mod(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_pow(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_lshift(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_rshift(Heap& heap, const Number& a, const Number& b);
BodyResult numeric_bitwise(Heap& heap, BinaryOp op, const Number& a, const Number& b);

// Float floor quotient and remainder with the remainder taking the divisor's sign; `b` is not
// zero.
void float_divmod(double a, double b, double& floordiv, double& mod);
// a ** b on floats with CPython's special cases.
std::expected<double, RunError> float_pow(double a, double b);

}  // namespace qor::interp
