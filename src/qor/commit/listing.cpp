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

std::expected<std::vector<ListedEntry>, CaptureError> list_between_stamps(
    int workspace, const vfs::VPath& dir, const ListingRules& rules) {
  auto gone = [&] {
    return CaptureError::io(rules.directory_context, dir,
                            made_io_error(hostfs::IoErrorKind::NotFound, "directory disappeared"));
  };
  auto first = QOR_TRY(read_file_stamp(workspace, dir));
  if (!first) return std::unexpected(gone());
  if (rules.require_directory && first->kind != vfs::NodeKind::Directory) {
    return std::unexpected(CaptureError::io(
        rules.directory_context, dir,
        made_io_error(hostfs::IoErrorKind::NotADirectory, "node is not a directory")));
  }
  auto enumerate_failed = [&](hostfs::IoError e) {
    return CaptureError::io(rules.enumerate_context, dir, std::move(e));
  };
  auto handle = hostfs::syscalls().open(workspace, dir.view(), O_RDONLY | O_DIRECTORY, 0);
  if (!handle) return std::unexpected(enumerate_failed(handle.error()));

  // The descriptor is this listing's own, so it is read directly. Each thread keeps one buffer
  // for every directory it lists.
  thread_local hostfs::DirectoryReader reader;
  std::vector<ListedEntry> entries;
  std::optional<CaptureError> refused;
  auto listed = reader.read_all(handle->get(), [&](std::string_view name) {
    auto entry = listed_entry(workspace, handle->get(), dir, name, entries.size(), rules);
    if (!entry) {
      refused = std::move(entry.error());
      return false;
    }
    if (*entry) entries.push_back(std::move(**entry));
    return true;
  });
  if (!listed) return std::unexpected(enumerate_failed(listed.error()));
  if (refused) return std::unexpected(std::move(*refused));
  // Every path shares the directory's prefix and separator: the names decide the order.
  const std::size_t prefix = dir.is_root() ? 0 : dir.size() + 1;
  std::sort(entries.begin(), entries.end(), [prefix](const ListedEntry& a, const ListedEntry& b) {
    return a.path.view().substr(prefix) < b.path.view().substr(prefix);
  });

  auto second = QOR_TRY(read_file_stamp(workspace, dir));
  if (!second) return std::unexpected(gone());
  if (*second != *first) return std::unexpected(CaptureError::changed(dir, *first, *second));
  return entries;
}

}  // namespace qor::commit
