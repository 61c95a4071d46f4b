// The helpers every fuzz target shares, in the libFuzzer executables and the replay alike.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.hpp"

namespace qor::fuzz {

// Each string_view is printed with its size as the precision, since it need not end in a null
// byte.
void fuzz_fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz oracle broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

// Both parts are views into the input, so they live only as long as it does. The separator itself
// is in neither part.
Split split_at(std::span<const std::uint8_t> input, std::uint8_t separator) {
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == separator) return {as_text(input.first(i)), input.subspan(i + 1)};
  }
  return {as_text(input), {}};
}

std::vector<std::string_view> length_prefixed(std::string_view input) {
  std::vector<std::string_view> pieces;
  while (!input.empty()) {
    // A length byte of 5 with two bytes left gives a two-byte piece. A length of 0 gives an empty
    // piece and still consumes its own byte, so the loop ends.
    std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]), input.size() - 1);
    pieces.push_back(input.substr(1, n));
    input.remove_prefix(n + 1);
  }
  return pieces;
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // n counts the continuation bytes that must follow; a stray 0x80 to 0xbf gets 0 and is
    // refused.
    std::size_t n = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    if (n == 0 || c > 0xf4 || static_cast<std::size_t>(end - p) <= n) return false;
    // The mask keeps the lead byte's payload: for E2 82 AC, n is 2, the mask 0x0f, and cp goes
    // 0x2, 0x82, 0x20AC.
    char32_t cp = c & (0x3f >> n);
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Indexed by n, the smallest code point that needs that many continuation bytes; C0 80 decodes
    // to 0, below 0x80, and is refused.
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace qor::fuzz
