/*
 * Builds the three kinds of policy decision through factories and maps decisions, reasons and
 * flags to text and a numeric tag. Each factory starts from the default, auto-approved state and
 * sets just the fields its kind uses, so the others keep their defaults and two decisions made
 * from equal arguments compare equal. Arguments that break a factory's rule throw InternalFault
 * before a decision is built.
 */
#include "qor/policy/decision.hpp"

#include <array>
#include <utility>

#include "qor/error_table.hpp"
#include "qor/fault.hpp"

namespace qor::policy {

namespace {

// Entries stand in the order of DenyReason's values, 0 to 6, so a change to the enum's order has
// to be matched here.
constexpr std::array<std::string_view, 7> kDenyReasonTexts = {
    "protected_access_attempt", "protected_mutation", "touched_path_limit", "changed_byte_limit",
    "delete_path_limit",        "delete_ratio_limit", "capture_limit",
};

constexpr std::array<std::string_view, 7> kRiskFlagTexts = {
    "mutation",          "deletion",          "rename", "executable_change", "symlink_change",
    "large_touched_set", "large_byte_change",
};

constexpr std::array<std::string_view, 3> kDecisionTexts = {
    "denied",
    "auto_approved",
    "pending_approval",
};

}  // namespace

std::string_view deny_reason_text(DenyReason reason) {
  return error_table::text_of(kDenyReasonTexts, reason, "deny reason out of range");
}

std::string_view risk_flag_text(RiskFlag flag) {
  return error_table::text_of(kRiskFlagTexts, flag, "risk flag out of range");
}

std::string_view decision_text(DecisionKind kind) {
  return error_table::text_of(kDecisionTexts, kind, "decision kind out of range");
}

PolicyDecision PolicyDecision::auto_approved() { return PolicyDecision(); }

PolicyDecision PolicyDecision::pending_approval(std::vector<RiskFlag> flags) {
  if (flags.empty()) throw InternalFault("a pending approval carries at least one risk flag");
  // Comparing neighbours rules out both disorder and repeats: two Deletion flags fail because 1 <
  // 1 is false. A single flag skips the loop.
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
      // Reasons 0 to 5 are their own tags, but CaptureLimit has the value 6, which would collide
      // with auto-approved, so it becomes 8.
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
