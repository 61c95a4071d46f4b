// Until the Unicode tables are available every non-ASCII character counts as an identifier
// character and names are taken as written.
#include "qor/interpreter/parse/unicode_bridge.hpp"

namespace qor::interp::parse {

bool is_identifier_start(char32_t cp) { return cp >= 0x80; }
bool is_identifier_continue(char32_t cp) { return cp >= 0x80; }
std::string normalize_identifier(std::string_view utf8) { return std::string(utf8); }
std::optional<char32_t> character_by_name(std::string_view) { return std::nullopt; }

}  // namespace qor::interp::parse
