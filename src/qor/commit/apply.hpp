#pragma once
// Applying one plan operation to the real workspace: exactly one rename, hard link, directory
// creation or permission change beneath the operation's pinned parent, then a proof that the node
// now there is the planned one, then a flush of the node and its parent. The returned witness
// goes into the operation's done record.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/commit/journal.hpp"
#include "qor/commit/plan.hpp"
#include "qor/store/store.hpp"

namespace qor::commit {

struct AppliedOperation {
  JournalWitness witness;  // the node the operation left at its path (Quarantine: in quarantine)
  // CreateDirectory: the created directory's path and handle, a parent for later operations.
  std::optional<vfs::VPath> created_path;
  hostfs::UniqueFd created;
};

CommitResult<AppliedOperation> apply_commit_operation(const vfs::TransactionId& id,
                                                      std::uint32_t index,
                                                      const CommitOperation& operation, int parent,
                                                      int stage, int quarantine);

// Whether the node `name` beneath `directory` (a quarantine entry) is the node `expected`
// describes. An uncaptured stamp is compared without its change time, which the move changed.
std::expected<bool, CaptureError> quarantined_node_matches(int directory, const vfs::VPath& name,
                                                           const vfs::NodeState& expected);

// A fresh read-only descriptor of the directory `leaf` beneath `parent`.
hostfs::IoResult<hostfs::UniqueFd> open_directory_beneath(int parent, std::string_view leaf);

// Sets the permission bits of an open directory through a fresh descriptor of ".".
hostfs::IoResult<void> chmod_directory(int directory, std::uint32_t mode);

}  // namespace qor::commit
