#pragma once
// Arbitrary-precision integers over GMP, behind our own type so that no GMP call can abort the
// process: every operation that could need an unbounded amount of memory asks the caller for the
// result size first (`*_result_bytes`), and GMP's allocations are routed through the heap
// accounting of the run bound to the current thread (`GmpAccountScope`).
//
// gmp.h stays out of this header: the mpz record is kept as opaque storage.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::interp {

// Where GMP's allocations are counted while a run step executes on this thread.
struct GmpAccount {
  std::size_t live_bytes = 0;
};

// Binds an account to the current thread for its lifetime (nesting restores the previous one).
class GmpAccountScope {
 public:
  explicit GmpAccountScope(GmpAccount* account);
  ~GmpAccountScope();
  GmpAccountScope(const GmpAccountScope&) = delete;
  GmpAccountScope& operator=(const GmpAccountScope&) = delete;

 private:
  GmpAccount* previous_;
};

// Raised inside a BigInt operation when the system refuses memory; BigInt operations turn it
// into an error result, so it never leaves this layer.
enum class BigIntError : uint8_t { OutOfMemory, InvalidDigits, Overflow };

class BigInt {
 public:
  BigInt();  // zero
  explicit BigInt(int64_t v);
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(BigInt&& other) noexcept;
  BigInt(const BigInt&) = delete;
  BigInt& operator=(const BigInt&) = delete;
  ~BigInt();

  std::expected<BigInt, BigIntError> clone() const;
  // Decimal digits with an optional sign; no underscores, no blanks.
  static std::expected<BigInt, BigIntError> from_decimal(std::string_view text);
  // Magnitude bytes least significant first, and a sign.
  static std::expected<BigInt, BigIntError> from_magnitude(std::span<const uint8_t> le_bytes,
                                                           bool negative);
  // The exact integer value of a finite float with no fractional part.
  static std::expected<BigInt, BigIntError> from_double(double d);
  // ASCII digits and letters of `base` (2..36, letters in either case), nothing else; the
  // caller size-checks the result (`digits_result_bytes`) first.
  static std::expected<BigInt, BigIntError> from_digits(std::string_view digits, int base,
                                                        bool negative);

  int sign() const;                // -1, 0, 1
  std::size_t bit_length() const;  // of the magnitude
  std::optional<int64_t> to_int64() const;
  // Correctly rounded (half to even); nothing when the magnitude exceeds the float range.
  std::optional<double> to_double() const;
  std::string to_decimal() const;
  // Digits in base 2..36 (lower-case letters) with a leading "-" for negative values.
  std::string to_string_base(int base) const;
  // -1, 0 or 1 as |this| is below, equal to or above |other|.
  int compare_magnitude(const BigInt& other) const;
  std::vector<uint8_t> magnitude_le() const;  // no leading zero byte; empty for zero
  int compare(const BigInt& other) const;
  int compare(int64_t other) const;
  // Bytes of digits allocated for this value.
  std::size_t allocated_bytes() const;

  // ---- arithmetic: the caller size-checks results that can grow without bound (powers, left
  // shifts) before calling ----
  static std::expected<BigInt, BigIntError> from_int128(__int128 v);
  std::expected<BigInt, BigIntError> add(const BigInt& o) const;
  std::expected<BigInt, BigIntError> sub(const BigInt& o) const;
  std::expected<BigInt, BigIntError> mul(const BigInt& o) const;
  // Quotient rounded toward minus infinity and the remainder with the divisor's sign; `o` is not
  // zero.
  std::expected<BigInt, BigIntError> floor_div(const BigInt& o) const;
  std::expected<BigInt, BigIntError> floor_mod(const BigInt& o) const;
  std::expected<BigInt, BigIntError> pow(uint64_t exponent) const;
  // Bitwise on the two's complement forms.
  std::expected<BigInt, BigIntError> bit_and(const BigInt& o) const;
  std::expected<BigInt, BigIntError> bit_or(const BigInt& o) const;
  std::expected<BigInt, BigIntError> bit_xor(const BigInt& o) const;
  std::expected<BigInt, BigIntError> shift_left(uint64_t bits) const;
  // floor(this / 2**bits).
  std::expected<BigInt, BigIntError> shift_right(uint64_t bits) const;
  std::expected<BigInt, BigIntError> negated() const;
  // -(this + 1).
  std::expected<BigInt, BigIntError> inverted() const;
  bool is_odd() const;
  std::expected<BigInt, BigIntError> abs() const;
  // (this ** exponent) mod modulus in 0..modulus-1; `exponent` >= 0 and `modulus` > 0.
  std::expected<BigInt, BigIntError> pow_mod(const BigInt& exponent, const BigInt& modulus) const;
  // The inverse of this modulo `modulus` (> 0) in 0..modulus-1; nothing when there is none.
  std::expected<std::optional<BigInt>, BigIntError> inverse_mod(const BigInt& modulus) const;
  // The correctly rounded quotient a / b (b not zero); nothing when it is beyond the float range.
  static std::optional<double> true_divide(const BigInt& a, const BigInt& b);

  // Bytes a decimal text of `digits` digits needs once parsed.
  static std::size_t decimal_result_bytes(std::size_t digits);
  // Bytes a text of `digits` digits in `base` needs once parsed.
  static std::size_t digits_result_bytes(std::size_t digits, int base);

 private:
  alignas(8) unsigned char mpz_[16];
};

}  // namespace qor::interp
