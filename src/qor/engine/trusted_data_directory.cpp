// Pinning a caller-named data directory. The directory is looked at by name without following a
// link, opened without following one, looked at through the descriptor, by name again, and by
// its canonical name: every look must show one directory, so the descriptor the stores are
// opened beneath is the directory the caller named and never one a link led to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "qor/engine/data_directory.hpp"
#include "qor/try.hpp"

namespace qor::engine {

namespace {

using hostfs::IoError;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

bool is_directory(const struct stat& st, const Identity& identity) {
  return S_ISDIR(st.st_mode) && identity_of(st) == identity;
}

// What the name shows without following a final link.
hostfs::IoResult<struct stat> look_at(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return std::unexpected(IoError::last());
  return st;
}

}  // namespace

hostfs::IoResult<std::string> absolute_path_text(std::string_view path) {
  if (path.empty()) {
    return std::unexpected(
        IoError{0, hostfs::IoErrorKind::InvalidInput, "cannot make an empty path absolute"});
  }
  std::string out;
  std::string_view rest = path;
  if (path.front() == '/') {
    out = path.starts_with("//") && !path.starts_with("///") ? "//" : "/";
  } else {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return std::unexpected(IoError::last());
    out = cwd.get();
  }
  // A trailing slash is dropped rather than kept: it would make every later look at the name
  // follow a link there.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

NativeResult<hostfs::PinnedDirectory> pin_trusted_data_directory(const std::string& text) {
  auto absolute = QOR_TRY_MAP(absolute_path_text(text), NativeError::io,
                              "resolve trusted data directory", text);
  const std::string& path = absolute;
  const auto fail = [&](std::string_view context, IoError error) {
    return std::unexpected(NativeError::io(std::string(context), path, std::move(error)));
  };
  const auto not_real = [&] {
    return fail("verify trusted data directory",
                IoError::invalid_data(std::string(hostfs::kNotRealDirectory)));
  };
  const auto changed = [&] {
    return fail("verify trusted data directory",
                IoError::invalid_data(std::string(hostfs::kDirectoryChanged)));
  };

  // Missing parents are created as the caller's own directories; the data directory itself is
  // owner-only, like every internal directory.
  std::error_code ec;
  const std::filesystem::path leaf(path);
  if (leaf.has_parent_path()) std::filesystem::create_directories(leaf.parent_path(), ec);
  if (ec) return fail("create trusted data directory", IoError::from_errno(ec.value()));
  if (::mkdir(path.c_str(), hostfs::kDirectoryMode) != 0) {
    if (errno != EEXIST) return fail("create trusted data directory", IoError::last());
    // Something of that name that does not lead to a directory cannot be created as one.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) {
      return fail("create trusted data directory", IoError::from_errno(ENOTDIR));
    }
  }

  const auto named = look_at(path);
  if (!named) return fail("inspect trusted data directory", named.error());
  if (!S_ISDIR(named->st_mode)) return not_real();
  hostfs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail("open trusted data directory", IoError::last());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return fail("inspect opened data directory", IoError::last());
  }
  const auto again = look_at(path);
  if (!again) return fail("reinspect trusted data directory", again.error());
  const Identity pinned = identity_of(opened);
  if (!is_directory(opened, pinned) || !is_directory(*named, pinned) ||
      !is_directory(*again, pinned)) {
    return changed();
  }

  const auto canonical = canonical_path_text(path);
  if (!canonical) return fail("canonicalize trusted data directory", canonical.error());
  const auto at_canonical = look_at(*canonical);
  if (!at_canonical) return fail("inspect canonical trusted data directory", at_canonical.error());
  const auto final_look = look_at(path);
  if (!final_look) return fail("finalize trusted data directory", final_look.error());
  if (!is_directory(*at_canonical, pinned) || !is_directory(*final_look, pinned)) {
    return changed();
  }

  if (auto synced = hostfs::sync_directory(fd.get()); !synced) {
    return fail("sync trusted data directory", std::move(synced.error()));
  }
  return hostfs::PinnedDirectory::make(*canonical, std::move(fd));
}

}  // namespace qor::engine
