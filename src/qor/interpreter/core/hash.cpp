/*
 * Computes the hashes of strings, bytes, floats and big integers on top of a keyed streaming
 * hasher. `SipHasher13` gathers input into 8-byte little-endian words, mixes each full word into
 * its state and keeps the remainder pending until more input or `finish`. Numbers are reduced to
 * the 64-bit integer hash wherever the value fits, so equal int and float values hash alike.
 * Results are stored as complements, which leaves 0 free.
 */
#include "qor/interpreter/core/hash.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "qor/fault.hpp"

namespace qor::interp {

namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

// The word enters before the round through v3 and after it through v0; `str_stored_hash` repeats
// these steps inline and must stay in line with them.
void SipHasher13::compress(uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Fills a pending word first. Afterwards either the input is used up or `ntail_` is 0, so the
  // next loop can take whole words from `i`, and at most 7 bytes remain for the last. How the
  // input is split into calls therefore does not affect the hash.
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= uint64_t{bytes[i++]} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | bytes[i + b];
    compress(m);
  }
  for (; i < bytes.size(); ++i) tail_ |= uint64_t{bytes[i]} << (8 * ntail_++);
}

// The integer writers emit the low byte first, so the hash is the same on any host byte order.
void SipHasher13::write_u16(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  write(std::span<const uint8_t>(b, 2));
}

void SipHasher13::write_u32(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(std::span<const uint8_t>(b, 4));
}

void SipHasher13::write_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(std::span<const uint8_t>(b, 8));
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most 7 bytes are pending, so the top byte is free for the length modulo 256. Working on
  // copies of the state lets a caller go on writing afterwards.
  uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// A little-endian word of 8 bytes.
inline uint64_t load_le64(const char* p) {
  uint64_t m;
  std::memcpy(&m, p, 8);
  if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
  return m;
}

// Must equal a zero-key `SipHasher13` fed the same bytes. For "ab" the tail is 0xff6261 and, with
// length 3, the final word is 0x0300000000ff6261.
StoredHash str_stored_hash(std::string_view utf8) {
  // SipHasher13 over the text and the byte 0xFF, in one pass: whole words straight from the
  // text, then the last 0..7 bytes with the 0xFF after them as the final word's tail.
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  const char* p = utf8.data();
  std::size_t n = utf8.size(), whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    uint64_t m = load_le64(p + i);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::size_t rest = n - whole;
  uint64_t tail = 0;
  for (std::size_t i = 0; i < rest; ++i) {
    tail |= uint64_t{static_cast<unsigned char>(p[whole + i])} << (8 * i);
  }
  tail |= uint64_t{0xff} << (8 * rest);
  if (rest == 7) {
    // The 0xFF completes a word.
    v3 ^= tail;
    sip_round(v0, v1, v2, v3);
    v0 ^= tail;
    tail = 0;
  }
  uint64_t b = (static_cast<uint64_t>(n + 1) << 56) | tail;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return stored_from_siphash(v0 ^ v1 ^ v2 ^ v3);
}

StoredHash bytes_stored_hash(std::span<const uint8_t> bytes) {
  SipHasher13 h;
  // The length goes in first and counts towards the hashed input.
  h.write_u64(bytes.size());
  h.write(bytes);
  return stored_from_siphash(h.finish());
}

StoredHash float_stored_hash(double x) {
  if (std::isfinite(x) && std::trunc(x) == x) {
    // The upper bound is exclusive because 2^63 does not fit in an int64_t and the cast would be
    // undefined. Both zeros pass and hash as 0.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
      return int_stored_hash(static_cast<int64_t>(x));
    }
    auto big = BigInt::from_double(x);
    if (!big) throw InternalFault("finite f64 converts to BigInt");
    return long_int_stored_hash(*big);
  }
  return int_stored_hash(std::bit_cast<int64_t>(x));
}

// Values in the int64_t range take the plain integer hash, so one number hashes alike in either
// representation. 2^63 needs 8 bytes but lies outside the range, so it goes to the hasher.
StoredHash long_int_stored_hash(const BigInt& v) {
  int sign = v.sign();
  if (sign == 0) return int_stored_hash(0);
  std::vector<uint8_t> mag = v.magnitude_le();
  if (mag.size() <= 8) {
    uint64_t d = 0;
    for (std::size_t i = 0; i < mag.size(); ++i) d |= uint64_t{mag[i]} << (8 * i);
    if (sign > 0 && d < (uint64_t{1} << 63)) return int_stored_hash(static_cast<int64_t>(d));
    if (sign < 0) {
      // -2^63 is handled apart, since its magnitude has no positive int64_t to negate.
      if (d == (uint64_t{1} << 63)) return int_stored_hash(INT64_MIN);
      if (d < (uint64_t{1} << 63)) return int_stored_hash(-static_cast<int64_t>(d));
    }
  }
  SipHasher13 h;
  // The sign marker keeps a number and its negation from feeding the same input.
  h.write_u64(sign < 0 ? 0 : 2);
  h.write_u64(mag.size());
  h.write(mag);
  return stored_from_siphash(h.finish());
}

}  // namespace qor::interp
