#pragma once
// File-system services for the system's internal directories: I/O errors that keep the
// operating-system error number and its kind, owned descriptors, pinned directories (opened
// beneath a parent handle, never through a link, identity confirmed before use), stable files
// (a regular file that is still the file its name points to) and the full flush of a directory.
//
// Every name is resolved beneath a directory handle without following links: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else one O_NOFOLLOW openat per
// path component.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qor::store {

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

// The texts of the checks on internal paths.
inline constexpr std::string_view kNotRealDirectory = "internal QOR path is not a real directory";
inline constexpr std::string_view kDirectoryChanged =
    "internal QOR directory changed while it was being pinned";
inline constexpr std::string_view kNotStableFile = "internal QOR file is not a stable real file";

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How open_stable_file opens a name; files are created with mode 0o666 before the umask.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_exclusive = false;
  bool truncate = false;

  static OpenOptions read_only() { return {.read = true}; }
  static OpenOptions read_write_create() { return {.read = true, .write = true, .create = true}; }
};

// Opens `name` (one or more components) beneath `dir` with resolution confined to the
// directory's tree and no link followed anywhere. `flags` are open(2) flags; O_CLOEXEC is added.
IoResult<UniqueFd> open_beneath(int dir, std::string_view name, int flags, mode_t mode = 0);

// Makes open_beneath use the per-component resolution even where openat2 exists (for tests of
// that path).
void force_component_resolution(bool on);

// lstat of `name` beneath `dir` (the final component is not followed).
IoResult<struct stat> stat_beneath(int dir, std::string_view name);

// Creates `name` beneath `parent` if missing and opens it as a directory, refusing a link or a
// non-directory, and confirming that the name still leads to the directory that was opened.
IoResult<UniqueFd> pin_internal_directory(int parent, std::string_view name);

// A directory reached through pin_internal_directory (or pinned by the caller itself): the
// shared descriptor and its path text for messages. Copies share both; the descriptor is closed
// with the last copy.
class PinnedDirectory {
 public:
  // Wraps a directory descriptor that the caller has already pinned.
  static PinnedDirectory make(std::string path, UniqueFd handle);
  // Pins `name` beneath `parent`; the child's path is the parent's joined with `name` by "/".
  static IoResult<PinnedDirectory> child(const PinnedDirectory& parent, std::string_view name);

  const std::string& path() const { return state_->path; }
  int handle() const { return state_->handle.get(); }

 private:
  struct State {
    std::string path;
    UniqueFd handle;
  };
  explicit PinnedDirectory(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Opens `name` beneath `dir` and confirms that it is a regular file and that the name still
// leads to the inode that was opened; anything else is invalid data kNotStableFile.
IoResult<UniqueFd> open_stable_file(int dir, std::string_view name, const OpenOptions& options);

// Opens `path` as a directory and tells whether its device and inode are the given ones; any
// failure gives false.
bool same_directory_identity(std::uint64_t device, std::uint64_t inode, const std::string& path);

// Opens "." beneath `dir` and flushes it to stable storage, so that entries created or renamed
// in the directory survive a crash.
IoResult<void> sync_directory(int dir);

// An I/O failure with the path it concerns and the phrase of what was being done.
struct PathIoError {
  std::string path;
  std::string context;
  IoError error;

  // The context, " at ", the path, ": " and the error.
  std::string message() const;
};

// The failures of verifying a caller-given data directory.
PathIoError not_real_directory_error(std::string path);
PathIoError directory_changed_error(std::string path);

// Full flush of one descriptor, retried while interrupted.
IoResult<void> full_flush(int fd);

// Positioned reads and writes that leave the descriptor's own offset alone. read_at reads until
// `size` bytes or the end of the file and returns how many it read; write_at writes everything or
// fails (write zero when the kernel makes no progress).
IoResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);
IoResult<void> write_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset);

IoResult<struct stat> stat_fd(int fd);

}  // namespace qor::store
