#include "qor/interpreter_host/bridge_paths.hpp"

#include <vector>

namespace qor::host {

namespace {

// An absolute text with "." and empty components dropped and ".." applied; nothing when ".."
// would climb above "/".
std::optional<std::string> normalize_absolute(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    std::string_view part = text.substr(pos, next - pos);
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    pos = next + 1;
  }
  if (kept.empty()) return std::string(1, '/');
  std::string out;
  for (std::string_view part : kept) {
    out += '/';
    out += part;
  }
  return out;
}

std::expected<vfs::VPath, PathFailure> parse_relative(std::string_view text) {
  auto p = vfs::VPath::parse(text);
  if (!p) return std::unexpected(PathFailure::Invalid);
  return *p;
}

// Whether the text is a "/"-separated list of components none of which is empty, "." or "..",
// and holds no backslash: such a text is already in normal form.
bool plain_components(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return false;
  for (std::size_t at = 0;;) {
    std::size_t end = text.find('/', at);
    std::string_view part = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

}  // namespace

std::expected<vfs::VPath, PathFailure> to_virtual_path(std::string_view virtual_root,
                                                       std::string_view text) {
  if (text.empty()) return std::unexpected(PathFailure::Empty);
  if (text.find('\0') != std::string_view::npos) return std::unexpected(PathFailure::Nul);
  // The path of an open file under the root comes back in normal form at every read and write:
  // it maps without being rebuilt.
  // (Both the root and the rest must be in normal form for the shortcut to map as the full way.)
  if (text.size() > virtual_root.size() + 1 && virtual_root.size() > 1 &&
      virtual_root.front() == '/' && text.starts_with(virtual_root) &&
      text[virtual_root.size()] == '/') {
    std::string_view rest = text.substr(virtual_root.size() + 1);
    if (plain_components(rest) && plain_components(virtual_root.substr(1))) {
      return parse_relative(rest);
    }
  }
  std::string slashed(text);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  if (!slashed.starts_with('/')) return parse_relative(slashed);
  auto normal = normalize_absolute(slashed);
  if (!normal) return std::unexpected(PathFailure::ClimbsAboveRoot);
  if (virtual_root == "/") {
    if (*normal == "/") return vfs::VPath::root();
    return parse_relative(std::string_view(*normal).substr(1));
  }
  if (*normal == virtual_root) return vfs::VPath::root();
  if (normal->size() > virtual_root.size() + 1 && normal->starts_with(virtual_root) &&
      (*normal)[virtual_root.size()] == '/') {
    return parse_relative(std::string_view(*normal).substr(virtual_root.size() + 1));
  }
  return std::unexpected(PathFailure::OutsideRoot);
}

std::string display_path(std::string_view virtual_root, const vfs::VPath& path) {
  if (path.is_root()) return std::string(virtual_root);
  if (virtual_root == "/") return "/" + path.str();
  std::string out(virtual_root);
  out += '/';
  out += path.str();
  return out;
}

}  // namespace qor::host
