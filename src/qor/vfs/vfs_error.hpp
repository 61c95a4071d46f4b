#pragma once
// The failures of overlay operations and of the canonical diff, their kinds, factories and
// messages from vfs_errors.def.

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
#define QOR_VFS_ERROR(kind, factory, parameters, fields, ...) kind,
#define QOR_VFS_ERROR_AT(kind, ...) kind,
#include "qor/vfs/vfs_errors.def"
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

  // The shared factories of the kinds of one path or of a rename.
  static VfsError at(Kind kind, const VPath& path);
  static VfsError of_kind(Kind kind, const VPath& path, NodeKind actual);
  static VfsError rename_error(Kind kind, const VPath& from, const VPath& to);
  // One factory per other kind (vfs_errors.def).
#define QOR_VFS_ERROR(kind, factory, parameters, fields, ...) static VfsError factory parameters;
#define QOR_VFS_ERROR_AT(...)
#include "qor/vfs/vfs_errors.def"
};

}  // namespace qor::vfs
