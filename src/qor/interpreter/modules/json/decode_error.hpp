#pragma once
// json.JSONDecodeError: the reader's failures as the exception the program sees, with the
// message, the position as a character offset, line and column, and the document.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp {

// Why a document was refused, each with its message text.
enum class JsonErrorKind : uint8_t {
  ExpectingValue,         // "Expecting value"
  ExpectingComma,         // "Expecting ',' delimiter"
  ExpectingColon,         // "Expecting ':' delimiter"
  ExpectingPropertyName,  // "Expecting property name enclosed in double quotes"
  ExtraData,              // "Extra data"
  UnterminatedString,     // "Unterminated string starting at" (at the opening quote)
  InvalidControl,         // "Invalid control character at"
  InvalidEscape,          // "Invalid \escape" (at the backslash)
  InvalidUnicodeEscape,   // "Invalid \uXXXX escape" (at the u)
  TrailingCommaArray,     // "Illegal trailing comma before end of array" (at the comma)
  TrailingCommaObject,    // "Illegal trailing comma before end of object" (at the comma)
  RecursionLimit,         // "recursion limit exceeded" (at the 201st opening bracket)
  LoneSurrogate,          // "lone leading surrogate in hex escape" (at the u)
  InvalidCodePoint,       // "invalid unicode code point": a lone trailing surrogate escape, or
                          // bytes that are not UTF-8 inside a string
  Bom,                    // "Unexpected UTF-8 BOM (decode using utf-8-sig)"
};

std::string_view json_error_message(JsonErrorKind kind);

// The length of the well-formed UTF-8 sequence that starts at byte `i` of `s` (1 to 4; no
// surrogates, nothing above U+10FFFF, no overlong forms), or 0 when it is not one.
std::size_t json_utf8_sequence(std::string_view s, std::size_t i);
bool json_utf8_valid(std::string_view s);

// Documents longer than this keep no copy in the exception (its `doc` is None).
inline constexpr std::size_t kJsonErrorDocMax = 65'536;

// The catchable json.JSONDecodeError for a failure at byte `index` of `doc`: its text is
// "{msg}: line {} column {} (char {})", where the char offset counts characters (bytes that are
// not UTF-8 continuation bytes) before the position, and only line feeds start lines.
RunError json_decode_error(JsonErrorKind kind, std::size_t index, std::string_view doc);

}  // namespace qor::interp
