/*
 * Records consent to a pending transaction, checks before a commit that the consent has begun, and
 * extracts what a receipt shows of a pending artifact. The store's record decides what state a
 * transaction is in; the preview map follows it. For that reason approval looks at the store first
 * and touches the map only after the store has accepted the transition.
 */
#include "qor/engine/approval.hpp"

#include "qor/try.hpp"

namespace qor::engine {

NativeResult<store::TransactionRecord> approve(const PendingArtifacts& where,
                                               const vfs::TransactionId& id,
                                               const vfs::Digest& principal,
                                               std::uint64_t issued_at_unix_ms,
                                               std::uint64_t expires_at_unix_ms) {
  // A settled transaction answers with its state: its artifact may be reclaimed.
  if (auto settled = QOR_TRY(settled_record(where, id))) {
    if (settled->state == store::TransactionState::Denied) {
      return std::unexpected(NativeError::transaction_denied(id, "approved"));
    }
    // The conflict names the state approval needs, PendingApproval, and the settled state found
    // instead.
    return std::unexpected(NativeError(store::StoreError::state_conflict(
        id, store::TransactionState::PendingApproval, settled->state)));
  }
  // Only proof that the transaction exists with an artifact; released at once.
  if (auto loaded = load_pending_artifact(where, id); !loaded) {
    return std::unexpected(
        explain_missing_artifact(where, id, std::move(loaded.error()), "approved"));
  }
  // Equal times are refused too: a grant from 1000 to 1000 would hold at no instant, because the
  // expiry itself is already outside the grant.
  if (expires_at_unix_ms <= issued_at_unix_ms) {
    return std::unexpected(NativeError::approval_window(issued_at_unix_ms, expires_at_unix_ms));
  }
  const store::ApprovalGrant grant =
      store::ApprovalGrant::make(id, principal, issued_at_unix_ms, expires_at_unix_ms);
  // The store moves first. If it refuses, the function returns here and the preview keeps its old
  // state, so the map does not show an approval the store rejected.
  store::TransactionRecord record = QOR_TRY(where.store.approval_transition(id, grant));
  QOR_TRY(where.previews.set_state(id, store::TransactionState::Approved));
  return record;
}

NativeError explain_missing_artifact(const PendingArtifacts& where, const vfs::TransactionId& id,
                                     NativeError error, std::string_view action) {
  if (error.kind() != NativeErrorKind::NoDurableArtifact) return error;
  auto record = where.store.get(id);
  // A failed lookup does not replace the caller's error; only a record that is certainly Denied
  // changes the answer.
  if (!record || record->state != store::TransactionState::Denied) return error;
  return NativeError::transaction_denied(id, std::string(action));
}

NativeResult<void> check_approval_started(store::TransactionStore& store,
                                          const vfs::TransactionId& id, std::uint64_t now_unix_ms) {
  auto record = store.get(id);
  // The reservation reports an unknown transaction or a store failure itself.
  if (!record || record->state != store::TransactionState::Approved || !record->approval) {
    return {};
  }
  // The issue time itself is inside the grant: with an issue time of 1000, 999 is refused and 1000
  // passes.
  if (now_unix_ms < record->approval->issued_at_unix_ms) {
    return std::unexpected(
        NativeError::approval_not_yet_valid(id, record->approval->issued_at_unix_ms, now_unix_ms));
  }
  return {};
}

// Loads an artifact of its own and moves the large fields out of it, so nothing may use those
// fields afterwards. The state shown is the caller's argument, not the one the loaded artifact
// carries.
NativeResult<ReceiptView> pending_artifact_view(const PendingArtifacts& where,
                                                const vfs::TransactionId& id,
                                                store::TransactionState state) {
  PendingArtifact artifact = QOR_TRY(load_pending_artifact(where, id));
  ReceiptView view;
  view.changes = std::move(artifact.receipt_changes);
  view.stdout_text = std::move(artifact.stdout_text);
  view.result = std::move(artifact.result);
  view.decision = std::move(artifact.decision);
  view.counters = artifact.counters;
  view.timings = artifact.timings;
  view.state = state;
  return view;
}

}  // namespace qor::engine
