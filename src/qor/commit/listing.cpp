#include "qor/commit/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "qor/commit/runtime_dir.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/commit/text.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {

hostfs::IoError made_io_error(hostfs::IoErrorKind kind, std::string_view message) {
  return hostfs::IoError{0, kind, std::string(message)};
}

std::string_view last_component(const vfs::VPath& path) {
  std::string_view text = path.view();
  std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

namespace {

// One entry of the directory `dir` (open as `handle`) as the listing records it; nothing for the
// runtime directory of the root. `count` entries are listed already.
std::expected<std::optional<ListedEntry>, CaptureError> listed_entry(int workspace, int handle,
                                                                     const vfs::VPath& dir,
                                                                     std::string_view name,
                                                                     std::size_t count,
                                                                     const ListingRules& rules) {
  if (dir.is_root() && name == kRuntimeDirectoryName) return std::nullopt;
  if (rules.max_entries && count >= *rules.max_entries) {
    return std::unexpected(
        CaptureError::limit_exceeded("directory-entries", count + 1, *rules.max_entries));
  }
  if (!is_utf8(name)) return std::unexpected(CaptureError::non_utf8_entry(std::string(name), dir));
  auto child = dir.join(name);
  // A name that normalisation would change (a backslash reads as a separator) would be
  // recorded, and later read, under another path: it is refused like an invalid one.
  if (!child || last_component(*child) != name) {
    std::string why =
        child ? std::string("entry name is not a single path component") : child.error().message();
    return std::unexpected(CaptureError::io(rules.normalize_context, dir,
                                            made_io_error(hostfs::IoErrorKind::InvalidInput, why)));
  }
  if (rules.stamp_by_path) {
    auto got = QOR_TRY(read_file_stamp(workspace, *child));
    if (!got) {
      return std::unexpected(
          CaptureError::io("read directory entry metadata", *child,
                           made_io_error(hostfs::IoErrorKind::NotFound, "entry disappeared")));
    }
    return ListedEntry{std::move(*child), *got};
  }
  // `name` is NUL-terminated: it lies in the reader's buffer.
  auto st = hostfs::stat_entry(handle, name.data());
  if (!st) return std::unexpected(CaptureError::io("capture node metadata", *child, st.error()));
  auto stamp = stamp_from_stat(*st);
  if (!stamp) return std::unexpected(CaptureError::unsupported(*child));
  return ListedEntry{std::move(*child), *stamp};
}

}  // namespace

namespace {

// The entries of the open directory `handle`, sorted by name.
std::expected<std::vector<ListedEntry>, CaptureError> read_entries(int workspace, int handle,
                                                                   const vfs::VPath& dir,
                                                                   const ListingRules& rules) {
  // The descriptor is this listing's own, so it is read directly. Each thread keeps one buffer
  // for every directory it lists.
  thread_local hostfs::DirectoryReader reader;
  std::vector<ListedEntry> entries;
  std::optional<CaptureError> refused;
  auto listed = reader.read_all(handle, [&](std::string_view name) {
    auto entry = listed_entry(workspace, handle, dir, name, entries.size(), rules);
    if (!entry) {
      refused = std::move(entry.error());
      return false;
    }
    if (*entry) entries.push_back(std::move(**entry));
    return true;
  });
  if (!listed)
    return std::unexpected(CaptureError::io(rules.enumerate_context, dir, listed.error()));
  if (refused) return std::unexpected(std::move(*refused));
  // Every path shares the directory's prefix and separator: the names decide the order.
  const std::size_t prefix = dir.is_root() ? 0 : dir.size() + 1;
  std::sort(entries.begin(), entries.end(), [prefix](const ListedEntry& a, const ListedEntry& b) {
    return a.path.view().substr(prefix) < b.path.view().substr(prefix);
  });
  return entries;
}

CaptureError directory_gone(const vfs::VPath& dir, const ListingRules& rules) {
  return CaptureError::io(rules.directory_context, dir,
                          made_io_error(hostfs::IoErrorKind::NotFound, "directory disappeared"));
}

CaptureError not_a_directory(const vfs::VPath& dir, const ListingRules& rules) {
  return CaptureError::io(
      rules.directory_context, dir,
      made_io_error(hostfs::IoErrorKind::NotADirectory, "node is not a directory"));
}

}  // namespace

std::expected<std::vector<ListedEntry>, CaptureError> list_between_stamps(
    int workspace, const vfs::VPath& dir, const ListingRules& rules) {
  auto first = QOR_TRY(read_file_stamp(workspace, dir));
  if (!first) return std::unexpected(directory_gone(dir, rules));
  if (rules.require_directory && first->kind != vfs::NodeKind::Directory) {
    return std::unexpected(not_a_directory(dir, rules));
  }
  auto handle = hostfs::syscalls().open(workspace, dir.view(), O_RDONLY | O_DIRECTORY, 0);
  if (!handle)
    return std::unexpected(CaptureError::io(rules.enumerate_context, dir, handle.error()));
  auto entries = QOR_TRY(read_entries(workspace, handle->get(), dir, rules));
  auto second = QOR_TRY(read_file_stamp(workspace, dir));
  if (!second) return std::unexpected(directory_gone(dir, rules));
  if (*second != *first) return std::unexpected(CaptureError::changed(dir, *first, *second));
  return entries;
}

std::expected<std::vector<ListedEntry>, CaptureError> list_against_stamp(
    int workspace, const vfs::VPath& dir, const vfs::FileStamp& listed, const ListingRules& rules) {
  auto handle = hostfs::syscalls().open(workspace, dir.view(), O_RDONLY | O_DIRECTORY, 0);
  if (!handle) {
    // Gone, no longer a directory, or below a link now: the path tells which, as a listing
    // between two looks at it would have.
    auto now = QOR_TRY(read_file_stamp(workspace, dir));
    if (!now) return std::unexpected(directory_gone(dir, rules));
    if (rules.require_directory && now->kind != vfs::NodeKind::Directory) {
      return std::unexpected(not_a_directory(dir, rules));
    }
    return std::unexpected(CaptureError::io(rules.enumerate_context, dir, handle.error()));
  }
  auto entries = QOR_TRY(read_entries(workspace, handle->get(), dir, rules));
  auto after = QOR_TRY(read_open_file_stamp(handle->get(), dir));
  if (after != listed) return std::unexpected(CaptureError::changed(dir, listed, after));
  return entries;
}

}  // namespace qor::commit
