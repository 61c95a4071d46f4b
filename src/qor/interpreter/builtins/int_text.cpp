/*
 * Turns ints into text: decimal under a digit limit, and bases 2, 8 and 16 with a prefix and no
 * such limit. Both text functions read the value through as_number, write small ints from machine
 * words and leave big ones to BigInt. The limit test compares against one shared power of ten, so
 * an overlong value is refused before its decimal conversion starts.
 */
#include "qor/interpreter/builtins/int_text.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/numeric.hpp"
#include "qor/try.hpp"

namespace qor::interp {

const BigInt& int_str_limit_value() {
  // A function-local static is initialised exactly once, and every later reader sees the
  // finished value. It belongs to no run: its digits are not charged to the caller's account.
  static const BigInt limit = [] {
    GmpAccountScope unaccounted(nullptr);
    auto v = BigInt(10).pow(kIntMaxStrDigits);
    if (!v) throw InternalFault("cannot build the integer text limit value");
    return std::move(*v);
  }();
  return limit;
}

RunError int_str_limit_error() {
  return RunError::exc(ExcType::ValueError,
                       fmt::format("Exceeds the limit ({} digits) for integer string conversion; "
                                   "use sys.set_int_max_str_digits() to increase the limit",
                                   kIntMaxStrDigits));
}

std::expected<void, RunError> long_int_to_decimal(const BigInt& v, std::string& out) {
  const BigInt& limit = int_str_limit_value();
  std::size_t bits = v.bit_length(), limit_bits = limit.bit_length();
  // 10**4300 has 14285 bits, so a shorter value passes and a longer one fails on bit lengths
  // alone; only equal lengths need the full comparison. Equality fails too, since 10**4300 itself
  // has 4301 digits.
  if (bits > limit_bits || (bits == limit_bits && v.compare_magnitude(limit) >= 0))
    return std::unexpected(int_str_limit_error());
  out += v.to_decimal();
  return {};
}

std::expected<std::string, RunError> int_decimal_text(const Heap& heap, const Interns& interns,
                                                      const Value& v) {
  auto n = as_number(heap, interns, v);
  if (!n || !n->is_int()) throw InternalFault("int_decimal_text: not an int");
  if (n->kind == Number::Kind::Small) return std::to_string(n->small);
  std::string out;
  QOR_TRY(long_int_to_decimal(*n->big, out));
  return out;
}

std::expected<std::string, RunError> int_radix_text(const Heap& heap, const Interns& interns,
                                                    const Value& v, int base) {
  auto n = as_number(heap, interns, v);
  if (!n || !n->is_int()) throw InternalFault("int_radix_text: not an int");
  std::string_view prefix = base == 2 ? "0b" : base == 8 ? "0o" : "0x";
  std::string out;
  if (n->kind == Number::Kind::Small) {
    // Negating after the cast to unsigned also covers the smallest int64, whose magnitude 2**63
    // has no signed form.
    uint64_t mag =
        n->small < 0 ? -static_cast<uint64_t>(n->small) : static_cast<uint64_t>(n->small);
    if (n->small < 0) out += '-';
    out += prefix;
    // Digits come out lowest first and are appended in reverse. 64 places hold the longest case,
    // 2**63 in base 2, and the do loop gives zero its one digit.
    char digits[64];
    int len = 0;
    do {
      digits[len++] = "0123456789abcdef"[mag % static_cast<unsigned>(base)];
      mag /= static_cast<unsigned>(base);
    } while (mag != 0);
    while (len > 0) out += digits[--len];
    return out;
  }
  std::size_t bits_per_digit = base == 2 ? 1 : base == 8 ? 3 : 4;
  // An upper bound known before any digits are built: 65 bits in hex give 16 + 4 = 20, which is 17
  // digits, a sign and a two-character prefix.
  std::size_t length = n->big->bit_length() / bits_per_digit + 4;
  QOR_TRY(check_result_bytes(heap, length));
  std::string digits = n->big->to_string_base(base);
  std::size_t sign = digits[0] == '-' ? 1 : 0;
  out.reserve(digits.size() + 2);
  out.append(digits, 0, sign);
  out += prefix;
  out.append(digits, sign);
  return out;
}

}  // namespace qor::interp
