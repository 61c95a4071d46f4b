#pragma once
// open() modes: the parsed `FileMode` and its canonical text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qor::interp {

enum class FileModeKind : uint8_t { R, RPlus, W, WPlus, A, APlus };

struct FileMode {
  FileModeKind kind = FileModeKind::R;
  bool binary = false;
  friend constexpr bool operator==(FileMode, FileMode) = default;
};

// "r", "rb", "r+", "rb+", "w", ... as the file object's mode attribute shows it.
std::string_view file_mode_text(FileMode m);

// Parses an open() mode; the error text is raised as ValueError by open(). Only r, w and a
// (with b or t) are accepted; "+" and "x" are refused.
std::expected<FileMode, std::string> parse_open_mode(std::string_view mode);

}  // namespace qor::interp
