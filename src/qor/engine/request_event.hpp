#pragma once
// The request event of a commit hook: everything the host's hook may look at, frozen from the
// pending artifact, the runtime's policy and the hook settings. A hook decision is accepted only
// for an event equal in every field to one rebuilt from the durable artifact, so two builds over
// the same inputs must give equal events; building reads blobs and writes nothing.
//
// The event id names the pair (transaction, hook configuration): the "request-event-v1" digest
// of the 32-byte transaction id, the 32-byte hook digest and one byte, the scope plus one.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/engine/artifact.hpp"
#include "qor/engine/config.hpp"
#include "qor/engine/native_error.hpp"
#include "qor/policy/policy.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

// A file offered for review: its path, its content digest and the whole content.
struct ReviewContent {
  vfs::VPath path;
  vfs::Digest blob;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ReviewContent&, const ReviewContent&) = default;
};

struct RequestEvent {
  std::vector<policy::RiskFlag> risk_flags;  // empty for an auto-approved decision
  std::vector<vfs::CanonicalChange> canonical_diff;
  vfs::EffectLog effects;
  std::vector<ReviewContent> contents;
  std::optional<std::string> intent;
  vfs::Digest event_id;
  vfs::Digest hook_id;
  vfs::TransactionId transaction;
  vfs::TransactionBinding binding;  // the seven digests and the intent digest
  policy::PolicyThresholds policy_thresholds;
  policy::ChangeMetrics change_metrics;
  host::EffectCounters counters;
  std::uint16_t schema_version = 1;
  std::uint8_t baseline = 0;  // 1: review required (pending approval), 0: auto-approved
  bool evidence_complete = false;
  bool evidence_truncated = false;
  bool content_complete = false;
  std::uint8_t policy_profile = 0;
  store::TransactionState state = store::TransactionState::AutoApproved;

  // Fails with kind 20 when the artifact was bound to another policy, kind 23 for a denied
  // decision, kind 1 when a review blob cannot be read for a reason other than its size.
  static NativeResult<RequestEvent> build(const policy::Policy& policy,
                                          const vfs::BlobStoreHandle& blobs,
                                          const PendingArtifact& artifact,
                                          const HookSettings& settings,
                                          store::TransactionState state);

  friend bool operator==(const RequestEvent&, const RequestEvent&) = default;
};

// What a review may show of an artifact, in the order it is offered: the before and after
// contents of every changed file or link, then the content each content read of the run saw.
// The paths point into the artifact. `stamp_only`: a changed file is known only by its stamp,
// so no review of it can be complete.
struct ReviewCandidates {
  std::vector<std::pair<const vfs::VPath*, vfs::Digest>> contents;
  bool stamp_only = false;
};
ReviewCandidates review_candidates(const PendingArtifact& artifact);

// The "request-event-v1" digest of (transaction, hook digest, scope).
vfs::Digest request_event_id(const vfs::TransactionId& transaction, const vfs::Digest& hook,
                             HookScope scope);

// Accepts a rebuilt event only when it equals the prepared one in every field, names the
// transaction of the preparation and carries the prepared state; otherwise kind 21.
NativeResult<void> check_event_matches(const RequestEvent& prepared, const RequestEvent& rebuilt,
                                       const vfs::TransactionId& prepared_transaction,
                                       store::TransactionState prepared_state);

}  // namespace qor::engine
