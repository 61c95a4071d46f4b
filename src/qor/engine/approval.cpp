#include "qor/engine/approval.hpp"

#include "qor/try.hpp"

namespace qor::engine {

NativeResult<store::TransactionRecord> approve(const PendingArtifacts& where,
                                               const vfs::TransactionId& id,
                                               const vfs::Digest& principal,
                                               std::uint64_t issued_at_unix_ms,
                                               std::uint64_t expires_at_unix_ms) {
  // Only proof that the transaction exists with an artifact; released at once.
  QOR_TRY(load_pending_artifact(where, id));
  if (expires_at_unix_ms <= issued_at_unix_ms) {
    return std::unexpected(NativeError::approval_window(issued_at_unix_ms, expires_at_unix_ms));
  }
  const store::ApprovalGrant grant =
      store::ApprovalGrant::make(id, principal, issued_at_unix_ms, expires_at_unix_ms);
  store::TransactionRecord record = QOR_TRY(where.store.approval_transition(id, grant));
  QOR_TRY(where.previews.set_state(id, store::TransactionState::Approved));
  return record;
}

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
