/*
 * Judges a change set against a policy in two stages: one pass over the diff and one over the
 * effect log gather the metrics, then a fixed sequence of checks turns them into a decision.
 * Denials are tested before escalations, and the first denial that applies is the one reported.
 * The delete ratio is filled in between the stages, because it needs the final count of lost paths
 * and the checks read it from the metrics. The metrics are returned whatever the decision.
 */
#include "qor/policy/evaluate.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qor::policy {
namespace {

constexpr std::uint64_t kFullRatioBps = 10000;

// Sticks at the maximum on overflow, since a wrapped total would look small and could slip under a
// limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

// Only a regular file runs: a directory's execute bits let one enter it, and a link's mode is
// not its target's (links are counted by `symlink_changes`).
bool executable(const std::optional<vfs::NodeState>& state) {
  return state.has_value() && state->kind == vfs::NodeKind::File && (state->mode & 0111) != 0;
}

bool symlink(const std::optional<vfs::NodeState>& state) {
  return state.has_value() && state->kind == vfs::NodeKind::Symlink;
}

// A file that had bytes and has none now: its content is as lost as if it had been deleted, so
// the deletion guard counts it with the deletions.
bool emptied(const vfs::CanonicalChange& change) {
  // Requiring Modify keeps a deleted file out of this count; it is already in `deleted_paths`, and
  // the two counts are added together later.
  return change.kind == vfs::ChangeKind::Modify && change.before && change.after &&
         change.before->kind == vfs::NodeKind::File && change.after->kind == vfs::NodeKind::File &&
         change.before->size > 0 && change.after->size == 0;
}

// A metadata change is matched against the protected patterns as a modification, so changing just
// a protected path's mode counts as touching it.
AccessKind access_for(vfs::ChangeKind kind) {
  switch (kind) {
    case vfs::ChangeKind::Create:
      return AccessKind::Create;
    case vfs::ChangeKind::Delete:
      return AccessKind::Delete;
    case vfs::ChangeKind::Modify:
    case vfs::ChangeKind::MetadataChange:
      break;
  }
  return AccessKind::Modify;
}

// Adds one change to the running totals. Each change raises exactly one of the created, deleted
// and modified counts, while the byte, executable and symlink totals depend on the states before
// and after.
void count_change(const vfs::CanonicalChange& change, ChangeMetrics& m) {
  m.touched_paths = saturating_add(m.touched_paths, 1);
  switch (change.kind) {
    case vfs::ChangeKind::Create:
      m.created_paths = saturating_add(m.created_paths, 1);
      break;
    case vfs::ChangeKind::Delete:
      m.deleted_paths = saturating_add(m.deleted_paths, 1);
      break;
    case vfs::ChangeKind::Modify:
    case vfs::ChangeKind::MetadataChange:
      m.modified_paths = saturating_add(m.modified_paths, 1);
      break;
  }
  // Both sides count in full: a file going from 100 to 120 bytes adds 220, not 20, and a metadata
  // change on a 100-byte file with both states present adds 200.
  if (change.before) m.changed_bytes = saturating_add(m.changed_bytes, change.before->size);
  if (change.after) m.changed_bytes = saturating_add(m.changed_bytes, change.after->size);
  // A missing state is not executable, so creating or deleting an executable file counts here as
  // well as flipping its execute bits.
  if (executable(change.before) != executable(change.after)) {
    m.executable_changes = saturating_add(m.executable_changes, 1);
  }
  if (symlink(change.before) || symlink(change.after)) {
    m.symlink_changes = saturating_add(m.symlink_changes, 1);
  }
}

// `lost_paths` is the deletions plus the files emptied: what the deletion limit, the delete
// ratio (already in `m`) and the deletion flag judge.
PolicyDecision decide(const PolicyThresholds& t, const ChangeMetrics& m, std::uint64_t lost_paths,
                      std::span<const ProtectedAccess> refused,
                      std::optional<ProtectedAccess> protected_change) {
  // Refused accesses come first and do not depend on the diff, so a run that changed nothing is
  // still denied if it has one. Just the first is reported.
  if (!refused.empty()) {
    return PolicyDecision::denied_access(DenyReason::ProtectedAccessAttempt, refused.front());
  }
  if (protected_change) {
    return PolicyDecision::denied_access(DenyReason::ProtectedMutation,
                                         std::move(*protected_change));
  }
  // The path and byte limits deny only above the limit; the ratio denies at it.
  if (m.touched_paths > t.deny_touched_paths) {
    return PolicyDecision::denied_limit(DenyReason::TouchedPathLimit, t.deny_touched_paths,
                                        m.touched_paths);
  }
  if (m.changed_bytes > t.deny_changed_bytes) {
    return PolicyDecision::denied_limit(DenyReason::ChangedByteLimit, t.deny_changed_bytes,
                                        m.changed_bytes);
  }
  if (lost_paths > t.deny_deleted_paths) {
    return PolicyDecision::denied_limit(DenyReason::DeletePathLimit, t.deny_deleted_paths,
                                        lost_paths);
  }
  if (lost_paths >= t.delete_ratio_minimum_paths && m.delete_ratio_bps >= t.deny_delete_ratio_bps) {
    return PolicyDecision::denied_limit(DenyReason::DeleteRatioLimit, t.deny_delete_ratio_bps,
                                        m.delete_ratio_bps);
  }
  // Returning here keeps an empty diff from escalating through `review_required`, a zero
  // threshold, or renames in the effect log that left no net change.
  if (m.touched_paths == 0) return PolicyDecision::auto_approved();

  // Escalation applies at the threshold.
  std::vector<RiskFlag> flags;
  // The pushes follow RiskFlag's numeric order, which `pending_approval` enforces; a flag added
  // out of place would throw.
  if (t.review_required) flags.push_back(RiskFlag::Mutation);
  if (lost_paths > 0) flags.push_back(RiskFlag::Deletion);
  if (m.renamed_paths > 0) flags.push_back(RiskFlag::Rename);
  if (m.executable_changes > 0) flags.push_back(RiskFlag::ExecutableChange);
  if (m.symlink_changes > 0) flags.push_back(RiskFlag::SymlinkChange);
  if (m.touched_paths >= t.escalate_touched_paths) flags.push_back(RiskFlag::LargeTouchedSet);
  if (m.changed_bytes >= t.escalate_changed_bytes) flags.push_back(RiskFlag::LargeByteChange);
  if (flags.empty()) return PolicyDecision::auto_approved();
  return PolicyDecision::pending_approval(std::move(flags));
}

}  // namespace

std::uint16_t delete_ratio_bps(std::uint64_t deleted_paths, std::uint64_t baseline_nodes) {
  // With 0 or 1 baseline nodes the divisor below would wrap around or be zero.
  if (baseline_nodes < 2) return 0;
  // One node is left out of the baseline: 3 lost paths against 11 nodes give 30000 / 10 = 3000, or
  // 30%.
  std::uint64_t ratio = saturating_mul(deleted_paths, kFullRatioBps) / (baseline_nodes - 1);
  // More losses than baseline nodes are capped at 100%, which also keeps the value within 16 bits.
  return static_cast<std::uint16_t>(std::min(ratio, kFullRatioBps));
}

PolicyEvaluation evaluate_policy(const Policy& policy, const PolicyInputs& inputs) {
  ChangeMetrics metrics;
  std::optional<ProtectedAccess> protected_change;
  std::uint64_t emptied_files = 0;
  for (const vfs::CanonicalChange& change : inputs.diff.changes) {
    count_change(change, metrics);
    if (emptied(change)) emptied_files = saturating_add(emptied_files, 1);
    // Keeps the first protected match in diff order; later changes are still counted but no longer
    // matched.
    if (!protected_change) {
      protected_change = policy.patterns.matches(change.path, access_for(change.kind));
    }
  }
  // Renames come from the effect log: the diff shows a rename as a delete and a create.
  for (std::size_t i = 0; i < inputs.effects.size(); ++i) {
    if (inputs.effects.kind(i) == vfs::EffectOperation::Kind::Rename) {
      metrics.renamed_paths = saturating_add(metrics.renamed_paths, 1);
    }
  }
  const std::uint64_t lost_paths = saturating_add(metrics.deleted_paths, emptied_files);
  metrics.delete_ratio_bps = delete_ratio_bps(lost_paths, inputs.baseline_nodes);
  PolicyDecision decision = decide(policy.thresholds, metrics, lost_paths, inputs.refused_accesses,
                                   std::move(protected_change));
  return PolicyEvaluation{std::move(decision), policy.digest, metrics};
}

}  // namespace qor::policy
