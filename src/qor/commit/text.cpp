/*
 * Builds message text from 128-bit integers and raw bytes, each call working only on its argument.
 */
#include "qor/commit/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "qor/vfs/vfs.hpp"

namespace qor::commit {
std::string i128_text(__int128 value) {
  bool negative = value < 0;
  // Work on the magnitude as unsigned so that the smallest value does not overflow.
  auto magnitude = negative
                       ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
                       : static_cast<unsigned __int128>(value);
  std::string digits;
  // The body runs before the test, so zero still gives "0". Digits come lowest first: -120
  // collects "021-" before the reversal.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string escape_non_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = vfs::utf8_sequence_length(bytes, i);
    // A length of zero means no well-formed sequence starts here; only this one byte is escaped,
    // and the scan tries again at the next.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(bytes[i]));
      ++i;
    } else if (bytes[i] == '\\') {
      out += "\\\\";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qor::commit
