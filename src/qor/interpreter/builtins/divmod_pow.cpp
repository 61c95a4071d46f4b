// divmod() and pow(): divmod is the pair (a // b, a % b) of the numeric operators; pow without a
// modulus is the ** operator, with a modulus the exact modular power, where a negative exponent
// raises the modular inverse of the base.
#include <fmt/format.h>

#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/builtins/numeric_builtins.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/interpreter/operators/operators.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

BuiltinResult pair(Heap& heap, Value q, Value r) {
  Value items[2] = {q, r};
  auto t = heap.alloc_tuple(items);
  if (!t) return std::unexpected(t.error().to_run_error());
  return *t;
}

BuiltinResult body_value(Heap& heap, BodyResult&& r, const Value& first) {
  if (!r) {
    heap.release(first);
    return std::unexpected(std::move(r.error()));
  }
  if (!*r) throw InternalFault("divmod: numeric body refused an accepted pair");
  return **r;
}

RunError value_error(std::string_view text) {
  return RunError::exc(ExcType::ValueError, std::string(text));
}

// Exponent bits times squared modulus limbs below which one library call computes a modular
// power in a few milliseconds: such powers are not split.
constexpr double kDirectPowModCost = 1e7;
// Exponent windows (4 bits: four squarings and one product each) between deadline tests.
constexpr std::size_t kWindowsPerCheck = 16;

// (base ** exponent) mod modulus (base already reduced, exponent >= 0, modulus > 1) by 4-bit
// windows from the exponent's top, with a deadline test between groups of windows, so that a
// huge exponent with a huge modulus ends at the run's time limit instead of holding it for one
// long library call. Every step is exact, so the result is the one library call's.
std::expected<BigInt, RunError> pow_mod_stepped(Heap& heap, const BigInt& base,
                                                const BigInt& exponent, const BigInt& modulus) {
  double limbs = static_cast<double>(modulus.bit_length() / 64 + 1);
  if (static_cast<double>(exponent.bit_length()) * limbs * limbs < kDirectPowModCost) {
    auto r = base.pow_mod(exponent, modulus);
    if (!r) return std::unexpected(bigint_error(r.error()));
    return std::move(*r);
  }
  auto fail = [](BigIntError e) { return std::unexpected(bigint_error(e)); };
  auto mul_mod = [&](const BigInt& a, const BigInt& b) -> std::expected<BigInt, RunError> {
    auto p = a.mul(b);
    if (!p) return fail(p.error());
    auto m = p->floor_mod(modulus);
    if (!m) return fail(m.error());
    return std::move(*m);
  };
  // base ** 0 .. base ** 15, reduced.
  std::vector<BigInt> table;
  table.reserve(16);
  table.emplace_back(1);
  for (int i = 1; i < 16; ++i) {
    auto next = QOR_TRY(mul_mod(table.back(), base));
    table.push_back(std::move(next));
  }
  std::vector<uint8_t> bytes = exponent.magnitude_le();  // no leading zero byte
  BigInt r(1);
  std::size_t windows = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    for (int shift = 4; shift >= 0; shift -= 4) {
      if (++windows % kWindowsPerCheck == 0) {
        if (auto t = heap.tracker().check_time(); !t) {
          return std::unexpected(t.error().to_run_error());
        }
      }
      if (r.compare(1) != 0) {
        for (int k = 0; k < 4; ++k) {
          auto sq = QOR_TRY(mul_mod(r, r));
          r = std::move(sq);
        }
      }
      unsigned nibble = (bytes[i] >> shift) & 0xF;
      if (nibble != 0) {
        auto m = QOR_TRY(mul_mod(r, table[nibble]));
        r = std::move(m);
      }
    }
  }
  return r;
}

}  // namespace

BuiltinResult builtin_divmod(Heap& heap, const Interns& interns, const Value& a, const Value& b) {
  auto x = as_number(heap, interns, a);
  auto y = as_number(heap, interns, b);
  // Big integers and floats do not combine, as under // and %.
  bool accepted = x && y &&
                  !((x->kind == Number::Kind::Big && y->kind == Number::Kind::Float) ||
                    (x->kind == Number::Kind::Float && y->kind == Number::Kind::Big));
  if (!accepted)
    return std::unexpected(RunError::exc(
        ExcType::TypeError, fmt::format("unsupported operand type(s) for divmod(): '{}' and '{}'",
                                        a.type_name(heap, interns), b.type_name(heap, interns))));
  if (!x->is_int() || !y->is_int()) {
    if (y->is_zero()) return std::unexpected(division_by_zero_error());
    double q, r;
    float_divmod(x->to_double(), y->to_double(), q, r);
    return pair(heap, Value::from_float(q), Value::from_float(r));
  }
  auto q = QOR_TRY(body_value(heap, numeric_floordiv(heap, *x, *y), Value()));
  auto r = QOR_TRY(body_value(heap, numeric_mod(heap, *x, *y), q));
  return pair(heap, q, r);
}

BuiltinResult builtin_pow(Heap& heap, const Interns& interns, const Value& base, const Value& exp,
                          const Value& modulus) {
  if (modulus.is_undefined() || modulus.is(ValueKind::None))
    return binary_op(heap, interns, BinaryOp::Pow, base, exp);
  auto b = as_number(heap, interns, base);
  auto e = as_number(heap, interns, exp);
  auto m = as_number(heap, interns, modulus);
  if (!b || !e || !m || !b->is_int() || !e->is_int() || !m->is_int())
    return std::unexpected(RunError::exc(
        ExcType::TypeError, "pow() 3rd argument not allowed unless all arguments are integers"));
  if (m->is_zero()) return std::unexpected(value_error("pow() 3rd argument cannot be 0"));
  auto bb = QOR_TRY(to_bigint(*b));
  auto eb = QOR_TRY(to_bigint(*e));
  auto mb = QOR_TRY(to_bigint(*m));
  // The power is taken modulo |m| in 0..|m|-1; a negative modulus then moves a nonzero result
  // down by |m|, so that the result has the modulus's sign.
  bool negative_modulus = mb.sign() < 0;
  auto mod = mb.abs();
  if (!mod) return std::unexpected(bigint_error(mod.error()));
  if (mod->compare(1) == 0) return Value::from_int(0);
  auto reduced = bb.floor_mod(*mod);
  if (!reduced) return std::unexpected(bigint_error(reduced.error()));
  BigInt exponent = std::move(eb);
  BigInt power_base = std::move(*reduced);
  if (exponent.sign() < 0) {
    auto inverse = power_base.inverse_mod(*mod);
    if (!inverse) return std::unexpected(bigint_error(inverse.error()));
    if (!*inverse)
      return std::unexpected(value_error("base is not invertible for the given modulus"));
    power_base = std::move(**inverse);
    auto positive = exponent.negated();
    if (!positive) return std::unexpected(bigint_error(positive.error()));
    exponent = std::move(*positive);
  }
  std::expected<BigInt, RunError> r = pow_mod_stepped(heap, power_base, exponent, *mod);
  if (!r) return std::unexpected(std::move(r.error()));
  if (negative_modulus && r->sign() != 0) {
    auto down = r->sub(*mod);
    if (!down) return std::unexpected(bigint_error(down.error()));
    r = std::move(*down);
  }
  return int_value(heap, std::move(*r));
}

}  // namespace qor::interp
