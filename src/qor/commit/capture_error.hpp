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
#define QOR_CAPTURE_ERROR(kind, ...) kind,
#include "qor/commit/capture_errors.def"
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

  // One factory per kind, and each kind's text (capture_errors.def).
#define QOR_CAPTURE_ERROR(kind, factory, parameters, ...) static CaptureError factory parameters;
#include "qor/commit/capture_errors.def"

  std::string message() const;
};

}  // namespace qor::commit
