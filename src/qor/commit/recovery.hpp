#pragma once
// Recovery of interrupted commits: every transaction workspace left in "transactions" is brought
// to an end. A commit whose completion marker is durable is finished; one without is rolled back
// from its journal; a workspace whose journal never became durable applied nothing and is removed.
// What cannot be decided safely is reported as a conflict and left in place.

#include <cstdint>
#include <vector>

#include "qor/commit/errors.hpp"
#include "qor/commit/rollback.hpp"
#include "qor/commit/runtime_dir.hpp"
#include "qor/store/store.hpp"

namespace qor::commit {

struct RecoveryReport {
  std::vector<RecoveryConflict> conflicts;
  std::uint64_t finalized_commits = 0;
  std::uint64_t rolled_back = 0;
  std::uint64_t cleaned = 0;
  std::uint64_t orphaned = 0;
  // Reserved and Revalidating transactions without a workspace, failed at start-up.
  std::uint64_t abandoned_reservations = 0;
  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

struct RecoveryOptions {
  // At start-up, under the exclusive lock, a transaction still Reserved or Revalidating without
  // a transaction workspace was abandoned by a crash and is failed: a commit reserves under the
  // lock and holds it until its workspace exists.
  bool startup = false;
  // At the end of the pass, still under the lock, the workspace of every conflict is moved to
  // ".qor-runtime/conflict-<id>" (set_aside.hpp); the report still lists the conflicts.
  bool set_aside_conflicts = false;
};

// One pass under the exclusive coordination lock.
CommitResult<RecoveryReport> recover_interrupted_commits(const WorkspaceCapability& capability,
                                                         store::TransactionStore& store,
                                                         RecoveryOptions options = {});

}  // namespace qor::commit
