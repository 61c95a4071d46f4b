// gamma, lgamma, erf and erfc. gamma is a Lanczos approximation (g = 6.0246800407767296,
// 13 terms) with a correction for the rounding error of x + g - 0.5 and the reflection
// formula for negative x; lgamma, erf and erfc are the C library's fdlibm-derived functions.
// Only gamma and lgamma raise after conversion: the pole ValueError and the OverflowError of
// an infinite result from a finite argument.

#include <cmath>
#include <limits>

#include "qor/interpreter/modules/math/math_routines.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

constexpr double kLanczosG = 6.024680040776729583740234375;
constexpr double kLanczosGMinusHalf = 5.524680040776729583740234375;
constexpr double kPi = 3.141592653589793;
constexpr int kLanczosN = 13;

// Numerator coefficients of the Lanczos sum, and the coefficients of x(x+1)...(x+11) in
// ascending powers as its denominator.
constexpr double kLanczosNum[kLanczosN] = {
    23531376880.41076,  42919803642.6491,   35711959237.35567,  17921034426.03721,
    6039542586.352028,  1439720407.3117216, 248874557.86205417, 31426415.585400194,
    2876370.6289353725, 186056.26539522348, 8071.672002365816,  210.82427775157936,
    2.5066282746310002,
};
constexpr double kLanczosDen[kLanczosN] = {
    0.0,       39916800.0, 120543840.0, 150917976.0, 105258076.0, 45995730.0, 13339535.0,
    2637558.0, 357423.0,   32670.0,     1925.0,      66.0,        1.0,
};

// 0!, 1!, ..., 22!: every one is an exact double.
constexpr double kFactorials[23] = {
    1.0,
    1.0,
    2.0,
    6.0,
    24.0,
    120.0,
    720.0,
    5040.0,
    40320.0,
    362880.0,
    3628800.0,
    39916800.0,
    479001600.0,
    6227020800.0,
    87178291200.0,
    1307674368000.0,
    20922789888000.0,
    355687428096000.0,
    6402373705728000.0,
    121645100408832000.0,
    2432902008176640000.0,
    51090942171709440000.0,
    1124000727777607680000.0,
};

// The Lanczos sum for x > 0: Horner's rule in x below 8, in 1/x from 8 up (both forms of the
// same rational function, each the stable one in its range).
double lanczos_sum(double x) {
  double num = 0.0, den = 0.0;
  if (x < 8.0) {
    for (int i = kLanczosN - 1; i >= 0; --i) {
      num = num * x + kLanczosNum[i];
      den = den * x + kLanczosDen[i];
    }
  } else {
    for (int i = 0; i < kLanczosN; ++i) {
      num = num / x + kLanczosNum[i];
      den = den / x + kLanczosDen[i];
    }
  }
  return num / den;
}

// sin(pi * x) for finite x > 0 without the rounding error of pi * x: the argument is reduced
// exactly to [-0.25, 0.25] around a multiple of one half before it is scaled by pi.
double sin_pi(double x) {
  x = x * 0.5;
  x = 2.0 * (x - std::floor(x));  // [0, 2)
  auto n = static_cast<int>(4.0 * x);
  n = (n + 1) / 2;
  x = x - n * 0.5;
  x = x * kPi;
  switch (n) {
    case 1:
      return std::cos(x);
    case 2:
      return std::sin(-x);
    case 3:
      return -std::cos(x);
    default:  // 0 and 4
      return std::sin(x);
  }
}

// The gamma function of a double that is not a pole.
double tgamma_core(double x) {
  if (std::isnan(x) || std::isinf(x)) return x + std::numeric_limits<double>::infinity();
  double absx = std::fabs(x);
  if (absx < 0x1p-54) return 1.0 / x;
  if (x == std::floor(x)) {
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x <= 23.0) return kFactorials[static_cast<int>(x) - 1];
  }
  if (absx >= 184.0) {
    if (x > 0.0) return x * 0x1p1023;
    // Underflows to a zero whose sign is the sign of gamma between floor(x) and floor(x) + 1.
    double f = std::floor(x);
    return f * 0.5 == std::floor(x * 0.5) ? 0.0 : -0.0;
  }
  double y = absx + kLanczosGMinusHalf;
  // The rounding error of that sum, recovered exactly (the larger operand first).
  double dy =
      absx > kLanczosGMinusHalf ? (y - absx) - kLanczosGMinusHalf : (y - kLanczosGMinusHalf) - absx;
  double z = absx - 0.5;
  double r = lanczos_sum(absx) * std::exp(-y);
  if (x < 0.0) {
    r = -kPi / (sin_pi(absx) * absx * r);
    dy = -dy;
    z = -z;
  }
  r = r + dy * kLanczosG * r / y;
  z = std::pow(y, 0.5 * z);
  return r * z * z;
}

MathResult finite_or_range_error(double x, double y) {
  if (std::isinf(y) && std::isfinite(x)) return std::unexpected(math_range_error());
  return Value::from_float(y);
}

}  // namespace

MathResult math_gamma(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.gamma"));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  if (x == -std::numeric_limits<double>::infinity()) {
    return std::unexpected(
        RunError::exc(ExcType::ValueError, "expected a noninteger or positive integer, got -inf"));
  }
  QOR_TRY(check_gamma_pole(x));
  return finite_or_range_error(x, tgamma_core(x));
}

MathResult math_lgamma(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.lgamma"));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  QOR_TRY(check_gamma_pole(x));
  int sign = 0;
  return finite_or_range_error(x, ::lgamma_r(x, &sign));
}

MathResult math_erf(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.erf"));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  return Value::from_float(std::erf(x));
}

MathResult math_erfc(MathContext& cx, ArgValues&& args) {
  OwnedValue arg = QOR_TRY(math_one_arg(cx, std::move(args), "math.erfc"));
  double x = QOR_TRY(math_float_arg(arg.get(), cx.heap, cx.interns));
  return Value::from_float(std::erfc(x));
}

}  // namespace qor::interp
