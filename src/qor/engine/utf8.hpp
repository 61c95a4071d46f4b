#pragma once
// Strict UTF-8 validation for the engine's decoders.

#include <string_view>

namespace qor::engine {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace qor::engine
