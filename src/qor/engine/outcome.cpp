// Outcome recording: a judged run is bound to everything it depends on, gets its transaction id,
// and is left where the rest of the system looks for it. A transaction gets exactly one store
// record, written directly in the state of its decision; the steps before it are checked against
// the transition table but never stored.
//
//   decision        mode      left behind                                  durable
//   denied          either    record Denied                                record only
//   auto-approved   PREVIEW   preview map entry (cached state AutoApproved) nothing
//   auto-approved   AUTO      artifact blob, record AutoApproved, commit    yes
//   pending         either    artifact blob, record PendingApproval         yes
//
// The blob is written before its record, so a failure between the two leaves an unreferenced
// blob and no record.

#include <utility>

#include "qor/engine/request_steps.hpp"
#include "qor/engine/runtime_core.hpp"
#include "qor/try.hpp"

namespace qor::engine {

using store::TransactionState;

namespace {

TransactionState state_of(policy::DecisionKind decision) {
  switch (decision) {
    case policy::DecisionKind::Denied:
      return TransactionState::Denied;
    case policy::DecisionKind::AutoApproved:
      return TransactionState::AutoApproved;
    case policy::DecisionKind::PendingApproval:
      break;
  }
  return TransactionState::PendingApproval;
}

// Created -> Running -> VirtualComplete -> the decision's state.
NativeResult<void> check_state_path(TransactionState decided) {
  const TransactionState path[] = {TransactionState::Created, TransactionState::Running,
                                   TransactionState::VirtualComplete, decided};
  for (std::size_t i = 0; i + 1 < std::size(path); ++i) {
    if (!store::is_valid_transition(path[i], path[i + 1])) {
      return std::unexpected(
          NativeError(store::StoreError::invalid_transition(path[i], path[i + 1])));
    }
  }
  return {};
}

ArtifactDecision artifact_decision(const policy::PolicyEvaluation& evaluation) {
  ArtifactDecision d;
  d.kind = evaluation.decision.kind();
  // Only a pending approval carries metrics, flags and the deciding policy in the artifact; an
  // auto-approved one reads back without them.
  if (d.kind == policy::DecisionKind::PendingApproval) {
    d.metrics = evaluation.metrics;
    d.risk_flags = evaluation.decision.risk_flags();
    d.policy_digest = evaluation.digest;
  }
  return d;
}

PendingArtifact assemble_artifact(JudgedRun& run, const vfs::TransactionBinding& binding,
                                  std::vector<vfs::CanonicalChange> receipt_changes,
                                  TransactionState state) {
  PendingArtifact a;
  a.binding = binding;
  a.intent = run.request.intent;
  a.change_metrics = run.evaluation.metrics;
  a.effects = run.overlay.effects();
  // The effect list is the overlay's whole log: an artifact holding more effects than its
  // limit is refused by the encoder, never cut short.
  a.evidence_complete = true;
  a.evidence_truncated = false;
  a.decision = artifact_decision(run.evaluation);
  a.result = std::move(run.outcome.result);
  a.stdout_text = std::move(run.outcome.stdout_text);
  a.counters = run.outcome.counters;
  a.timings = run.timings;
  a.diff = std::move(run.diff);
  a.read_set = run.overlay.reads();
  a.write_set = run.overlay.writes();
  a.receipt_changes = std::move(receipt_changes);
  a.state = state;
  return a;
}

void measure(StageTimings& timings, StageClock::time_point bind_started,
             StageClock::time_point started) {
  const StageClock::time_point now = StageClock::now();
  timings.bind_and_store = stage_ns(bind_started, now);
  timings.total = stage_ns(started, now);
}

// The receipt of a denied transaction: there is no artifact, so it is built from the run.
ReceiptData denied_receipt(JudgedRun& run, const vfs::TransactionId& id,
                           std::vector<vfs::CanonicalChange> changes) {
  ReceiptData r;
  r.transaction = id;
  r.base_snapshot = run.snapshot->digest();
  r.state = TransactionState::Denied;
  r.decision = policy::DecisionKind::Denied;
  r.deny_reason = run.evaluation.decision.reason();
  r.diff = run.diff.digest;
  r.changed_paths = run.diff.changes.size();
  r.changes = std::move(changes);
  r.result = std::move(run.outcome.result);
  r.stdout_text = std::move(run.outcome.stdout_text);
  r.counters = run.outcome.counters;
  r.timings = run.timings;
  return r;
}

}  // namespace

ReceiptData receipt_of_artifact(PendingArtifact&& artifact, TransactionState state) {
  ReceiptData r;
  r.transaction = artifact.transaction_id();
  r.base_snapshot = artifact.binding.base_snapshot;
  r.state = state;
  r.decision = artifact.decision.kind;
  if (artifact.decision.kind == policy::DecisionKind::PendingApproval) {
    r.risk_flags = std::move(artifact.decision.risk_flags);
  }
  r.diff = artifact.binding.diff;
  r.changed_paths = artifact.diff.changes.size();
  r.changes = std::move(artifact.receipt_changes);
  r.result = std::move(artifact.result);
  r.stdout_text = std::move(artifact.stdout_text);
  r.counters = artifact.counters;
  r.timings = artifact.timings;
  return r;
}

NativeResult<ReceiptData> record_outcome(RuntimeCore& core, JudgedRun run) {
  const StageClock::time_point bind_started = StageClock::now();
  const RuntimeConfig& config = core.config();

  const vfs::TransactionBinding binding = compute_binding(
      run.snapshot->digest(), run.diff.digest, run.overlay.reads(), run.overlay.writes(),
      run.request.program, run.request.intent, config.policy.digest, run.runtime_config);
  const vfs::TransactionId id = vfs::transaction_digest(binding);

  const policy::DecisionKind decision = run.evaluation.decision.kind();
  const TransactionState decided = state_of(decision);
  QOR_TRY(check_state_path(decided));

  std::vector<vfs::CanonicalChange> changes;
  if (run.request.detail == ReceiptDetail::Full) changes = run.diff.changes;
  measure(run.timings, bind_started, run.started);

  if (decision == policy::DecisionKind::Denied) {
    store::TransactionRecord record;
    record.id = id;
    record.base_snapshot = binding.base_snapshot;
    record.state = TransactionState::Denied;
    QOR_TRY(core.store().insert(record));
    measure(run.timings, bind_started, run.started);
    return denied_receipt(run, id, std::move(changes));
  }

  const bool preview_only =
      decision == policy::DecisionKind::AutoApproved && run.request.mode == RunMode::Preview;
  PendingArtifact artifact = assemble_artifact(run, binding, std::move(changes), decided);
  const ArtifactLimits& limits = config.artifact_limits;

  if (preview_only) {
    // Encoded only to learn the size the map accounts for; nothing durable is written.
    const std::uint64_t encoded_size = QOR_TRY(encode_pending_artifact(artifact, limits)).size();
    measure(artifact.timings, bind_started, run.started);
    ReceiptData receipt = receipt_of_artifact(copy_pending_artifact(artifact), decided);
    QOR_TRY(core.previews().insert(std::move(artifact), encoded_size));
    // The preview is the only thing that knows its blobs until it is persisted or discarded.
    if (store::HoldScope* holds = store::HoldScope::current()) holds->keep_for_preview(id);
    return receipt;
  }

  // The encoding keeps the timings of the assembly; the receipt shows them after the record.
  const std::vector<std::uint8_t> bytes = QOR_TRY(encode_pending_artifact(artifact, limits));
  const vfs::Digest blob = QOR_TRY(core.blobs().write(bytes));
  store::TransactionRecord record;
  record.id = id;
  record.base_snapshot = binding.base_snapshot;
  record.state = decided;
  record.artifact = blob;
  QOR_TRY(core.store().insert(record));
  measure(artifact.timings, bind_started, run.started);
  ReceiptData receipt = receipt_of_artifact(std::move(artifact), decided);

  if (run.request.mode != RunMode::Auto || decision != policy::DecisionKind::AutoApproved) {
    return receipt;
  }
  // The reservation of an auto-approved transaction does not consult the time.
  ReceiptData committed = QOR_TRY(core.commit_or_prepare_hook(id, 0));
  committed.timings.total = stage_ns(run.started, StageClock::now());
  return committed;
}

NativeResult<ReceiptData> RuntimeCore::commit_or_prepare_hook(const vfs::TransactionId& id,
                                                              std::uint64_t now_unix_ms) {
  if (config_.hook) {
    PreparedCommit prepared = QOR_TRY(prepare_commit(id));
    if (prepared.event) {
      std::shared_ptr<const RequestEvent> event = std::move(prepared.event);
      return std::unexpected(
          NativeError::hook_required(event, event->hook_id, event->event_id, id));
    }
  }
  return commit(id, now_unix_ms);
}

}  // namespace qor::engine
