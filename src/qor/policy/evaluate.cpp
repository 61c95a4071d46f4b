#include "qor/policy/evaluate.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace qor::policy {
namespace {

constexpr std::uint64_t kFullRatioBps = 10000;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max()
                                                : product;
}

bool executable(const std::optional<PolicyNodeFacts>& side) {
  return side.has_value() && (side->mode & 0111) != 0;
}

bool symlink(const std::optional<PolicyNodeFacts>& side) {
  return side.has_value() && side->symlink;
}

AccessKind access_for(PolicyChangeKind kind) {
  switch (kind) {
    case PolicyChangeKind::Create:
      return AccessKind::Create;
    case PolicyChangeKind::Delete:
      return AccessKind::Delete;
    case PolicyChangeKind::Modify:
    case PolicyChangeKind::MetadataChange:
      break;
  }
  return AccessKind::Modify;
}

}  // namespace

std::uint16_t delete_ratio_bps(std::uint64_t deleted_paths, std::uint64_t baseline_nodes) {
  if (baseline_nodes < 2) return 0;
  std::uint64_t ratio = saturating_mul(deleted_paths, kFullRatioBps) / (baseline_nodes - 1);
  return static_cast<std::uint16_t>(std::min(ratio, kFullRatioBps));
}

void PolicyJudge::add_change(const PolicyChangeFacts& change) {
  ChangeMetrics& m = metrics_;
  m.touched_paths = saturating_add(m.touched_paths, 1);
  switch (change.kind) {
    case PolicyChangeKind::Create:
      m.created_paths = saturating_add(m.created_paths, 1);
      break;
    case PolicyChangeKind::Delete:
      m.deleted_paths = saturating_add(m.deleted_paths, 1);
      break;
    case PolicyChangeKind::Modify:
    case PolicyChangeKind::MetadataChange:
      m.modified_paths = saturating_add(m.modified_paths, 1);
      break;
  }
  if (change.before) m.changed_bytes = saturating_add(m.changed_bytes, change.before->size);
  if (change.after) m.changed_bytes = saturating_add(m.changed_bytes, change.after->size);
  if (executable(change.before) != executable(change.after)) {
    m.executable_changes = saturating_add(m.executable_changes, 1);
  }
  if (symlink(change.before) || symlink(change.after)) {
    m.symlink_changes = saturating_add(m.symlink_changes, 1);
  }
  if (!first_protected_change_) {
    first_protected_change_ = policy_.patterns.matches(change.path, access_for(change.kind));
  }
}

void PolicyJudge::add_renames(std::uint64_t count) {
  metrics_.renamed_paths = saturating_add(metrics_.renamed_paths, count);
}

PolicyEvaluation PolicyJudge::finish(std::span<const ProtectedAccess> refused,
                                     std::uint64_t baseline_nodes) const {
  ChangeMetrics metrics = metrics_;
  metrics.delete_ratio_bps = delete_ratio_bps(metrics.deleted_paths, baseline_nodes);
  return PolicyEvaluation{decide(metrics, refused), policy_.digest, metrics};
}

PolicyDecision PolicyJudge::decide(const ChangeMetrics& m,
                                   std::span<const ProtectedAccess> refused) const {
  const PolicyThresholds& t = policy_.thresholds;
  if (!refused.empty()) {
    return PolicyDecision::denied_access(DenyReason::ProtectedAccessAttempt, refused.front());
  }
  if (first_protected_change_) {
    return PolicyDecision::denied_access(DenyReason::ProtectedMutation, *first_protected_change_);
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
  if (m.deleted_paths > t.deny_deleted_paths) {
    return PolicyDecision::denied_limit(DenyReason::DeletePathLimit, t.deny_deleted_paths,
                                        m.deleted_paths);
  }
  if (m.deleted_paths >= t.delete_ratio_minimum_paths &&
      m.delete_ratio_bps >= t.deny_delete_ratio_bps) {
    return PolicyDecision::denied_limit(DenyReason::DeleteRatioLimit, t.deny_delete_ratio_bps,
                                        m.delete_ratio_bps);
  }
  if (m.touched_paths == 0) return PolicyDecision::auto_approved();

  // Escalation applies at the threshold.
  std::vector<RiskFlag> flags;
  if (t.review_required) flags.push_back(RiskFlag::Mutation);
  if (m.deleted_paths > 0) flags.push_back(RiskFlag::Deletion);
  if (m.renamed_paths > 0) flags.push_back(RiskFlag::Rename);
  if (m.executable_changes > 0) flags.push_back(RiskFlag::ExecutableChange);
  if (m.symlink_changes > 0) flags.push_back(RiskFlag::SymlinkChange);
  if (m.touched_paths >= t.escalate_touched_paths) flags.push_back(RiskFlag::LargeTouchedSet);
  if (m.changed_bytes >= t.escalate_changed_bytes) flags.push_back(RiskFlag::LargeByteChange);
  if (flags.empty()) return PolicyDecision::auto_approved();
  return PolicyDecision::pending_approval(std::move(flags));
}

}  // namespace qor::policy
