#pragma once
// SipHash-1-3 (two 64-bit keys, one compression round, three finalization rounds), fed
// incrementally, and the hash values built on it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/ids.hpp"

namespace qor::interp {

class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
  void write(std::span<const uint8_t> bytes);
  void write(std::string_view text) {
    write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  void write_u8(uint8_t v) { write(std::span(&v, 1)); }
  void write_u16(uint16_t v);
  void write_u32(uint32_t v);
  void write_u64(uint64_t v);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t ntail_ = 0;
  uint64_t length_ = 0;
};

// A SipHash result as a `StoredHash`: its complement, or 1 when all bits are set (-1 is never a
// hash value; it becomes -2).
constexpr StoredHash stored_from_siphash(uint64_t h) { return h == ~uint64_t{0} ? 1 : ~h; }
// The hash value of a stored hash.
constexpr int64_t hash_value_of(StoredHash s) { return static_cast<int64_t>(~s); }

// The hash of a 64-bit integer is the integer itself, except that -1 becomes -2.
constexpr StoredHash int_stored_hash(int64_t v) { return ~static_cast<uint64_t>(v == -1 ? -2 : v); }
// Finite integral floats hash like the integer they equal; every other float by its bits.
StoredHash float_stored_hash(double x);
StoredHash long_int_stored_hash(const BigInt& v);

// The str hash: SipHash with zero keys over the UTF-8 bytes followed by the byte 0xFF.
StoredHash str_stored_hash(std::string_view utf8);
// The bytes hash: SipHash with zero keys over the length as 8 bytes, then the bytes.
StoredHash bytes_stored_hash(std::span<const uint8_t> bytes);

}  // namespace qor::interp
