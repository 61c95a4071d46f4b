/*
 * File primitives for durable state: pinning nodes by identity, creating files exclusively,
 * writing and reading in full despite short or interrupted calls, and flushing both content and
 * names. Failures come back as IoResult errors, and opened descriptors are handed over as owning
 * UniqueFd values. write_durable_file combines the creating, writing and flushing helpers in the
 * order that durability needs.
 */
#include "qor/commit/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qor/commit/syscalls.hpp"

namespace qor::commit {
namespace {

using store::IoError;
using store::IoResult;
using store::UniqueFd;

// Inode numbers are unique only within one file system, so the device must match as well.
bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The pin sequence shared by directories and files: look at the name without following a link,
// open it, look at the open node, look at the name again. The node is accepted only when all
// three looks show the kind wanted and one identity, so that a node replaced before the open
// (the open would then reach the replacement) is refused as surely as one replaced after it.
IoResult<UniqueFd> pin(int parent, std::string_view name, int flags, bool want_directory) {
  auto is_kind = [&](const struct stat& st) {
    return want_directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  };
  std::string_view not_real = want_directory ? kNotRealDirectory : kNotRealFile;
  std::string_view changed = want_directory ? kDirectoryChanged : kFileChanged;

  auto first = store::stat_beneath(parent, name);
  if (!first) return std::unexpected(first.error());
  if (!is_kind(*first)) return std::unexpected(IoError::invalid_data(std::string(not_real)));
  auto fd = syscalls().open(parent, name, flags, kFileMode);
  if (!fd) {
    // The name turned into a link or a node of another kind between the look and the open.
    int e = fd.error().os_error;
    // Each kind error counts as a change only where it contradicts the kind wanted; other
    // failures, such as EACCES, are returned as they are.
    if (e == ELOOP || (want_directory && e == ENOTDIR) || (!want_directory && e == EISDIR)) {
      return std::unexpected(IoError::invalid_data(std::string(changed)));
    }
    return std::unexpected(fd.error());
  }
  auto opened = store::stat_fd(fd->get());
  if (!opened) return std::unexpected(opened.error());
  auto second = store::stat_beneath(parent, name);
  if (!second) return std::unexpected(second.error());
  // If the first look saw inode 17 and the open reached 18, the first comparison fails; if the
  // name moves to 18 after 17 was opened, the second does.
  if (!is_kind(*opened) || !is_kind(*second) || !same_identity(*first, *opened) ||
      !same_identity(*opened, *second)) {
    return std::unexpected(IoError::invalid_data(std::string(changed)));
  }
  return std::move(*fd);
}

}  // namespace

IoResult<UniqueFd> pin_internal_directory(int parent, std::string_view name) {
  return pin(parent, name, O_RDONLY | O_DIRECTORY, true);
}

IoResult<UniqueFd> create_or_pin_internal_directory(int parent, std::string_view name) {
  auto made = syscalls().mkdir(parent, name, kDirectoryMode);
  // An existing name is no failure here, but it still has to pass the pin, which refuses a file or
  // a link.
  if (!made && made.error().os_error != EEXIST) return std::unexpected(made.error());
  return pin_internal_directory(parent, name);
}

IoResult<UniqueFd> pin_internal_file(int parent, std::string_view name, int flags) {
  // Without the creation flags, a file that vanishes after the first look makes the open fail
  // instead of being created empty.
  return pin(parent, name, flags & ~(O_CREAT | O_EXCL), false);
}

IoResult<UniqueFd> create_exclusive_file(int dir, std::string_view name) {
  return syscalls().open(dir, name, O_WRONLY | O_CREAT | O_EXCL, kFileMode);
}

IoResult<void> full_sync(int fd) {
  for (;;) {
    auto done = syscalls().fsync(fd);
    if (done || done.error().os_error != EINTR) return done;
  }
}

IoResult<void> sync_directory(int dir) {
  // Reopening "." gives a readable descriptor, so this works even when `dir` is an O_PATH handle,
  // on which fsync fails with EBADF.
  auto fd = syscalls().open(dir, ".", O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return std::unexpected(fd.error());
  return full_sync(fd->get());
}

IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMaxCall = 2147483647;
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered, so the loop goes on from what was accepted. With
    // full writes, 3000000000 bytes go out as 2147483647 and then 852516353.
    auto n = syscalls().write(fd, bytes.first(std::min(bytes.size(), kMaxCall)));
    if (!n) {
      if (n.error().os_error == EINTR) continue;
      return std::unexpected(n.error());
    }
    // A zero count makes no progress, and retrying on it could loop forever.
    if (*n == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(*n);
  }
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Reads from the descriptor's current offset up to end of file or `limit` bytes, whichever comes
// first. A limit of 100000 asks for 65536 and then 34464 bytes if the first read is full. A result
// of exactly `limit` bytes does not tell whether more data follows.
IoResult<std::string> read_bounded(int fd, std::uint64_t limit) {
  std::string out;
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < limit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - out.size()));
    std::size_t at = out.size();
    out.resize(at + want);
    ssize_t n = ::read(fd, out.data() + at, want);
    if (n < 0) {
      // Drops the space added for this read, so that a retry appends at the same place.
      out.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

// The content is flushed before the directory, so the name is not made durable here ahead of its
// bytes. An existing name is refused, never overwritten. A failure after the creation leaves the
// file in place, and another call with that name then fails with EEXIST.
IoResult<void> write_durable_file(int dir, std::string_view name,
                                  std::span<const std::uint8_t> bytes) {
  auto fd = create_exclusive_file(dir, name);
  if (!fd) return std::unexpected(fd.error());
  if (auto w = write_all(fd->get(), bytes); !w) return w;
  if (auto s = full_sync(fd->get()); !s) return s;
  fd->reset();
  return sync_directory(dir);
}

// Compares the text alone, without resolving links or "..", so callers must pass paths in the same
// form.
bool paths_overlap(std::string_view a, std::string_view b) {
  auto within = [](std::string_view inner, std::string_view outer) {
    while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
    while (inner.size() > 1 && inner.back() == '/') inner.remove_suffix(1);
    if (!inner.starts_with(outer)) return false;
    // The prefix must end at a component boundary: "/a/b" contains "/a/b/c" but not "/a/bc". The
    // root is a case of its own because its slash is already part of the prefix.
    return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
  };
  return within(a, b) || within(b, a);
}

}  // namespace qor::commit
