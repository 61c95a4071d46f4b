#pragma once
// One directory of the real workspace listed between two looks at its own stamp: its entries
// with their stamps, sorted bytewise by path. Shared by the snapshot capture and by the
// revalidation of a listing, which differ in their step phrases and in how a child is stamped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qor/commit/capture_error.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

struct ListedEntry {
  vfs::VPath path;
  vfs::FileStamp stamp;
};

struct ListingRules {
  std::string_view directory_context;  // the directory vanished (or is not one)
  std::string_view enumerate_context;  // it could not be opened or read
  std::string_view normalize_context;  // an entry name is no path component
  // Refuse a node that is not a directory ("node is not a directory").
  bool require_directory = false;
  // Fail with the limit "directory-entries" past this many entries.
  std::optional<std::uint64_t> max_entries;
  // Stamp each child by its path beneath the workspace (absent: "read directory entry metadata"
  // with "entry disappeared"); otherwise beneath the open directory ("capture node metadata").
  bool stamp_by_path = false;
};

// The entries of `dir` beneath the workspace handle, ".qor-runtime" of the root left out, listed
// between two looks at the directory by its path.
std::expected<std::vector<ListedEntry>, CaptureError> list_between_stamps(
    int workspace, const vfs::VPath& dir, const ListingRules& rules);

// The same listing of a directory whose stamp `listed` was taken before (by its parent's listing,
// or from the workspace handle for the root): the directory is opened once, beneath the
// workspace and without following a link, its entries are stamped beneath that handle, and the
// handle's own stamp after the last entry must be `listed`, identity and times. So the handle is
// the node that was listed (nothing replaced it before the open), and nothing was added, removed
// or renamed in it from the first look to the end of the listing, with one open and one fstat
// instead of two looks by path. An open that fails is explained by a look at the path, with the
// errors of list_between_stamps.
std::expected<std::vector<ListedEntry>, CaptureError> list_against_stamp(
    int workspace, const vfs::VPath& dir, const vfs::FileStamp& listed, const ListingRules& rules);

// An I/O error that the capture makes itself, with its kind and message.
hostfs::IoError made_io_error(hostfs::IoErrorKind kind, std::string_view message);

// The last component of a path.
std::string_view last_component(const vfs::VPath& path);

}  // namespace qor::commit
