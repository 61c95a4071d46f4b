#include "qor/hostfs/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "qor/try.hpp"

namespace qor::hostfs {
namespace {

// openat2 is tried first; a kernel (or a seccomp filter) without it switches to the
// per-component fallback for the rest of the process.
std::atomic<bool> g_openat2_missing{false};
std::atomic<bool> g_force_components{false};

IoResult<UniqueFd> open_by_components(int dir, std::string_view name, int flags, mode_t mode) {
  if (name.empty() || name.front() == '/') return std::unexpected(IoError::from_errno(EXDEV));
  UniqueFd current;
  int at = dir;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string component(name.substr(start, last ? std::string_view::npos : slash - start));
    if (component == "..") return std::unexpected(IoError::from_errno(EXDEV));
    if (last) {
      int fd = ::openat(at, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return std::unexpected(IoError::last());
      return UniqueFd(fd);
    }
    if (!component.empty()) {
      int fd = ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(IoError::last());
      current.reset(fd);
      at = fd;
    }
    start = slash + 1;
  }
}

}  // namespace

void force_component_resolution(bool on) { g_force_components.store(on); }

IoResult<UniqueFd> open_beneath(int dir, std::string_view name, int flags, mode_t mode) {
  if (!g_openat2_missing.load(std::memory_order_relaxed) &&
      !g_force_components.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // O_TMPFILE includes the O_DIRECTORY bit: test for all of its bits, or every directory open
    // would pass a mode and fail with EINVAL.
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    std::string path(name);
    long fd;
    do {
      fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int e = errno;
    if (e != ENOSYS && e != EPERM && e != E2BIG) return std::unexpected(IoError::from_errno(e));
    if (e == ENOSYS) g_openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_by_components(dir, name, flags, mode);
}

namespace {

// lstat of `name` beneath `dir`; `parent_failed` tells whether a failure came from resolving the
// leading components rather than from the final one.
IoResult<struct stat> stat_in_parent(int dir, std::string_view name, bool& parent_failed) {
  parent_failed = false;
  std::size_t slash = name.rfind('/');
  UniqueFd parent;
  int at = dir;
  std::string leaf(name);
  if (slash != std::string_view::npos) {
    auto opened = open_beneath(dir, name.substr(0, slash), O_RDONLY | O_DIRECTORY);
    if (!opened) {
      parent_failed = true;
      return std::unexpected(std::move(opened.error()));
    }
    parent = std::move(*opened);
    at = parent.get();
    leaf = std::string(name.substr(slash + 1));
  }
  if (leaf.empty() || leaf == "..") return std::unexpected(IoError::from_errno(EXDEV));
  struct stat st;
  if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::last());
  }
  return st;
}

}  // namespace

IoResult<struct stat> stat_beneath(int dir, std::string_view name) {
  bool parent_failed;
  return stat_in_parent(dir, name, parent_failed);
}

bool names_no_directory(const IoError& error) {
  return error.os_error == ENOENT || error.os_error == ENOTDIR || error.os_error == ELOOP;
}

IoResult<std::optional<struct stat>> stat_beneath_if_present(int dir, std::string_view name) {
  bool parent_failed;
  auto st = stat_in_parent(dir, name, parent_failed);
  if (st) return std::optional<struct stat>(*st);
  // The final component is looked at without following it, so only ENOENT says it is missing;
  // the leading components must be directories, and a file or a link there hides the name. The
  // link is never followed: resolved at once it fails with ELOOP, component by component (each
  // opened O_DIRECTORY | O_NOFOLLOW) with ENOTDIR, and both mean that no directory is there.
  if (st.error().os_error == ENOENT || (parent_failed && names_no_directory(st.error()))) {
    return std::optional<struct stat>();
  }
  return std::unexpected(std::move(st.error()));
}

IoResult<struct stat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  return st;
}

}  // namespace qor::hostfs
