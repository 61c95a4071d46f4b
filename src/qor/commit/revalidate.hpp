#pragma once
// Revalidation of a transaction's dependencies against the live workspace, just before a commit
// applies anything: every observation of the read set and every precondition of the write set
// must still hold. What no longer holds is returned as a list of conflicts; a failure to look at
// the workspace at all is an error.

#include <optional>
#include <vector>

#include "qor/commit/errors.hpp"
#include "qor/commit/runtime_dir.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

// Read-set conflicts in path order, then write-set conflicts in path order, at most
// `max_stale_conflicts` of them. Runs under the exclusive coordination lock.
CommitResult<std::vector<StaleDependency>> revalidate_dependencies(
    const WorkspaceCapability& capability, const vfs::ReadDependencies& reads,
    const vfs::WriteBases& writes);

// The "directory-v1" digest of the directory at `path` as it is now (each child with its
// uncaptured stamp), listing at most `max_entries` entries.
std::expected<vfs::Digest, CaptureError> live_listing_digest(int workspace, const vfs::VPath& path,
                                                             std::uint64_t max_entries);

// One dependency of the post-commit verification: the node at `path` beneath `root` must be in
// the expected state (absent: must not exist), else VerificationFailed.
CommitResult<void> verify_commit_dependency(int root, const vfs::VPath& path,
                                            const std::optional<vfs::NodeState>& expected);

// The post-commit verification over a plan's dependencies (each with `path` and `expected`), in
// order; the first mismatch fails.
template <typename Dependencies>
CommitResult<void> verify_commit_dependencies(int root, const Dependencies& dependencies) {
  for (const auto& dependency : dependencies) {
    if (auto verified = verify_commit_dependency(root, dependency.path, dependency.expected);
        !verified) {
      return verified;
    }
  }
  return {};
}

}  // namespace qor::commit
