// One request from the program text to a judged run: the program budget, the capture of the
// workspace under the shared coordination lock, the run (in a pooled worker or in process), the
// result checks, the canonical diff, the policy decision and the review contents a commit hook
// will be shown. Outcome recording (outcome.cpp) takes it from there.
//
// The shared lock covers the capture and its two verifications only: no lock is held while the
// program runs or the outcome is judged. A file read later through the snapshot's lazy cells is
// protected by its stamp comparison instead, so a commit that changed it meanwhile is refused,
// never shown.

#include <limits>
#include <utility>

#include "qor/engine/request_steps.hpp"
#include "qor/engine/runtime_core.hpp"
#include "qor/try.hpp"

namespace qor::engine {

std::uint64_t stage_ns(StageClock::time_point start, StageClock::time_point end) {
  if (end <= start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns);
}

namespace {

// Verify, capture, verify again, all under LOCK_SH; a second verification that fails wins over a
// capture failure. The release's own failure is ignored.
NativeResult<vfs::SharedSnapshot> capture_under_shared_lock(
    const RuntimeConfig& config, const commit::WorkspaceCapability& cap) {
  auto guard = cap.directories.lock->lock_shared();
  if (!guard) {
    return std::unexpected(
        NativeError(commit::CommitError::io("acquire shared workspace lock", guard.error())));
  }
  if (auto verified = commit::verify_pinned_workspace(cap); !verified) {
    guard->release();
    return std::unexpected(NativeError(std::move(verified.error())));
  }
  const commit::CaptureLimits limits{config.max_snapshot_nodes, config.max_snapshot_depth,
                                     config.max_snapshot_file_bytes};
  auto snapshot = commit::capture_workspace_snapshot(cap, limits);
  auto verified = commit::verify_pinned_workspace(cap);
  guard->release();
  if (!verified) return std::unexpected(NativeError(std::move(verified.error())));
  if (!snapshot) return std::unexpected(NativeError(commit::CommitError(snapshot.error())));
  return std::move(*snapshot);
}

bool hook_reviews(const RuntimeConfig& config, const vfs::CanonicalDiff& diff,
                  policy::DecisionKind decision) {
  if (!config.hook || config.hook->review_content_bytes == 0 || diff.changes.empty()) {
    return false;
  }
  if (decision == policy::DecisionKind::PendingApproval) return true;
  return decision == policy::DecisionKind::AutoApproved &&
         config.hook->scope == HookScope::AllRequests;
}

// Reads now, within the review budget, the base content of every changed path whose content is
// not known yet, so that the diff names it by digest and the hook sees what the workspace held
// at capture time. Protected paths, directories, created paths and nodes larger than what
// remains are passed over (a later, smaller one may still fit).
NativeResult<void> read_review_contents(const RuntimeConfig& config, const vfs::Snapshot& snapshot,
                                        const vfs::CanonicalDiff& diff) {
  std::uint64_t remaining = config.hook->review_content_bytes;
  for (const vfs::CanonicalChange& change : diff.changes) {
    if (!change.before) continue;
    if (config.policy.patterns.matches(change.path, policy::AccessKind::ContentRead)) continue;
    vfs::SharedNode node = snapshot.get(change.path);
    if (!node || node->kind() == vfs::NodeKind::Directory) continue;
    const vfs::LazyContent* lazy = node->lazy();
    if (lazy == nullptr || lazy->captured()) continue;
    const std::uint64_t size = node->state().size;
    if (size > remaining) continue;
    auto read = node->full_state(change.path, *snapshot.blob_store());
    if (!read) return std::unexpected(NativeError(vfs::VfsError::from_snapshot(read.error())));
    remaining -= size;
  }
  return {};
}

policy::PolicyEvaluation judge(const RuntimeConfig& config, const vfs::CanonicalDiff& diff,
                               const vfs::Overlay& overlay, const host::RunOutcome& outcome,
                               const vfs::Snapshot& snapshot) {
  policy::PolicyEvaluation evaluation = policy::evaluate_policy(
      config.policy, policy::PolicyInputs{diff, overlay.effects(), outcome.denied_accesses,
                                          snapshot.node_count()});
  if (auto denied = capture_limit_denial(config, snapshot, diff)) evaluation.decision = *denied;
  return evaluation;
}

// A commit installs every change beneath its parent as the run found it: the parent of each
// changed path is a dependency of the transaction, observed as a directory (pinned and compared
// by kind and mode when the commit applies), absent, or a node that the commit itself replaces by
// a directory. The overlay's operations check a parent without recording it, so the observation
// is recorded here, before the binding covers the read set.
void record_parent_dependencies(vfs::Overlay& overlay, const vfs::CanonicalDiff& diff) {
  for (const vfs::CanonicalChange& change : diff.changes) {
    if (auto parent = change.path.parent()) overlay.record_parent_directory(*parent);
  }
}

}  // namespace

NativeResult<ReceiptData> RuntimeCore::execute(const ExecuteRequest& request) {
  // Nothing has happened yet: no clock read, no lock taken, nothing stored.
  if (request.program.size() > request.budget.max_program_bytes) {
    return std::unexpected(NativeError(host::InterpreterHostError::budget(
        host::LimitExceeded{host::BudgetLimit::ProgramBytes, request.budget.max_program_bytes,
                            request.program.size()})));
  }
  // Every blob the request stores stays held until its outcome is recorded (or, for a preview,
  // until the preview goes); what it released is reclaimed on the way out.
  ReclaimAfter reclaim(*this);
  store::HoldScope holds;
  const StageClock::time_point started = StageClock::now();
  const StageClock::time_point snapshot_started = StageClock::now();
  StageTimings timings;

  vfs::SharedSnapshot snapshot = QOR_TRY(capture_under_shared_lock(config_, capability_));
  timings.snapshot = stage_ns(snapshot_started, StageClock::now());

  host::OsBridgeConfig bridge = host::OsBridgeConfig::create(config_.virtual_root);
  bridge.protected_patterns = config_.policy.patterns;
  bridge.limits = request.budget;
  host::WorkerHost* workers = worker_host();
  const vfs::Digest engine = workers != nullptr
                                 ? engine_digest_worker(bridge, workers->config().wall_timeout)
                                 : engine_digest_in_process(bridge);
  const vfs::Digest runtime_config = runtime_config_digest(config_, engine);
  const StageClock::time_point execute_started = StageClock::now();

  vfs::Overlay overlay(snapshot);
  auto outcome =
      QOR_TRY_MAP(workers != nullptr ? host::run_pooled(*workers, request.program, overlay, bridge)
                                     : host::run_in_process(request.program, overlay, bridge),
                  NativeError);
  QOR_TRY(host::check_value_depth(outcome.result, config_.check_result_depth));
  timings.execute = stage_ns(execute_started, StageClock::now());

  StageClock::time_point diff_started = StageClock::now();
  vfs::CanonicalDiff diff = QOR_TRY(vfs::compute_canonical_diff(overlay));
  timings.diff = stage_ns(diff_started, StageClock::now());

  StageClock::time_point policy_started = StageClock::now();
  policy::PolicyEvaluation evaluation = judge(config_, diff, overlay, outcome, *snapshot);
  timings.policy = stage_ns(policy_started, StageClock::now());

  if (hook_reviews(config_, diff, evaluation.decision.kind())) {
    diff_started = StageClock::now();
    QOR_TRY(read_review_contents(config_, *snapshot, diff));
    diff = QOR_TRY(vfs::compute_canonical_diff(overlay));
    timings.diff = host::saturating_add(timings.diff, stage_ns(diff_started, StageClock::now()));
    policy_started = StageClock::now();
    evaluation = judge(config_, diff, overlay, outcome, *snapshot);
    timings.policy =
        host::saturating_add(timings.policy, stage_ns(policy_started, StageClock::now()));
  }

  record_parent_dependencies(overlay, diff);
  return record_outcome(*this, JudgedRun{request, std::move(snapshot), overlay, std::move(diff),
                                         std::move(evaluation), std::move(outcome), runtime_config,
                                         timings, started});
}

}  // namespace qor::engine
