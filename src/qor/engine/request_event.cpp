#include "qor/engine/request_event.hpp"

#include <set>
#include <utility>

#include "qor/try.hpp"

namespace qor::engine {

vfs::Digest request_event_id(const vfs::TransactionId& transaction, const vfs::Digest& hook,
                             HookScope scope) {
  std::vector<std::uint8_t> payload;
  payload.reserve(65);
  payload.insert(payload.end(), transaction.bytes().begin(), transaction.bytes().end());
  payload.insert(payload.end(), hook.bytes().begin(), hook.bytes().end());
  payload.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(scope) + 1));
  return vfs::tagged_digest("request-event-v1", payload);
}

ReviewCandidates review_candidates(const PendingArtifact& artifact) {
  ReviewCandidates out;
  // A link's target is offered like a file's bytes: a reviewer must see where a link points.
  auto offer_state = [&](const vfs::VPath& path, const std::optional<vfs::NodeState>& state) {
    if (!state || state->kind == vfs::NodeKind::Directory) return;
    const vfs::Digest* blob = state->content.blob();
    if (blob == nullptr) {
      out.stamp_only = true;  // known only by its stamp
      return;
    }
    out.contents.emplace_back(&path, *blob);
  };
  for (const vfs::CanonicalChange& change : artifact.diff.changes) {
    offer_state(change.path, change.before);
    offer_state(change.path, change.after);
  }
  for (std::size_t i = 0; i < artifact.effects.size(); ++i) {
    if (artifact.effects.kind(i) != vfs::EffectOperation::Kind::ContentRead) continue;
    vfs::Effect effect = artifact.effects[i];
    // The path is the log's own copy, which lives as long as the artifact.
    if (effect.operation.digest) {
      out.contents.emplace_back(&artifact.effects.path(i), *effect.operation.digest);
    }
  }
  return out;
}

namespace {

struct Collected {
  std::vector<ReviewContent> contents;
  bool complete = true;
};

bool is_directory(const std::optional<vfs::NodeState>& state) {
  return !state || state->kind == vfs::NodeKind::Directory;
}

NativeResult<Collected> collect_contents(const policy::Policy& policy,
                                         const vfs::BlobStoreHandle& blobs,
                                         const PendingArtifact& artifact, std::uint64_t budget) {
  Collected out;
  if (budget == 0) {
    for (const vfs::CanonicalChange& change : artifact.diff.changes) {
      if (!is_directory(change.before) || !is_directory(change.after)) out.complete = false;
    }
    for (std::size_t i = 0; i < artifact.effects.size(); ++i) {
      if (artifact.effects.kind(i) == vfs::EffectOperation::Kind::ContentRead) out.complete = false;
    }
    return out;
  }

  ReviewCandidates offered = review_candidates(artifact);
  if (offered.stamp_only) out.complete = false;
  const auto& candidates = offered.contents;

  std::set<std::pair<std::string_view, vfs::Digest>> taken;
  std::uint64_t remaining = budget;
  for (const auto& [path, digest] : candidates) {
    if (!taken.emplace(path->view(), digest).second) continue;
    if (policy.patterns.matches(*path, policy::AccessKind::ContentRead)) {
      out.complete = false;
      continue;
    }
    auto bytes = blobs.read(digest, remaining);
    if (!bytes) {
      if (bytes.error().kind == vfs::BlobStoreError::Kind::TooLarge) {
        out.complete = false;
        continue;
      }
      return std::unexpected(NativeError(std::move(bytes.error())));
    }
    remaining -= bytes->size();
    out.contents.push_back(ReviewContent{*path, digest, std::move(*bytes)});
  }
  return out;
}

}  // namespace

NativeResult<RequestEvent> RequestEvent::build(const policy::Policy& policy,
                                               const vfs::BlobStoreHandle& blobs,
                                               const PendingArtifact& artifact,
                                               const HookSettings& settings,
                                               store::TransactionState state) {
  const vfs::TransactionId id = artifact.transaction_id();
  if (artifact.binding.policy != policy.digest) {
    return std::unexpected(NativeError::hook_configuration_changed(id));
  }
  if (artifact.decision.kind == policy::DecisionKind::Denied) {
    return std::unexpected(NativeError::hook_decision_refused(id, store::TransactionState::Denied));
  }
  const bool pending = artifact.decision.kind == policy::DecisionKind::PendingApproval;
  Collected collected =
      QOR_TRY(collect_contents(policy, blobs, artifact, settings.review_content_bytes));

  RequestEvent event;
  if (pending) event.risk_flags = artifact.decision.risk_flags;
  event.canonical_diff = artifact.diff.changes;
  event.effects = artifact.effects;
  event.contents = std::move(collected.contents);
  event.intent = artifact.intent;
  event.event_id = request_event_id(id, settings.hook_digest, settings.scope);
  event.hook_id = settings.hook_digest;
  event.transaction = id;
  event.binding = artifact.binding;
  event.policy_thresholds = policy.thresholds;
  event.change_metrics = artifact.change_metrics;
  event.counters = artifact.counters;
  event.baseline = pending ? 1 : 0;
  event.evidence_complete = artifact.evidence_complete;
  event.evidence_truncated = artifact.evidence_truncated;
  event.content_complete = collected.complete;
  event.policy_profile = static_cast<std::uint8_t>(policy.profile);
  event.state = state;
  return event;
}

NativeResult<void> check_event_matches(const RequestEvent& prepared, const RequestEvent& rebuilt,
                                       const vfs::TransactionId& prepared_transaction,
                                       store::TransactionState prepared_state) {
  if (rebuilt != prepared || rebuilt.transaction != prepared_transaction ||
      rebuilt.state != prepared_state) {
    return std::unexpected(NativeError::hook_event_mismatch(prepared_transaction));
  }
  return {};
}

}  // namespace qor::engine
