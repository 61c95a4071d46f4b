#include "qor/policy/decision.hpp"

#include <utility>

#include "qor/fault.hpp"

namespace qor::policy {

std::string_view deny_reason_text(DenyReason reason) {
  switch (reason) {
    case DenyReason::ProtectedAccessAttempt:
      return "protected_access_attempt";
    case DenyReason::ProtectedMutation:
      return "protected_mutation";
    case DenyReason::TouchedPathLimit:
      return "touched_path_limit";
    case DenyReason::ChangedByteLimit:
      return "changed_byte_limit";
    case DenyReason::DeletePathLimit:
      return "delete_path_limit";
    case DenyReason::DeleteRatioLimit:
      return "delete_ratio_limit";
    case DenyReason::CaptureLimit:
      return "capture_limit";
  }
  throw InternalFault("deny reason out of range");
}

std::string_view risk_flag_text(RiskFlag flag) {
  switch (flag) {
    case RiskFlag::Mutation:
      return "mutation";
    case RiskFlag::Deletion:
      return "deletion";
    case RiskFlag::Rename:
      return "rename";
    case RiskFlag::ExecutableChange:
      return "executable_change";
    case RiskFlag::SymlinkChange:
      return "symlink_change";
    case RiskFlag::LargeTouchedSet:
      return "large_touched_set";
    case RiskFlag::LargeByteChange:
      return "large_byte_change";
  }
  throw InternalFault("risk flag out of range");
}

std::string_view decision_text(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::Denied:
      return "denied";
    case DecisionKind::AutoApproved:
      return "auto_approved";
    case DecisionKind::PendingApproval:
      return "pending_approval";
  }
  throw InternalFault("decision kind out of range");
}

PolicyDecision PolicyDecision::auto_approved() { return PolicyDecision(); }

PolicyDecision PolicyDecision::pending_approval(std::vector<RiskFlag> flags) {
  if (flags.empty()) throw InternalFault("a pending approval carries at least one risk flag");
  for (std::size_t i = 1; i < flags.size(); ++i) {
    if (!(flags[i - 1] < flags[i])) throw InternalFault("risk flags are strictly ascending");
  }
  PolicyDecision d;
  d.kind_ = DecisionKind::PendingApproval;
  d.risk_flags_ = std::move(flags);
  return d;
}

PolicyDecision PolicyDecision::denied_access(DenyReason reason, ProtectedAccess access) {
  if (reason != DenyReason::ProtectedAccessAttempt && reason != DenyReason::ProtectedMutation) {
    throw InternalFault("an access denial carries a protected-access reason");
  }
  PolicyDecision d;
  d.kind_ = DecisionKind::Denied;
  d.reason_ = reason;
  d.access_ = std::move(access);
  return d;
}

PolicyDecision PolicyDecision::denied_limit(DenyReason reason, std::uint64_t limit,
                                            std::uint64_t observed) {
  if (reason == DenyReason::ProtectedAccessAttempt || reason == DenyReason::ProtectedMutation) {
    throw InternalFault("a limit denial carries a limit reason");
  }
  PolicyDecision d;
  d.kind_ = DecisionKind::Denied;
  d.reason_ = reason;
  d.limit_ = limit;
  d.observed_ = observed;
  return d;
}

std::uint8_t PolicyDecision::tag() const {
  switch (kind_) {
    case DecisionKind::Denied:
      return reason_ == DenyReason::CaptureLimit ? 8 : static_cast<std::uint8_t>(reason_);
    case DecisionKind::AutoApproved:
      return 6;
    case DecisionKind::PendingApproval:
      return 7;
  }
  throw InternalFault("decision kind out of range");
}

std::string_view PolicyDecision::text() const {
  return kind_ == DecisionKind::Denied ? deny_reason_text(reason_) : decision_text(kind_);
}

}  // namespace qor::policy
