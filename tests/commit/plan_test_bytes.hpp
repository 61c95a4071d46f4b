#pragma once
// Byte builders for the commit's own file formats, written out by hand in the tests so that the
// encoders are checked against bytes they did not produce; digests come from b3sum.

#include <cstdint>
#include <string>

#include "qor/vfs/digest.hpp"
#include "support/b3sum.hpp"
#include "vfs/support/bytes.hpp"

namespace qor::commit::testing {

using vfs::testing::byte;
using vfs::testing::i128;
using vfs::testing::raw;
using vfs::testing::u32;
using vfs::testing::u64;

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// BLAKE3 (by b3sum) of "qor", 0, the domain, 0, then the data with its u64 length before it.
inline std::string domain_digest(const std::string& domain, const std::string& data) {
  return unhex(qor::testing::b3sum_hex(std::string("qor\0", 4) + domain + std::string(1, '\0') +
                                       u64(data.size()) + data));
}

inline vfs::Digest filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(b);
  return vfs::Digest(bytes);
}

// Node-state bytes: kind + 1, size, mode, then the content.
inline std::string state_none(int kind_byte, std::uint64_t size, std::uint32_t mode) {
  return byte(kind_byte) + u64(size) + u32(mode) + byte(0);
}
inline std::string state_blob(int kind_byte, std::uint64_t size, std::uint32_t mode,
                              const vfs::Digest& d) {
  return byte(kind_byte) + u64(size) + u32(mode) + byte(1) + raw(d);
}
inline std::string stamp_bytes(int kind_byte, std::uint64_t size, std::uint32_t mode,
                               __int128 mtime, const __int128* ctime, std::uint64_t high,
                               std::uint64_t low) {
  std::string s = byte(kind_byte) + u64(size) + u32(mode) + i128(mtime);
  s += ctime ? byte(1) + i128(*ctime) : byte(0);
  return s + u64(high) + u64(low);
}

}  // namespace qor::commit::testing
