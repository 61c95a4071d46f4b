#pragma once
// Preparing a commit: the artifact is made durable and, when the runtime's commit hook covers
// the transaction's state, its request event is frozen for the host's hook.

#include <memory>
#include <optional>

#include "qor/engine/config.hpp"
#include "qor/engine/native_error.hpp"
#include "qor/engine/pending.hpp"
#include "qor/engine/request_event.hpp"

namespace qor::engine {

struct PreparedCommit {
  vfs::TransactionId id;
  store::TransactionState state = store::TransactionState::AutoApproved;
  std::unique_ptr<const RequestEvent> event;  // none: no hook decision is needed
};

// REVIEW_REQUIRED covers PendingApproval; ALL_REQUESTS covers AutoApproved as well.
bool hook_covers(HookScope scope, store::TransactionState state);

// Loads the artifact, refuses a result nested deeper than the host can convert (when
// `check_result_depth`), makes the artifact durable, reads the record's state again and builds
// the event when the hook covers that state.
NativeResult<PreparedCommit> prepare_commit(const PendingArtifacts& where,
                                            const policy::Policy& policy,
                                            const std::optional<HookSettings>& hook,
                                            bool check_result_depth, const vfs::TransactionId& id);

}  // namespace qor::engine
