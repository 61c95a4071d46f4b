// The engine's side of a commit: everything before the durable protocol of the commit driver and
// the receipt after it.
//
//   before any lock, no store change on failure:
//     load the artifact (preview map first) | result depth | make a preview durable
//     | validate the diff against the binding
//   under the exclusive coordination lock, from here to the end:
//     reserve in the store at the caller's time
//   after the reservation, a failure moves the transaction from Reserved to Failed:
//     build the plan | commit_transaction (plan file, stage, revalidate, apply, verify, marker)
//
// The lock comes before the reservation, so that a Reserved transaction without a transaction
// workspace, seen under the lock, belongs to a commit that died, and start-up recovery fails it.
//
// Every commit that got past the reservation forgets the transaction's preview. A failure to do
// so is reported by the driver beside the commit's own result and never replaces it: a commit
// that reached Committed succeeds, and a failed one keeps its own error, so that a commit that
// needs recovery is still seen as one.

#include <utility>

#include "qor/engine/request_steps.hpp"
#include "qor/engine/runtime_core.hpp"
#include "qor/try.hpp"

namespace qor::engine {

NativeResult<ReceiptData> RuntimeCore::commit(const vfs::TransactionId& id,
                                              std::uint64_t now_unix_ms) {
  // A settled transaction answers with its state: its artifact may be reclaimed.
  if (auto settled = QOR_TRY(settled_record(pending_artifacts(), id))) {
    if (settled->state == store::TransactionState::Denied) {
      return std::unexpected(NativeError::transaction_denied(id, "committed"));
    }
    return std::unexpected(NativeError(store::StoreError::not_reservable(id, settled->state)));
  }
  PendingArtifact artifact = QOR_TRY(load_pending_artifact(id));
  QOR_TRY(host::check_value_depth(artifact.result, config_.check_result_depth));
  QOR_TRY(store_pending_artifact(artifact));
  QOR_TRY(commit::validate_commit_diff(commit::CommitEvidence{
      artifact.binding, artifact.diff, artifact.read_set, read_set_digest(artifact.read_set),
      artifact.write_set, write_set_digest(artifact.write_set)}));
  QOR_TRY(check_approval_started(store_, id, now_unix_ms));
  auto locked = capability_.directories.lock->lock_exclusive();
  if (!locked) {
    return std::unexpected(NativeError(
        commit::CommitError::io("acquire exclusive workspace lock", std::move(locked.error()))));
  }
  commit::CoordinationLock::ExclusiveGuard guard = std::move(*locked);
  const store::TransactionStore::Reservation reservation =
      QOR_TRY(store_.reservation_transition(id, now_unix_ms));

  const StageClock::time_point commit_started = StageClock::now();
  auto plan = commit::CommitPlan::build(artifact.diff, artifact.write_set, artifact.read_set,
                                        artifact.binding, config_.max_commit_operations,
                                        config_.max_commit_path_bytes);
  if (!plan) {
    commit::CommitError failed =
        commit::fail_reserved_commit(store_, id, commit::CommitError(plan.error()));
    (void)commit_preview_seam().discard_preview(id);
    return std::unexpected(NativeError(std::move(failed)));
  }
  commit::CommitReport report = commit::commit_transaction(
      commit::CommitRequest{capability_, store_, reservation, *plan, artifact.read_set,
                            artifact.write_set, blob_store_path(), &commit_preview_seam(), &guard});
  const std::uint64_t commit_ns = stage_ns(commit_started, StageClock::now());
  if (!report.result) return std::unexpected(NativeError(std::move(report.result.error())));

  const commit::CommitOutcome& outcome = *report.result;
  ReceiptData receipt =
      receipt_of_artifact(std::move(artifact), store::TransactionState::Committed);
  receipt.commit =
      ReceiptCommit{outcome.commit_operations, outcome.verified_paths, outcome.cleanup_pending};
  receipt.timings.commit = commit_ns;
  receipt.timings.total = host::saturating_add(receipt.timings.total, commit_ns);
  return receipt;
}

}  // namespace qor::engine
