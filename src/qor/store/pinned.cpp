/*
 * Opens, checks, reads, writes and flushes files relative to directory descriptors, and turns
 * failures into IoError values. Name resolution goes through open_beneath, which uses openat2 or
 * falls back to open_by_components. On top of it, pin_internal_directory and open_stable_file open
 * first and then compare the descriptor's inode with what the name leads to, so a swap between the
 * steps is noticed. The shared state is two atomic flags that choose the resolution method.
 */
#include "qor/store/pinned.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qor::store {
namespace {

// Indexed by the numeric value of IoErrorKind, so the entries must keep the enumerators' order:
// NotFound is 0 and gives "entity not found". A new kind needs its text at the same position and a
// larger kIoErrorKindCount.
constexpr std::string_view kKindTexts[kIoErrorKindCount] = {
    "entity not found",
    "permission denied",
    "connection refused",
    "connection reset",
    "host unreachable",
    "network unreachable",
    "connection aborted",
    "not connected",
    "address in use",
    "address not available",
    "network down",
    "broken pipe",
    "entity already exists",
    "operation would block",
    "not a directory",
    "is a directory",
    "directory not empty",
    "read-only filesystem or storage medium",
    "filesystem loop or indirection limit (e.g. symlink loop)",
    "stale network file handle",
    "invalid input parameter",
    "timed out",
    "no storage space",
    "seek on unseekable file",
    "quota exceeded",
    "file too large",
    "resource busy",
    "executable file busy",
    "deadlock",
    "cross-device link or rename",
    "too many links",
    "invalid filename",
    "argument list too long",
    "operation interrupted",
    "unsupported",
    "out of memory",
    "in progress",
    "unexpected end of file",
    "write zero",
    "invalid data",
    "other error",
    "uncategorized error",
};

// openat2 is tried first; a kernel (or a seccomp filter) without it switches to the
// per-component fallback for the rest of the process.
std::atomic<bool> g_openat2_missing{false};
// Kept apart from g_openat2_missing, so switching it off brings openat2 back where the kernel has
// it.
std::atomic<bool> g_force_components{false};

bool is_directory(const struct stat& st) { return S_ISDIR(st.st_mode); }
// Inode numbers are unique only within one file system, so the device has to match too.
bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Walks the name one component at a time, opening each relative to the directory before it. For
// "a//b" it opens "a" as a directory, skips the empty component and opens "b" with the caller's
// flags. Absolute names, empty names and any ".." give EXDEV, even a ".." that would stay beneath
// dir.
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
      // Closes the previous intermediate directory, which is no longer needed once the next one is
      // open. The caller's dir is never put in current, so it stays open.
      current.reset(fd);
      at = fd;
    }
    start = slash + 1;
  }
}

}  // namespace

std::string_view io_error_kind_text(IoErrorKind kind) { return kKindTexts[static_cast<int>(kind)]; }

// Several errno values can share a kind, so the original number is kept beside it in IoError.
// UnexpectedEof, WriteZero and InvalidData have no errno here and come from the factory functions
// below.
IoErrorKind io_error_kind(int e) {
  switch (e) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value, so a separate label would be a duplicate case.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ESTALE:
      return IoErrorKind::StaleNetworkFileHandle;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case EDQUOT:
      return IoErrorKind::FilesystemQuotaExceeded;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ETXTBSY:
      return IoErrorKind::ExecutableFileBusy;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case EINPROGRESS:
      return IoErrorKind::InProgress;
    default:
      return IoErrorKind::Uncategorized;
  }
}

IoError IoError::from_errno(int errno_value) {
  return IoError{errno_value, io_error_kind(errno_value), {}};
}

// Must run before any other call that may change errno, such as a close in a destructor.
IoError IoError::last() { return from_errno(errno); }

// The zero os_error makes display return the message alone.
IoError IoError::invalid_data(std::string message) {
  return IoError{0, IoErrorKind::InvalidData, std::move(message)};
}

IoError IoError::unexpected_eof() {
  return IoError{0, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"};
}

IoError IoError::write_zero() {
  return IoError{0, IoErrorKind::WriteZero, "failed to write whole buffer"};
}

// For ENOENT this gives "No such file or directory (os error 2)". strerrordesc_np returns null for
// a number it does not know, hence the substitute text.
std::string IoError::display() const {
  if (os_error == 0) return message;
  const char* text = ::strerrordesc_np(os_error);
  return fmt::format("{} (os error {})", text ? text : "Unknown error", os_error);
}

// Closes the descriptor held so far and leaves the source at -1, so each descriptor is closed by
// one owner only.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// The old descriptor is closed first, so fd must not be the one already held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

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
    // These three errors can mean that openat2 itself is unavailable: no such call, a filter
    // refusing it, or a kernel that knows a smaller open_how. Anything else is a real result of
    // the lookup and is returned. A genuine EPERM also reaches the fallback, which then reports
    // its own outcome.
    if (e != ENOSYS && e != EPERM && e != E2BIG) return std::unexpected(IoError::from_errno(e));
    // Only ENOSYS is remembered; after EPERM or E2BIG the next call tries openat2 again.
    if (e == ENOSYS) g_openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_by_components(dir, name, flags, mode);
}

// Splits the name at its last slash: for "a/b/c" it opens "a/b" through open_beneath and examines
// "c" there. A name without a slash is looked up in dir directly.
IoResult<struct stat> stat_beneath(int dir, std::string_view name) {
  std::size_t slash = name.rfind('/');
  UniqueFd parent;
  int at = dir;
  std::string leaf(name);
  if (slash != std::string_view::npos) {
    auto opened = open_beneath(dir, name.substr(0, slash), O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    // parent keeps the directory open until fstatat has used it through at.
    parent = std::move(*opened);
    at = parent.get();
    leaf = std::string(name.substr(slash + 1));
  }
  // A trailing slash leaves an empty leaf, and ".." could lead out of dir; fstatat does not
  // confine the lookup, so both are refused here.
  if (leaf.empty() || leaf == "..") return std::unexpected(IoError::from_errno(EXDEV));
  struct stat st;
  if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::last());
  }
  return st;
}

IoResult<struct stat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  return st;
}

IoResult<UniqueFd> pin_internal_directory(int parent, std::string_view name) {
  std::string leaf(name);
  // EEXIST says only that something has the name, perhaps a file or a link, so the stat below
  // decides whether it is acceptable.
  if (::mkdirat(parent, leaf.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::last());
  }
  // Checking before the open lets a link or plain file be reported as kNotRealDirectory instead of
  // as an open failure.
  auto before = stat_beneath(parent, name);
  if (!before) return std::unexpected(before.error());
  if (!is_directory(*before)) {
    return std::unexpected(IoError::invalid_data(std::string(kNotRealDirectory)));
  }
  auto fd = open_beneath(parent, name, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  auto opened = stat_fd(fd->get());
  if (!opened) return std::unexpected(opened.error());
  // Looks the name up again after the open. If the directory was renamed or replaced in between,
  // the name leads to another inode than the descriptor and the pin fails.
  auto after = stat_beneath(parent, name);
  if (!after) return std::unexpected(after.error());
  if (!is_directory(*after) || !same_inode(*opened, *after)) {
    return std::unexpected(IoError::invalid_data(std::string(kDirectoryChanged)));
  }
  return std::move(*fd);
}

PinnedDirectory PinnedDirectory::make(std::string path, UniqueFd handle) {
  return PinnedDirectory(std::make_shared<const State>(State{std::move(path), std::move(handle)}));
}

// The parent is needed only during this call; the child holds its own descriptor and path.
IoResult<PinnedDirectory> PinnedDirectory::child(const PinnedDirectory& parent,
                                                 std::string_view name) {
  auto fd = pin_internal_directory(parent.handle(), name);
  if (!fd) return std::unexpected(fd.error());
  return make(fmt::format("{}/{}", parent.path(), name), std::move(*fd));
}

IoResult<UniqueFd> open_stable_file(int dir, std::string_view name, const OpenOptions& options) {
  int flags = options.read && options.write ? O_RDWR : options.write ? O_WRONLY : O_RDONLY;
  // create_exclusive implies creation, because O_EXCL has a defined meaning here only together
  // with O_CREAT.
  if (options.create || options.create_exclusive) flags |= O_CREAT;
  if (options.create_exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  auto fd = open_beneath(dir, name, flags, 0666);
  if (!fd) {
    // A link (refused by the resolution) is reported as what it is: not a stable real file.
    if (fd.error().os_error == ELOOP) {
      auto st = stat_beneath(dir, name);
      // If the link is in an earlier component, stat_beneath fails as well and the original ELOOP
      // is returned.
      if (st && !S_ISREG(st->st_mode)) {
        return std::unexpected(IoError::invalid_data(std::string(kNotStableFile)));
      }
    }
    return std::unexpected(fd.error());
  }
  auto opened = stat_fd(fd->get());
  if (!opened) return std::unexpected(opened.error());
  auto named = stat_beneath(dir, name);
  if (!named) return std::unexpected(named.error());
  // The descriptor shows what was opened and the name shows what is there now; both must be the
  // same regular file.
  if (!S_ISREG(opened->st_mode) || !S_ISREG(named->st_mode) || !same_inode(*opened, *named)) {
    return std::unexpected(IoError::invalid_data(std::string(kNotStableFile)));
  }
  return std::move(*fd);
}

// Uses a plain open, so unlike the functions above it follows links in path and resolves a
// relative path against the working directory.
bool same_directory_identity(std::uint64_t device, std::uint64_t inode, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  auto st = stat_fd(fd.get());
  return st && static_cast<std::uint64_t>(st->st_dev) == device &&
         static_cast<std::uint64_t>(st->st_ino) == inode;
}

IoResult<void> full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

// Opens a fresh descriptor for the directory, so dir itself need not be one that fsync accepts.
IoResult<void> sync_directory(int dir) {
  auto fd = open_beneath(dir, ".", O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return full_flush(fd->get());
}

std::string PathIoError::message() const {
  return fmt::format("{} at {}: {}", context, path, error.display());
}

PathIoError not_real_directory_error(std::string path) {
  return PathIoError{std::move(path), "verify trusted data directory",
                     IoError::invalid_data(std::string(kNotRealDirectory))};
}

PathIoError directory_changed_error(std::string path) {
  return PathIoError{std::move(path), "verify trusted data directory",
                     IoError::invalid_data(std::string(kDirectoryChanged))};
}

// A short count is not an error: asking for 90 bytes at offset 0 of a 60-byte file returns 60, so
// callers must compare the result with size. Buffer position and file offset advance together by
// done.
IoResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// On failure a leading part of the buffer may already be in the file. Success does not make the
// bytes durable; that takes full_flush.
IoResult<void> write_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // Without this check a pwrite that accepts nothing would repeat forever.
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qor::store
