/*
 * Loops over single system calls until a transfer or flush is complete, and builds durable file
 * creation from those loops. Interrupted reads, writes and flushes are repeated; other errors end
 * the operation at once, so a failed write may leave part of its bytes behind. Writes, flushes and
 * opens go through syscalls(), while the readers call the kernel directly.
 */
#include "qor/hostfs/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qor/hostfs/pin.hpp"
#include "qor/hostfs/syscalls.hpp"
#include "qor/try.hpp"

namespace qor::hostfs {

IoResult<void> full_flush(int fd) {
  for (;;) {
    auto done = syscalls().fsync(fd);
    if (done || done.error().os_error != EINTR) return done;
  }
}

IoResult<void> sync_directory(int dir) {
  // Flushing a fresh descriptor also works when `dir` is an O_PATH handle, on which fsync fails
  // with EBADF.
  UniqueFd fd = QOR_TRY(syscalls().open(dir, ".", O_RDONLY | O_DIRECTORY, 0));
  return full_flush(fd.get());
}

IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMaxCall = 2147483647;
  while (!bytes.empty()) {
    // Of 3000000000 bytes the first call is offered 2147483647; the next is offered whatever was
    // not accepted, so a short write needs no case of its own.
    auto n = syscalls().write(fd, bytes.first(std::min(bytes.size(), kMaxCall)));
    if (!n) {
      if (n.error().os_error == EINTR) continue;
      return std::unexpected(n.error());
    }
    // The span is not empty here, so without this check a call that keeps accepting nothing would
    // loop forever.
    if (*n == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

IoResult<std::size_t> read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // End of file is a success with a short count: the caller must compare the result with `size`.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

IoResult<void> write_at(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer), size);
  std::uint64_t at = offset;
  while (!bytes.empty()) {
    auto n = syscalls().pwrite(fd, bytes, at);
    if (!n) {
      if (n.error().os_error == EINTR) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(*n);
    at += *n;
  }
  return {};
}

IoResult<std::string> read_bounded(int fd, std::uint64_t limit) {
  std::string out;
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < limit) {
    // With a limit of 100000 the first read asks for 65536 bytes and, if they all arrive, the
    // second for 34464. A result of exactly `limit` bytes does not tell whether the file goes on.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - out.size()));
    std::size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      // Drops the unfilled tail before a retry, or the next round would append after bytes that
      // were never read.
      out.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

IoResult<UniqueFd> create_exclusive_file(int dir, std::string_view name) {
  return syscalls().open(dir, name, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
}

// A failure after the creation leaves the file in place, so another attempt under the same name is
// refused by O_EXCL.
IoResult<void> write_durable_file(int dir, std::string_view name,
                                  std::span<const std::uint8_t> bytes) {
  UniqueFd fd = QOR_TRY(create_exclusive_file(dir, name));
  QOR_TRY(write_all(fd.get(), bytes));
  // The file's bytes before its directory entry: an entry that survives a crash names complete
  // content.
  QOR_TRY(full_flush(fd.get()));
  fd.reset();
  return sync_directory(dir);
}

}  // namespace qor::hostfs
