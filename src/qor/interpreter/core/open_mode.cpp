/*
 * Turns the mode string of an open() call into a `FileMode`, and a `FileMode` back into its
 * canonical text. Parsing reads the characters once from left to right, in any order, and stops at
 * the first one it refuses; conflicts that need the whole string are checked afterwards. The
 * parser yields only the kinds R, W and A, while the renderer covers the plus kinds as well.
 */
#include "qor/interpreter/core/open_mode.hpp"

#include <optional>

#include "qor/interpreter/core/text_repr.hpp"

namespace qor::interp {

std::string_view file_mode_text(FileMode m) {
  // Rows follow the order of `FileModeKind`, columns are text then binary.
  static constexpr std::string_view kText[6][2] = {
      {"r", "rb"}, {"r+", "rb+"}, {"w", "wb"}, {"w+", "wb+"}, {"a", "ab"}, {"a+", "ab+"},
  };
  return kText[static_cast<int>(m.kind)][m.binary ? 1 : 0];
}

std::expected<FileMode, std::string> parse_open_mode(std::string_view mode) {
  constexpr std::string_view kNeedOne =
      "Must have exactly one of create/read/write/append mode and at most one plus";
  if (mode.empty()) return std::unexpected(std::string(kNeedOne));
  std::optional<FileModeKind> kind;
  bool binary = false, text = false;
  for (std::size_t i = 0; i < mode.size();) {
    char c = mode[i];
    switch (c) {
      case '+':
        return std::unexpected("update modes ('+') are not yet supported");
      case 'r':
      case 'w':
      case 'a':
        if (kind) return std::unexpected("must have exactly one of create/read/write/append mode");
        kind = c == 'r' ? FileModeKind::R : c == 'w' ? FileModeKind::W : FileModeKind::A;
        break;
      case 'b':
        if (binary) return std::unexpected("invalid mode: binary mode specified twice");
        binary = true;
        break;
      case 't':
        if (text) return std::unexpected("invalid mode: text mode specified twice");
        text = true;
        break;
      case 'x':
        return std::unexpected("exclusive creation mode is not supported");
      default: {
        // The whole character, in its repr form ('z', '\n', 'é').
        auto b = static_cast<unsigned char>(c);
        // The UTF-8 lead byte gives the length: 0xC3, which starts 'é', means 2.
        std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        return std::unexpected("invalid mode: " + str_repr(mode.substr(i, len)));
      }
    }
    ++i;
  }
  // Tested before the missing kind, so "bt" reports this conflict.
  if (binary && text) return std::unexpected("can't have text and binary mode at once");
  if (!kind) return std::unexpected(std::string(kNeedOne));
  return FileMode{*kind, binary};
}

}  // namespace qor::interp
