/*
 * Turns a failure kind and a byte index into a finished exception. One pass over the text converts
 * the byte index to a character offset, line and column, and the kind picks the message. The UTF-8
 * checks decide whether the exception may hold a copy of the document. No state is kept between
 * calls.
 */
#include "qor/interpreter/modules/json/decode_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace qor::interp {

std::string_view json_error_message(JsonErrorKind kind) {
  using K = JsonErrorKind;
  switch (kind) {
    case K::ExpectingValue:
      return "Expecting value";
    case K::ExpectingComma:
      return "Expecting ',' delimiter";
    case K::ExpectingColon:
      return "Expecting ':' delimiter";
    case K::ExpectingPropertyName:
      return "Expecting property name enclosed in double quotes";
    case K::ExtraData:
      return "Extra data";
    case K::UnterminatedString:
      return "Unterminated string starting at";
    case K::InvalidControl:
      return "Invalid control character at";
    case K::InvalidEscape:
      return "Invalid \\escape";
    case K::InvalidUnicodeEscape:
      return "Invalid \\uXXXX escape";
    case K::TrailingCommaArray:
      return "Illegal trailing comma before end of array";
    case K::TrailingCommaObject:
      return "Illegal trailing comma before end of object";
    case K::RecursionLimit:
      return "recursion limit exceeded";
    case K::LoneSurrogate:
      return "lone leading surrogate in hex escape";
    case K::InvalidCodePoint:
      return "invalid unicode code point";
    case K::Bom:
      return "Unexpected UTF-8 BOM (decode using utf-8-sig)";
  }
  return "Expecting value";
}

// `i` must be below `s.size()`, because the lead byte is read before any bounds test. E2 82 AC
// gives 3, while the same text cut after 82 gives 0.
std::size_t json_utf8_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return k < n && (at(i + k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. A stray
  // continuation byte (80 to BF) matches no range and ends at the final 0.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char b1 = at(i + 1);
    if (b == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char b1 = at(i + 1);
    if (b == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool json_utf8_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = json_utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

RunError json_decode_error(JsonErrorKind kind, std::size_t index, std::string_view doc) {
  std::size_t p = std::min(index, doc.size());
  std::size_t pos = 0, line = 1, col = 1;
  for (std::size_t i = 0; i < p; ++i) {
    auto b = static_cast<unsigned char>(doc[i]);
    if ((b & 0xC0) == 0x80) continue;
    ++pos;
    if (b == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  auto data = std::make_unique<JsonErrorData>();
  data->msg = std::string(json_error_message(kind));
  if (doc.size() <= kJsonErrorDocMax && json_utf8_valid(doc)) data->doc = std::string(doc);
  data->pos = pos;
  data->lineno = line;
  data->colno = col;
  // The text is formatted from `data->msg` here, before `data` is moved into the exception below.
  RunError err =
      RunError::exc(ExcType::JsonDecodeError,
                    fmt::format("{}: line {} column {} (char {})", data->msg, line, col, pos));
  err.raise().exc.data = ExceptionData(std::move(data));
  return err;
}

}  // namespace qor::interp
