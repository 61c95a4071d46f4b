/*
 * Turns errno values and failed checks into IoError values and renders them as text. An errno gets
 * its kind from a lookup table, while the check constructors set the kind directly and leave the
 * number at 0. That zero is what display() later uses to choose between the stored message and the
 * operating system's description. The tables are constant; only last() reads changing state, the
 * calling thread's errno.
 */
#include "qor/hostfs/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qor::hostfs {
namespace {

// Indexed by the numeric value of IoErrorKind, so the rows must stay in the enum's order: NotFound
// is 0 and reads the first row, Uncategorized is 41 and reads the last. A kind inserted in the
// enum alone would pair every later kind with the wrong text.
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

}  // namespace

std::string_view io_error_kind_text(IoErrorKind kind) { return kKindTexts[static_cast<int>(kind)]; }

namespace {

struct ErrnoKind {
  int errno_value;
  IoErrorKind kind;
};

// The errno values with a kind of their own; every other value is Uncategorized.
constexpr ErrnoKind kErrnoKinds[] = {
    {ENOENT, IoErrorKind::NotFound},
    {EPERM, IoErrorKind::PermissionDenied},
    {EACCES, IoErrorKind::PermissionDenied},
    {ECONNREFUSED, IoErrorKind::ConnectionRefused},
    {ECONNRESET, IoErrorKind::ConnectionReset},
    {EHOSTUNREACH, IoErrorKind::HostUnreachable},
    {ENETUNREACH, IoErrorKind::NetworkUnreachable},
    {ECONNABORTED, IoErrorKind::ConnectionAborted},
    {ENOTCONN, IoErrorKind::NotConnected},
    {EADDRINUSE, IoErrorKind::AddrInUse},
    {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
    {ENETDOWN, IoErrorKind::NetworkDown},
    {EPIPE, IoErrorKind::BrokenPipe},
    {EEXIST, IoErrorKind::AlreadyExists},
    {EAGAIN, IoErrorKind::WouldBlock},
    {ENOTDIR, IoErrorKind::NotADirectory},
    {EISDIR, IoErrorKind::IsADirectory},
    {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    {EROFS, IoErrorKind::ReadOnlyFilesystem},
    {ELOOP, IoErrorKind::FilesystemLoop},
    {ESTALE, IoErrorKind::StaleNetworkFileHandle},
    {EINVAL, IoErrorKind::InvalidInput},
    {ETIMEDOUT, IoErrorKind::TimedOut},
    {ENOSPC, IoErrorKind::StorageFull},
    {ESPIPE, IoErrorKind::NotSeekable},
    {EDQUOT, IoErrorKind::FilesystemQuotaExceeded},
    {EFBIG, IoErrorKind::FileTooLarge},
    {EBUSY, IoErrorKind::ResourceBusy},
    {ETXTBSY, IoErrorKind::ExecutableFileBusy},
    {EDEADLK, IoErrorKind::Deadlock},
    {EXDEV, IoErrorKind::CrossesDevices},
    {EMLINK, IoErrorKind::TooManyLinks},
    {ENAMETOOLONG, IoErrorKind::InvalidFilename},
    {E2BIG, IoErrorKind::ArgumentListTooLong},
    {EINTR, IoErrorKind::Interrupted},
    {ENOSYS, IoErrorKind::Unsupported},
    {EOPNOTSUPP, IoErrorKind::Unsupported},
    {ENOMEM, IoErrorKind::OutOfMemory},
    {EINPROGRESS, IoErrorKind::InProgress},
};

}  // namespace

// Scans from the top and returns at the first match. EPERM and EACCES share one kind, so an errno
// can't be recovered from its kind alone.
IoErrorKind io_error_kind(int e) {
  for (const ErrnoKind& row : kErrnoKinds) {
    if (row.errno_value == e) return row.kind;
  }
  return IoErrorKind::Uncategorized;
}

IoError IoError::from_errno(int errno_value) {
  return IoError{errno_value, io_error_kind(errno_value), {}};
}

// Call this straight after the failing call, before anything else can overwrite errno.
IoError IoError::last() { return from_errno(errno); }

IoError IoError::invalid_data(std::string message) {
  return IoError{0, IoErrorKind::InvalidData, std::move(message)};
}

IoError IoError::unexpected_eof() {
  return IoError{0, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"};
}

IoError IoError::write_zero() {
  return IoError{0, IoErrorKind::WriteZero, "failed to write whole buffer"};
}

std::string IoError::display() const {
  if (os_error == 0) return message;
  // Returns null for a number it doesn't know, hence the fallback text. ENOENT, for example,
  // displays as "No such file or directory (os error 2)".
  const char* text = ::strerrordesc_np(os_error);
  return fmt::format("{} (os error {})", text ? text : "Unknown error", os_error);
}

}  // namespace qor::hostfs
