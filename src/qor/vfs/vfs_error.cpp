#include "qor/vfs/vfs_error.hpp"

#include <fmt/format.h>

namespace qor::vfs {

std::string VfsError::message() const {
  switch (kind) {
    case Kind::Snapshot:
      return fmt::format("snapshot failure: {}", snapshot.message());
    case Kind::Blob:
      return fmt::format("blob store failure: {}", blob.message());
    case Kind::Path:
      return fmt::format("virtual path failure: {}", vpath.message());
    case Kind::NotFound:
      return fmt::format("virtual path not found: {}", path.str());
    case Kind::Exists:
      return fmt::format("virtual path exists: {}", path.str());
    case Kind::NotDirectory:
      return fmt::format("virtual path {} is not a directory ({})", path.str(),
                         node_kind_name(node_kind));
    case Kind::NotFile:
      return fmt::format("virtual path {} is not a file ({})", path.str(),
                         node_kind_name(node_kind));
    case Kind::NotSymlink:
      return fmt::format("virtual path {} is not a symlink ({})", path.str(),
                         node_kind_name(node_kind));
    case Kind::IsDirectory:
      return fmt::format("virtual path is a directory: {}", path.str());
    case Kind::DirectoryNotEmpty:
      return fmt::format("virtual directory is not empty: {}", path.str());
    case Kind::RootImmutable:
      return "the virtual root cannot be mutated";
    case Kind::RenameOverlap:
      return fmt::format("rename subtrees overlap: {} -> {}", path.str(), to.str());
    case Kind::RenameTypeMismatch:
      return fmt::format("rename type mismatch: {} -> {}", path.str(), to.str());
    case Kind::InvalidDiff:
      return names_path ? fmt::format("invalid canonical diff at {}: {}", path.str(), detail)
                        : fmt::format("invalid canonical diff: {}", detail);
    case Kind::ChangedByteLimit:
      return fmt::format("canonical diff exceeds the changed byte limit: {} bytes > {}", observed,
                         limit);
  }
  return {};
}

VfsError VfsError::at(Kind kind, const VPath& path) {
  VfsError e;
  e.kind = kind;
  e.path = path;
  return e;
}

VfsError VfsError::of_kind(Kind kind, const VPath& path, NodeKind actual) {
  VfsError e = at(kind, path);
  e.node_kind = actual;
  return e;
}

VfsError VfsError::rename_error(Kind kind, const VPath& from, const VPath& to) {
  VfsError e = at(kind, from);
  e.to = to;
  return e;
}

VfsError VfsError::from_snapshot(SnapshotError error) {
  VfsError e;
  e.kind = Kind::Snapshot;
  e.path = error.path;
  e.snapshot = std::move(error);
  return e;
}

VfsError VfsError::from_blob(BlobStoreError error) {
  VfsError e;
  e.kind = Kind::Blob;
  e.blob = std::move(error);
  return e;
}

VfsError VfsError::from_path(VPathError error) {
  VfsError e;
  e.kind = Kind::Path;
  e.vpath = error;
  return e;
}

VfsError VfsError::invalid_diff(const VPath& path, std::string message) {
  VfsError e = at(Kind::InvalidDiff, path);
  e.detail = std::move(message);
  e.names_path = true;
  return e;
}

VfsError VfsError::changed_byte_limit(std::uint64_t limit, std::uint64_t observed) {
  VfsError e;
  e.kind = Kind::ChangedByteLimit;
  e.limit = limit;
  e.observed = observed;
  return e;
}

}  // namespace qor::vfs
