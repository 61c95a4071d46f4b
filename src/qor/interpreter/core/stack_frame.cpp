/*
 * Renders a traceback entry as text: a header line, then the source preview if there is one. A
 * one-line range is stripped of its indentation and underlined, while a longer range has its lines
 * indented as they come, without an underline. Each path ends its output with a newline, so
 * entries can be joined directly.
 */
#include "qor/interpreter/core/stack_frame.hpp"

#include <fmt/format.h>

#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {

namespace {

// Bytes of leading Unicode White_Space at the start of `line`.
std::size_t leading_space_bytes(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    auto b = static_cast<unsigned char>(line[i]);
    // The lead byte gives the sequence length, so each step decodes one character; a sequence
    // running past the end stops the count.
    std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    if (i + len > line.size()) break;
    auto cps = unicode::decode_utf8(line.substr(i, len));
    if (!cps || cps->size() != 1 || !unicode::is_white_space((*cps)[0])) break;
    i += len;
  }
  return i;
}

}  // namespace

std::string StackFrame::fmt() const {
  std::string out;
  if (hide_frame_name) {
    out = fmt::format("  File \"{}\", line {}", filename, start.line);
  } else {
    out = fmt::format("  File \"{}\", line {}, in {}", filename, start.line,
                      frame_name ? *frame_name : std::string("<module>"));
  }
  if (!preview_line) {
    out += '\n';
    return out;
  }
  std::string_view preview = *preview_line;
  if (start.line == end.line) {
    std::size_t strip = leading_space_bytes(preview);
    out += fmt::format("\n    {}\n", preview.substr(strip));
    if (hide_caret) return out;
    // The column is 1-based, and the stripped indentation is subtracted. With four ASCII spaces
    // stripped, column 9 gives 4 + (8 - 4) = 8 spaces.
    int64_t spaces = 4 + (static_cast<int64_t>(start.column) - 1 - static_cast<int64_t>(strip));
    if (spaces <= 4) spaces = 4;
    int64_t width = static_cast<int64_t>(end.column) - static_cast<int64_t>(start.column);
    // The end column is exclusive, so columns 5 to 8 give three marks; an empty range still gets
    // one.
    if (width <= 1) width = 1;
    out.append(static_cast<std::size_t>(spaces), ' ');
    out.append(static_cast<std::size_t>(width), '~');
    out += '\n';
    return out;
  }
  out += '\n';
  while (!preview.empty()) {
    std::size_t nl = preview.find('\n');
    std::string_view line = preview.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += fmt::format("    {}\n", line);
    if (nl == std::string_view::npos) break;
    preview.remove_prefix(nl + 1);
  }
  return out;
}

std::string uuid_text(const std::array<uint8_t, 16>& bytes) {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 leave groups of 4, 2, 2, 2 and 6 bytes, at two digits a
    // byte.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace qor::interp
