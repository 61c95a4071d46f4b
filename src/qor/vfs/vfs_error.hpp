#pragma once
// The failures of overlay operations and of the canonical diff.

#include <cstdint>
#include <optional>
#include <string>

#include "qor/vfs/blob_store.hpp"
#include "qor/vfs/node.hpp"
#include "qor/vfs/snapshot.hpp"
#include "qor/vfs/vpath.hpp"

namespace qor::vfs {

struct VfsError {
  enum class Kind {
    Snapshot,
    Blob,
    Path,
    NotFound,
    Exists,
    NotDirectory,
    NotFile,
    NotSymlink,
    IsDirectory,
    DirectoryNotEmpty,
    RootImmutable,
    RenameOverlap,
    RenameTypeMismatch,
    InvalidDiff,
    // The diff stopped because its changed bytes exceeded the caller's denial limit.
    ChangedByteLimit,
  };
  Kind kind = Kind::NotFound;
  VPath path;                  // the path named by the message; the from path of a rename
  VPath to;                    // RenameOverlap, RenameTypeMismatch
  NodeKind node_kind{};        // NotDirectory, NotFile, NotSymlink: the actual kind
  SnapshotError snapshot;      // Snapshot
  BlobStoreError blob;         // Blob
  VPathError vpath;            // Path
  std::string detail;          // InvalidDiff: the message
  bool names_path = false;     // InvalidDiff: the message names `path`
  std::uint64_t limit = 0;     // ChangedByteLimit
  std::uint64_t observed = 0;  // ChangedByteLimit: changed bytes counted when the diff stopped

  std::string message() const;

  static VfsError at(Kind kind, const VPath& path);
  static VfsError of_kind(Kind kind, const VPath& path, NodeKind actual);
  static VfsError rename_error(Kind kind, const VPath& from, const VPath& to);
  static VfsError from_snapshot(SnapshotError error);
  static VfsError from_blob(BlobStoreError error);
  static VfsError from_path(VPathError error);
  static VfsError invalid_diff(const VPath& path, std::string message);
  static VfsError changed_byte_limit(std::uint64_t limit, std::uint64_t observed);
};

}  // namespace qor::vfs
