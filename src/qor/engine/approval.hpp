#pragma once
// Approvals of transactions the policy put up for review, and the receipt view of a pending
// artifact. An approval is a principal's consent to exactly one transaction for a bounded time,
// recorded durably with the move to Approved. Its expiry is not compared with any clock here: the
// store compares it with the caller's time when the transaction is reserved for commit.

#include <cstdint>
#include <string_view>

#include "qor/engine/artifact.hpp"
#include "qor/engine/native_error.hpp"
#include "qor/engine/pending.hpp"

namespace qor::engine {

// Proves the transaction has an artifact, refuses an expiry that does not follow the issue time,
// then moves the store record from PendingApproval to Approved with the grant and updates a
// preview of the map, if there is one. The store's locks and the map's mutex are never held at
// once. Gives the new record.
NativeResult<store::TransactionRecord> approve(const PendingArtifacts& where,
                                               const vfs::TransactionId& id,
                                               const vfs::Digest& principal,
                                               std::uint64_t issued_at_unix_ms,
                                               std::uint64_t expires_at_unix_ms);

// A missing artifact said plainly: when `error` is "no durable pending artifact" for a
// transaction the store holds as Denied, the denial instead (the transaction cannot be
// `action`, "approved" or "committed"); any other error unchanged.
NativeError explain_missing_artifact(const PendingArtifacts& where, const vfs::TransactionId& id,
                                     NativeError error, std::string_view action);

// A grant holds for issued_at <= now < expires_at. The store refuses a commit at or after the
// expiry when it reserves the transaction (and records it Expired); this refuses one before the
// issue time and leaves the transaction Approved. Other states pass: the reservation judges them.
// A grant never changes once given, so the look ahead of the reservation cannot go stale.
NativeResult<void> check_approval_started(store::TransactionStore& store,
                                          const vfs::TransactionId& id, std::uint64_t now_unix_ms);

// What a receipt shows of a pending artifact; the diff, effects, dependency sets and binding are
// left behind.
struct ReceiptView {
  std::vector<vfs::CanonicalChange> changes;  // filled only for a full-detail request
  std::string stdout_text;
  interp::PlumoObject result;
  ArtifactDecision decision;
  host::EffectCounters counters;
  StageTimings timings;
  store::TransactionState state = store::TransactionState::AutoApproved;
};

// The receipt part of the transaction's artifact, wherever it is, shown in `state`.
NativeResult<ReceiptView> pending_artifact_view(const PendingArtifacts& where,
                                                const vfs::TransactionId& id,
                                                store::TransactionState state);

}  // namespace qor::engine
