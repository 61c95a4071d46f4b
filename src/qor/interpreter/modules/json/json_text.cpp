/*
 * Writes floats and quoted strings as JSON text and computes in advance how long a string will
 * become. One table, built at compile time, gives the escape of each byte to both the writer and
 * the size routine. Those two must keep making the same choices, because callers reserve room by
 * the computed size. Text must be well-formed UTF-8, since decoding reads continuation bytes
 * without a bounds check.
 */
#include "qor/interpreter/modules/json/json_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "qor/interpreter/core/text_repr.hpp"

namespace qor::interp {

namespace {

// The escape of each byte: 0 copies it, 'u' writes \u00XX, any other letter a short escape.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  // The controls are filled first so that the short escapes below can overwrite some of them.
  for (int b = 0; b < 0x20; ++b) t[b] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

constexpr char kHex[] = "0123456789abcdef";

void write_u_escape(std::string& out, uint32_t unit) {
  char buf[6] = {'\\',
                 'u',
                 kHex[unit >> 12 & 0xF],
                 kHex[unit >> 8 & 0xF],
                 kHex[unit >> 4 & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, 6);
}

// The code point of the UTF-8 sequence at text[i] (the text is well-formed) and its length.
uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) {
    // The step through unsigned char stops bytes from 0x80 up from being sign-extended.
    return static_cast<uint32_t>(static_cast<unsigned char>(text[k]));
  };
  uint32_t c = b(i);
  // Callers pass a lead byte of 0x80 or more, so below 0xE0 it starts a two-byte sequence: C3 A9
  // gives 0x03 << 6 | 0x29 = 0xE9.
  if (c < 0xE0) {
    len = 2;
    return (c & 0x1F) << 6 | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
  }
  len = 4;
  return (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
}

}  // namespace

void json_write_float(std::string& out, double x) { append_float_repr(out, x); }

std::string_view json_special_float(double x) {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "Infinity" : "-Infinity";
}

RunError json_nan_error(double x) {
  std::string_view shown = std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf";
  return RunError::exc(ExcType::ValueError,
                       fmt::format("Out of range float values are not JSON compliant: {}", shown));
}

void json_write_str(std::string& out, std::string_view text, bool ensure_ascii) {
  out.push_back('"');
  // `run` is the start of the bytes not yet copied; plain stretches are appended in one piece when
  // an escape or the end is reached.
  std::size_t run = 0, i = 0, n = text.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    if (ensure_ascii && b >= 0x7F) {
      out.append(text.data() + run, i - run);
      // U+007F is a single byte, so it must not reach decode_at.
      if (b == 0x7F) {
        write_u_escape(out, 0x7F);
        ++i;
      } else {
        std::size_t len = 1;
        uint32_t cp = decode_at(text, i, len);
        if (cp > 0xFFFF) {
          // U+1F600 gives 0xF600 >> 10 = 0x3D, hence d83d, and low bits 0x200, hence de00.
          write_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
          write_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
          write_u_escape(out, cp);
        }
        i += len;
      }
      run = i;
      continue;
    }
    char e = kEscape[b];
    if (e == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (e == 'u') {
      write_u_escape(out, b);
    } else {
      out.push_back('\\');
      out.push_back(e);
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

std::size_t json_str_size(std::string_view text, bool ensure_ascii) {
  // Starts with the two quotes; a letter and a newline add 1 and 2, giving 5.
  std::size_t size = 2;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (ensure_ascii && b >= 0x7F) {
      std::size_t len = 1;
      if (b == 0x7F) {
        size += 6;
      } else {
        uint32_t cp = decode_at(text, i, len);
        size += cp > 0xFFFF ? 12 : 6;
      }
      i += len;
      continue;
    }
    char e = kEscape[b];
    size += e == 0 ? 1 : e == 'u' ? 6 : 2;
    ++i;
  }
  return size;
}

}  // namespace qor::interp
