#pragma once
// File stamps: the identity of one look at a host node (kind, size, permission bits, modification
// and change times in nanoseconds, device and inode). Two looks that give different stamps mean
// that the node changed in between.

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string_view>

#include "qor/commit/capture_error.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

// The stamp of a metadata record; nothing for a FIFO, device, socket or unknown kind.
std::optional<vfs::FileStamp> stamp_from_stat(const struct stat& st);

// The stamp of the entry at `path` beneath `dir`, without following a final link; absent when
// the entry does not exist, also when a leading component is a file or a link (never followed)
// rather than a directory. Errors: "read metadata" at the path, or "unsupported host node at".
std::expected<std::optional<vfs::FileStamp>, CaptureError> read_file_stamp(int dir,
                                                                           const vfs::VPath& path);

// The stamp of an open descriptor; `path` serves only the errors ("read open-file metadata").
std::expected<vfs::FileStamp, CaptureError> read_open_file_stamp(int fd, const vfs::VPath& path);

// The stamp of an open directory handle; `host_path` serves only the errors ("read
// open-directory metadata" at the host path).
std::expected<vfs::FileStamp, CaptureError> read_open_directory_stamp(int fd,
                                                                      std::string_view host_path);

}  // namespace qor::commit
