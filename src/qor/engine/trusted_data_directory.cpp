// Pinning a caller-named data directory. The directory is looked at by name without following a
// link, opened without following one, looked at through the descriptor, by name again, and by
// its canonical name: every look must show one directory, so the descriptor the stores are
// opened beneath is the directory the caller named and never one a link led to.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "qor/engine/data_directory.hpp"

namespace qor::engine {

namespace {

using hostfs::IoError;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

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
  auto absolute = absolute_path_text(text);
  if (!absolute) {
    return std::unexpected(
        NativeError::io("resolve trusted data directory", text, std::move(absolute.error())));
  }
  const std::string& path = *absolute;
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

  std::error_code ec;
  std::filesystem::create_directories(path, ec);  // mode 0o777 before the umask
  if (ec) return fail("create trusted data directory", IoError::from_errno(ec.value()));

  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    return fail("inspect trusted data directory", IoError::last());
  }
  if (!S_ISDIR(named.st_mode)) return not_real();
  hostfs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail("open trusted data directory", IoError::last());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return fail("inspect opened data directory", IoError::last());
  }
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) {
    return fail("reinspect trusted data directory", IoError::last());
  }
  const Identity pinned = identity_of(opened);
  if (!S_ISDIR(opened.st_mode) || !S_ISDIR(again.st_mode) || identity_of(named) != pinned ||
      identity_of(again) != pinned) {
    return changed();
  }

  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail("canonicalize trusted data directory", IoError::last());
  const std::string canonical = resolved.get();
  struct stat at_canonical {};
  if (::lstat(canonical.c_str(), &at_canonical) != 0) {
    return fail("inspect canonical trusted data directory", IoError::last());
  }
  struct stat final_look {};
  if (::lstat(path.c_str(), &final_look) != 0) {
    return fail("finalize trusted data directory", IoError::last());
  }
  if (!S_ISDIR(at_canonical.st_mode) || !S_ISDIR(final_look.st_mode) ||
      identity_of(at_canonical) != pinned || identity_of(final_look) != pinned) {
    return changed();
  }

  if (auto synced = hostfs::sync_directory(fd.get()); !synced) {
    return fail("sync trusted data directory", std::move(synced.error()));
  }
  return hostfs::PinnedDirectory::make(canonical, std::move(fd));
}

}  // namespace qor::engine
