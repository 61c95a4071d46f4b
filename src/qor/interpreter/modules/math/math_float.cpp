// The floating-point family: one or two floats in, one double (or a bool) out, computed by the
// C math library. Each member converts its arguments first to last, runs its domain check on
// the converted value (NaN passes every check, since comparisons with it are false), computes,
// and runs its overflow check: an infinite result of a finite argument is OverflowError.

#include <fmt/format.h>

#include <cmath>

#include "qor/interpreter/modules/math/math_routines.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using Check = std::expected<void, RunError> (*)(double);

// Lets float_1 call its check unconditionally for functions defined on every double.
std::expected<void, RunError> no_check(double) { return {}; }

RunError value_error(std::string message) {
  return RunError::exc(ExcType::ValueError, std::move(message));
}

// Negative zero is not below zero, so it passes, and its square root is -0.0.
std::expected<void, RunError> check_nonnegative(double x) {
  if (x < 0.0) {
    return std::unexpected(
        value_error(fmt::format("expected a nonnegative input, got {}", message_float_text(x))));
  }
  return {};
}

// Zero of either sign is refused, so the logarithms never return the infinity they have there.
// math_log applies it to the base as well.
std::expected<void, RunError> check_positive(double x) {
  if (x <= 0.0) return std::unexpected(value_error("expected a positive input"));
  return {};
}

// The bound itself is refused because log1p(-1) is negative infinity; -0.5 passes.
std::expected<void, RunError> check_log1p_domain(double x) {
  if (x <= -1.0) {
    return std::unexpected(
        value_error(fmt::format("expected argument value > -1, got {}", message_float_text(x))));
  }
  return {};
}

// 1.0 passes and gives 0.0; everything below it, negative infinity included, is refused.
std::expected<void, RunError> check_acosh_domain(double x) {
  if (x < 1.0) {
    return std::unexpected(value_error(
        fmt::format("expected argument value not less than 1, got {}", message_float_text(x))));
  }
  return {};
}

// Unlike check_unit_range this refuses -1 and 1 themselves, where atanh is infinite.
std::expected<void, RunError> check_atanh_domain(double x) {
  if (std::fabs(x) >= 1.0) {
    return std::unexpected(value_error(
        fmt::format("expected a number between -1 and 1, got {}", message_float_text(x))));
  }
  return {};
}

// Says whether float_1 turns an infinite result of a finite argument into OverflowError or returns
// it as it is.
enum class Overflow : bool { Unchecked, Checked };

// The order fixes which error a bad call reports: arity, then type, then domain, then overflow.
// Each QOR_TRY returns at the first failure, and `arg` releases the argument on every way out.
template <class F>
MathResult float_1(MathContext& cx, ArgValues&& args, std::string_view name, F compute, Check check,
                   Overflow overflow) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), name));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  QOR_TRY(check(x));
  double r = compute(x);
  // Both halves matter: exp(1000.0) is infinite from a finite argument and fails, while exp of
  // infinity is rightly infinite and is returned.
  if (overflow == Overflow::Checked && std::isinf(r) && std::isfinite(x)) {
    return std::unexpected(math_range_error());
  }
  return Value::from_float(r);
}

// Has no domain or overflow step, since NaN and the infinities are exactly the inputs these tests
// must answer for.
template <class P>
MathResult predicate_1(MathContext& cx, ArgValues&& args, std::string_view name, P test) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), name));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  return Value::from_bool(test(x));
}

constexpr auto U = Overflow::Unchecked;
constexpr auto O = Overflow::Checked;

// The std functions are overloaded, so their bare names cannot be deduced as the `compute`
// argument of float_1. Each wrapper fixes the double version.
double c_sqrt(double x) { return std::sqrt(x); }
double c_cbrt(double x) { return std::cbrt(x); }
double c_exp(double x) { return std::exp(x); }
double c_exp2(double x) { return std::exp2(x); }
double c_expm1(double x) { return std::expm1(x); }
double c_log1p(double x) { return std::log1p(x); }
double c_log2(double x) { return std::log2(x); }
double c_log10(double x) { return std::log10(x); }
double c_fabs(double x) { return std::fabs(x); }
double c_sin(double x) { return std::sin(x); }
double c_cos(double x) { return std::cos(x); }
double c_tan(double x) { return std::tan(x); }
double c_asin(double x) { return std::asin(x); }
double c_acos(double x) { return std::acos(x); }
double c_atan(double x) { return std::atan(x); }
double c_sinh(double x) { return std::sinh(x); }
double c_cosh(double x) { return std::cosh(x); }
double c_tanh(double x) { return std::tanh(x); }
double c_asinh(double x) { return std::asinh(x); }
double c_acosh(double x) { return std::acosh(x); }
double c_atanh(double x) { return std::atanh(x); }
// The doubles nearest 180/pi and pi/180.
double to_degrees(double x) { return x * 57.29577951308232; }
double to_radians(double x) { return x * 0.017453292519943295; }

}  // namespace

MathResult math_sqrt(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.sqrt", c_sqrt, check_nonnegative, U);
}
// Negative input is fine here, unlike sqrt: -8.0 has the cube root -2.0.
MathResult math_cbrt(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.cbrt", c_cbrt, no_check, U);
}
// Overflow starts a little above 709.78, so 710.0 is an error; a very negative argument just
// underflows towards 0.0 and is returned.
MathResult math_exp(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.exp", c_exp, no_check, O);
}
// 1023.0 still fits in a double; 1024.0 does not and is an OverflowError.
MathResult math_exp2(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.exp2", c_exp2, no_check, O);
}
MathResult math_expm1(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.expm1", c_expm1, no_check, O);
}
// No overflow check is needed: -1, the one finite argument with an infinite result, is already
// refused.
MathResult math_log1p(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.log1p", c_log1p, check_log1p_domain, U);
}
MathResult math_log2(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.log2", c_log2, check_positive, U);
}
MathResult math_log10(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.log10", c_log10, check_positive, U);
}
MathResult math_fabs(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.fabs", c_fabs, no_check, U);
}
MathResult math_sin(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.sin", c_sin, check_finite_input, U);
}
MathResult math_cos(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.cos", c_cos, check_finite_input, U);
}
// Unchecked because no double is exactly an odd multiple of pi/2, so a finite argument does not
// reach a pole.
MathResult math_tan(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.tan", c_tan, check_finite_input, U);
}
MathResult math_asin(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.asin", c_asin, check_unit_range, U);
}
MathResult math_acos(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.acos", c_acos, check_unit_range, U);
}
// Infinity needs no refusal, as the result tends to pi/2.
MathResult math_atan(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.atan", c_atan, no_check, U);
}
// Overflows on both sides, near 710.48 in magnitude; isinf catches the negative infinity from
// -711.0 as well.
MathResult math_sinh(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.sinh", c_sinh, no_check, O);
}
MathResult math_cosh(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.cosh", c_cosh, no_check, O);
}
// The result stays within -1 and 1, so neither check applies.
MathResult math_tanh(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.tanh", c_tanh, no_check, U);
}
MathResult math_asinh(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.asinh", c_asinh, no_check, U);
}
MathResult math_acosh(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.acosh", c_acosh, check_acosh_domain, U);
}
MathResult math_atanh(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.atanh", c_atanh, check_atanh_domain, U);
}
// Overflow is not checked: 1e308 times about 57.3 exceeds the double range, and the infinity is
// returned as the result.
MathResult math_degrees(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.degrees", to_degrees, no_check, U);
}
MathResult math_radians(MathContext& cx, ArgValues&& a) {
  return float_1(cx, std::move(a), "math.radians", to_radians, no_check, U);
}

MathResult math_isnan(MathContext& cx, ArgValues&& a) {
  return predicate_1(cx, std::move(a), "math.isnan", [](double x) { return std::isnan(x); });
}
MathResult math_isinf(MathContext& cx, ArgValues&& a) {
  return predicate_1(cx, std::move(a), "math.isinf", [](double x) { return std::isinf(x); });
}
MathResult math_isfinite(MathContext& cx, ArgValues&& a) {
  return predicate_1(cx, std::move(a), "math.isfinite", [](double x) { return std::isfinite(x); });
}

// Every pair of doubles has an answer, both zeros included, so there is no domain check. The signs
// pick the quadrant: (0.0, -1.0) gives pi. A bad y is reported before a bad x.
MathResult math_atan2(MathContext& cx, ArgValues&& args) {
  auto [y_arg, x_arg] = QOR_TRY(math_two_args(cx, std::move(args), "math.atan2"));
  double y = QOR_TRY(math_float_arg(y_arg.get(), cx.heap, cx.interns));
  double x = QOR_TRY(math_float_arg(x_arg.get(), cx.heap, cx.interns));
  return Value::from_float(std::atan2(y, x));
}

// pow(x, y): Annex F's pow; a NaN from two numbers (a negative base with a fractional exponent)
// is a domain error, an infinity from two finite numbers a range error unless the base is zero
// (a zero to a negative power), which is a domain error.
MathResult math_pow(MathContext& cx, ArgValues&& args) {
  auto [x_arg, y_arg] = QOR_TRY(math_two_args(cx, std::move(args), "math.pow"));
  double x = QOR_TRY(math_float_arg(x_arg.get(), cx.heap, cx.interns));
  double y = QOR_TRY(math_float_arg(y_arg.get(), cx.heap, cx.interns));
  double r = std::pow(x, y);
  // NaN arguments are ruled out first, so pow(NaN, 2.0) returns NaN while pow(-8.0, 0.5) is a
  // domain error.
  if (!std::isnan(x) && !std::isnan(y) && std::isnan(r)) {
    return std::unexpected(math_domain_error());
  }
  // pow(10.0, 400.0) ends as a range error and pow(0.0, -1.0) as a domain error; an infinite
  // argument skips this block, so its infinity is returned.
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) {
    if (x == 0.0) return std::unexpected(math_domain_error());
    return std::unexpected(math_range_error());
  }
  return Value::from_float(r);
}

// log(x[, base]): x is judged before the base is converted, so log(-1, 1) reports x.
MathResult math_log(MathContext& cx, ArgValues&& args) {
  auto [x_arg, base_arg] = QOR_TRY(math_one_or_two_args(cx, std::move(args), "math.log"));
  double x = QOR_TRY(math_float_arg(x_arg.get(), cx.heap, cx.interns));
  QOR_TRY(check_positive(x));
  double num = std::log(x);
  // Undefined is how math_one_or_two_args marks an absent base; the natural logarithm is then the
  // answer.
  if (base_arg.get().is_undefined()) return Value::from_float(num);
  double base = QOR_TRY(math_float_arg(base_arg.get(), cx.heap, cx.interns));
  // log(1) is 0, so this base would divide by zero below; it gets its own exception type, not the
  // ValueError of a base of zero or less.
  if (base == 1.0)
    return std::unexpected(RunError::exc(ExcType::ZeroDivisionError, "division by zero"));
  QOR_TRY(check_positive(base));
  // A base between 0 and 1 has a negative logarithm, so log(8.0, 0.5) is about -3. Dividing two
  // rounded logarithms can miss an exact answer slightly, which log2 and log10 avoid by computing
  // directly.
  return Value::from_float(num / std::log(base));
}

}  // namespace qor::interp
