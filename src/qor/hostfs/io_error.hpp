#pragma once
// The I/O failures of the host-file layer: an operating-system error number with its kind, or a
// check of our own (invalid data, a short read or write) with its message. Subsystems wrap these
// in their own error types and phrases.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qor::hostfs {

// The kinds an I/O failure is reported by when only its kind is kept.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  TimedOut,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  OutOfMemory,
  InProgress,
  UnexpectedEof,
  WriteZero,
  InvalidData,
  Other,
  Uncategorized,
};
inline constexpr int kIoErrorKindCount = 42;

// The kind's standard description ("entity not found").
std::string_view io_error_kind_text(IoErrorKind kind);
// The kind of an errno value; 0 and unknown values are Uncategorized.
IoErrorKind io_error_kind(int errno_value);

// One I/O failure: an operating-system error number, or a check of our own with its message.
struct IoError {
  int os_error = 0;  // errno; 0 for the checks below
  IoErrorKind kind = IoErrorKind::Uncategorized;
  std::string message;  // the check's text when os_error is 0

  static IoError from_errno(int errno_value);
  static IoError last();  // from the current errno
  static IoError invalid_data(std::string message);
  static IoError unexpected_eof();
  static IoError write_zero();

  // The operating system's message and " (os error N)", or the check's message alone.
  std::string display() const;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace qor::hostfs
