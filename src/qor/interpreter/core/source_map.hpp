#pragma once
// Byte offsets of a program text to 1-based lines and character columns, with a preview of the
// lines a range covers. The map refers to the text; the text must outlive it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qor::interp {

struct CodeLoc {
  uint32_t line = 1;    // 1-based
  uint32_t column = 1;  // 1-based, in code points
};

using SharedText = std::shared_ptr<const std::string>;

struct SpanLocation {
  CodeLoc start;
  CodeLoc end;
  SharedText preview;
};

class SourceMap {
 public:
  explicit SourceMap(std::string_view text);

  struct LinePosition {
    uint32_t index;  // 0-based line index
    CodeLoc loc;
  };
  LinePosition line_of(uint32_t offset) const;
  std::string_view line_text(uint32_t index) const;
  // `end` is exclusive: the end column is the one just after the range's last character.
  SpanLocation span_location(uint32_t start, uint32_t end);

  std::size_t line_count() const { return line_starts_.size(); }

 private:
  std::string_view text_;
  std::vector<uint32_t> line_starts_;
  std::unordered_map<uint32_t, SharedText> line_cache_;
};

}  // namespace qor::interp
