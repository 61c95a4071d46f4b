#pragma once
// Little-endian byte builders for writing expected encodings out by hand in tests, independently
// of the encoders under test, and the small shorthands the tests share.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/vfs/digest.hpp"
#include "qor/vfs/vpath.hpp"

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

// Shorthands of the tests: a path that must parse, a text as bytes and back, paths as texts.
inline VPath p(std::string_view text) { return VPath::parse(text).value(); }
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string text(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}
inline std::vector<std::string> strs(const std::vector<VPath>& paths) {
  std::vector<std::string> out;
  for (const auto& x : paths) out.push_back(x.str());
  return out;
}

}  // namespace qor::vfs::testing
