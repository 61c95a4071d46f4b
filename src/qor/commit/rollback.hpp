#pragma once
// Rollback of an interrupted commit: its started operations are undone in reverse plan order,
// each only after proving that the node is exactly what the commit put there (or moved away).
// Whatever cannot be proven stops the rollback with a conflict and is left for a person.
//
// A rollback is not journaled, so a crash in the middle of one leaves some operations undone.
// Running it again recognises an operation that is already undone and passes over it, instead of
// taking the missing node as a conflict.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qor/commit/capture_error.hpp"
#include "qor/commit/journal.hpp"
#include "qor/commit/plan.hpp"

namespace qor::commit {

struct RecoveryConflict {
  vfs::TransactionId id;
  std::optional<vfs::VPath> path;  // none: the transaction as a whole
  std::string reason;
  friend bool operator==(const RecoveryConflict&, const RecoveryConflict&) = default;
};

// Success, or the first conflict; no other error escapes.
std::expected<void, RecoveryConflict> rollback_commit(int workspace, const CommitPlan& plan,
                                                      const JournalInspection& journal, int stage,
                                                      int quarantine);

// Both entries present, of one kind and one identity.
std::expected<bool, CaptureError> same_staged_inode(int parent, const vfs::VPath& leaf, int stage,
                                                    const vfs::VPath& staged);

}  // namespace qor::commit
