/*
 * Answers what a transaction sees by laying its own entries over an unchanging base snapshot, and
 * keeps the records of what it read and changed. Lookups consult the overlay first, ancestors
 * included, and fall back to the snapshot; child and subtree queries gather candidates from both
 * and filter them through visible_node(). The recording methods take their states from the
 * snapshot rather than the overlay, so they describe the base even after a path has been changed.
 */
#include "qor/vfs/overlay.hpp"

#include <algorithm>
#include <string>

#include "qor/fault.hpp"

namespace qor::vfs {

Overlay::Overlay(SharedSnapshot snapshot) : snapshot_(std::move(snapshot)) {
  if (!snapshot_) throw InternalFault("overlay without a snapshot");
}

namespace {

// The key range of every path strictly below `path` in a transparent map: [ "p/", "p0" ).
template <typename Map>
auto descendants(const Map& map, const VPath& path) {
  // For "a" the range holds "a/b" and "a/b/c" but neither "a.txt" nor "ab", and not "a" itself. It
  // relies on keys being ordered by their bytes. The root is written ".", which prefixes no key,
  // so callers handle it separately.
  std::string low = path.str() + '/';
  std::string high = path.str() + '0';  // '0' is the byte right after '/'
  return std::pair{map.lower_bound(std::string_view(low)), map.lower_bound(std::string_view(high))};
}

bool is_direct_child(std::string_view key, const VPath& directory) {
  if (directory.is_root()) return key != "." && key.find('/') == std::string_view::npos;
  // The key must already lie below the directory: for "a", "a/b/c" leaves "b/c", whose slash marks
  // it as deeper than a direct child.
  std::string_view rest = key.substr(directory.size() + 1);
  return rest.find('/') == std::string_view::npos;
}

}  // namespace

std::optional<VisibleNode> Overlay::visible_node(const VPath& path) const {
  auto from_snapshot = [&]() -> std::optional<VisibleNode> {
    if (SharedNode node = snapshot_->get(path)) return VisibleNode{path, std::move(node)};
    return std::nullopt;
  };
  if (nodes_.empty()) return from_snapshot();
  if (!path.is_root()) {
    // Any removed or non-directory ancestor hides the path; the root is the last ancestor.
    std::string_view ancestor = path.view();
    // For "a/b/c" this looks up "a/b", then "a", then ".".
    do {
      std::size_t slash = ancestor.rfind('/');
      ancestor =
          slash == std::string_view::npos ? std::string_view(".") : ancestor.substr(0, slash);
      auto it = nodes_.find(ancestor);
      if (it != nodes_.end() &&
          (it->second.removed || it->second.node->kind() != NodeKind::Directory)) {
        return std::nullopt;
      }
    } while (ancestor != ".");
  }
  auto it = nodes_.find(path);
  // A snapshot node shows through wherever no entry covers it. If a removed directory is created
  // again, its old children stay hidden only because they have tombstones of their own.
  if (it == nodes_.end()) return from_snapshot();
  if (it->second.removed) return std::nullopt;
  // The base path may differ from the requested one after a rename, and is absent for a node the
  // program created.
  return VisibleNode{it->second.base_path, it->second.node};
}

std::vector<VPath> Overlay::visible_children(const VPath& directory) const {
  const std::vector<VPath>& base = snapshot_->children(directory);
  if (nodes_.empty()) return base;
  std::vector<VPath> candidates = base;
  if (directory.is_root()) {
    for (const auto& [key, entry] : nodes_) {
      if (is_direct_child(key.view(), directory)) candidates.push_back(key);
    }
  } else {
    auto [first, last] = descendants(nodes_, directory);
    for (auto it = first; it != last; ++it) {
      if (is_direct_child(it->first.view(), directory)) candidates.push_back(it->first);
    }
  }
  // A path changed in the overlay may also be in the snapshot; sorting brings such duplicates
  // together for unique() and fixes the order of the result.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // Candidates may be tombstones, or base children hidden by one, so each is checked.
  std::erase_if(candidates, [&](const VPath& child) { return !visible_node(child); });
  return candidates;
}

std::vector<VisibleEntry> Overlay::visible_subtree(const VPath& path) const {
  std::vector<VPath> paths = snapshot_->subtree_paths(path);
  if (path.is_root()) {
    for (const auto& [key, entry] : nodes_) paths.push_back(key);
  } else {
    // The descendant range leaves out the path itself, so its own entry is added here.
    if (nodes_.contains(path)) paths.push_back(path);
    auto [first, last] = descendants(nodes_, path);
    for (auto it = first; it != last; ++it) paths.push_back(it->first);
  }
  // A parent sorts before everything below it, which lets remove_tree() walk the result backwards
  // to delete children first.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<VisibleEntry> out;
  out.reserve(paths.size());
  for (VPath& p : paths) {
    if (auto visible = visible_node(p)) {
      out.push_back(
          VisibleEntry{std::move(p), std::move(visible->base_path), std::move(visible->node)});
    }
  }
  return out;
}

std::expected<NodeState, VfsError> Overlay::directory_state(const VPath& path) const {
  auto visible = visible_node(path);
  if (!visible) return std::unexpected(VfsError::at(VfsError::Kind::NotFound, path));
  if (visible->node->kind() != NodeKind::Directory) {
    return std::unexpected(
        VfsError::of_kind(VfsError::Kind::NotDirectory, path, visible->node->kind()));
  }
  return visible->node->known_state();
}

void Overlay::record_effect(EffectOperation operation) {
  const EffectOperation& op = operation;
  // The pointers refer into the by-value parameter, which outlives the call.
  record(op.kind, op.path, op.observed ? &*op.observed : nullptr, op.digest ? &*op.digest : nullptr,
         op.before ? &*op.before : nullptr, op.after ? &*op.after : nullptr,
         op.to ? &*op.to : nullptr);
}

void Overlay::record(EffectOperation::Kind kind, const VPath& path, const NodeState* observed,
                     const Digest* digest, const NodeState* before, const NodeState* after,
                     const VPath* to) {
  if (next_sequence_ == UINT64_MAX) throw InternalFault("effect sequence exhausted");
  effects_.append(next_sequence_, origin_, kind, path, to, observed, digest, before, after);
  // Advanced only after the append, so an append that throws uses up no number.
  ++next_sequence_;
}

namespace {
std::optional<NodeState> base_state(const Snapshot& snapshot, const VPath& path) {
  if (SharedNode node = snapshot.get(path)) return node->state();
  return std::nullopt;
}
}  // namespace

void Overlay::record_read_metadata(const VPath& path) {
  ReadDependency& dep = reads_[path];
  // The flag is needed beside the optional because an empty state is itself an answer: the base
  // has no such path.
  if (dep.metadata_recorded) return;
  dep.metadata_recorded = true;
  dep.metadata = base_state(*snapshot_, path);
}

void Overlay::record_parent_directory(const VPath& directory) {
  ReadDependency& dep = reads_[directory];
  if (dep.metadata_recorded) return;
  dep.metadata_recorded = true;
  dep.metadata = base_state(*snapshot_, directory);
  if (dep.metadata && dep.metadata->kind == NodeKind::Directory) {
    dep.metadata = NodeState{NodeKind::Directory, 0, dep.metadata->mode, NodeContent::none()};
  }
}

void Overlay::record_read_content(const VPath& base_path, const Digest& digest) {
  ReadDependency& dep = reads_[base_path];
  // The first digest stays. The key is the path the bytes came from, so reading a base file "a"
  // after renaming it to "b" is recorded under "a".
  if (!dep.content) dep.content = digest;
}

void Overlay::record_listing(const VPath& directory, const Digest& digest) {
  reads_[directory].listing = digest;
}

void Overlay::record_write_base(const VPath& path) {
  if (writes_.contains(path)) return;
  // An empty state means that the path did not exist in the base. Later changes to the same path
  // leave the first entry alone.
  writes_.emplace(path, base_state(*snapshot_, path));
}

Digest directory_listing_digest(const std::vector<std::pair<VPath, NodeState>>& entries) {
  std::string payload;
  for (const auto& [path, state] : entries) {
    // The length prefix marks where each path ends and its state begins: "a/b" with a digest state
    // takes 8 + 3 + 46 = 57 bytes. The order of entries affects the digest, so callers must pass
    // them in a consistent order.
    append_u64le(payload, path.size());
    payload.append(path.str());
    state.encode(payload);
  }
  return tagged_digest(tags::kDirectory, payload);
}

}  // namespace qor::vfs
