#include "qor/engine/request_event.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// An append reads the file's old content (its ContentRead effect) and then writes the old bytes
// and the new (its ModifyContent, whose before state is the content read). A content grown by
// appends reaches the blob store only when the diff asks for the file's full state, so the read of
// a content that an earlier append of the run grew names bytes never stored on their own: they are
// the first `before.size` bytes of what the file grew into by the end of the chain of appends.
// Storing every such content would make a file written piece by piece cost the square of its
// size; the review reads it instead as that prefix of the chain's last content, which the diff
// stored, and checks it against its digest.
class GrownContents {
 public:
  GrownContents(const PendingArtifact& artifact, const vfs::BlobStoreHandle& blobs)
      : artifact_(artifact), blobs_(blobs) {}

  enum class Found { Bytes, Unavailable, NotGrown };

  // The bytes of `digest` read at `path` by an append, within `maximum`: Bytes, Unavailable
  // (the chain ends in a content the diff did not store, or the bytes do not fit), or NotGrown
  // (no append of the run started from this content at this path).
  NativeResult<Found> find(const vfs::VPath& path, const vfs::Digest& digest, std::uint64_t maximum,
                           std::vector<std::uint8_t>& out) {
    index();
    const vfs::Effect* start = next_append(path, digest);
    if (start == nullptr) return Found::NotGrown;
    const std::uint64_t size = start->operation.before->size;
    if (size > maximum) return Found::Unavailable;
    const vfs::Digest end = chain_end(path, *start->operation.after->content.blob());
    if (!diff_after_.contains(end)) return Found::Unavailable;
    auto source = sources_.find(end);
    if (source == sources_.end()) {
      auto bytes = blobs_.read(end, maximum);
      if (!bytes) {
        if (bytes.error().kind == vfs::BlobStoreError::Kind::TooLarge) return Found::Unavailable;
        return std::unexpected(NativeError(std::move(bytes.error())));
      }
      source = sources_.emplace(end, std::move(*bytes)).first;
    }
    if (source->second.size() < size) return Found::Unavailable;
    out.assign(source->second.begin(), source->second.begin() + static_cast<std::ptrdiff_t>(size));
    if (vfs::blake3_digest(out) != digest) return Found::Unavailable;
    return Found::Bytes;
  }

 private:
  void index() {
    if (indexed_) return;
    indexed_ = true;
    for (const vfs::CanonicalChange& change : artifact_.diff.changes) {
      if (change.after) {
        if (const vfs::Digest* blob = change.after->content.blob()) diff_after_.insert(*blob);
      }
    }
    for (std::size_t i = 0; i < artifact_.effects.size(); ++i) {
      if (artifact_.effects.kind(i) != vfs::EffectOperation::Kind::ModifyContent) continue;
      vfs::Effect effect = artifact_.effects[i];
      const auto& op = effect.operation;
      if (!op.before || !op.after || !op.before->content.blob() || !op.after->content.blob()) {
        continue;
      }
      appends_.emplace(*op.before->content.blob(), std::move(effect));
    }
  }

  // The last content of the chain of appends through `content` at `path`. Each content of a
  // walked chain remembers it, so a file written in k pieces costs k steps in all, not k * k.
  vfs::Digest chain_end(const vfs::VPath& path, const vfs::Digest& content) {
    std::vector<vfs::Digest> walked;
    vfs::Digest end = content;
    for (;;) {
      if (auto known = ends_.find({path.str(), end}); known != ends_.end()) {
        end = known->second;
        break;
      }
      walked.push_back(end);
      const vfs::Effect* next = next_append(path, end);
      if (next == nullptr) break;
      end = *next->operation.after->content.blob();
    }
    for (const vfs::Digest& digest : walked) ends_.emplace(std::pair(path.str(), digest), end);
    return end;
  }

  // The first modification of `path` that started from `content` and grew it.
  const vfs::Effect* next_append(const vfs::VPath& path, const vfs::Digest& content) const {
    auto [first, last] = appends_.equal_range(content);
    for (auto it = first; it != last; ++it) {
      const auto& op = it->second.operation;
      if (op.path == path && op.after->size > op.before->size &&
          *op.after->content.blob() != content) {
        return &it->second;
      }
    }
    return nullptr;
  }

  const PendingArtifact& artifact_;
  const vfs::BlobStoreHandle& blobs_;
  bool indexed_ = false;
  std::set<vfs::Digest> diff_after_;
  std::multimap<vfs::Digest, vfs::Effect> appends_;  // by the content each started from
  std::map<std::pair<std::string, vfs::Digest>, vfs::Digest> ends_;  // by (path, content)
  std::map<vfs::Digest, std::vector<std::uint8_t>> sources_;
};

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
  GrownContents grown(artifact, blobs);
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
      std::vector<std::uint8_t> prefix;
      const auto found = QOR_TRY(grown.find(*path, digest, remaining, prefix));
      if (found == GrownContents::Found::NotGrown) {
        return std::unexpected(NativeError(std::move(bytes.error())));
      }
      if (found == GrownContents::Found::Unavailable) {
        out.complete = false;
        continue;
      }
      bytes = std::move(prefix);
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
