/*
 * Implements big integers as thin wrappers around GMP calls, with GMP's memory use counted per
 * thread. Three allocation hooks add to and subtract from the account that a GmpAccountScope has
 * bound to the current thread, and throw when the system refuses memory. The factories and
 * arithmetic methods run inside `guarded`, directly or through `make`, which turns that exception
 * into an OutOfMemory result. Arithmetic writes into a new value and leaves its operands
 * unchanged. Conversions to double do their own rounding, since GMP's conversion truncates.
 */
#include "qor/interpreter/core/bigint.hpp"

#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qor::interp {

namespace {

// Null means that no account is bound; the hooks then still allocate and free but count nothing.
thread_local GmpAccount* tl_account = nullptr;

void* gmp_alloc(std::size_t n) {
  void* p = std::malloc(n);
  // GMP does not expect a null result from its allocation function, so failure has to leave by
  // exception, which `guarded` catches.
  if (!p) throw std::bad_alloc();
  if (tl_account) tl_account->live_bytes += n;
  return p;
}

void* gmp_realloc(void* p, std::size_t old_size, std::size_t new_size) {
  void* q = std::realloc(p, new_size);
  if (!q) throw std::bad_alloc();
  if (tl_account) {
    // The subtraction is capped at the current count because a block may have been allocated under
    // another account or under none. Giving back 64 bytes against a count of 40 leaves 0 instead
    // of wrapping round to a huge number.
    tl_account->live_bytes -= std::min(old_size, tl_account->live_bytes);
    tl_account->live_bytes += new_size;
  }
  return q;
}

void gmp_free(void* p, std::size_t size) {
  std::free(p);
  if (tl_account) tl_account->live_bytes -= std::min(size, tl_account->live_bytes);
}

// Installed before any BigInt exists: digits allocated by the system allocator would be freed
// through our hooks otherwise.
const bool kHooksInstalled = [] {
  mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);
  return true;
}();

static_assert(sizeof(__mpz_struct) <= 16, "mpz record must fit BigInt's storage");

// Runs `f` and wraps its return value in an expected. Only std::bad_alloc is caught, so other
// failures must be tested for before the call.
template <class F>
auto guarded(F&& f) -> std::expected<decltype(f()), BigIntError> {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(BigIntError::OutOfMemory);
  }
}

}  // namespace

#define Z(x) reinterpret_cast<mpz_ptr>((x).mpz_)
#define ZC(x) reinterpret_cast<mpz_srcptr>((x).mpz_)

// Scopes must end in the reverse order of their creation on the same thread, because each
// destructor puts back the account it found here.
GmpAccountScope::GmpAccountScope(GmpAccount* account) : previous_(tl_account) {
  (void)kHooksInstalled;
  tl_account = account;
}
GmpAccountScope::~GmpAccountScope() { tl_account = previous_; }

BigInt::BigInt() { mpz_init(Z(*this)); }

BigInt::BigInt(int64_t v) {
  mpz_init(Z(*this));
  // mpz_set_si takes a long, which is 64 bits on every platform we build for.
  static_assert(sizeof(long) == 8);
  mpz_set_si(Z(*this), static_cast<long>(v));
}

BigInt::BigInt(BigInt&& other) noexcept {
  std::memcpy(mpz_, other.mpz_, sizeof mpz_);
  // After the byte copy both records point to the same digits. Resetting `other` to a fresh zero
  // leaves one owner, so the two destructors do not free the same block.
  mpz_init(Z(other));
}

BigInt& BigInt::operator=(BigInt&& other) noexcept {
  // Swapping allocates nothing, which suits noexcept. The old value of this object moves to
  // `other` and is freed when that one is destroyed or reassigned.
  if (this != &other) mpz_swap(Z(*this), Z(other));
  return *this;
}

BigInt::~BigInt() { mpz_clear(Z(*this)); }

std::expected<BigInt, BigIntError> BigInt::clone() const {
  return guarded([&] {
    BigInt copy;
    mpz_set(Z(copy), ZC(*this));
    return copy;
  });
}

std::expected<BigInt, BigIntError> BigInt::from_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // Rejects an empty text and a sign with no digits after it.
  if (digits.empty()) return std::unexpected(BigIntError::InvalidDigits);
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(BigIntError::InvalidDigits);
  auto r = guarded([&] {
    BigInt out;
    std::string nul_terminated(text);
    mpz_set_str(Z(out), nul_terminated.c_str(), 10);
    return out;
  });
  return r;
}

std::expected<BigInt, BigIntError> BigInt::from_digits(std::string_view digits, int base,
                                                       bool negative) {
  if (digits.empty() || base < 2 || base > 36) return std::unexpected(BigIntError::InvalidDigits);
  for (char c : digits) {
    // Characters outside the digits and letters map to 99, which is above the largest base and so
    // fails the test below. For example `f` maps to 15, which base 16 accepts and base 10 rejects.
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (v >= base) return std::unexpected(BigIntError::InvalidDigits);
  }
  return guarded([&] {
    BigInt out;
    // A string_view need not end in a NUL, but mpz_set_str reads a C string.
    std::string nul_terminated(digits);
    mpz_set_str(Z(out), nul_terminated.c_str(), base);
    if (negative) mpz_neg(Z(out), Z(out));
    return out;
  });
}

std::expected<BigInt, BigIntError> BigInt::from_magnitude(std::span<const uint8_t> le_bytes,
                                                          bool negative) {
  return guarded([&] {
    BigInt out;
    // The arguments ask for least significant word first and one byte per word: bytes 1, 2 give 1
    // + 2 * 256 = 513. Empty input keeps the initial zero.
    if (!le_bytes.empty()) mpz_import(Z(out), le_bytes.size(), -1, 1, 0, 0, le_bytes.data());
    if (negative) mpz_neg(Z(out), Z(out));
    return out;
  });
}

std::expected<BigInt, BigIntError> BigInt::from_double(double d) {
  // Infinities, NaN and values with a fraction such as 2.5 all give Overflow; mpz_set_d has no way
  // to report them.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::unexpected(BigIntError::Overflow);
  return guarded([&] {
    BigInt out;
    mpz_set_d(Z(out), d);
    return out;
  });
}

int BigInt::sign() const { return mpz_sgn(ZC(*this)); }

// Zero is handled apart because mpz_sizeinbase returns 1 for it.
std::size_t BigInt::bit_length() const { return sign() == 0 ? 0 : mpz_sizeinbase(ZC(*this), 2); }

std::optional<int64_t> BigInt::to_int64() const {
  if (!mpz_fits_slong_p(ZC(*this))) return std::nullopt;
  return static_cast<int64_t>(mpz_get_si(ZC(*this)));
}

std::optional<double> BigInt::to_double() const {
  std::size_t n = bit_length();
  if (n <= 53) return mpz_get_d(ZC(*this));  // exact
  if (n > 1024) return std::nullopt;
  // Keep 54 bits (53 + the rounding bit), note whether anything below them is set, and round
  // half to even ourselves: mpz_get_d truncates.
  BigInt top;
  mpz_abs(Z(top), ZC(*this));
  // The bits about to be dropped are those below n - 54, so one of them is set exactly when the
  // lowest set bit lies there. This must be worked out before the shift discards them.
  bool sticky = mpz_scan1(ZC(top), 0) < n - 54;
  mpz_tdiv_q_2exp(Z(top), Z(top), n - 54);
  uint64_t q = mpz_get_ui(ZC(top));
  uint64_t mantissa = q >> 1;
  // A set rounding bit means half or more. With 2**53 + 1 nothing lies below it and the mantissa
  // 2**52 is even, so it rounds down to 2**53; with 2**53 + 3 the mantissa is odd and it rounds up
  // to 2**53 + 4.
  if ((q & 1) && (sticky || (mantissa & 1))) ++mantissa;
  double mag = std::ldexp(static_cast<double>(mantissa), static_cast<int>(n - 53));
  // A 1024-bit value can still round up to 2**1024, which no double holds.
  if (std::isinf(mag)) return std::nullopt;
  return sign() < 0 ? -mag : mag;
}

std::string BigInt::to_decimal() const {
  // The two extra bytes are for a minus sign and the terminating NUL. The digit estimate can be
  // one too high, so the text is cut to its real length afterwards.
  std::string out(mpz_sizeinbase(ZC(*this), 10) + 2, '\0');
  mpz_get_str(out.data(), 10, ZC(*this));
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string BigInt::to_string_base(int base) const {
  std::string out(mpz_sizeinbase(ZC(*this), base) + 2, '\0');
  mpz_get_str(out.data(), base, ZC(*this));
  out.resize(std::strlen(out.c_str()));
  return out;
}

int BigInt::compare_magnitude(const BigInt& other) const {
  int c = mpz_cmpabs(ZC(*this), ZC(other));
  // GMP promises only the sign of its comparison result, so it is reduced to -1, 0 or 1.
  return (c > 0) - (c < 0);
}

std::vector<uint8_t> BigInt::magnitude_le() const {
  // Rounds the bits up to whole bytes: 256 has 9 bits and gives two bytes, 0 then 1. Zero gives an
  // empty vector and skips the export.
  std::vector<uint8_t> out((bit_length() + 7) / 8);
  if (!out.empty()) {
    std::size_t written = 0;
    mpz_export(out.data(), &written, -1, 1, 0, 0, ZC(*this));
    out.resize(written);
  }
  return out;
}

int BigInt::compare(const BigInt& other) const {
  int c = mpz_cmp(ZC(*this), ZC(other));
  return (c > 0) - (c < 0);
}

int BigInt::compare(int64_t other) const {
  int c = mpz_cmp_si(ZC(*this), static_cast<long>(other));
  return (c > 0) - (c < 0);
}

std::size_t BigInt::allocated_bytes() const {
  // Counts the limbs reserved, which may be more than the current value uses.
  return static_cast<std::size_t>(ZC(*this)->_mp_alloc) * sizeof(mp_limb_t);
}

std::size_t BigInt::decimal_result_bytes(std::size_t digits) {
  // log2(10) < 3.33 bits per digit, rounded up to whole limbs, plus one spare limb.
  return (digits / 3 + 1) * 10 / 8 + 2 * sizeof(mp_limb_t);
}

std::size_t BigInt::digits_result_bytes(std::size_t digits, int base) {
  // Bits per digit rounded up (log2(36) < 6), then whole limbs plus one spare limb.
  std::size_t bits_per_digit = 1;
  while ((1 << bits_per_digit) < base) ++bits_per_digit;
  // Eight digits take bits_per_digit bytes, and the added bits_per_digit covers an incomplete
  // group. Twenty digits in base 16 give 2 * 4 + 4 = 12 bytes plus two limbs. Dividing first keeps
  // the product from overflowing for large counts.
  return digits / 8 * bits_per_digit + bits_per_digit + 2 * sizeof(mp_limb_t);
}

std::expected<BigInt, BigIntError> BigInt::from_int128(__int128 v) {
  return guarded([&] {
    bool negative = v < 0;
    // Negating after the cast to unsigned is defined even for the smallest __int128, whose
    // magnitude does not fit the signed type.
    unsigned __int128 mag =
        negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    uint64_t limbs[2] = {static_cast<uint64_t>(mag), static_cast<uint64_t>(mag >> 64)};
    BigInt out;
    mpz_import(Z(out), 2, -1, sizeof(uint64_t), 0, 0, limbs);
    if (negative) mpz_neg(Z(out), Z(out));
    return out;
  });
}

namespace {
// Gives the operation a fresh zero to write to and returns it, so the result never shares storage
// with an operand.
template <class F>
std::expected<BigInt, BigIntError> make(F&& f) {
  return guarded([&] {
    BigInt out;
    f(out);
    return out;
  });
}
}  // namespace

std::expected<BigInt, BigIntError> BigInt::add(const BigInt& o) const {
  return make([&](BigInt& r) { mpz_add(Z(r), ZC(*this), ZC(o)); });
}
std::expected<BigInt, BigIntError> BigInt::sub(const BigInt& o) const {
  return make([&](BigInt& r) { mpz_sub(Z(r), ZC(*this), ZC(o)); });
}
std::expected<BigInt, BigIntError> BigInt::mul(const BigInt& o) const {
  return make([&](BigInt& r) { mpz_mul(Z(r), ZC(*this), ZC(o)); });
}
// Rounds down rather than toward zero: -7 by 2 gives -4, and floor_mod gives the matching
// remainder 1. GMP raises a division fault on a zero divisor instead of returning an error, so
// callers must rule it out first.
std::expected<BigInt, BigIntError> BigInt::floor_div(const BigInt& o) const {
  return make([&](BigInt& r) { mpz_fdiv_q(Z(r), ZC(*this), ZC(o)); });
}
std::expected<BigInt, BigIntError> BigInt::floor_mod(const BigInt& o) const {
  return make([&](BigInt& r) { mpz_fdiv_r(Z(r), ZC(*this), ZC(o)); });
}
std::expected<BigInt, BigIntError> BigInt::pow(uint64_t exponent) const {
  return make([&](BigInt& r) { mpz_pow_ui(Z(r), ZC(*this), exponent); });
}
std::expected<BigInt, BigIntError> BigInt::bit_and(const BigInt& o) const {
  return make([&](BigInt& r) { mpz_and(Z(r), ZC(*this), ZC(o)); });
}
std::expected<BigInt, BigIntError> BigInt::bit_or(const BigInt& o) const {
  return make([&](BigInt& r) { mpz_ior(Z(r), ZC(*this), ZC(o)); });
}
std::expected<BigInt, BigIntError> BigInt::bit_xor(const BigInt& o) const {
  return make([&](BigInt& r) { mpz_xor(Z(r), ZC(*this), ZC(o)); });
}
std::expected<BigInt, BigIntError> BigInt::shift_left(uint64_t bits) const {
  return make([&](BigInt& r) { mpz_mul_2exp(Z(r), ZC(*this), bits); });
}
// Floors negative values too: -5 shifted by 1 gives -3, not -2.
std::expected<BigInt, BigIntError> BigInt::shift_right(uint64_t bits) const {
  return make([&](BigInt& r) { mpz_fdiv_q_2exp(Z(r), ZC(*this), bits); });
}
std::expected<BigInt, BigIntError> BigInt::negated() const {
  return make([&](BigInt& r) { mpz_neg(Z(r), ZC(*this)); });
}
std::expected<BigInt, BigIntError> BigInt::inverted() const {
  return make([&](BigInt& r) { mpz_com(Z(r), ZC(*this)); });
}
bool BigInt::is_odd() const { return mpz_odd_p(ZC(*this)) != 0; }
std::expected<BigInt, BigIntError> BigInt::abs() const {
  return make([&](BigInt& r) { mpz_abs(Z(r), ZC(*this)); });
}
std::expected<BigInt, BigIntError> BigInt::pow_mod(const BigInt& exponent,
                                                   const BigInt& modulus) const {
  return make([&](BigInt& r) { mpz_powm(Z(r), ZC(*this), ZC(exponent), ZC(modulus)); });
}
// The inner optional separates "no inverse" from running out of memory: 3 modulo 7 gives 5, while
// 2 modulo 4 gives nothing.
std::expected<std::optional<BigInt>, BigIntError> BigInt::inverse_mod(const BigInt& modulus) const {
  return guarded([&]() -> std::optional<BigInt> {
    BigInt r;
    // mpz_invert leaves 0 as the inverse modulo 1, which is what modulus 1 wants.
    if (mpz_invert(Z(r), ZC(*this), ZC(modulus)) == 0) {
      if (mpz_cmp_ui(ZC(modulus), 1) == 0) return BigInt();
      return std::nullopt;
    }
    return r;
  });
}

std::optional<double> BigInt::true_divide(const BigInt& a, const BigInt& b) {
  // Scale so that the integer quotient has 54 to 56 bits, keep whether a remainder was left
  // (sticky), then round once, half to even, to the bits the result keeps: 53, or fewer below
  // the normal range, where the lowest bit a double holds is 2**-1074.
  long na = static_cast<long>(a.bit_length());
  long nb = static_cast<long>(b.bit_length());
  bool negative = (a.sign() < 0) != (b.sign() < 0);
  if (na == 0) return negative ? -0.0 : 0.0;
  // Only one operand is scaled up, so both stay integers and the true quotient is q * 2**shift.
  // For 1 / 3 the shift is 1 - 2 - 55 = -56, and q is 2**56 / 3, which has 55 bits.
  long shift = na - nb - 55;
  BigInt num, den, q, r;
  mpz_abs(Z(num), ZC(a));
  mpz_abs(Z(den), ZC(b));
  if (shift < 0)
    mpz_mul_2exp(Z(num), Z(num), static_cast<unsigned long>(-shift));
  else
    mpz_mul_2exp(Z(den), Z(den), static_cast<unsigned long>(shift));
  mpz_tdiv_qr(Z(q), Z(r), Z(num), Z(den));
  bool sticky = mpz_sgn(Z(r)) != 0;
  long qbits = static_cast<long>(mpz_sizeinbase(Z(q), 2));
  long drop = qbits - 53;
  // Near the bottom of the range more bits are dropped so that the last one kept is worth
  // 2**-1074. With shift -1100 and drop 2 the sum is -1098, so drop becomes 26. Rounding here once
  // keeps ldexp from rounding a second time.
  if (shift + drop < -1074) drop = -1074 - shift;
  // Everything dropped: the quotient is below half of the smallest subnormal.
  if (drop > qbits) return negative ? -0.0 : 0.0;
  uint64_t qv = mpz_get_ui(Z(q));
  uint64_t low = qv & ((uint64_t{1} << drop) - 1);
  uint64_t mant = qv >> drop;
  uint64_t half = uint64_t{1} << (drop - 1);
  // For 1 / 3 the two dropped bits are 01, below the half value 2, so the mantissa stays. At
  // exactly half, a remainder means the true quotient is above the midpoint; without one the even
  // mantissa wins.
  if (low > half || (low == half && (sticky || (mant & 1)))) ++mant;
  double mag = std::ldexp(static_cast<double>(mant), static_cast<int>(shift + drop));
  if (std::isinf(mag)) return std::nullopt;
  return negative ? -mag : mag;
}

#undef Z
#undef ZC

}  // namespace qor::interp
