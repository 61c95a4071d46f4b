#pragma once
// The outcome of judging a change set: denied with a reason, auto-approved, or pending approval
// with the risk flags that call for a human, together with the counts it was judged on.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qor/policy/patterns.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::policy {

enum class DenyReason : std::uint8_t {
  ProtectedAccessAttempt = 0,
  ProtectedMutation = 1,
  TouchedPathLimit = 2,
  ChangedByteLimit = 3,
  DeletePathLimit = 4,
  DeleteRatioLimit = 5,
  // The workspace the change would leave passes a capture limit (depth, node count or total file
  // bytes), so that no later request could capture it. Decided by the engine, not the profile;
  // its decision tag is 8 (6 and 7 are the other decisions').
  CaptureLimit = 6,
};

// Stored forms write the index plus one.
enum class RiskFlag : std::uint8_t {
  Mutation = 0,
  Deletion = 1,
  Rename = 2,
  ExecutableChange = 3,
  SymlinkChange = 4,
  LargeTouchedSet = 5,
  LargeByteChange = 6,
};

enum class DecisionKind : std::uint8_t { Denied, AutoApproved, PendingApproval };

// "protected_access_attempt", "touched_path_limit", ...
std::string_view deny_reason_text(DenyReason reason);
// "mutation", "deletion", "rename", "executable_change", ...
std::string_view risk_flag_text(RiskFlag flag);
// "denied", "auto_approved" or "pending_approval".
std::string_view decision_text(DecisionKind kind);

class PolicyDecision {
 public:
  static PolicyDecision auto_approved();
  // `flags` must be non-empty and strictly ascending.
  static PolicyDecision pending_approval(std::vector<RiskFlag> flags);
  // For ProtectedAccessAttempt and ProtectedMutation.
  static PolicyDecision denied_access(DenyReason reason, ProtectedAccess access);
  // For the four limit reasons; the delete ratio's values are basis points.
  static PolicyDecision denied_limit(DenyReason reason, std::uint64_t limit,
                                     std::uint64_t observed);

  DecisionKind kind() const { return kind_; }
  // 0 to 5 for a denial by reason, 6 auto-approved, 7 pending approval.
  std::uint8_t tag() const;
  // The text of the reason for a denial, else the decision text.
  std::string_view text() const;

  // Meaningful only for a denial.
  DenyReason reason() const { return reason_; }
  // The refused or matched access of a protected denial.
  const std::optional<ProtectedAccess>& access() const { return access_; }
  // The limit and observed value of a limit denial.
  std::uint64_t limit() const { return limit_; }
  std::uint64_t observed() const { return observed_; }
  // The risk flags of a pending approval, ascending and without repetition.
  const std::vector<RiskFlag>& risk_flags() const { return risk_flags_; }

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;

 private:
  DecisionKind kind_ = DecisionKind::AutoApproved;
  DenyReason reason_ = DenyReason::ProtectedAccessAttempt;
  std::optional<ProtectedAccess> access_;
  std::uint64_t limit_ = 0;
  std::uint64_t observed_ = 0;
  std::vector<RiskFlag> risk_flags_;
};

// What the policy measures on a change set, computed whatever the decision.
struct ChangeMetrics {
  std::uint64_t touched_paths = 0;
  std::uint64_t created_paths = 0;
  std::uint64_t modified_paths = 0;
  std::uint64_t deleted_paths = 0;
  std::uint64_t renamed_paths = 0;
  std::uint64_t changed_bytes = 0;
  std::uint16_t delete_ratio_bps = 0;
  std::uint64_t executable_changes = 0;
  std::uint64_t symlink_changes = 0;

  friend bool operator==(const ChangeMetrics&, const ChangeMetrics&) = default;
};

struct PolicyEvaluation {
  PolicyDecision decision;
  vfs::Digest digest;  // of the policy that decided
  ChangeMetrics metrics;
};

}  // namespace qor::policy
