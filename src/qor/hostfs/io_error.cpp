#include "qor/hostfs/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qor::hostfs {
namespace {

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
  const char* text = ::strerrordesc_np(os_error);
  return fmt::format("{} (os error {})", text ? text : "Unknown error", os_error);
}

}  // namespace qor::hostfs
