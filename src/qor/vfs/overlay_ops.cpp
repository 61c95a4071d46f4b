// The file-system operations of the sandboxed program, answered from the overlay. Each runs its
// checks in a fixed order (the first failing one decides the error), then changes `nodes`, then
// records dependencies, then appends exactly its effects.

#include <algorithm>

#include "qor/fault.hpp"
#include "qor/try.hpp"
#include "qor/vfs/overlay.hpp"

namespace qor::vfs {

namespace {

using Kind = VfsError::Kind;
using Op = EffectOperation::Kind;

std::unexpected<VfsError> fail(Kind kind, const VPath& path) {
  return std::unexpected(VfsError::at(kind, path));
}

// Whether `directory` is a visible directory, as `Overlay::directory_state` decides it, without
// building the visible node or its state: no removed or non-directory entry of the overlay at the
// path or above it, and the overlay's entry, else the snapshot's node, is a directory.
bool visible_directory(const Overlay& overlay, std::string_view directory) {
  const OverlayNodes& nodes = overlay.nodes();
  std::optional<bool> own;  // the overlay entry's answer for the path itself
  std::string_view at = directory;
  while (!nodes.empty()) {
    auto it = nodes.find(at);
    if (it != nodes.end()) {
      if (it->second.removed || it->second.node->kind() != NodeKind::Directory) return false;
      if (at.size() == directory.size()) own = true;
    }
    if (at == ".") break;
    std::size_t slash = at.rfind('/');
    at = slash == std::string_view::npos ? std::string_view(".") : at.substr(0, slash);
  }
  if (own) return *own;
  const NodeMap& base = overlay.snapshot()->nodes();
  auto it = base.find(directory);
  return it != base.end() && it->second->kind() == NodeKind::Directory;
}

// A check that fails on what is at a path tells the program as much as a stat would: a program
// that catches the FileNotFoundError goes on from the path's absence. So the failure records the
// base state of the path it names (and of both paths of a rename whose kinds differ) as a read
// dependency, though no effect, since the operation did nothing; a commit made after the
// workspace stopped giving that answer is then refused as stale.
std::unexpected<VfsError> refuse(Overlay& overlay, VfsError error) {
  overlay.record_read_metadata(error.path);
  if (error.kind == Kind::RenameTypeMismatch) overlay.record_read_metadata(error.to);
  return std::unexpected(std::move(error));
}

std::unexpected<VfsError> refuse(Overlay& overlay, Kind kind, const VPath& path) {
  return refuse(overlay, VfsError::at(kind, path));
}

// The base listing of a directory the snapshot has: what a listing of it depends on.
void record_base_listing(Overlay& overlay, const VPath& path) {
  const Snapshot& snapshot = *overlay.snapshot();
  if (!snapshot.get(path)) return;
  std::vector<std::pair<VPath, NodeState>> base;
  for (const VPath& child : snapshot.children(path)) {
    base.emplace_back(child, snapshot.get(child)->state());
  }
  overlay.record_listing(path, directory_listing_digest(base));
}

// The parent of a non-root path must be a visible directory. A parent that is not one is
// recorded as a parent check records it (a directory's kind and mode, not its stamp).
std::expected<void, VfsError> check_parent(Overlay& overlay, const VPath& path) {
  if (path.is_root()) throw InternalFault("parent of the root");
  if (visible_directory(overlay, path.parent_view())) return {};
  // The error names the parent as the full lookup does.
  auto parent = overlay.directory_state(*path.parent());
  if (parent) return {};
  overlay.record_parent_directory(parent.error().path);
  return std::unexpected(std::move(parent.error()));
}

// Strictly below: `inner` starts with `outer` and '/'.
bool strictly_within(const VPath& inner, const VPath& outer) {
  return inner != outer && inner.is_within(outer);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, VfsError> Overlay::read_file(const VPath& path) {
  auto visible = visible_node(path);
  if (!visible) return refuse(*this, Kind::NotFound, path);
  if (visible->node->kind() != NodeKind::File) {
    return refuse(*this, VfsError::of_kind(Kind::NotFile, path, visible->node->kind()));
  }
  const SnapshotNode& node = *visible->node;
  // A content whose digest is known (written, or captured earlier) and read before in this run.
  if (!node.growing()) {
    const NodeState known = node.known_state();
    if (const Digest* digest = known.content.blob()) {
      if (auto cached = content_cache_.find(*digest); cached != content_cache_.end()) {
        if (visible->base_path) record_read_content(*visible->base_path, *digest);
        record(Op::ContentRead, path, nullptr, digest, nullptr, nullptr);
        return cached->second;
      }
    }
  }
  auto content = node.read_content(path, blob_store());
  if (!content) return std::unexpected(VfsError::from_snapshot(std::move(content.error())));
  if (node.growing()) {
    // A content grown by appends reaches the blob store only with the diff; one the program
    // read back is stored now, since the read's effect names it and a review shows it even
    // when the file is rewritten or removed later in the run.
    auto stored = blob_store().write(content->second);
    if (!stored) return std::unexpected(VfsError::from_blob(std::move(stored.error())));
  }
  if (visible->base_path) record_read_content(*visible->base_path, content->first);
  record(Op::ContentRead, path, nullptr, &content->first, nullptr, nullptr);
  const std::uint64_t size = content->second.size();
  if (!node.growing() && size <= kContentCacheBytes - content_cache_bytes_) {
    if (content_cache_.emplace(content->first, content->second).second) {
      content_cache_bytes_ += size;
    }
  }
  return std::move(content->second);
}

std::expected<NodeState, VfsError> Overlay::stat(const VPath& path) {
  auto visible = visible_node(path);
  std::optional<NodeState> state;
  if (visible) state = visible->node->known_state();
  record_read_metadata(path);
  record(Op::MetadataRead, path, state ? &*state : nullptr, nullptr, nullptr, nullptr);
  if (!state) return fail(Kind::NotFound, path);
  return *state;
}

std::expected<std::vector<VPath>, VfsError> Overlay::list_directory(const VPath& path) {
  // Recorded first, so that a path that is no directory is a dependency too.
  record_read_metadata(path);
  QOR_TRY(directory_state(path));
  std::vector<VPath> children = visible_children(path);

  std::vector<std::pair<VPath, NodeState>> observed;
  observed.reserve(children.size());
  for (const VPath& child : children) {
    observed.emplace_back(child, visible_node(child)->node->known_state());
  }
  Digest observed_digest = directory_listing_digest(observed);
  record_base_listing(*this, path);
  record(Op::DirectoryRead, path, nullptr, &observed_digest, nullptr, nullptr);
  return children;
}

std::expected<void, VfsError> Overlay::mkdir(const VPath& path, std::uint32_t mode) {
  if (path.is_root()) return fail(Kind::RootImmutable, path);
  QOR_TRY(check_parent(*this, path));
  if (visible_node(path)) return refuse(*this, Kind::Exists, path);
  NodeState state{NodeKind::Directory, 0, mode, NodeContent::none()};
  auto node = std::make_shared<const SnapshotNode>(state, SnapshotNode::NoSource{});
  record_write_base(path);
  nodes_.insert_or_assign(path, OverlayEntry::present(std::move(node)));
  record(Op::Create, path, nullptr, nullptr, nullptr, &state);
  return {};
}

std::expected<void, VfsError> Overlay::write_file(const VPath& path,
                                                  std::span<const std::uint8_t> bytes) {
  if (path.is_root()) return fail(Kind::RootImmutable, path);
  QOR_TRY(check_parent(*this, path));
  std::optional<NodeState> before;
  if (auto visible = visible_node(path)) {
    if (visible->node->kind() != NodeKind::File) {
      return refuse(*this, VfsError::of_kind(Kind::NotFile, path, visible->node->kind()));
    }
    before = visible->node->known_state();
  }
  auto digest = blob_store().write(bytes);
  if (!digest) return std::unexpected(VfsError::from_blob(std::move(digest.error())));
  NodeState state{NodeKind::File, bytes.size(), before ? before->mode : 0644u,
                  NodeContent::blob(*digest)};
  auto node = std::make_shared<const SnapshotNode>(state, *digest);
  record_write_base(path);
  nodes_.insert_or_assign(path, OverlayEntry::present(std::move(node)));
  if (before) {
    record(Op::ModifyContent, path, nullptr, nullptr, &*before, &state);
  } else {
    record(Op::Create, path, nullptr, nullptr, nullptr, &state);
  }
  return {};
}

// An append is a read of the old content followed by a write of the old bytes and the new, with
// the records and effects of both; but the bytes are not read back or stored again. The first
// append copies the file's content once into a growing content (from the base, the blob store or
// another node's prefix); later appends grow it in place and hash only what they add, and the
// whole content reaches the blob store once, when the diff asks for its full state.
std::expected<void, VfsError> Overlay::append_file(const VPath& path,
                                                   std::span<const std::uint8_t> bytes) {
  auto visible = visible_node(path);
  if (!visible) return refuse(*this, Kind::NotFound, path);
  const SnapshotNode& old = *visible->node;
  if (old.kind() != NodeKind::File) {
    return refuse(*this, VfsError::of_kind(Kind::NotFile, path, old.kind()));
  }
  std::shared_ptr<GrowingContent> growing = old.growing();
  Digest old_digest;
  if (growing) {
    old_digest = *old.state().content.blob();
  } else {
    auto content = old.read_content(path, blob_store());
    if (!content) return std::unexpected(VfsError::from_snapshot(std::move(content.error())));
    old_digest = content->first;
    growing = std::make_shared<GrowingContent>(std::move(content->second));
  }
  if (visible->base_path) record_read_content(*visible->base_path, old_digest);
  record(Op::ContentRead, path, nullptr, &old_digest, nullptr, nullptr);

  if (path.is_root()) return fail(Kind::RootImmutable, path);
  QOR_TRY(check_parent(*this, path));
  NodeState before = old.known_state();  // after the read: a captured base file knows its digest
  std::uint64_t size = 0;
  if (__builtin_add_overflow(before.size, bytes.size(), &size)) {
    throw InternalFault("file size overflow");
  }
  auto digest = growing->append_at(before.size, bytes);
  if (!digest) {
    // Another node grew this content past the old node's end: continue from a copy of its own.
    growing = std::make_shared<GrowingContent>(growing->prefix(before.size));
    digest = growing->append_at(before.size, bytes);
    if (!digest) throw InternalFault("a fresh growing content refused its append");
  }
  NodeState state{NodeKind::File, size, before.mode, NodeContent::blob(*digest)};
  auto node = std::make_shared<const SnapshotNode>(state, std::move(growing));
  record_write_base(path);
  nodes_.insert_or_assign(path, OverlayEntry::present(std::move(node)));
  record(Op::ModifyContent, path, nullptr, nullptr, &before, &state);
  return {};
}

std::expected<void, VfsError> Overlay::remove_file(const VPath& path) {
  if (path.is_root()) return fail(Kind::RootImmutable, path);
  auto visible = visible_node(path);
  if (!visible) return refuse(*this, Kind::NotFound, path);
  if (visible->node->kind() == NodeKind::Directory) return refuse(*this, Kind::IsDirectory, path);
  NodeState before = visible->node->known_state();
  record_write_base(path);
  nodes_.insert_or_assign(path, OverlayEntry::tombstone());
  record(Op::Delete, path, nullptr, nullptr, &before, nullptr);
  return {};
}

std::expected<void, VfsError> Overlay::remove_directory(const VPath& path) {
  if (path.is_root()) return fail(Kind::RootImmutable, path);
  auto state = directory_state(path);
  if (!state) return refuse(*this, std::move(state.error()));
  auto children = list_directory(path);
  if (!children) return std::unexpected(std::move(children.error()));
  if (!children->empty()) return fail(Kind::DirectoryNotEmpty, path);
  record_write_base(path);
  nodes_.insert_or_assign(path, OverlayEntry::tombstone());
  record(Op::Delete, path, nullptr, nullptr, &*state, nullptr);
  return {};
}

std::expected<void, VfsError> Overlay::remove_tree(const VPath& path) {
  if (path.is_root()) return fail(Kind::RootImmutable, path);
  std::vector<VisibleEntry> entries = visible_subtree(path);
  if (entries.empty()) return refuse(*this, Kind::NotFound, path);
  // Reverse path order puts every child before its parent.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    record_write_base(it->path);
    NodeState before = it->node->known_state();
    record(Op::Delete, it->path, nullptr, nullptr, &before, nullptr);
  }
  for (const VisibleEntry& entry : entries) {
    nodes_.insert_or_assign(entry.path, OverlayEntry::tombstone());
  }
  return {};
}

std::expected<void, VfsError> Overlay::rename(const VPath& from, const VPath& to) {
  if (from.is_root()) return fail(Kind::RootImmutable, from);
  if (to.is_root()) return fail(Kind::RootImmutable, to);
  if (from == to) return {};
  if (strictly_within(to, from) || strictly_within(from, to)) {
    return std::unexpected(VfsError::rename_error(Kind::RenameOverlap, from, to));
  }
  QOR_TRY(check_parent(*this, to));
  auto source = visible_node(from);
  if (!source) return refuse(*this, Kind::NotFound, from);
  NodeState before = source->node->known_state();

  auto target = visible_node(to);
  if (target) {
    bool from_dir = source->node->kind() == NodeKind::Directory;
    bool to_dir = target->node->kind() == NodeKind::Directory;
    if (from_dir != to_dir) {
      return refuse(*this, VfsError::rename_error(Kind::RenameTypeMismatch, from, to));
    }
    if (to_dir && !visible_children(to).empty()) {
      record_base_listing(*this, to);
      return refuse(*this, Kind::DirectoryNotEmpty, to);
    }
  }
  // The new paths are computed before the first change, so that a failure changes nothing.
  std::vector<VisibleEntry> entries = visible_subtree(from);
  std::vector<VPath> moved;
  moved.reserve(entries.size());
  for (const VisibleEntry& entry : entries) {
    auto rebased = entry.path.rebase(from, to);
    if (!rebased) throw InternalFault("subtree entry outside the renamed path");
    if (!*rebased) return std::unexpected(VfsError::from_path(rebased->error()));
    moved.push_back(std::move(**rebased));
  }
  if (target) {
    record_write_base(to);
    nodes_.insert_or_assign(to, OverlayEntry::tombstone());
  }
  for (const VisibleEntry& entry : entries) record_write_base(entry.path);
  for (const VPath& path : moved) record_write_base(path);
  for (const VisibleEntry& entry : entries) {
    nodes_.insert_or_assign(entry.path, OverlayEntry::tombstone());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    nodes_.insert_or_assign(moved[i], OverlayEntry::present(entries[i].node, entries[i].base_path));
  }
  record(Op::Rename, from, nullptr, nullptr, &before, &before, &to);
  return {};
}

}  // namespace qor::vfs
