#pragma once
// Strict UTF-8 validation for the engine's decoders.

#include <string_view>

namespace qor::engine {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF. With
// `surrogates`, the three-byte forms of U+D800..U+DFFF are taken too: the interpreter's own text,
// which may hold lone surrogates as a Python str may.
bool is_valid_utf8(std::string_view bytes, bool surrogates = false);

}  // namespace qor::engine
