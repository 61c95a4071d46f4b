#pragma once
// The normal form of a path text: what every text that becomes a Path value is turned into.

#include <string>
#include <string_view>

namespace qor::interp {

// Backslashes become "/"; empty and "." components are dropped and a trailing "/" removed; ".."
// is kept as written. An absolute text with no component left is "/", a relative one "."; the
// empty text stays empty.
std::string normalize_path_text(std::string_view text);

}  // namespace qor::interp
