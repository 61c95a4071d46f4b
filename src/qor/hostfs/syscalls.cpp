/*
 * Implements the default seam as thin wrappers over the Linux calls, turning a failed return into
 * an IoError built from errno. Methods that take a directory entry's name first check that it is a
 * single component, while open hands its path to open_beneath for resolution. Callers reach the
 * wrappers through syscalls(), which reads one process-wide atomic pointer. ScopedSyscalls swaps
 * that pointer and puts the old one back, so a replacement affects every thread.
 */
#include "qor/hostfs/syscalls.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "qor/hostfs/beneath.hpp"

namespace qor::hostfs {
namespace {

Syscalls g_real;
std::atomic<Syscalls*> g_current{&g_real};

// Reads errno at once, so the system call must be the argument itself, with nothing run in
// between.
IoResult<void> check(int rc) {
  if (rc != 0) return std::unexpected(IoError::last());
  return {};
}

// An entry name of one component: anything else would resolve outside the handle's directory.
bool is_entry_name(std::string_view name) {
  // An empty name is refused too, as are "." and "..", which name the directory itself and its
  // parent.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Fails without making a system call; the kind becomes CrossesDevices.
IoResult<void> refuse_path() { return std::unexpected(IoError::from_errno(EXDEV)); }

}  // namespace

// O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; testing for a nonzero
// result would take a plain directory open for a creating one.
IoResult<UniqueFd> Syscalls::open(int dir, std::string_view name, int flags, mode_t mode) {
  // A mode is meaningful only when a file is created; the kernel refuses one otherwise.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return open_beneath(dir, name, flags, creates ? mode : 0);
}

IoResult<void> Syscalls::mkdir(int dir, std::string_view name, mode_t mode) {
  if (!is_entry_name(name)) return refuse_path();
  // A string_view need not end in NUL, so the name is copied; the temporary lives until the full
  // expression ends, after the call has returned.
  return check(::mkdirat(dir, std::string(name).c_str(), mode));
}

IoResult<std::size_t> Syscalls::write(int fd, std::span<const std::uint8_t> bytes) {
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // Test the sign before the cast: -1 as size_t would look like a huge byte count.
  if (n < 0) return std::unexpected(IoError::last());
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> Syscalls::pwrite(int fd, std::span<const std::uint8_t> bytes,
                                       std::uint64_t offset) {
  ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last());
  return static_cast<std::size_t>(n);
}

IoResult<void> Syscalls::fsync(int fd) { return check(::fsync(fd)); }

IoResult<void> Syscalls::rename(int from_dir, std::string_view from, int to_dir,
                                std::string_view to, unsigned flags) {
  if (!is_entry_name(from) || !is_entry_name(to)) return refuse_path();
  return check(
      ::renameat2(from_dir, std::string(from).c_str(), to_dir, std::string(to).c_str(), flags));
}

IoResult<void> Syscalls::link(int from_dir, std::string_view from, int to_dir,
                              std::string_view to) {
  if (!is_entry_name(from) || !is_entry_name(to)) return refuse_path();
  return check(::linkat(from_dir, std::string(from).c_str(), to_dir, std::string(to).c_str(), 0));
}

IoResult<void> Syscalls::symlink(std::string_view target, int dir, std::string_view name) {
  if (!is_entry_name(name)) return refuse_path();
  // Only the new entry's name is checked. The target is stored as text and may hold slashes or
  // lead nowhere.
  return check(::symlinkat(std::string(target).c_str(), dir, std::string(name).c_str()));
}

IoResult<void> Syscalls::unlink(int dir, std::string_view name) {
  if (!is_entry_name(name)) return refuse_path();
  // With flags 0 unlinkat refuses a directory; rmdir passes AT_REMOVEDIR for that.
  return check(::unlinkat(dir, std::string(name).c_str(), 0));
}

IoResult<void> Syscalls::rmdir(int dir, std::string_view name) {
  if (!is_entry_name(name)) return refuse_path();
  return check(::unlinkat(dir, std::string(name).c_str(), AT_REMOVEDIR));
}

IoResult<void> Syscalls::chmod(int fd, mode_t mode) { return check(::fchmod(fd, mode)); }

IoResult<void> Syscalls::chown(int fd, uid_t owner, gid_t group) {
  return check(::fchown(fd, owner, group));
}

IoResult<void> Syscalls::chown_entry(int dir, std::string_view name, uid_t owner, gid_t group) {
  if (!is_entry_name(name)) return refuse_path();
  return check(::fchownat(dir, std::string(name).c_str(), owner, group, AT_SYMLINK_NOFOLLOW));
}

IoResult<std::size_t> Syscalls::list_xattrs(int fd, std::span<char> names) {
  // Size 0 makes the kernel return the length needed without writing any names.
  ssize_t n = ::flistxattr(fd, names.empty() ? nullptr : names.data(), names.size());
  if (n < 0) return std::unexpected(IoError::last());
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> Syscalls::get_xattr(int fd, std::string_view name,
                                          std::span<std::uint8_t> value) {
  ssize_t n = ::fgetxattr(fd, std::string(name).c_str(), value.empty() ? nullptr : value.data(),
                          value.size());
  if (n < 0) return std::unexpected(IoError::last());
  return static_cast<std::size_t>(n);
}

IoResult<void> Syscalls::set_xattr(int fd, std::string_view name,
                                   std::span<const std::uint8_t> value) {
  // Flags 0 creates the attribute or replaces an existing one.
  return check(::fsetxattr(fd, std::string(name).c_str(), value.data(), value.size(), 0));
}

IoResult<void> Syscalls::truncate(int fd, std::uint64_t size) {
  // A size beyond the current end extends the file with zero bytes.
  return check(::ftruncate(fd, static_cast<off_t>(size)));
}

IoResult<void> Syscalls::flock(int fd, int operation) { return check(::flock(fd, operation)); }

// The acquire load pairs with the release in ScopedSyscalls, so a thread that sees a new object
// also sees its construction.
Syscalls& syscalls() { return *g_current.load(std::memory_order_acquire); }

// The exchange installs the replacement and fetches the previous pointer in one step. Nested
// scopes must end in reverse order, since each one restores what it found.
ScopedSyscalls::ScopedSyscalls(Syscalls& replacement)
    : previous_(g_current.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedSyscalls::~ScopedSyscalls() { g_current.store(previous_, std::memory_order_release); }

}  // namespace qor::hostfs
