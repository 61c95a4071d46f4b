/*
 * Takes a transaction from its pending artifact to a prepared commit, with a frozen request event
 * where a hook applies. The order matters: the depth check comes before anything is stored, and
 * the event is built last, from the state the store reports.
 */
#include "qor/engine/prepare.hpp"

#include "qor/try.hpp"

namespace qor::engine {

bool hook_covers(HookScope scope, store::TransactionState state) {
  if (state == store::TransactionState::PendingApproval) return true;
  return scope == HookScope::AllRequests && state == store::TransactionState::AutoApproved;
}

NativeResult<PreparedCommit> prepare_commit(const PendingArtifacts& where,
                                            const policy::Policy& policy,
                                            const std::optional<HookSettings>& hook,
                                            bool check_result_depth, const vfs::TransactionId& id) {
  const PendingArtifact artifact = QOR_TRY(load_pending_artifact(where, id));
  QOR_TRY(host::check_value_depth(artifact.result, check_result_depth));
  QOR_TRY(store_pending_artifact(where, artifact));
  // Storing returns early when a record already exists, so the state is taken from the record and
  // not from the loaded artifact.
  const store::TransactionRecord record = QOR_TRY(where.store.get(id));
  PreparedCommit prepared{id, record.state, nullptr};
  if (!hook || !hook_covers(hook->scope, record.state)) return prepared;
  RequestEvent event =
      QOR_TRY(RequestEvent::build(policy, where.blobs, artifact, *hook, record.state));
  prepared.event = std::make_unique<const RequestEvent>(std::move(event));
  return prepared;
}

}  // namespace qor::engine
