// The functions that work on the representation of doubles: isclose, nextafter, ulp,
// copysign, fmod, remainder, modf, frexp and ldexp. IEEE 754 and C99 Annex F rules for zeros,
// infinities and NaN, with the module's domain and range errors where stated.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/math/math_routines.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

MathResult float_pair(MathContext& cx, double a, double b) {
  std::array<Value, 2> items{Value::from_float(a), Value::from_float(b)};
  auto t = cx.heap.alloc_tuple(items);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

struct TwoFloats {
  double x;
  double y;
};

std::expected<TwoFloats, RunError> two_floats(MathContext& cx, ArgValues&& args,
                                              std::string_view name) {
  auto [a, b] = QOR_TRY(math_two_args(cx, std::move(args), name));
  double x = QOR_TRY(math_float_arg(a.get(), cx.heap, cx.interns));
  double y = QOR_TRY(math_float_arg(b.get(), cx.heap, cx.interns));
  return TwoFloats{x, y};
}

}  // namespace

// isclose(a, b, *, rel_tol=1e-09, abs_tol=0.0): binding errors come before any conversion.
MathResult math_isclose(MathContext& cx, ArgValues&& args) {
  BoundArgs<4> bound(sig::kIsclose);
  auto fail = [&](RunError e) -> MathResult { return std::unexpected(std::move(e)); };
  if (auto ok = bind_native_args(bound, std::move(args), cx.heap, cx.interns); !ok) {
    return fail(std::move(ok.error()));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!bound.is_set(i)) return fail(arg_binding_error_for_param(bound.spec(), i));
  }
  if (auto ok = take_binding_error(bound); !ok) return fail(std::move(ok.error()));
  std::array<double, 4> v{0.0, 0.0, 1e-09, 0.0};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!bound.is_set(i)) continue;
    auto x = math_float_arg(bound.slots[i], cx.heap, cx.interns);
    if (!x) return fail(std::move(x.error()));
    v[i] = *x;
  }
  auto [a, b, rel_tol, abs_tol] = v;
  if (rel_tol < 0.0 || abs_tol < 0.0) {
    return std::unexpected(RunError::exc(ExcType::ValueError, "tolerances must be non-negative"));
  }
  if (a == b) return Value::from_bool(true);
  if (std::isinf(a) || std::isinf(b)) return Value::from_bool(false);
  // A NaN operand or tolerance makes its comparison false, so it drops out of the test.
  double diff = std::fabs(b - a);
  bool close = diff <= std::fabs(rel_tol * b) || diff <= std::fabs(rel_tol * a) || diff <= abs_tol;
  return Value::from_bool(close);
}

MathResult math_nextafter(MathContext& cx, ArgValues&& args) {
  auto [x, y] = QOR_TRY(two_floats(cx, std::move(args), "math.nextafter"));
  return Value::from_float(std::nextafter(x, y));
}

// The distance from |x| to the next double away from zero; for the largest finite double,
// whose next value up is infinite, the distance to the one below (the same spacing).
MathResult math_ulp(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.ulp"));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  if (std::isnan(x)) return Value::from_float(x);
  x = std::fabs(x);
  if (std::isinf(x)) return Value::from_float(x);
  double up = std::nextafter(x, kInf);
  if (std::isinf(up)) return Value::from_float(x - std::nextafter(x, -kInf));
  return Value::from_float(up - x);
}

MathResult math_copysign(MathContext& cx, ArgValues&& args) {
  auto [x, y] = QOR_TRY(two_floats(cx, std::move(args), "math.copysign"));
  return Value::from_float(std::copysign(x, y));
}

MathResult math_fmod(MathContext& cx, ArgValues&& args) {
  auto [x, y] = QOR_TRY(two_floats(cx, std::move(args), "math.fmod"));
  if (std::isnan(x) || std::isnan(y)) return Value::from_float(std::fmod(x, y));
  if (y == 0.0 || std::isinf(x)) return std::unexpected(math_domain_error());
  return Value::from_float(std::fmod(x, y));
}

// The IEEE 754 remainder x - n * y, n the integer nearest x / y (ties to even); exact.
MathResult math_remainder(MathContext& cx, ArgValues&& args) {
  auto [x, y] = QOR_TRY(two_floats(cx, std::move(args), "math.remainder"));
  if (std::isnan(x) || std::isnan(y))
    return Value::from_float(std::numeric_limits<double>::quiet_NaN());
  if (y == 0.0 || std::isinf(x)) return std::unexpected(math_domain_error());
  if (std::isinf(y)) return Value::from_float(x);
  return Value::from_float(std::remainder(x, y));
}

MathResult math_modf(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.modf"));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  if (std::isinf(x)) return float_pair(cx, std::copysign(0.0, x), x);
  double integral = 0.0;
  double fraction = std::modf(x, &integral);
  return float_pair(cx, fraction, integral);
}

MathResult math_frexp(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.frexp"));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  int e = 0;
  double m = (std::isnan(x) || std::isinf(x) || x == 0.0) ? x : std::frexp(x, &e);
  std::array<Value, 2> items{Value::from_float(m), Value::from_int(e)};
  auto t = cx.heap.alloc_tuple(items);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

// ldexp(x, i): the exponent is an integer argument (a float is refused), clamped to 32 bits,
// and the scaling is exact with gradual underflow; only an infinite result is an error.
MathResult math_ldexp(MathContext& cx, ArgValues&& args) {
  auto [x_arg, i_arg] = QOR_TRY(math_two_args(cx, std::move(args), "math.ldexp"));
  double x = QOR_TRY(math_float_arg(x_arg.get(), cx.heap, cx.interns));
  int64_t i = QOR_TRY(math_int_arg(i_arg.get(), cx.heap, cx.interns));
  if (std::isnan(x) || std::isinf(x) || x == 0.0) return Value::from_float(x);
  int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  double r = std::scalbn(x, static_cast<int>(std::clamp(i, lo, hi)));
  if (std::isinf(r)) return std::unexpected(math_range_error());
  return Value::from_float(r);
}

}  // namespace qor::interp
