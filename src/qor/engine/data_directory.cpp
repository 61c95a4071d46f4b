/*
 * Tests a data directory against a workspace by reducing both to absolute text twice, once by
 * names alone and once through the file system, and checking containment in each direction. The
 * functions share no state, but their answers depend on the process's current directory and on
 * which paths exist at the time of the call.
 */
#include "qor/engine/data_directory.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace qor::engine {

namespace {

std::optional<std::string> current_directory() {
  // Given a null buffer and size 0, getcwd allocates the text itself, so it has to be released
  // with free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::nullopt;
  return std::string(cwd.get());
}

}  // namespace

hostfs::IoResult<std::string> canonical_path_text(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(hostfs::IoError::last());
  return std::string(resolved.get());
}

std::optional<std::string> normalized_absolute_path(std::string_view path) {
  std::string full;
  if (!path.empty() && path.front() == '/') {
    full = path;
  } else {
    auto cwd = current_directory();
    if (!cwd) return std::nullopt;
    full = *cwd + "/" + std::string(path);
  }
  std::vector<std::string_view> names;
  std::string_view rest = full;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    // The last name has no slash after it; npos + 1 would wrap to 0 and the loop would never end.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (names.empty()) return std::nullopt;  // above the root: not clamped
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string out;
  for (std::string_view name : names) {
    out += '/';
    out += name;
  }
  return out.empty() ? std::string("/") : out;
}

bool path_within(std::string_view inner, std::string_view outer) {
  // The root already ends in a slash, so the boundary test below would wrongly reject "/a".
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  if (inner.size() < outer.size() || inner.substr(0, outer.size()) != outer) return false;
  // The character after the prefix must be a slash: "/a/bc" starts with "/a/b" but is not within
  // it.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

std::optional<std::string> resolve_through_existing_ancestor(const std::string& absolute) {
  std::string current = absolute;
  std::vector<std::string> removed;
  for (;;) {
    auto resolved = canonical_path_text(current);
    if (resolved) {
      std::string out = *resolved;
      // Names were removed deepest first, so they go back in reverse: if only "/a" exists,
      // "/a/b/c" stores "c", "b" and yields the resolved "/a" plus "/b/c".
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        if (out.empty() || out.back() != '/') out += '/';
        out += *it;
      }
      return out;
    }
    // Only a missing path moves the search up to its parent; a failure such as denied permission
    // ends it without a result.
    if (resolved.error().os_error != ENOENT || current == "/") return std::nullopt;
    const std::size_t slash = current.rfind('/');
    std::string name = current.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    removed.push_back(std::move(name));
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
}

NativeResult<void> check_data_directory_disjoint(const std::string& workspace,
                                                 const std::string& data_directory) {
  const auto overlap = [&] {
    return std::unexpected(NativeError::data_directory_overlap(workspace, data_directory));
  };
  const auto w1 = normalized_absolute_path(workspace);
  const auto d1 = normalized_absolute_path(data_directory);
  const auto w2 = canonical_path_text(workspace);
  // The data directory may not exist yet, whereas the workspace must resolve in full.
  const auto d2 = d1 ? resolve_through_existing_ancestor(*d1) : std::nullopt;
  if (!w1 || !d1 || !w2 || !d2) return overlap();
  if (path_within(*w1, *d1) || path_within(*d1, *w1)) return overlap();
  if (path_within(*w2, *d2) || path_within(*d2, *w2)) return overlap();
  return {};
}

}  // namespace qor::engine
