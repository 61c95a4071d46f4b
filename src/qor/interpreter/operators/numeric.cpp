/*
 * Computes sums, differences, products, quotients and remainders of bool, int, big integer and
 * float operands. as_number first turns a value into a Number, which borrows any BigInt rather
 * than copying it. The bodies work in doubles when they accept a float operand, in 64-bit
 * arithmetic when two small integers allow it, and in BigInt otherwise. Integer results beyond 64
 * bits return through int128_value or int_value, so an integer that fits 64 bits comes back as an
 * Int. Size and deadline checks run before the library call they guard, because that call cannot
 * be interrupted.
 */
#include "qor/interpreter/operators/numeric.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/long_division.hpp"
#include "qor/try.hpp"

namespace qor::interp {

// For floats, -0.0 counts as zero and NaN does not, so dividing by NaN passes the zero tests in
// the division bodies.
bool Number::is_zero() const {
  switch (kind) {
    case Kind::Small:
      return small == 0;
    case Kind::Big:
      return big->sign() == 0;
    case Kind::Float:
      return f == 0.0;
  }
  return false;
}

// Small integers beyond 2**53 are rounded: 2**53 + 1 becomes 2**53. No error is reported for a big
// integer out of range, so a caller that wants one has to test for infinity, as big_int_pow does.
double Number::to_double() const {
  switch (kind) {
    case Kind::Small:
      return static_cast<double>(small);
    case Kind::Big:
      if (auto d = big->to_double()) return *d;
      return big->sign() < 0 ? -HUGE_VAL : HUGE_VAL;
    case Kind::Float:
      return f;
  }
  return 0.0;
}

// This overload has no intern table, so an interned big literal yields nullopt; operands that may
// be literals need the overload below.
std::optional<Number> as_number(const Heap& heap, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return Number{Number::Kind::Small, v.as_bool() ? 1 : 0};
    case ValueKind::Int:
      return Number{Number::Kind::Small, v.as_int()};
    case ValueKind::Float:
      return Number{Number::Kind::Float, 0, nullptr, v.as_float()};
    case ValueKind::Ref:
      // The pointer leads into the heap entry itself, so the Number must not outlive that entry.
      if (auto* data = std::get_if<LongIntData>(&heap.get(v.as_ref())))
        return Number{Number::Kind::Big, 0, &data->value};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Number> as_number(const Heap& heap, const Interns& interns, const Value& v) {
  if (v.is(ValueKind::InternLongInt))
    return Number{Number::Kind::Big, 0, &interns.get_long_int(v.as_long_int_id())};
  return as_number(heap, v);
}

RunError bigint_error(BigIntError e) {
  if (e == BigIntError::OutOfMemory)
    return RunError::uncatchable(ExcType::MemoryError, "out of memory");
  return RunError::internal("big integer operation failed");
}

std::size_t magnitude_bits(const Number& n) {
  if (n.kind == Number::Kind::Big) return n.big->bit_length();
  // Negating in unsigned arithmetic keeps -2**63 defined: its magnitude 2**63 counts 64 bits. Zero
  // is handled apart because __builtin_clzll(0) is undefined. For -5 the magnitude is binary 101,
  // with 61 leading zeros, giving 3.
  uint64_t m = n.small < 0 ? -static_cast<uint64_t>(n.small) : static_cast<uint64_t>(n.small);
  return m == 0 ? 0 : 64 - static_cast<std::size_t>(__builtin_clzll(m));
}

// The sign is dropped. Bytes come lowest first, so the loop runs from the last one down: bytes 01
// 02 give 0x0201, which is 513.
std::optional<uint64_t> magnitude_u64(const BigInt& v) {
  if (v.bit_length() > 64) return std::nullopt;
  uint64_t out = 0;
  auto bytes = v.magnitude_le();
  for (std::size_t i = bytes.size(); i-- > 0;) out = out << 8 | bytes[i];
  return out;
}

OpResult int_value(Heap& heap, BigInt&& v) {
  // Narrowing comes first, so a number that fits never takes a heap slot; v is moved from only
  // once that has failed.
  if (auto small = v.to_int64()) return Value::from_int(*small);
  auto id = heap.alloc(HeapData{LongIntData{std::move(v)}});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

OpResult int128_value(Heap& heap, __int128 v) {
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max())
    return Value::from_int(static_cast<int64_t>(v));
  auto big = BigInt::from_int128(v);
  if (!big) return std::unexpected(bigint_error(big.error()));
  return int_value(heap, std::move(*big));
}

// The operand is only borrowed, hence the clone, which can itself run out of memory. A float must
// not be passed, as its big pointer is null.
std::expected<BigInt, RunError> to_bigint(const Number& n) {
  if (n.kind == Number::Kind::Small) return BigInt(n.small);
  auto copy = n.big->clone();
  if (!copy) return std::unexpected(bigint_error(copy.error()));
  return std::move(*copy);
}

std::expected<void, RunError> check_result_bytes(const Heap& heap, std::size_t bytes) {
  if (auto r = heap.tracker().check_result_size(bytes); !r)
    return std::unexpected(r.error().to_run_error());
  return {};
}

RunError division_by_zero_error() {
  return RunError::exc(ExcType::ZeroDivisionError, "division by zero");
}

namespace {

using BigFn = std::expected<BigInt, BigIntError> (BigInt::*)(const BigInt&) const;

// Operands from which one library call may run for milliseconds (a product or quotient of two
// such numbers grows faster than their size): the deadline is tested before the call, so a loop
// of such operations ends near its time limit although the dispatch loop counts it as a few
// instructions.
constexpr std::size_t kTimedOperandBits = std::size_t{1} << 15;

// Both operands integers with at least one big: the exact result in big integers, normalised.
BodyResult big_binary(Heap& heap, const Number& a, const Number& b, BigFn fn) {
  // Only when both operands are long is the clock read, so ordinary arithmetic does not pay for
  // it.
  if (a.kind == Number::Kind::Big && b.kind == Number::Kind::Big &&
      std::min(a.big->bit_length(), b.big->bit_length()) > kTimedOperandBits) {
    if (auto t = heap.tracker().check_time(); !t) return std::unexpected(t.error().to_run_error());
  }
  auto x = QOR_TRY(to_bigint(a));
  auto y = QOR_TRY(to_bigint(b));
  auto r = (x.*fn)(y);
  if (!r) return std::unexpected(bigint_error(r.error()));
  return int_value(heap, std::move(*r));
}

// a // b or a % b with at least one big operand; a long quotient over a big divisor is computed
// in deadline-checked pieces.
BodyResult big_division(Heap& heap, const Number& a, const Number& b, bool quotient) {
  if (a.kind == Number::Kind::Big && b.kind == Number::Kind::Big) {
    auto stepped = QOR_TRY(floor_divmod_stepped(heap.tracker(), *a.big, *b.big));
    // An empty answer means the quotient is short enough for the single library call below, not
    // that the division failed.
    if (stepped)
      return int_value(heap, std::move(quotient ? stepped->quotient : stepped->remainder));
  }
  return big_binary(heap, a, b, quotient ? &BigInt::floor_div : &BigInt::floor_mod);
}

// A small operand counts as a flat 8 bytes. For 2**100, which has 101 bits, the rounding up gives
// 13.
std::size_t magnitude_bytes(const Number& n) {
  return n.kind == Number::Kind::Big ? (n.big->bit_length() + 7) / 8 : 8;
}

BodyResult float_result(double d) { return Value::from_float(d); }

}  // namespace

BodyResult numeric_add(Heap& heap, const Number& a, const Number& b) {
  if (!a.is_int() || !b.is_int()) return float_result(a.to_double() + b.to_double());
  if (a.kind == Number::Kind::Small && b.kind == Number::Kind::Small) {
    int64_t r;
    if (!__builtin_add_overflow(a.small, b.small, &r)) return Value::from_int(r);
    // The builtin stores a wrapped r on overflow, so the sum is redone in 128 bits: 2**63 - 1 plus
    // 1 gives 2**63, a heap big integer.
    return int128_value(heap, static_cast<__int128>(a.small) + b.small);
  }
  return big_binary(heap, a, b, &BigInt::add);
}

BodyResult numeric_sub(Heap& heap, const Number& a, const Number& b) {
  if (!a.is_int() || !b.is_int()) return float_result(a.to_double() - b.to_double());
  if (a.kind == Number::Kind::Small && b.kind == Number::Kind::Small) {
    int64_t r;
    if (!__builtin_sub_overflow(a.small, b.small, &r)) return Value::from_int(r);
    return int128_value(heap, static_cast<__int128>(a.small) - b.small);
  }
  return big_binary(heap, a, b, &BigInt::sub);
}

BodyResult numeric_mul(Heap& heap, const Number& a, const Number& b) {
  if (!a.is_int() || !b.is_int()) return float_result(a.to_double() * b.to_double());
  if (a.kind == Number::Kind::Small && b.kind == Number::Kind::Small) {
    int64_t r;
    if (!__builtin_mul_overflow(a.small, b.small, &r)) return Value::from_int(r);
    // 128 bits hold any product of two int64 values; the largest, -2**63 squared, is 2**126.
    return int128_value(heap, static_cast<__int128>(a.small) * b.small);
  }
  // A product has at most as many bits as its factors together, so this sum bounds its size. It
  // must be checked before the multiplication allocates anything.
  QOR_TRY(check_result_bytes(heap, magnitude_bytes(a) + magnitude_bytes(b)));
  return big_binary(heap, a, b, &BigInt::mul);
}

BodyResult numeric_truediv(Heap&, const Number& a, const Number& b) {
  if (b.is_zero()) return std::unexpected(division_by_zero_error());
  if (a.is_int() && b.is_int()) {
    // Exact operands below 2**53 divide correctly rounded in doubles.
    constexpr int64_t kExact = int64_t{1} << 53;
    // Within these bounds both conversions are exact, so the division is the only rounding step.
    // Larger small integers join the big ones below, since rounding each operand first could
    // change the last bit.
    if (a.kind == Number::Kind::Small && b.kind == Number::Kind::Small && a.small > -kExact &&
        a.small < kExact && b.small > -kExact && b.small < kExact)
      return float_result(static_cast<double>(a.small) / static_cast<double>(b.small));
    auto x = QOR_TRY(to_bigint(a));
    auto y = QOR_TRY(to_bigint(b));
    // Any failure of this call is reported as the overflow, as for 10**400 / 1.
    auto q = BigInt::true_divide(x, y);
    if (!q)
      return std::unexpected(
          RunError::exc(ExcType::OverflowError, "integer division result too large for a float"));
    return float_result(*q);
  }
  return float_result(a.to_double() / b.to_double());
}

// For -7.0 and 2.0, fmod gives -1.0 and div is -3.0; the signs of remainder and divisor differ, so
// they become 1.0 and -4.0.
void float_divmod(double a, double b, double& floordiv, double& mod) {
  mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0) {
    if ((b < 0) != (mod < 0)) {
      mod += b;
      div -= 1.0;
    }
  } else {
    // A zero remainder still takes the divisor's sign: 6.0 % -2.0 is -0.0.
    mod = std::copysign(0.0, b);
  }
  if (div != 0.0) {
    floordiv = std::floor(div);
    // div should be whole but may carry a rounding error. If it lands just under 3, floor gives 2
    // and this step restores 3.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero quotient takes the sign of the true one, so -0.0 // 5.0 is -0.0.
    floordiv = std::copysign(0.0, a / b);
  }
}

namespace {

// Big integers and floats do not combine in // and %.
bool big_with_float(const Number& a, const Number& b) {
  return (a.kind == Number::Kind::Big && b.kind == Number::Kind::Float) ||
         (a.kind == Number::Kind::Float && b.kind == Number::Kind::Big);
}

}  // namespace

BodyResult numeric_floordiv(Heap& heap, const Number& a, const Number& b) {
  // This test precedes the zero test, so a big integer // 0.0 ends in the TypeError, not in
  // ZeroDivisionError.
  if (big_with_float(a, b)) return std::nullopt;
  if (b.is_zero()) return std::unexpected(division_by_zero_error());
  if (!a.is_int() || !b.is_int()) {
    double q, m;
    float_divmod(a.to_double(), b.to_double(), q, m);
    return float_result(q);
  }
  if (a.kind == Number::Kind::Small && b.kind == Number::Kind::Small) {
    // The quotient 2**63 does not fit int64, and the C++ division would be undefined.
    if (a.small == std::numeric_limits<int64_t>::min() && b.small == -1)
      return int128_value(heap, -static_cast<__int128>(a.small));
    int64_t q = a.small / b.small;
    // C++ truncates toward zero while the result must be floored: -7 / 2 gives -3 with a
    // remainder, and the signs differ, so q becomes -4.
    if ((a.small % b.small != 0) && ((a.small < 0) != (b.small < 0))) --q;
    return Value::from_int(q);
  }
  return big_division(heap, a, b, true);
}

BodyResult numeric_mod(Heap& heap, const Number& a, const Number& b) {
  if (big_with_float(a, b)) return std::nullopt;
  if (b.is_zero()) return std::unexpected(division_by_zero_error());
  if (!a.is_int() || !b.is_int()) {
    double q, m;
    float_divmod(a.to_double(), b.to_double(), q, m);
    return float_result(m);
  }
  if (a.kind == Number::Kind::Small && b.kind == Number::Kind::Small) {
    // The remainder by -1 is 0 for every integer, and taking it here avoids the undefined -2**63 %
    // -1.
    if (b.small == -1) return Value::from_int(0);
    int64_t r = a.small % b.small;
    // The remainder must take the divisor's sign: -7 % 2 is -1 in C++ and becomes 1, and 7 % -2
    // goes from 1 to -1. The two have opposite signs, so the addition cannot overflow.
    if (r != 0 && ((r < 0) != (b.small < 0))) r += b.small;
    return Value::from_int(r);
  }
  return big_division(heap, a, b, false);
}

}  // namespace qor::interp
