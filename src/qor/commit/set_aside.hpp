#pragma once
// Setting conflicting transaction workspaces aside. A transaction workspace that recovery could
// neither finish nor roll back would otherwise stay in "transactions" and fail every start-up;
// on request it is moved whole out of "transactions" into the runtime directory as
// "conflict-<name>" (then "-2", "-3" … while that name is taken), where no pass reads it again
// and a person can look at it. Nothing inside it is changed or removed, and the transaction's
// record keeps its state.

#include <string_view>
#include <vector>

#include "qor/commit/errors.hpp"
#include "qor/commit/rollback.hpp"
#include "qor/commit/runtime_dir.hpp"

namespace qor::commit {

inline constexpr std::string_view kConflictPrefix = "conflict-";

// Moves the workspace of each conflict's transaction and makes both directories durable. Runs
// under the exclusive coordination lock.
CommitResult<void> set_aside_conflicts(const RuntimeDirectories& directories,
                                       const std::vector<RecoveryConflict>& conflicts);

}  // namespace qor::commit
