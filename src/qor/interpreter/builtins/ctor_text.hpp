#pragma once
// The text codecs behind str(b, encoding, errors) and bytes(s, encoding, errors): the lookup of
// an encoding name (with the usual aliases and spelling variants), decoding bytes into UTF-8
// text and encoding UTF-8 text into bytes under the strict, ignore, replace and
// backslashreplace error handlers.
//
// Results are plain texts or byte vectors; failures are ready-made Python exceptions.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp {

enum class Codec : uint8_t { Utf8, Ascii, Latin1 };

// The codec a name stands for ("utf-8", "UTF8", "latin_1", "iso-8859-1", "us-ascii", ...);
// nothing for a name no codec answers to.
std::optional<Codec> codec_lookup(std::string_view name);
// The codec's own name as exceptions show it: "utf-8", "ascii", "latin-1".
std::string_view codec_name(Codec c);

// LookupError "unknown encoding: {}" with the name as passed.
RunError unknown_encoding_error(std::string_view name);

// The bytes decoded to UTF-8 text. `errors` names the handler; an unknown handler fails with
// LookupError "unknown error handler name '{}'" when the first undecodable byte is met, as
// CPython does. Strict failures are UnicodeDecodeError with CPython's reasons.
std::expected<std::string, RunError> bytes_decode(Codec c, std::span<const uint8_t> bytes,
                                                  std::string_view errors);
// The UTF-8 text encoded with the codec; strict failures are UnicodeEncodeError.
std::expected<std::vector<uint8_t>, RunError> str_encode(Codec c, std::string_view text,
                                                         std::string_view errors);

}  // namespace qor::interp
