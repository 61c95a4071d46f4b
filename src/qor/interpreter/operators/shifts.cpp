// `<<` and `>>` on integers. Left shifts are size-checked before anything is built; a zero
// shifted by any count is 0, and a right shift by a count beyond the operand's width is 0 or -1.
#include <limits>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// A shift count: a value up to 2**64 - 1, or `huge` for anything larger.
struct ShiftCount {
  uint64_t bits = 0;
  bool huge = false;
};

// The sign is tested first for both representations, so the unsigned cast and the magnitude below
// see only counts of zero or more. A negative count therefore fails even when the shifted value is
// zero, because both shifts call this before anything else.
std::expected<ShiftCount, RunError> shift_count(const Number& n) {
  bool negative = n.kind == Number::Kind::Big ? n.big->sign() < 0 : n.small < 0;
  if (negative) return std::unexpected(RunError::exc(ExcType::ValueError, "negative shift count"));
  if (n.kind == Number::Kind::Small) return ShiftCount{static_cast<uint64_t>(n.small)};
  if (auto v = magnitude_u64(*n.big)) return ShiftCount{*v};
  return ShiftCount{0, true};
}

RunError count_too_large() {
  return RunError::exc(ExcType::OverflowError, "Python int too large to convert to C ssize_t");
}

bool is_zero_int(const Number& n) {
  return n.kind == Number::Kind::Small ? n.small == 0 : n.big->sign() == 0;
}

}  // namespace

BodyResult numeric_lshift(Heap& heap, const Number& a, const Number& b) {
  if (!a.is_int() || !b.is_int()) return std::nullopt;
  auto count = shift_count(b);
  if (!count) return std::unexpected(std::move(count.error()));
  // Zero is answered before the `huge` test and the size check: 0 << 2**70 is 0, while 1 << 2**70
  // is an overflow error.
  if (is_zero_int(a)) return Value::from_int(0);
  if (count->huge) return std::unexpected(count_too_large());
  uint64_t bits = 0;
  // The size is estimated in bits and rounded up to whole bytes: a 1-bit value shifted by 100
  // needs (1 + 100 + 7) / 8 = 13 bytes. A sum that overflows becomes the largest value, so the
  // check sees a huge size and not a small wrapped one.
  if (__builtin_add_overflow(static_cast<uint64_t>(magnitude_bits(a)), count->bits, &bits) ||
      __builtin_add_overflow(bits, uint64_t{7}, &bits))
    bits = std::numeric_limits<uint64_t>::max();
  QOR_TRY(check_result_bytes(heap, static_cast<std::size_t>(bits / 8)));
  // A 64-bit value shifted by at most 63 places fits in 128 bits, so no bit is lost and no big
  // integer is built.
  if (a.kind == Number::Kind::Small && count->bits < 64) {
    __int128 r = static_cast<__int128>(a.small) << count->bits;
    return int128_value(heap, r);
  }
  auto x = QOR_TRY(to_bigint(a));
  auto r = x.shift_left(count->bits);
  if (!r) return std::unexpected(bigint_error(r.error()));
  return int_value(heap, std::move(*r));
}

BodyResult numeric_rshift(Heap& heap, const Number& a, const Number& b) {
  if (!a.is_int() || !b.is_int()) return std::nullopt;
  auto count = QOR_TRY(shift_count(b));
  bool negative = a.kind == Number::Kind::Big ? a.big->sign() < 0 : a.small < 0;
  if (count.huge) return Value::from_int(negative ? -1 : 0);
  // C++ leaves a shift of a 64-bit value by 64 or more undefined. Capping at 63 gives the same
  // answer, since only the sign is left: -5 >> 200 becomes -5 >> 63, which is -1.
  if (a.kind == Number::Kind::Small)
    return Value::from_int(a.small >> std::min<uint64_t>(count.bits, 63));
  auto r = a.big->shift_right(count.bits);
  if (!r) return std::unexpected(bigint_error(r.error()));
  return int_value(heap, std::move(*r));
}

}  // namespace qor::interp
