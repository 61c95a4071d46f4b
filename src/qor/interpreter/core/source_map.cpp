/*
 * Scans the text once for line starts, then answers offset queries by binary search over that
 * table. A span query looks up both ends and builds a preview: a one-line span gives the whole
 * line with its indentation, while a longer one gives dedented lines with the middle elided. The
 * line starts are fixed after construction, but span queries fill a cache of one-line previews, so
 * concurrent span queries on one map need outside locking.
 */
#include "qor/interpreter/core/source_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "qor/fault.hpp"

namespace qor::interp {
namespace {

// Offsets, lines and columns that do not fit 32 bits stick at this value instead of wrapping to a
// small, plausible number.
constexpr uint32_t kSaturated = std::numeric_limits<uint32_t>::max();

// Code points in [from, to): every byte that does not continue a multi-byte sequence.
uint64_t count_chars(std::string_view text, std::size_t from, std::size_t to) {
  // A word with no high bit set is eight ASCII bytes and counts as 8 at once; any other word is
  // checked byte by byte. For "é" (C3 A9) only C3 counts, giving 1.
  uint64_t n = 0;
  std::size_t i = from;
  while (i + 8 <= to) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) == 0) {
      n += 8;
    } else {
      for (int k = 0; k < 8; ++k) n += (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80;
    }
    i += 8;
  }
  for (; i < to; ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return n;
}

uint32_t saturate(uint64_t v) { return v >= kSaturated ? kSaturated : static_cast<uint32_t>(v); }

// Length of the White_Space character at s[i], or 0.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Reads past the end yield 0, which matches no continuation byte, so a sequence cut off by the
  // end of the line is not white space.
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t n = white_space_len(line, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

SourceMap::SourceMap(std::string_view text) : text_(text) {
  line_starts_.reserve(text.size() / 40 + 1);
  line_starts_.push_back(0);
  const char* base = text.data();
  const char* p = base;
  const char* end = base + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
    ++p;
    line_starts_.push_back(saturate(static_cast<uint64_t>(p - base)));
  }
}

SourceMap::LinePosition SourceMap::line_of(uint32_t offset) const {
  auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  std::size_t index = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
  if (index > kSaturated) throw InternalFault("line number exceeds u32");
  uint32_t start = line_starts_[index];
  // An offset past the end of the text gets the column just after the last character.
  std::size_t to = std::min<std::size_t>(offset, text_.size());
  uint64_t col = to > start ? count_chars(text_, start, to) : 0;
  return {static_cast<uint32_t>(index),
          {saturate(static_cast<uint64_t>(index) + 1), saturate(col + 1)}};
}

std::string_view SourceMap::line_text(uint32_t index) const {
  if (index >= line_starts_.size()) return {};
  std::size_t start = std::min<std::size_t>(line_starts_[index], text_.size());
  // The next line's start minus one leaves out the newline; the last line runs to the end of the
  // text.
  std::size_t end = index + 1 < line_starts_.size() ? line_starts_[index + 1] - 1 : text_.size();
  if (end < start) end = start;
  std::string_view line = text_.substr(start, end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

SpanLocation SourceMap::span_location(uint32_t start, uint32_t end) {
  LinePosition a = line_of(start);
  LinePosition b = line_of(end);
  SpanLocation out{a.loc, b.loc, nullptr};
  if (a.index == b.index) {
    auto it = line_cache_.find(a.index);
    if (it == line_cache_.end())
      it = line_cache_.emplace(a.index, std::make_shared<const std::string>(line_text(a.index)))
               .first;
    out.preview = it->second;
    return out;
  }
  if (b.index < a.index) {
    // A reversed range gets an empty preview, not a null one.
    out.preview = std::make_shared<const std::string>();
    return out;
  }
  std::vector<std::string_view> lines;
  uint32_t count = b.index - a.index + 1;
  if (count <= 3) {
    for (uint32_t i = a.index; i <= b.index; ++i) lines.push_back(line_text(i));
  } else {
    lines.push_back(line_text(a.index));
    lines.push_back(line_text(b.index));
  }
  // Longest common leading White_Space of the non-blank lines, compared character by character.
  std::size_t cut = 0;
  // The first non-blank line sets the cut to its whole indentation, and later ones can only shrink
  // it: "    a" and "  b" end with a cut of 2. Blank lines have no say.
  bool have = false;
  std::string_view ref;
  for (std::string_view l : lines) {
    if (is_blank(l)) continue;
    if (!have) {
      ref = l;
      cut = 0;
      while (cut < l.size()) {
        std::size_t n = white_space_len(l, cut);
        if (n == 0) break;
        cut += n;
      }
      have = true;
      continue;
    }
    std::size_t k = 0;
    while (k < cut && k < l.size()) {
      std::size_t n = white_space_len(ref, k);
      if (n == 0 || l.substr(k, n) != ref.substr(k, n)) break;
      k += n;
    }
    cut = k;
  }
  std::vector<std::string> cut_lines;
  for (std::string_view l : lines) {
    // A blank line took no part in the cut, so it may be shorter or have a multi-byte space across
    // the cut; it then becomes empty rather than being split inside a character.
    if (l.size() <= cut || (cut > 0 && (static_cast<unsigned char>(l[cut]) & 0xC0) == 0x80)) {
      cut_lines.emplace_back();
    } else {
      cut_lines.emplace_back(l.substr(cut));
    }
  }
  std::string preview;
  if (count <= 3) {
    for (std::size_t i = 0; i < cut_lines.size(); ++i) {
      if (i) preview += '\n';
      preview += cut_lines[i];
    }
  } else {
    preview =
        fmt::format("{}\n...<{} lines>...\n{}", cut_lines[0], b.index - a.index - 1, cut_lines[1]);
  }
  out.preview = std::make_shared<const std::string>(std::move(preview));
  return out;
}

}  // namespace qor::interp
