/*
 * Brings path text into the normal form a VPath holds and does path arithmetic on that form.
 * Parsing refuses bad text first, hands back text that is already normal after one scan, and
 * resolves the rest on a stack of components. Joining skips the parser only when the child cannot
 * disturb the form, and rebasing is a containment test followed by a join, so it can fail as a
 * join does. The parent and containment methods work on the text alone, relying on there being no
 * empty component or trailing slash.
 */
#include "qor/vfs/vpath.hpp"

#include <cstring>
#include <vector>

namespace qor::vfs {

std::string VPathError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "virtual path must not be empty";
    case Kind::Absolute:
      return "virtual path must be relative";
    case Kind::EscapesRoot:
      return "virtual path escapes the workspace root";
    case Kind::NulByte:
      return "virtual path contains a NUL byte";
    case Kind::PlatformPrefix:
      return "virtual path contains an absolute platform prefix";
  }
  return {};
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_special_piece(std::string_view piece) {
  return piece.empty() || piece == "." || piece == "..";
}

}  // namespace

std::expected<VPath, VPathError> VPath::parse(std::string_view text) {
  using Kind = VPathError::Kind;
  if (text.empty()) return std::unexpected(VPathError{Kind::Empty});
  // memchr scans word-at-a-time; the text is copied once, and rewritten only for backslashes.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return std::unexpected(VPathError{Kind::NulByte});
  }
  std::string owned(text);
  if (std::memchr(owned.data(), '\\', owned.size()) != nullptr) {
    for (char& c : owned) {
      if (c == '\\') c = '/';
    }
  }
  // Tested after the backslashes are rewritten, so a leading backslash is refused just like a
  // leading slash.
  if (owned.front() == '/') return std::unexpected(VPathError{Kind::Absolute});

  std::string_view view = owned;
  std::size_t first_end = view.find('/');
  std::string_view first = view.substr(0, first_end);
  if (first.size() == 2 && is_ascii_letter(first[0]) && first[1] == ':') {
    return std::unexpected(VPathError{Kind::PlatformPrefix});
  }
  if (view == ".") return VPath();

  bool normal = true;
  for (std::size_t at = 0;;) {
    std::size_t end = view.find('/', at);
    std::string_view piece = view.substr(at, end == std::string_view::npos ? end : end - at);
    if (is_special_piece(piece)) {
      normal = false;
      break;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // The views above point into `owned`, so none of them may be used after this move.
  if (normal) return VPath(std::move(owned));

  // Holds views into `owned`, which must stay unchanged until the result is built. For
  // "a/./b//../c" the stack goes a, a b, a, a c, giving "a/c".
  std::vector<std::string_view> stack;
  for (std::size_t at = 0;;) {
    std::size_t end = view.find('/', at);
    std::string_view piece = view.substr(at, end == std::string_view::npos ? end : end - at);
    if (piece == "..") {
      // Checked at each step, so "a/../../b" is refused at its second "..", although a name
      // follows.
      if (stack.empty()) return std::unexpected(VPathError{Kind::EscapesRoot});
      stack.pop_back();
    } else if (!piece.empty() && piece != ".") {
      stack.push_back(piece);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (stack.empty()) return VPath();
  std::string out;
  out.reserve(view.size());
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(stack[i]);
  }
  return VPath(std::move(out));
}

namespace {

// A child text that parse would keep as it is below any path: one component, not "." or "..",
// without separators, backslashes or NUL bytes.
bool is_plain_component(std::string_view child) {
  if (is_special_piece(child)) return false;
  for (char c : child) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::expected<VPath, VPathError> VPath::join(std::string_view child) const {
  if (is_plain_component(child)) {
    // At the root, a first component such as "c:" is a platform prefix: parse decides it.
    if (is_root()) {
      if (child.size() == 2 && child[1] == ':') return parse(child);
      return VPath(std::string(child));
    }
    std::string text;
    text.reserve(text_.size() + 1 + child.size());
    text.append(text_);
    text.push_back('/');
    text.append(child);
    return VPath(std::move(text));
  }
  // With no prefix the child is judged as a whole path: "" and "/x" are errors here, while below
  // "a" they give "a" and "a/x".
  if (is_root()) return parse(child);
  std::string text;
  text.reserve(text_.size() + 1 + child.size());
  text.append(text_);
  text.push_back('/');
  text.append(child);
  return parse(text);
}

std::optional<VPath> VPath::parent() const {
  if (is_root()) return std::nullopt;
  std::size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return VPath();
  return VPath(text_.substr(0, slash));
}

std::string_view VPath::parent_view() const {
  std::size_t slash = text_.rfind('/');
  if (slash == std::string::npos) return ".";
  return std::string_view(text_).substr(0, slash);
}

bool VPath::is_within(const VPath& ancestor) const {
  if (ancestor.is_root() || *this == ancestor) return true;
  const std::string& a = ancestor.text_;
  // The slash test keeps "a-b" from counting as within "a"; the size test before it keeps that
  // index inside the text.
  return text_.size() > a.size() && text_.compare(0, a.size(), a) == 0 && text_[a.size()] == '/';
}

std::optional<std::expected<VPath, VPathError>> VPath::rebase(const VPath& from,
                                                              const VPath& to) const {
  if (!is_within(from)) return std::nullopt;
  // Handled apart because nothing would remain after `from`, and the prefix removal below would
  // run one past the end.
  if (*this == from) return std::expected<VPath, VPathError>(to);
  std::string_view rest = view();
  // Drops `from` and its slash: "a/b/c" from "a/b" leaves "c". The root's "." is not written in
  // other paths, so there is nothing to drop.
  if (!from.is_root()) rest.remove_prefix(from.size() + 1);
  // Can fail even for valid paths: moving "d/c:" from "d" to the root leaves "c:", a platform
  // prefix.
  return to.join(rest);
}

}  // namespace qor::vfs
