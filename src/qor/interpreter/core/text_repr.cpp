/*
 * Builds the Python literal text of strings, bytes and floats by appending to a caller's string.
 * For str and bytes the quote is chosen first, from a scan of the whole value, and the body is
 * then escaped under it; a caller that writes a long text in pieces must choose the quote once and
 * pass the same one for each piece. Text is decoded into code points because printability is
 * decided per character, while bytes are judged singly. Floats take their shortest round-trip
 * digits from the standard library and are then laid out again in Python's form.
 */
#include "qor/interpreter/core/text_repr.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "qor/fault.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Pads with zeros to exactly `digits` lowercase digits, highest first: 0xa with two digits gives
// "0a".
void append_hex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xf];
}

// Text holding both kinds takes single quotes, and the body then escapes each single quote in it.
char pick_quote(bool has_single, bool has_double) { return has_single && !has_double ? '"' : '\''; }

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8) and advances `i`.
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length: 0xe2 is below 0xf0, so it starts three bytes.
  int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  if (i + static_cast<std::size_t>(len) > s.size()) throw InternalFault("str repr: invalid UTF-8");
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  // Each further byte adds six bits: 0xc3 0xa9 starts as 3 and becomes (3 << 6) | 0x29 = 0xe9.
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += static_cast<std::size_t>(len);
  return cp;
}

}  // namespace

char str_repr_quote(std::string_view utf8) {
  return pick_quote(utf8.find('\'') != std::string_view::npos,
                    utf8.find('"') != std::string_view::npos);
}

void append_str_repr(std::string& out, std::string_view utf8) {
  char quote = str_repr_quote(utf8);
  out += quote;
  append_str_repr_body(out, utf8, quote);
  out += quote;
}

void append_str_repr_body(std::string& out, std::string_view utf8, char quote) {
  for (std::size_t i = 0; i < utf8.size();) {
    // `next_cp` moves `i`, so the start is kept to copy a printable character's original bytes.
    std::size_t start = i;
    char32_t cp = next_cp(utf8, i);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7f) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x7f) {
      out += static_cast<char>(cp);
    } else if (unicode::is_printable(cp)) {
      out.append(utf8.substr(start, i - start));
    } else if (cp <= 0xff) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xffff) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
}

std::string str_repr(std::string_view utf8) {
  std::string out;
  append_str_repr(out, utf8);
  return out;
}

char bytes_repr_quote(std::span<const uint8_t> bytes) {
  bool has_single = false, has_double = false;
  for (uint8_t b : bytes) {
    has_single |= b == '\'';
    has_double |= b == '"';
  }
  return pick_quote(has_single, has_double);
}

void append_bytes_repr(std::string& out, std::span<const uint8_t> bytes) {
  char quote = bytes_repr_quote(bytes);
  out += 'b';
  out += quote;
  append_bytes_repr_body(out, bytes, quote);
  out += quote;
}

void append_bytes_repr_body(std::string& out, std::span<const uint8_t> bytes, char quote) {
  for (uint8_t b : bytes) {
    if (b == static_cast<uint8_t>(quote) || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7f) {
      out += "\\x";
      append_hex(out, b, 2);
    } else {
      out += static_cast<char>(b);
    }
  }
}

void append_float_repr(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  // The sign bit, unlike a test for x < 0, also catches negative zero, which prints as -0.0.
  if (std::signbit(x)) out += '-';
  if (std::isinf(x)) {
    out += "inf";
    return;
  }
  // The shortest round-trip digits in scientific form: d[.ddd]e±XX.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  if (res.ec != std::errc()) throw InternalFault("float repr: scientific form exceeds 32 bytes");
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  // `from_chars` accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  int n = static_cast<int>(digits.size());
  if (exp >= 0 && exp < 16) {
    // No digits fall after the point: 1e+02 has digits "1" and exp 2, so two zeros and ".0" give
    // 100.0.
    if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      // The point goes after exp + 1 digits: 1.2345e+02 becomes 123.45.
      out += std::string_view(digits).substr(0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out += std::string_view(digits).substr(static_cast<std::size_t>(exp + 1));
    }
  } else if (exp >= -4 && exp < 0) {
    out += "0.";
    // 1.5e-03 needs 3 - 1 = 2 zeros, giving 0.0015.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += std::string_view(digits).substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int mag = exp < 0 ? -exp : exp;
    // Python writes at least two exponent digits, as in 1e-07.
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  }
}

std::string float_repr(double x) {
  std::string out;
  append_float_repr(out, x);
  return out;
}

}  // namespace qor::interp
