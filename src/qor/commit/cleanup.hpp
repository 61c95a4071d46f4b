#pragma once
// Removal of a finished transaction workspace in two durable steps: the directory is first
// renamed out of "transactions" into the runtime directory as "retired-<name>", then its tree is
// removed. A crash during the removal leaves only a retired tree, which the next recovery pass
// removes, never a half-removed workspace that recovery would have to read.

#include <string>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/commit/runtime_dir.hpp"

namespace qor::commit {

inline constexpr std::string_view kRetiredPrefix = "retired-";

CommitResult<void> retire_transaction_workspace(const RuntimeDirectories& directories,
                                                std::string_view name);

// Removes every retired tree left by an interrupted removal.
CommitResult<void> remove_retired_workspaces(const RuntimeDirectories& directories);

}  // namespace qor::commit
