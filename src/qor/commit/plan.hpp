#pragma once
// The commit plan: the complete, ordered list of file-system operations that turn one approved
// canonical diff into changes of the real workspace, each with the node it expects or installs,
// and the final state every diff path must have once the commit is done.
//
// Operation order: every Quarantine (topmost destructive paths, shallowest first), then every
// CreateDirectory (parents before children), then SetMode, InstallFile and InstallSymlink in
// bytewise path order. The list index of an operation is its number in the journal and in the
// ownership markers; slots name the entries of the quarantine and stage directories.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "qor/commit/errors.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

// Fixed limits of a commit; the runtime configuration digests them.
inline constexpr std::uint64_t kMaxCommitOperations = 100000;
inline constexpr std::uint64_t kMaxCommitPathBytes = 16384;
inline constexpr std::uint64_t kMaxCommitPlanBytes = 134217728;

// The byte of each kind is the one the plan file stores.
enum class CommitOperationKind : std::uint8_t {
  Quarantine = 1,       // move the expected node (and its subtree) into the quarantine directory
  CreateDirectory = 2,  // create an empty directory
  InstallFile = 3,      // hard-link the staged regular file into place
  InstallSymlink = 4,   // rename the staged symbolic link into place
  SetMode = 5,          // change the permission bits of the expected directory
};

// Whether operations of this kind carry a 32-bit slot or mode (all but CreateDirectory).
bool operation_has_value(CommitOperationKind kind);

struct CommitOperation {
  CommitOperationKind kind = CommitOperationKind::Quarantine;
  vfs::VPath path;
  // Quarantine and SetMode: the write precondition (the node expected there); CreateDirectory:
  // the directory to create; installs: the after-state.
  vfs::NodeState state;
  // The slot (Quarantine, installs) or the new permission bits (SetMode); 0 for CreateDirectory.
  std::uint32_t value = 0;

  friend bool operator==(const CommitOperation&, const CommitOperation&) = default;
};

// The final state one diff path must have after the commit; absent for a deleted path.
struct CommitDependency {
  vfs::VPath path;
  std::optional<vfs::NodeState> expected;

  friend bool operator==(const CommitDependency&, const CommitDependency&) = default;
};

// Per changed path, the node that must still be there when the change is applied (its state in
// the base snapshot), or none when the path must not exist: the overlay's write set.
using WritePreconditions = vfs::WriteBases;

struct CommitPlan {
  vfs::TransactionId transaction_id;
  vfs::Digest base_snapshot;
  std::vector<CommitOperation> operations;
  std::vector<CommitDependency> dependencies;  // one per diff entry, in diff order

  // Plans a validated diff. The read set gives the modes of the parents a new directory is
  // created in. Failures are limits (operation count, path length) and counts that cannot be
  // encoded.
  static std::expected<CommitPlan, CommitValidationError> build(
      const vfs::CanonicalDiff& diff, const WritePreconditions& write_set,
      const vfs::ReadDependencies& read_set, const vfs::TransactionBinding& binding,
      std::uint64_t max_commit_operations, std::uint64_t max_commit_path_bytes);

  friend bool operator==(const CommitPlan&, const CommitPlan&) = default;
};

// Shallower paths first (the root has no components); equal depths in bytewise order.
bool commit_path_order(const vfs::VPath& a, const vfs::VPath& b);

// The parts of a pending transaction that a commit is checked against before it is reserved.
// The two set digests are computed by the caller, which owns their encodings.
struct CommitEvidence {
  const vfs::TransactionBinding& binding;
  const vfs::CanonicalDiff& diff;  // its digest recomputed when the artifact was decoded
  const vfs::ReadDependencies& read_set;
  vfs::Digest read_set_digest;  // "read-set-v1"
  const WritePreconditions& write_set;
  vfs::Digest write_set_digest;  // "write-set-v1"
};

// Checks the diff against its binding and its dependencies; the first failure wins.
std::expected<void, CommitValidationError> validate_commit_diff(const CommitEvidence& evidence);

// Whether a diff entry's before-state and its write precondition describe the same node.
bool precondition_agrees(const std::optional<vfs::NodeState>& before,
                         const std::optional<vfs::NodeState>& precondition);

}  // namespace qor::commit
