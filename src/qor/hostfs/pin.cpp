#include "qor/hostfs/pin.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "qor/hostfs/beneath.hpp"
#include "qor/hostfs/syscalls.hpp"
#include "qor/try.hpp"

namespace qor::hostfs {
namespace {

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

  struct stat first = QOR_TRY(stat_beneath(parent, name));
  if (!is_kind(first)) return std::unexpected(IoError::invalid_data(std::string(not_real)));
  auto fd = syscalls().open(parent, name, flags, kFileMode);
  if (!fd) {
    // The name turned into a link or a node of another kind between the look and the open.
    int e = fd.error().os_error;
    if (e == ELOOP || (want_directory && e == ENOTDIR) || (!want_directory && e == EISDIR)) {
      return std::unexpected(IoError::invalid_data(std::string(changed)));
    }
    return std::unexpected(fd.error());
  }
  struct stat opened = QOR_TRY(stat_fd(fd->get()));
  struct stat second = QOR_TRY(stat_beneath(parent, name));
  if (!is_kind(opened) || !is_kind(second) || !same_identity(first, opened) ||
      !same_identity(opened, second)) {
    return std::unexpected(IoError::invalid_data(std::string(changed)));
  }
  if (!want_directory && opened.st_nlink != 1) {
    return std::unexpected(multiply_linked_error(name, opened.st_nlink));
  }
  return std::move(*fd);
}

}  // namespace

IoResult<UniqueFd> pin_internal_directory(int parent, std::string_view name) {
  return pin(parent, name, O_RDONLY | O_DIRECTORY, true);
}

IoResult<UniqueFd> create_or_pin_internal_directory(int parent, std::string_view name) {
  auto made = syscalls().mkdir(parent, name, kDirectoryMode);
  if (!made && made.error().os_error != EEXIST) return std::unexpected(made.error());
  return pin_internal_directory(parent, name);
}

IoResult<UniqueFd> pin_internal_file(int parent, std::string_view name, int flags) {
  return pin(parent, name, flags & ~(O_CREAT | O_EXCL), false);
}

PinnedDirectory PinnedDirectory::make(std::string path, UniqueFd handle) {
  return PinnedDirectory(std::make_shared<const State>(State{std::move(path), std::move(handle)}));
}

IoResult<PinnedDirectory> PinnedDirectory::child(const PinnedDirectory& parent,
                                                 std::string_view name) {
  UniqueFd fd = QOR_TRY(create_or_pin_internal_directory(parent.handle(), name));
  return make(fmt::format("{}/{}", parent.path(), name), std::move(fd));
}

IoError multiply_linked_error(std::string_view name, std::uint64_t links) {
  return IoError::invalid_data(
      fmt::format("internal QOR file {} has {} links; it must have exactly one", name, links));
}

bool is_multiply_linked(const IoError& error) {
  return error.os_error == 0 && error.kind == IoErrorKind::InvalidData &&
         error.message.starts_with("internal QOR file ") &&
         error.message.ends_with(" links; it must have exactly one");
}

IoResult<UniqueFd> open_stable_file(int dir, std::string_view name, const OpenOptions& options) {
  int flags = options.read && options.write ? O_RDWR : options.write ? O_WRONLY : O_RDONLY;
  if (options.create || options.create_exclusive) flags |= O_CREAT;
  if (options.create_exclusive) flags |= O_EXCL;
  // Truncation waits for the checks below: O_TRUNC would empty a planted link's target first.
  auto fd = syscalls().open(dir, name, flags, kFileMode);
  if (!fd) {
    // A link (refused by the resolution) is reported as what it is: not a stable real file.
    if (fd.error().os_error == ELOOP) {
      auto st = stat_beneath(dir, name);
      if (st && !S_ISREG(st->st_mode)) {
        return std::unexpected(IoError::invalid_data(std::string(kNotStableFile)));
      }
    }
    return std::unexpected(fd.error());
  }
  struct stat opened = QOR_TRY(stat_fd(fd->get()));
  struct stat named = QOR_TRY(stat_beneath(dir, name));
  if (!S_ISREG(opened.st_mode) || !S_ISREG(named.st_mode) || !same_identity(opened, named)) {
    return std::unexpected(IoError::invalid_data(std::string(kNotStableFile)));
  }
  if (opened.st_nlink != 1) return std::unexpected(multiply_linked_error(name, opened.st_nlink));
  if (options.truncate) QOR_TRY(syscalls().truncate(fd->get(), 0));
  return std::move(*fd);
}

bool same_directory_identity(std::uint64_t device, std::uint64_t inode, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  auto st = stat_fd(fd.get());
  return st && static_cast<std::uint64_t>(st->st_dev) == device &&
         static_cast<std::uint64_t>(st->st_ino) == inode;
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

}  // namespace qor::hostfs
