#pragma once
// One traceback entry as the host sees it, its text form, and the text form of a 16-byte
// identity.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "qor/interpreter/core/source_map.hpp"

namespace qor::interp {

struct StackFrame {
  std::string filename;
  CodeLoc start;
  CodeLoc end;
  std::optional<std::string> frame_name;
  SharedText preview_line;
  bool hide_caret = false;
  bool hide_frame_name = false;

  // "  File \"{}\", line {}, in {}" with the source line and its "~" underline.
  std::string fmt() const;
};

// 32 lowercase hexadecimal digits in the 8-4-4-4-12 grouping.
std::string uuid_text(const std::array<uint8_t, 16>& bytes);

}  // namespace qor::interp
