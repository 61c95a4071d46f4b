#pragma once
// The failure of every look at the real workspace and at the system's own directories: the stamp
// readers, host capture, node observation and dependency revalidation.

#include <cstdint>
#include <string>
#include <string_view>

#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

// The debug form of a stamp, for logs and test failures:
// FileStamp { kind: File, size: 3, mode: 420, mtime_ns: 1, ctime_ns: Some(2), file_id:
// PlatformFileId { high: 2049, low: 17 } }
std::string stamp_debug(const vfs::FileStamp& stamp);

// What differs between two looks at a node, in words, field by field: "kind Directory -> File,
// replaced by another node (inode 17 -> 18), size 3 -> 5 bytes, mode 0o644 -> 0o600,
// modification time 1700000000.000000000 s -> 1700000001.500000000 s, status-change time ...".
std::string stamp_change_text(const vfs::FileStamp& before, const vfs::FileStamp& after);

struct CaptureError {
  enum class Kind : std::uint8_t {
    Snapshot,         // snapshot: its own text
    Io,               // context, virtual path, error: "{} at {}: {}"
    HostIo,           // context, host path, error: "{} at {}: {}"
    UnsupportedNode,  // path: "unsupported host node at {}"
    NonUtf8Entry,     // entry bytes, parent path: "non-UTF-8 entry {} below {}"
    NonPortableLink,  // path: "symlink target at {} is not portable UTF-8"
    Changed,          // path, before, after: "host node changed during capture at {}: {}"
                      // with what differs in words (stamp_change_text)
    Limit,            // limit, observed, maximum: "snapshot {} limit exceeded: observed {}, ..."
  };
  Kind kind = Kind::Io;
  vfs::SnapshotError snapshot;  // Snapshot
  std::string context;          // Io, HostIo
  vfs::VPath path;              // Io, UnsupportedNode, NonUtf8Entry (the parent), ..., Changed
  std::string host_path;        // HostIo
  hostfs::IoError error;        // Io, HostIo
  std::string entry;            // NonUtf8Entry: the name's raw bytes
  vfs::FileStamp before;        // Changed
  vfs::FileStamp after;         // Changed
  std::string limit;            // Limit: "node-count", "depth", "total-file-bytes", ...
  std::uint64_t observed = 0;   // Limit
  std::uint64_t maximum = 0;    // Limit

  static CaptureError from_snapshot(vfs::SnapshotError error);
  static CaptureError io(std::string_view context, vfs::VPath path, hostfs::IoError error);
  static CaptureError host_io(std::string_view context, std::string host_path,
                              hostfs::IoError error);
  static CaptureError unsupported(vfs::VPath path);
  static CaptureError non_utf8_entry(std::string entry, vfs::VPath parent);
  static CaptureError non_portable_link(vfs::VPath path);
  static CaptureError changed(vfs::VPath path, const vfs::FileStamp& before,
                              const vfs::FileStamp& after);
  static CaptureError limit_exceeded(std::string_view limit, std::uint64_t observed,
                                     std::uint64_t maximum);

  std::string message() const;
};

}  // namespace qor::commit
