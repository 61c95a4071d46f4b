#pragma once
// The one seam through which the store and the commit subsystem change the file system.
//
// Every call that creates, writes, flushes, renames, links, removes, changes the mode, owner,
// extended attributes or size of, or locks a node goes through the process's current `Syscalls`
// object, and so do the opens beneath a directory handle. The default object makes the real calls;
// a test installs a subclass (ScopedSyscalls) that traces the calls, fails chosen ones, or acts
// between two steps of a sequence, and forwards the rest to the base class.
//
// Names are resolved beneath a directory handle: `open` accepts a relative path of several
// components (resolved without following any link and without leaving the handle); the other
// calls take a single entry name of the given directory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qor/hostfs/io_error.hpp"
#include "qor/hostfs/unique_fd.hpp"

namespace qor::hostfs {

class Syscalls {
 public:
  virtual ~Syscalls() = default;

  // open(2) beneath `dir`; O_CLOEXEC is added, links are never followed.
  virtual IoResult<UniqueFd> open(int dir, std::string_view name, int flags, mode_t mode);
  virtual IoResult<void> mkdir(int dir, std::string_view name, mode_t mode);
  // One write(2) call; may write fewer bytes than given. EINTR is returned, not retried.
  virtual IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes);
  // One pwrite(2) call at `offset`; may write fewer bytes than given. EINTR is returned.
  virtual IoResult<std::size_t> pwrite(int fd, std::span<const std::uint8_t> bytes,
                                       std::uint64_t offset);
  // One fsync(2) call; EINTR is returned, not retried.
  virtual IoResult<void> fsync(int fd);
  // renameat2(2); `flags` are RENAME_NOREPLACE / RENAME_EXCHANGE or 0.
  virtual IoResult<void> rename(int from_dir, std::string_view from, int to_dir,
                                std::string_view to, unsigned flags);
  // linkat(2) without following links.
  virtual IoResult<void> link(int from_dir, std::string_view from, int to_dir, std::string_view to);
  virtual IoResult<void> symlink(std::string_view target, int dir, std::string_view name);
  virtual IoResult<void> unlink(int dir, std::string_view name);
  virtual IoResult<void> rmdir(int dir, std::string_view name);
  virtual IoResult<void> chmod(int fd, mode_t mode);
  // fchown(2); -1 leaves the owner or the group as it is.
  virtual IoResult<void> chown(int fd, uid_t owner, gid_t group);
  // fchownat(2) of the entry itself, never a link's target.
  virtual IoResult<void> chown_entry(int dir, std::string_view name, uid_t owner, gid_t group);
  // flistxattr(2) / fgetxattr(2) / fsetxattr(2) on an open file. An empty buffer asks for the
  // size the answer needs; a buffer too small fails with ERANGE.
  virtual IoResult<std::size_t> list_xattrs(int fd, std::span<char> names);
  virtual IoResult<std::size_t> get_xattr(int fd, std::string_view name,
                                          std::span<std::uint8_t> value);
  virtual IoResult<void> set_xattr(int fd, std::string_view name,
                                   std::span<const std::uint8_t> value);
  virtual IoResult<void> truncate(int fd, std::uint64_t size);
  // flock(2) with LOCK_SH, LOCK_EX or LOCK_UN; blocking.
  virtual IoResult<void> flock(int fd, int operation);
};

// The process's current seam.
Syscalls& syscalls();

// Installs `replacement` as the process's seam for its lifetime and restores the previous one
// afterwards. For tests: the replacement must outlive every call made while it is installed.
class ScopedSyscalls {
 public:
  explicit ScopedSyscalls(Syscalls& replacement);
  ~ScopedSyscalls();
  ScopedSyscalls(const ScopedSyscalls&) = delete;
  ScopedSyscalls& operator=(const ScopedSyscalls&) = delete;

 private:
  Syscalls* previous_;
};

}  // namespace qor::hostfs
