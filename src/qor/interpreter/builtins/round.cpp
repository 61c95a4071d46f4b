// round(): ints to a multiple of a power of ten and floats to decimal places, both half to even
// on the exact value, so that round(662.725, 2) sees 662.72499999999990905052982270717620849609375
// and gives 662.72 only when that is nearest.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "qor/interpreter/builtins/number_parse.hpp"
#include "qor/interpreter/builtins/numeric_builtins.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Float ndigits beyond these bounds leave every finite float unchanged, or make it zero: 2**-1074
// has 1074 fractional binary digits (323 decimal places are enough), and no float reaches 10**309.
constexpr int64_t kFloatDigitsMax = 323;
constexpr int64_t kFloatDigitsMin = -308;

// The ndigits argument clipped to 64 bits (the bound above makes the clipping invisible).
std::optional<int64_t> clipped_ndigits(const Number& n) {
  if (n.kind == Number::Kind::Small) return n.small;
  return n.big->sign() < 0 ? std::numeric_limits<int64_t>::min()
                           : std::numeric_limits<int64_t>::max();
}

// q = floor(num / den), r = num - q*den with den > 0; moves q to the nearest integer of num/den,
// ties to the even one.
std::expected<BigInt, RunError> div_round_half_even(const BigInt& num, const BigInt& den) {
  auto q = num.floor_div(den);
  if (!q) return std::unexpected(bigint_error(q.error()));
  auto r = num.floor_mod(den);
  if (!r) return std::unexpected(bigint_error(r.error()));
  auto twice = r->shift_left(1);
  if (!twice) return std::unexpected(bigint_error(twice.error()));
  int c = twice->compare(den);
  if (c > 0 || (c == 0 && q->is_odd())) {
    auto up = q->add(BigInt(1));
    if (!up) return std::unexpected(bigint_error(up.error()));
    return std::move(*up);
  }
  return std::move(*q);
}

std::expected<BigInt, RunError> power_of_ten(uint64_t k) {
  auto p = BigInt(10).pow(k);
  if (!p) return std::unexpected(bigint_error(p.error()));
  return std::move(*p);
}

// An integer rounded to a multiple of 10**k (k >= 1), ties to the even multiple.
BuiltinResult round_int_negative(Heap& heap, const Number& x, uint64_t k) {
  if (x.kind == Number::Kind::Small) {
    // |x| < 2**63 < 10**20 / 2: every multiple of 10**20 but 0 is farther away.
    if (k >= 20) return Value::from_int(0);
    __int128 p = 1;
    for (uint64_t i = 0; i < k; ++i) p *= 10;
    __int128 v = x.small;
    __int128 q = v / p, r = v - q * p;  // truncated toward zero
    __int128 twice = r < 0 ? -2 * r : 2 * r;
    if (twice > p || (twice == p && (q & 1) != 0)) q += v < 0 ? -1 : 1;
    return int128_value(heap, q * p);
  }
  // 10**k > 2|x| when k exceeds the decimal digits of |x| by two: the result is 0.
  double digits = static_cast<double>(x.big->bit_length()) * 0.30103 + 2;
  if (static_cast<double>(k) > digits) return Value::from_int(0);
  auto p = QOR_TRY(power_of_ten(k));
  auto q = QOR_TRY(div_round_half_even(*x.big, p));
  auto m = q.mul(p);
  if (!m) return std::unexpected(bigint_error(m.error()));
  return int_value(heap, std::move(*m));
}

RunError rounded_too_large_error() {
  return RunError::exc(ExcType::OverflowError, "rounded value too large to represent");
}

}  // namespace

std::expected<double, RunError> round_float_digits(double x, int64_t ndigits) {
  if (!std::isfinite(x) || ndigits > kFloatDigitsMax) return x;
  if (ndigits < kFloatDigitsMin || x == 0.0) return std::copysign(0.0, x);
  // x = mantissa * 2**exponent exactly, with an integer mantissa below 2**53.
  int e2;
  double f = std::frexp(x, &e2);
  auto mantissa = static_cast<int64_t>(std::ldexp(f, 53));
  int64_t exponent = e2 - 53;
  BigInt num(mantissa), den(1);
  auto scale = [](BigInt& v,
                  std::expected<BigInt, BigIntError> r) -> std::expected<void, RunError> {
    if (!r) return std::unexpected(bigint_error(r.error()));
    v = std::move(*r);
    return {};
  };
  auto p = QOR_TRY(power_of_ten(static_cast<uint64_t>(ndigits < 0 ? -ndigits : ndigits)));
  std::expected<void, RunError> ok;
  if (exponent >= 0)
    ok = scale(num, num.shift_left(static_cast<uint64_t>(exponent)));
  else
    ok = scale(den, den.shift_left(static_cast<uint64_t>(-exponent)));
  if (!ok) return std::unexpected(std::move(ok.error()));
  ok = ndigits >= 0 ? scale(num, num.mul(p)) : scale(den, den.mul(p));
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto rounded = QOR_TRY(div_round_half_even(num, den));
  std::optional<double> result;
  if (ndigits >= 0) {
    result = BigInt::true_divide(rounded, p);
  } else {
    auto back = rounded.mul(p);
    if (!back) return std::unexpected(bigint_error(back.error()));
    result = back->to_double();
  }
  if (!result) return std::unexpected(rounded_too_large_error());
  return *result == 0.0 ? std::copysign(0.0, x) : *result;
}

BuiltinResult builtin_round(Heap& heap, const Interns& interns, const Value& number,
                            const Value& ndigits) {
  std::optional<int64_t> digits;
  if (!ndigits.is_undefined() && !ndigits.is(ValueKind::None)) {
    auto n = as_number(heap, interns, ndigits);
    if (!n || !n->is_int())
      return std::unexpected(RunError::exc(
          ExcType::TypeError, fmt::format("'{}' object cannot be interpreted as an integer",
                                          ndigits.type_name(heap, interns))));
    digits = clipped_ndigits(*n);
  }
  auto x = as_number(heap, interns, number);
  if (!x)
    return std::unexpected(RunError::exc(
        ExcType::TypeError,
        fmt::format("type {} doesn't define __round__ method", number.type_name(heap, interns))));
  if (x->kind == Number::Kind::Float) {
    double f = x->f;
    if (!digits) {
      double r = std::round(f);
      if (std::fabs(f - r) == 0.5) r = 2.0 * std::round(f / 2.0);
      return float_to_int(heap, r);
    }
    auto r = QOR_TRY(round_float_digits(f, *digits));
    return Value::from_float(r);
  }
  if (!digits || *digits >= 0) {
    if (number.is(ValueKind::Bool)) return Value::from_int(x->small);
    return heap.clone_value(number);
  }
  uint64_t k = *digits == std::numeric_limits<int64_t>::min() ? std::numeric_limits<uint64_t>::max()
                                                              : static_cast<uint64_t>(-*digits);
  return round_int_negative(heap, *x, k);
}

}  // namespace qor::interp
