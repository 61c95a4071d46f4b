#include "qor/commit/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "qor/commit/entries.hpp"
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
  auto names = read_entry_names(handle->get());
  if (!names) return std::unexpected(enumerate_failed(names.error()));

  std::vector<ListedEntry> entries;
  entries.reserve(names->size());
  for (const std::string& name : *names) {
    if (dir.is_root() && name == kRuntimeDirectoryName) continue;
    if (rules.max_entries && entries.size() >= *rules.max_entries) {
      return std::unexpected(CaptureError::limit_exceeded("directory-entries", entries.size() + 1,
                                                          *rules.max_entries));
    }
    if (!is_utf8(name)) return std::unexpected(CaptureError::non_utf8_entry(name, dir));
    auto child = dir.join(name);
    // A name that normalisation would change (a backslash reads as a separator) would be
    // recorded, and later read, under another path: it is refused like an invalid one.
    if (!child || last_component(*child) != name) {
      std::string why = child ? std::string("entry name is not a single path component")
                              : child.error().message();
      return std::unexpected(CaptureError::io(
          rules.normalize_context, dir, made_io_error(hostfs::IoErrorKind::InvalidInput, why)));
    }
    std::optional<vfs::FileStamp> stamp;
    if (rules.stamp_by_path) {
      auto got = QOR_TRY(read_file_stamp(workspace, *child));
      if (!got) {
        return std::unexpected(
            CaptureError::io("read directory entry metadata", *child,
                             made_io_error(hostfs::IoErrorKind::NotFound, "entry disappeared")));
      }
      stamp = *got;
    } else {
      struct stat st;
      if (::fstatat(handle->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(
            CaptureError::io("capture node metadata", *child, hostfs::IoError::last()));
      }
      stamp = stamp_from_stat(st);
      if (!stamp) return std::unexpected(CaptureError::unsupported(*child));
    }
    entries.push_back(ListedEntry{std::move(*child), *stamp});
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });

  auto second = QOR_TRY(read_file_stamp(workspace, dir));
  if (!second) return std::unexpected(gone());
  if (*second != *first) return std::unexpected(CaptureError::changed(dir, *first, *second));
  return entries;
}

}  // namespace qor::commit
