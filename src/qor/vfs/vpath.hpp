#pragma once
// Workspace-relative virtual paths.
//
// A `VPath` is the one name of a place in the workspace: '/' is the only separator, "." is the
// root, and no component is empty, "." or "..". Every path text from outside goes through
// `VPath::parse`, so two texts naming the same place give the same value and no value can name
// anything outside the workspace. Paths order bytewise; because '/' (0x2F) sorts above '-' and
// '.', the descendants of a directory are not contiguous ("a", "a-b", "a.txt", "a/b", "a0").

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor::vfs {

// Why a text is not a virtual path. `message()` is the display text.
struct VPathError {
  enum class Kind { Empty, Absolute, EscapesRoot, NulByte, PlatformPrefix };
  Kind kind = Kind::Empty;

  std::string message() const;
  friend bool operator==(const VPathError&, const VPathError&) = default;
};

class VPath {
 public:
  // The root ".".
  VPath() : text_(".") {}
  static VPath root() { return VPath(); }

  // Normalises a path text (backslashes count as separators) or says why it is not a path.
  static std::expected<VPath, VPathError> parse(std::string_view text);

  bool is_root() const { return text_.size() == 1 && text_[0] == '.'; }
  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }

  // Parses `child` below this path; the child text may hold several components, "." and "..".
  std::expected<VPath, VPathError> join(std::string_view child) const;
  // Absent for the root; the root for a one-component path.
  std::optional<VPath> parent() const;
  // The parent's text without allocating: "." for a one-component path and for the root.
  std::string_view parent_view() const;
  // True when `ancestor` is the root, equal to this path, or a proper ancestor of it.
  bool is_within(const VPath& ancestor) const;
  // Moves this path from below `from` to below `to`; absent when it is not within `from`.
  std::optional<std::expected<VPath, VPathError>> rebase(const VPath& from, const VPath& to) const;

  // Bytewise order of the UTF-8 texts (unsigned bytes, shorter prefix first).
  friend std::strong_ordering operator<=>(const VPath& a, const VPath& b) {
    return a.view().compare(b.view()) <=> 0;
  }
  friend bool operator==(const VPath& a, const VPath& b) { return a.text_ == b.text_; }

 private:
  explicit VPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Bytewise order that also compares a `VPath` with a plain text, for range lookups by prefix
// (all paths below "d" lie in [ "d/", "d0" ) ).
struct VPathLess {
  using is_transparent = void;
  bool operator()(const VPath& a, const VPath& b) const { return a.view() < b.view(); }
  bool operator()(const VPath& a, std::string_view b) const { return a.view() < b; }
  bool operator()(std::string_view a, const VPath& b) const { return a < b.view(); }
};

}  // namespace qor::vfs

template <>
struct std::hash<qor::vfs::VPath> {
  std::size_t operator()(const qor::vfs::VPath& p) const noexcept {
    return std::hash<std::string_view>{}(p.view());
  }
};
