// The capture limits applied to what a change would leave behind. A workspace that passes one
// of them can no longer be captured, so every later request would fail before it runs: such a
// change is denied here, while the workspace is still as the limits allow.

#include <algorithm>

#include "qor/engine/request_steps.hpp"

namespace qor::engine {
namespace {

std::uint64_t depth_of(const vfs::VPath& path) {
  if (path.is_root()) return 0;
  return static_cast<std::uint64_t>(std::count(path.view().begin(), path.view().end(), '/')) + 1;
}

std::uint64_t file_bytes(const std::optional<vfs::NodeState>& state) {
  return state && state->kind != vfs::NodeKind::Directory ? state->size : 0;
}

}  // namespace

std::optional<policy::PolicyDecision> capture_limit_denial(const RuntimeConfig& config,
                                                           const vfs::Snapshot& snapshot,
                                                           const vfs::CanonicalDiff& diff) {
  if (diff.changes.empty()) return std::nullopt;
  std::uint64_t nodes = snapshot.node_count();
  std::uint64_t bytes = 0;
  for (const auto& [path, node] : snapshot.nodes()) {
    if (node->kind() != vfs::NodeKind::Directory)
      bytes = host::saturating_add(bytes, node->state().size);
  }
  std::uint64_t depth = 0;
  for (const vfs::CanonicalChange& change : diff.changes) {
    if (change.after && change.after->kind == vfs::NodeKind::Directory) {
      depth = std::max(depth, depth_of(change.path));
    }
    if (change.after && !change.before) nodes = host::saturating_add(nodes, 1);
    if (change.before && !change.after && nodes > 0) --nodes;
    const std::uint64_t gone = file_bytes(change.before);
    bytes = bytes > gone ? bytes - gone : 0;
    bytes = host::saturating_add(bytes, file_bytes(change.after));
  }
  using policy::DenyReason;
  if (depth > config.max_snapshot_depth) {
    return policy::PolicyDecision::denied_limit(DenyReason::CaptureLimit, config.max_snapshot_depth,
                                                depth);
  }
  if (nodes > config.max_snapshot_nodes) {
    return policy::PolicyDecision::denied_limit(DenyReason::CaptureLimit, config.max_snapshot_nodes,
                                                nodes);
  }
  if (bytes > config.max_snapshot_file_bytes) {
    return policy::PolicyDecision::denied_limit(DenyReason::CaptureLimit,
                                                config.max_snapshot_file_bytes, bytes);
  }
  return std::nullopt;
}

}  // namespace qor::engine
