#pragma once
// Host capture: the only code that reads the real workspace for a transaction. Every lookup is
// made beneath the pinned workspace handle and never follows a symbolic link; a node whose stamp
// changes between two looks is refused.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qor/commit/capture_error.hpp"
#include "qor/commit/runtime_dir.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

// The text a lazy read gives when the node is no longer the one the snapshot captured.
inline constexpr std::string_view kChangedBeforeLazyCapture =
    "snapshot node changed before lazy capture";

// Captures the whole workspace (".qor-runtime" at the root skipped) into a snapshot without
// reading any file content: depth-first, each directory listed between two equal stamps (its
// stamp in its parent's listing, or the workspace handle's for the root, and the stamp of the
// handle it was listed through, after its last entry), its entries sorted bytewise. A few helper
// threads list directories ahead of the walk, and are joined before this returns; the walk takes
// the listings in its own order, so the snapshot and the first failure are those of listing one
// directory at a time. The caller holds the shared coordination lock and has verified the
// capability.
std::expected<vfs::SharedSnapshot, CaptureError> capture_workspace_snapshot(
    const WorkspaceCapability& capability, const CaptureLimits& limits);

// The content of one file (its bytes) or link (its target), known to belong to one unchanged
// node, with the node's stamp.
struct StableContent {
  std::string bytes;
  vfs::FileStamp stamp;
};
std::expected<StableContent, CaptureError> capture_stable_content(int dir, const vfs::VPath& path);

// One observation of a node against the state it is expected to have (absent: the path must not
// exist).
struct NodeObservation {
  bool matches = false;
  std::optional<vfs::NodeState> observed;
};
std::expected<NodeObservation, CaptureError> capture_node_state(
    int dir, const vfs::VPath& path, const std::optional<vfs::NodeState>& expected);

// The state a listing records for a child: kind, size and mode, with its stamp for content.
vfs::NodeState uncaptured_state(const vfs::FileStamp& stamp);

}  // namespace qor::commit
