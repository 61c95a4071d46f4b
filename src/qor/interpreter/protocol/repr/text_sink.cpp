#include "qor/interpreter/protocol/repr/text_sink.hpp"

#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

bool TextSink::write_char(char32_t cp) {
  std::string one;
  unicode::append_utf8(one, cp);
  return write_str(one);
}

std::size_t utf8_prefix_at_boundary(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t n = limit;
  // Back up over continuation bytes: the byte at `n` then starts a character (or is the end).
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return n;
}

bool BoundedWriter::write_str(std::string_view text) {
  if (truncated_) return false;
  if (text.size() <= remaining_) {
    buffer_.append(text);
    remaining_ -= text.size();
    return true;
  }
  buffer_.append(text.substr(0, utf8_prefix_at_boundary(text, remaining_)));
  remaining_ = 0;
  truncated_ = true;
  return false;
}

}  // namespace qor::interp
