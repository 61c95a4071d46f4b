#pragma once
// The copy-on-write layer of one transaction over its base snapshot.
//
// Besides the changed nodes the overlay keeps the ordered effect log, the read dependencies (what
// the program learned about the base workspace) and the base state of every path it changed.
// One overlay is used by one thread at a time; it has no lock.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <vector>

#include "qor/vfs/effect.hpp"
#include "qor/vfs/effect_log.hpp"
#include "qor/vfs/node.hpp"
#include "qor/vfs/snapshot.hpp"
#include "qor/vfs/vfs_error.hpp"
#include "qor/vfs/vpath.hpp"

namespace qor::vfs {

// `Removed` hides the path and, through visibility, everything below it. A present entry
// carries the node and the base-snapshot path whose content it carries (absent for nodes the
// program created).
struct OverlayEntry {
  bool removed = false;
  SharedNode node;
  std::optional<VPath> base_path;

  static OverlayEntry tombstone() { return OverlayEntry{true, nullptr, std::nullopt}; }
  static OverlayEntry present(SharedNode node, std::optional<VPath> base_path) {
    return OverlayEntry{false, std::move(node), std::move(base_path)};
  }
  // A node the program created: it carries no base content.
  static OverlayEntry present(SharedNode node) {
    return OverlayEntry{false, std::move(node), std::nullopt};
  }
};

// What the program learned about one base path.
struct ReadDependency {
  bool metadata_recorded = false;
  std::optional<NodeState> metadata;  // the base state as created, or absent; once recorded
  std::optional<Digest> content;      // digest of the base content read
  std::optional<Digest> listing;      // "directory-v1" digest of the base listing

  friend bool operator==(const ReadDependency&, const ReadDependency&) = default;
};

// A node as the program sees it, with the base path whose content it carries.
struct VisibleNode {
  std::optional<VPath> base_path;
  SharedNode node;
};

struct VisibleEntry {
  VPath path;
  std::optional<VPath> base_path;
  SharedNode node;
};

using OverlayNodes = std::map<VPath, OverlayEntry, VPathLess>;
using ReadDependencies = std::map<VPath, ReadDependency, VPathLess>;
using WriteBases = std::map<VPath, std::optional<NodeState>, VPathLess>;

class Overlay {
 public:
  explicit Overlay(SharedSnapshot snapshot);

  const SharedSnapshot& snapshot() const { return snapshot_; }
  BlobStoreHandle& blob_store() const { return *snapshot_->blob_store(); }
  const OverlayNodes& nodes() const { return nodes_; }
  const ReadDependencies& reads() const { return reads_; }
  const WriteBases& writes() const { return writes_; }
  const EffectLog& effects() const { return effects_; }
  EffectOrigin origin() const { return origin_; }
  // The host side sets its origin around each call it answers and restores the previous one.
  void set_origin(EffectOrigin origin) { origin_ = origin; }

  // Visibility.
  std::optional<VisibleNode> visible_node(const VPath& path) const;
  std::vector<VPath> visible_children(const VPath& directory) const;
  std::vector<VisibleEntry> visible_subtree(const VPath& path) const;
  // The known state of a visible directory: NotFound or NotDirectory otherwise.
  std::expected<NodeState, VfsError> directory_state(const VPath& path) const;

  // Recording.
  void record_effect(EffectOperation operation);
  void record_read_metadata(const VPath& path);
  // What installing a change beneath `directory` needs of it: the base state as a directory's
  // kind and mode (size 0, no content), not its stamp, so that entries added or removed beside
  // the change, or a touched modification time, leave the dependency holding. A base path that
  // is no directory is recorded as it is (the change replaces it), and a path whose metadata the
  // program observed keeps that observation.
  void record_parent_directory(const VPath& directory);
  void record_read_content(const VPath& base_path, const Digest& digest);
  void record_listing(const VPath& directory, const Digest& digest);
  void record_write_base(const VPath& path);

  // Operations of the sandboxed program.
  std::expected<std::vector<std::uint8_t>, VfsError> read_file(const VPath& path);
  std::expected<NodeState, VfsError> stat(const VPath& path);
  std::expected<std::vector<VPath>, VfsError> list_directory(const VPath& path);
  std::expected<void, VfsError> mkdir(const VPath& path, std::uint32_t mode);
  std::expected<void, VfsError> write_file(const VPath& path, std::span<const std::uint8_t> bytes);
  std::expected<void, VfsError> append_file(const VPath& path, std::span<const std::uint8_t> bytes);
  std::expected<void, VfsError> remove_file(const VPath& path);
  std::expected<void, VfsError> remove_directory(const VPath& path);
  std::expected<void, VfsError> remove_tree(const VPath& path);
  std::expected<void, VfsError> rename(const VPath& from, const VPath& to);

 private:
  // record_effect without building the operation first: the log copies only what it lacks.
  void record(EffectOperation::Kind kind, const VPath& path, const NodeState* observed,
              const Digest* digest, const NodeState* before, const NodeState* after,
              const VPath* to = nullptr);

  SharedSnapshot snapshot_;
  // Contents this run has read, by digest: a file read again is answered from here instead of
  // the blob store (blobs never change under their name). Bounded by kContentCacheBytes in all;
  // a content that does not fit is read from the store each time.
  static constexpr std::uint64_t kContentCacheBytes = 16u << 20;
  std::map<Digest, std::vector<std::uint8_t>> content_cache_;
  std::uint64_t content_cache_bytes_ = 0;
  OverlayNodes nodes_;
  ReadDependencies reads_;
  WriteBases writes_;
  EffectLog effects_;
  std::uint64_t next_sequence_ = 0;
  EffectOrigin origin_ = EffectOrigin::VirtualFs;
};

// The "directory-v1" digest over (path, state) pairs in order.
Digest directory_listing_digest(const std::vector<std::pair<VPath, NodeState>>& entries);

}  // namespace qor::vfs
