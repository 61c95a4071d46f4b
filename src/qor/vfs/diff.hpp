#pragma once
// The canonical diff: the exact, path-ordered list of nodes whose state differs between the base
// snapshot and what the program left visible, identified by its "diff-v1" digest.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/vfs/digest.hpp"
#include "qor/vfs/node.hpp"
#include "qor/vfs/overlay.hpp"
#include "qor/vfs/vfs_error.hpp"
#include "qor/vfs/vpath.hpp"

namespace qor::vfs {

// Written as kind+1 in byte forms.
enum class ChangeKind : std::uint8_t { Create = 0, Delete = 1, Modify = 2, MetadataChange = 3 };
// "create", "delete", "modify", "metadata_change".
std::string_view change_kind_text(ChangeKind kind);

// The kind of change from `before` to `after`, or none when the states are equal. A mode-only
// difference is a metadata change; any other difference (content, size or kind) a modification.
std::optional<ChangeKind> classify_change(const std::optional<NodeState>& before,
                                          const std::optional<NodeState>& after);

struct CanonicalChange {
  VPath path;
  ChangeKind kind = ChangeKind::Create;
  std::optional<NodeState> before;
  std::optional<NodeState> after;

  // Appends the canonical bytes: path length and bytes, kind+1, then each state with a
  // presence byte.
  void encode(std::string& out) const;
  std::size_t encoded_size() const;
  friend bool operator==(const CanonicalChange&, const CanonicalChange&) = default;
};

struct CanonicalDiff {
  std::vector<CanonicalChange> changes;  // strictly increasing bytewise path order
  Digest digest;                         // "diff-v1" over the encoded changes, concatenated
  std::uint64_t examined_paths = 0;
  std::uint64_t expanded_paths = 0;
  std::uint64_t change_count = 0;
  std::uint64_t after_bytes = 0;  // saturating

  // Rebuilds a stored diff, checking every change; InvalidDiff names the first offending one.
  static std::expected<CanonicalDiff, VfsError> from_changes(std::vector<CanonicalChange> changes);
};

// The "diff-v1" digest of a list of changes.
Digest diff_digest(const std::vector<CanonicalChange>& changes);

struct DiffLimits {
  // The diff stops with ChangedByteLimit as soon as its changed bytes (before size plus after
  // size of every change) exceed this: the policy's changed-bytes denial threshold. Contents
  // whose change would pass it are never read.
  std::uint64_t deny_changed_bytes = std::numeric_limits<std::uint64_t>::max();
};

// Diffs the overlay against its base snapshot. After states of files and links are read
// (capturing base files from the host when needed) by streaming into the blob store.
std::expected<CanonicalDiff, VfsError> compute_canonical_diff(const Overlay& overlay,
                                                              const DiffLimits& limits = {});

}  // namespace qor::vfs
