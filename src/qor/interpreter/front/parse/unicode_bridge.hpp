#pragma once
// The character properties the tokenizer and the literal decoder need, in one place.

#include <optional>
#include <string>
#include <string_view>

namespace qor::interp::parse {

bool is_identifier_start(char32_t cp);
bool is_identifier_continue(char32_t cp);
// The NFKC form of a non-ASCII identifier, as UTF-8.
std::string normalize_identifier(std::string_view utf8);
// The code point of a \N{...} name (case-insensitive, aliases included).
std::optional<char32_t> character_by_name(std::string_view name);

}  // namespace qor::interp::parse
