// `**` on numbers: integer powers exact (64-bit squaring, then big integers after a size
// estimate), float powers through the C library's pow with CPython's special cases.
#include <cerrno>
#include <cmath>
#include <limits>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

RunError zero_to_negative_power() {
  return RunError::exc(ExcType::ZeroDivisionError, "zero to a negative power");
}

bool is_odd_integer(double d) { return std::fmod(std::fabs(d), 2.0) == 1.0; }

// Bytes a power needs: 4 * ceil(bits * e / 8), saturating.
std::size_t power_estimate(std::size_t bits, uint64_t e) {
  unsigned __int128 total = static_cast<unsigned __int128>(bits) * e;
  total = (total + 7) / 8 * 4;
  if (total > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(total);
}

// The exponent of a big-integer power, when it fits in 64 bits.
std::optional<uint64_t> exponent_u64(const Number& e) {
  if (e.kind == Number::Kind::Small) return static_cast<uint64_t>(e.small);
  return magnitude_u64(*e.big);
}

int int_sign(const Number& n) {
  if (n.kind == Number::Kind::Big) return n.big->sign();
  return (n.small > 0) - (n.small < 0);
}

// Results below this many bytes take one library call of at most a few milliseconds.
constexpr std::size_t kDirectPowerBytes = std::size_t{1} << 16;

// base ** e (e >= 1) by squaring from the exponent's top bit, one product at a time with a
// deadline test before each: the run then ends at its time limit with at most one product's
// overrun, where one library call would hold it until the whole power is done.
std::expected<BigInt, RunError> power_stepped(Heap& heap, const BigInt& base, uint64_t e) {
  auto r = base.clone();
  if (!r) return std::unexpected(bigint_error(r.error()));
  BigInt acc = std::move(*r);
  int top = 63 - __builtin_clzll(e);
  for (int bit = top - 1; bit >= 0; --bit) {
    auto step = [&](const BigInt& other) -> std::expected<void, RunError> {
      if (auto t = heap.tracker().check_time(); !t)
        return std::unexpected(t.error().to_run_error());
      auto p = acc.mul(other);
      if (!p) return std::unexpected(bigint_error(p.error()));
      acc = std::move(*p);
      return {};
    };
    QOR_TRY(step(acc));
    if ((e >> bit) & 1) QOR_TRY(step(base));
  }
  return acc;
}

// Integer base and exponent, at least one of them big or the 64-bit computation overflowed.
BodyResult big_int_pow(Heap& heap, const Number& base, const Number& e) {
  int bs = int_sign(base), es = int_sign(e);
  if (bs == 0 && es < 0) return std::unexpected(zero_to_negative_power());
  if (es == 0) return Value::from_int(1);
  if (es < 0) {
    double de = e.to_double();
    if (std::isinf(de))
      return std::unexpected(
          RunError::exc(ExcType::OverflowError, "int too large to convert to float"));
    auto r = QOR_TRY(float_pow(base.to_double(), de));
    return Value::from_float(r);
  }
  if (bs == 0) return Value::from_int(0);
  bool e_odd = e.kind == Number::Kind::Big ? e.big->is_odd() : (e.small & 1) != 0;
  if (base.kind == Number::Kind::Small && base.small == 1) return Value::from_int(1);
  if (base.kind == Number::Kind::Small && base.small == -1) return Value::from_int(e_odd ? -1 : 1);
  auto exp = exponent_u64(e);
  if (!exp) return std::unexpected(RunError::exc(ExcType::OverflowError, "exponent too large"));
  std::size_t bits = magnitude_bits(base);
  QOR_TRY(check_result_bytes(heap, power_estimate(bits, *exp)));
  auto b = QOR_TRY(to_bigint(base));
  if (power_estimate(bits, *exp) < kDirectPowerBytes) {
    auto r = b.pow(*exp);
    if (!r) return std::unexpected(bigint_error(r.error()));
    return int_value(heap, std::move(*r));
  }
  auto r = QOR_TRY(power_stepped(heap, b, *exp));
  return int_value(heap, std::move(r));
}

// 64-bit exponentiation by squaring; nothing on overflow.
std::optional<int64_t> small_pow(int64_t b, int64_t e) {
  int64_t acc = 1;
  while (true) {
    if (e & 1) {
      if (__builtin_mul_overflow(acc, b, &acc)) return std::nullopt;
    }
    e >>= 1;
    if (e == 0) return acc;
    if (__builtin_mul_overflow(b, b, &b)) return std::nullopt;
  }
}

}  // namespace

std::expected<double, RunError> float_pow(double iv, double iw) {
  if (iw == 0.0) return 1.0;
  if (std::isnan(iv)) return iv;
  if (std::isnan(iw)) return iv == 1.0 ? 1.0 : iw;
  if (std::isinf(iw)) {
    iv = std::fabs(iv);
    if (iv == 1.0) return 1.0;
    if ((iw > 0.0) == (iv > 1.0)) return std::fabs(iw);
    return 0.0;
  }
  if (std::isinf(iv)) {
    bool odd = is_odd_integer(iw);
    if (iw > 0.0) return odd ? iv : std::fabs(iv);
    return odd ? std::copysign(0.0, iv) : 0.0;
  }
  if (iv == 0.0) {
    if (iw < 0.0) return std::unexpected(zero_to_negative_power());
    return is_odd_integer(iw) ? iv : 0.0;
  }
  bool negate = false;
  if (iv < 0.0) {
    // A negative base with a fractional exponent has no real result.
    if (iw != std::floor(iw)) return std::numeric_limits<double>::quiet_NaN();
    iv = -iv;
    negate = is_odd_integer(iw);
  }
  if (iv == 1.0) return negate ? -1.0 : 1.0;
  double r = std::pow(iv, iw);
  if (std::isinf(r))
    return std::unexpected(
        RunError::exc(ExcType::OverflowError, "(34, 'Numerical result out of range')"));
  return negate ? -r : r;
}

BodyResult numeric_pow(Heap& heap, const Number& a, const Number& b) {
  if (!a.is_int() || !b.is_int()) {
    // A float base does not take a big-integer exponent.
    if (b.kind == Number::Kind::Big) return std::nullopt;
    auto r = QOR_TRY(float_pow(a.to_double(), b.to_double()));
    return Value::from_float(r);
  }
  if (a.kind == Number::Kind::Small && b.kind == Number::Kind::Small) {
    if (b.small < 0) {
      if (a.small == 0) return std::unexpected(zero_to_negative_power());
      auto r = QOR_TRY(float_pow(static_cast<double>(a.small), static_cast<double>(b.small)));
      return Value::from_float(r);
    }
    if (auto r = small_pow(a.small, b.small)) return Value::from_int(*r);
  }
  return big_int_pow(heap, a, b);
}

}  // namespace qor::interp
