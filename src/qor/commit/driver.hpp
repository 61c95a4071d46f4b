#pragma once
// The commit driver: the only writer of the real workspace. Given a reserved transaction and its
// validated plan, it persists the plan, stages the content, revalidates under the exclusive
// coordination lock, and applies the operations through the journal, every durable step flushed
// before the next starts, so that recovery can decide from the transaction workspace alone
// whether to finish the commit (completion marker present) or roll it back.
//
// Named checkpoints: the "commit." rows of hostfs/checkpoints.def, in the order a commit passes
// them (the per-operation ones once per operation).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/commit/markers.hpp"
#include "qor/commit/plan.hpp"
#include "qor/commit/runtime_dir.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

// Where the process-local preview of a transaction lives until it is committed; the engine
// implements it. Discarding a preview that does not exist succeeds.
class PreviewMap {
 public:
  virtual ~PreviewMap() = default;
  virtual std::expected<void, std::string> discard_preview(const vfs::TransactionId& id) = 0;
};

// Everything one commit needs; the plan was built from the transaction's validated diff.
struct CommitRequest {
  const WorkspaceCapability& capability;
  store::TransactionStore& store;
  store::TransactionStore::Reservation reservation;
  const CommitPlan& plan;
  const vfs::ReadDependencies& reads;
  const vfs::WriteBases& writes;
  std::string blob_store_path;    // names the blob store in a corruption failure
  PreviewMap* preview = nullptr;  // none: nothing to discard
  // The exclusive coordination lock, when the caller took it before the reservation; none: the
  // driver takes it itself once the plan is encoded.
  CoordinationLock::ExclusiveGuard* held = nullptr;
};

struct CommitOutcome {
  bool committed = true;
  std::uint64_t commit_operations = 0;
  std::uint64_t verified_paths = 0;
  bool cleanup_pending = false;  // the transaction workspace could not be removed afterwards
  std::uint64_t commit_ns = 0;
};

// The commit's own result, and the failure to discard its preview, if any. A commit that reached
// its completion marker is reported as committed even when the discard fails afterwards.
struct CommitReport {
  CommitResult<CommitOutcome> result;
  std::optional<std::string> preview_error;
};

CommitReport commit_transaction(const CommitRequest& request);

// Moves the transaction from Reserved to Failed and gives `error` back, or the store's error
// when that move fails.
CommitError fail_reserved_commit(store::TransactionStore& store, const vfs::TransactionId& id,
                                 CommitError error);

// Opens the parent directory of every operation path that the transaction observed present and
// proves it unchanged since; a changed or vanished parent is a stale conflict.
CommitResult<PinnedDirectories> pin_commit_parents(const WorkspaceCapability& capability,
                                                   const vfs::ReadDependencies& reads,
                                                   std::span<const CommitOperation> operations);

}  // namespace qor::commit
