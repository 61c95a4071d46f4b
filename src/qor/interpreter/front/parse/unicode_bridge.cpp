/*
 * Forwards character queries to the unicode module; only normalization does more, decoding the
 * UTF-8 to code points and encoding the result again.
 */
#include "qor/interpreter/front/parse/unicode_bridge.hpp"

#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp::parse {

bool is_identifier_start(char32_t cp) { return unicode::is_xid_start(cp); }
bool is_identifier_continue(char32_t cp) { return unicode::is_xid_continue(cp); }

std::string normalize_identifier(std::string_view utf8) {
  std::optional<std::u32string> cps = unicode::decode_utf8(utf8);
  // Bytes that do not decode come back unchanged, so callers see no failure.
  if (!cps) return std::string(utf8);
  return unicode::encode_utf8(unicode::nfkc(*cps));
}

std::optional<char32_t> character_by_name(std::string_view name) {
  return unicode::lookup_name(name);
}

}  // namespace qor::interp::parse
