#include "qor/vfs/utf8.hpp"

#include <cstdint>

namespace qor::vfs {

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, bool surrogates) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
  const std::size_t available = bytes.size() - at;
  const std::uint8_t b = p[0];
  if (b < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;                 // no overlong three-byte forms
    if (b == 0xED && !surrogates) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // no overlong four-byte forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (available < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view bytes, bool surrogates) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {  // the common case, without the call
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(bytes, i, surrogates);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace qor::vfs
