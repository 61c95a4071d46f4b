/*
 * Turns bytes into padded Base64 text and back, one group of three bytes or four characters at a
 * time. Both directions have the heap approve an upper bound on the output before they reserve it.
 * The decoder is a small state machine fed one character at a time, and strict mode changes only
 * which input is refused, not how the bits are joined.
 */
#include "qor/interpreter/modules/binascii/base64_codec.hpp"

#include <fmt/format.h>

#include "qor/interpreter/modules/binascii/byte_input.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for every other byte.
int b64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Called only when one character is left over, so `decoded` is a multiple of 3 and the character
// count can be rebuilt from it: 3 decoded bytes mean 3 / 3 * 4 + 1 = 5 data characters.
RunError b64_length_error(std::size_t decoded) {
  return binascii_error(
      fmt::format("Invalid base64-encoded string: number of data characters ({}) cannot be 1 "
                  "more than a multiple of 4",
                  decoded / 3 * 4 + 1));
}

}  // namespace

std::expected<std::vector<uint8_t>, RunError> b64_encode(const Heap& heap,
                                                         std::span<const uint8_t> in) {
  std::size_t n = in.size();
  std::size_t out_len = (n / 3 + (n % 3 != 0)) * 4;
  QOR_TRY(check_output_size(heap, out_len));
  std::vector<uint8_t> out;
  out.reserve(out_len);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A single leftover byte fills two characters, the second padded with zero bits: 'M' (77) gives
  // the indexes 19 and 16, so "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back('=');
    out.push_back('=');
  } else if (n - i == 2) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Scan state: `pos` is the place in the current group of four (0..3), `bits` the bits kept
// from the previous character, `pads` the '=' counted since the last data character. Padding
// is complete when pos + pads reaches 4; `pad_seen` is set by the first '=' anywhere.
std::expected<std::vector<uint8_t>, RunError> b64_decode(const Heap& heap,
                                                         std::span<const uint8_t> in, bool strict) {
  // Four characters give at most three bytes, so rounding the length up to whole groups bounds the
  // output even when some input is skipped.
  std::size_t bound = (in.size() + 3) / 4 * 3;
  QOR_TRY(check_output_size(heap, bound));
  std::vector<uint8_t> out;
  out.reserve(bound);
  // Tested before the loop because there a first '=' would meet pos == 0 and get the "Excess
  // padding" text instead.
  if (strict && !in.empty() && in[0] == '=') {
    return std::unexpected(binascii_error("Leading padding not allowed"));
  }
  int pos = 0;
  uint32_t bits = 0;
  int pads = 0;
  bool complete = false;
  bool pad_seen = false;
  for (uint8_t c : in) {
    if (c == '=') {
      if (strict) {
        if (pos == 0 || complete) {
          return std::unexpected(binascii_error("Excess padding not allowed"));
        }
        if (pos == 1) return std::unexpected(b64_length_error(out.size()));
      }
      pad_seen = true;
      // Padding counts only once the group holds two characters; when not strict, an earlier or
      // surplus '=' is passed over.
      if (pos >= 2 && !complete) {
        ++pads;
        if (pos + pads >= 4) {
          complete = true;
          // Complete padding ends the data: what follows is ignored unless strict.
          if (!strict) break;
        }
      }
      continue;
    }
    int v = b64_value(c);
    if (v < 0) {
      if (strict) return std::unexpected(binascii_error("Only base64 data is allowed"));
      continue;
    }
    if (strict) {
      // `pad_seen` is also set once padding is complete, so this test must come first to pick the
      // right message.
      if (complete) return std::unexpected(binascii_error("Excess data after padding"));
      if (pad_seen) return std::unexpected(binascii_error("Discontinuous padding not allowed"));
    }
    // Data after a lone '=' resumes the group when not strict, so "QQ=Q" stands at pos 3 and needs
    // a fresh '='.
    pads = 0;
    auto u = static_cast<uint32_t>(v);
    switch (pos) {
      case 0:
        bits = u;
        pos = 1;
        break;
      case 1:
        out.push_back(static_cast<uint8_t>((bits << 2) | (u >> 4)));
        bits = u & 15;
        pos = 2;
        break;
      case 2:
        out.push_back(static_cast<uint8_t>(((bits << 4) | (u >> 2)) & 255));
        bits = u & 3;
        pos = 3;
        break;
      default:
        out.push_back(static_cast<uint8_t>((bits << 6) | u));
        pos = 0;
        break;
    }
  }
  // Padding leaves `pos` at 2 or 3, so `complete` has to be tested as well; "QQ" without padding
  // ends in the last error.
  if (pos == 0 || complete) return out;
  if (pos == 1) return std::unexpected(b64_length_error(out.size()));
  return std::unexpected(binascii_error("Incorrect padding"));
}

}  // namespace qor::interp
