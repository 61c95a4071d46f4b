#pragma once
// Little-endian byte builders for writing expected encodings out by hand in tests, independently
// of the encoders under test.

#include <cstdint>
#include <string>

#include "qor/vfs/digest.hpp"

namespace qor::vfs::testing {

inline std::string le(unsigned __int128 v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
inline std::string u64(std::uint64_t v) { return le(v, 8); }
inline std::string u32(std::uint32_t v) { return le(v, 4); }
inline std::string i128(__int128 v) { return le(static_cast<unsigned __int128>(v), 16); }
inline std::string byte(int b) { return std::string(1, static_cast<char>(b)); }
inline std::string raw(const Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes().data()), 32);
}
// The tagged framing: "qor\0", tag length, tag, payload length, payload.
inline std::string framed(const std::string& tag, const std::string& payload) {
  return std::string("qor\0", 4) + u64(tag.size()) + tag + u64(payload.size()) + payload;
}

}  // namespace qor::vfs::testing
