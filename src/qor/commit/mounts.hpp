#pragma once
// Commits never cross a mount point. Staging, quarantine and the installs are renames and hard
// links between the transaction workspace and the workspace, which no file system does across
// mounts: a change below a file system mounted inside the workspace would fail half-way through
// the apply. Such a commit is refused before it stages anything, naming the mount point.

#include <span>

#include "qor/commit/errors.hpp"
#include "qor/commit/plan.hpp"

namespace qor::commit {

// Fails with the capture I/O failure "check commit file system" at the first operation path
// whose parent (or, for a Quarantine, whose node) lies on another mount than the transaction
// workspace `transaction_workspace` (bind mounts included: they share their source's device);
// its error names the mount point. Parents that do not exist yet are created by the commit in
// their own parent's mount.
CommitResult<void> refuse_foreign_file_systems(int workspace_root, int transaction_workspace,
                                               std::span<const CommitOperation> operations);

}  // namespace qor::commit
