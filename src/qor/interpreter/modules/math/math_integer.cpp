// The integer functions. Arithmetic is 64-bit with every overflow detected before it happens:
// arguments are bools and 64-bit ints only (big integers are refused like any other type), a
// result that does not fit raises OverflowError, and only floor, ceil and trunc of a large
// float and a gcd or lcm between 2^63 and 2^64 - 1 give a big integer.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "qor/interpreter/builtins/number_parse.hpp"
#include "qor/interpreter/modules/math/math_routines.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

RunError value_error(const char* text) { return RunError::exc(ExcType::ValueError, text); }
RunError overflow_error(const char* text) { return RunError::exc(ExcType::OverflowError, text); }

uint64_t magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

uint64_t gcd_u64(uint64_t a, uint64_t b) {
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

enum class Rounding { Floor, Ceil, Trunc };

MathResult round_to_int(MathContext& cx, ArgValues&& args, std::string_view name, Rounding how) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), name));
  Value v = arg.get();
  switch (v.kind()) {
    case ValueKind::Bool:
      return Value::from_int(v.as_bool() ? 1 : 0);
    case ValueKind::Int:
      return v;
    case ValueKind::Float: {
      double x = v.as_float();
      double r = how == Rounding::Floor  ? std::floor(x)
                 : how == Rounding::Ceil ? std::ceil(x)
                                         : std::trunc(x);
      return float_to_int(cx.heap, r);
    }
    default:
      break;
  }
  std::string type = v.type_name(cx.heap, cx.interns);
  if (how == Rounding::Trunc) {
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("type {} doesn't define __trunc__ method", type)));
  }
  return std::unexpected(
      RunError::exc(ExcType::TypeError, fmt::format("must be real number, not {}", type)));
}

}  // namespace

MathResult math_floor(MathContext& cx, ArgValues&& args) {
  return round_to_int(cx, std::move(args), "math.floor", Rounding::Floor);
}

MathResult math_ceil(MathContext& cx, ArgValues&& args) {
  return round_to_int(cx, std::move(args), "math.ceil", Rounding::Ceil);
}

MathResult math_trunc(MathContext& cx, ArgValues&& args) {
  return round_to_int(cx, std::move(args), "math.trunc", Rounding::Trunc);
}

// The largest s with s * s <= n. Starting from the double square root, every comparison is
// made by division, so nothing overflows up to 2^63 - 1.
MathResult math_isqrt(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.isqrt"));
  int64_t n = QOR_TRY(math_int_arg(arg.get(), cx.heap, cx.interns));
  if (n < 0) return std::unexpected(value_error("isqrt() argument must be nonnegative"));
  if (n == 0) return Value::from_int(0);
  auto s = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
  while (s > n / s) --s;
  while (s + 1 <= n / (s + 1)) ++s;
  return Value::from_int(s);
}

MathResult math_factorial(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.factorial"));
  int64_t n = QOR_TRY(math_int_arg(arg.get(), cx.heap, cx.interns));
  if (n < 0) return std::unexpected(value_error("factorial() not defined for negative values"));
  int64_t r = 1;
  for (int64_t i = 2; i <= n; ++i) {
    if (__builtin_mul_overflow(r, i, &r)) {
      return std::unexpected(overflow_error("int too large to convert to factorial"));
    }
  }
  return Value::from_int(r);
}

MathResult math_gcd(MathContext& cx, ArgValues&& args) {
  auto held = QOR_TRY(math_positional_args(cx, std::move(args), "math.gcd"));
  uint64_t g = 0;
  for (const OwnedValue& arg : held) {
    int64_t v = QOR_TRY(math_int_arg(arg.get(), cx.heap, cx.interns));
    if (v != 0) g = gcd_u64(g, magnitude(v));
  }
  return math_uint_value(cx.heap, g);
}

// A zero argument makes the result 0 at once: the arguments after it are not converted.
MathResult math_lcm(MathContext& cx, ArgValues&& args) {
  auto held = QOR_TRY(math_positional_args(cx, std::move(args), "math.lcm"));
  uint64_t l = 1;
  for (const OwnedValue& arg : held) {
    int64_t v = QOR_TRY(math_int_arg(arg.get(), cx.heap, cx.interns));
    if (v == 0) return Value::from_int(0);
    uint64_t a = magnitude(v);
    if (__builtin_mul_overflow(l / gcd_u64(l, a), a, &l)) {
      return std::unexpected(lcm_overflow_error());
    }
  }
  return math_uint_value(cx.heap, l);
}

// C(n, k) by the multiplicative formula over m = min(k, n - k) steps: after step i the product
// is C(n, i). The step's division is exact (i / gcd(t, i) divides the product), so no
// intermediate exceeds the next result and an overflow of the guarded product is a true one.
MathResult math_comb(MathContext& cx, ArgValues&& args) {
  auto [n_arg, k_arg] = QOR_TRY(math_two_args(cx, std::move(args), "math.comb"));
  int64_t n = QOR_TRY(math_int_arg(n_arg.get(), cx.heap, cx.interns));
  int64_t k = QOR_TRY(math_int_arg(k_arg.get(), cx.heap, cx.interns));
  if (n < 0) return std::unexpected(value_error("n must be a non-negative integer"));
  if (k < 0) return std::unexpected(value_error("k must be a non-negative integer"));
  if (k > n) return Value::from_int(0);
  int64_t m = std::min(k, n - k);
  int64_t r = 1;
  for (int64_t i = 1; i <= m; ++i) {
    int64_t t = n - i + 1;
    auto g = static_cast<int64_t>(gcd_u64(static_cast<uint64_t>(t), static_cast<uint64_t>(i)));
    int64_t b = i / g;
    auto gb = static_cast<int64_t>(gcd_u64(static_cast<uint64_t>(r), static_cast<uint64_t>(b)));
    if (__builtin_mul_overflow(r / gb, t / g, &r)) {
      return std::unexpected(overflow_error("integer overflow in comb"));
    }
  }
  return Value::from_int(r);
}

// perm(n) is n!; an explicit None for k is refused like any other non-integer.
MathResult math_perm(MathContext& cx, ArgValues&& args) {
  auto [n_arg, k_arg] = QOR_TRY(math_one_or_two_args(cx, std::move(args), "math.perm"));
  int64_t n = QOR_TRY(math_int_arg(n_arg.get(), cx.heap, cx.interns));
  bool k_given = !k_arg.get().is_undefined();
  int64_t k = n;
  if (k_given) k = QOR_TRY(math_int_arg(k_arg.get(), cx.heap, cx.interns));
  if (n < 0) {
    return std::unexpected(value_error(k_given ? "n must be a non-negative integer"
                                               : "factorial() not defined for negative values"));
  }
  if (k < 0) return std::unexpected(value_error("k must be a non-negative integer"));
  if (k > n) return Value::from_int(0);
  int64_t r = 1;
  for (int64_t i = 0; i < k; ++i) {
    if (__builtin_mul_overflow(r, n - i, &r)) {
      return std::unexpected(overflow_error("integer overflow in perm"));
    }
  }
  return Value::from_int(r);
}

}  // namespace qor::interp
