#pragma once
// Policy profiles and their thresholds, and the "policy-v1" digest that identifies a policy in
// every transaction made under it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qor/policy/patterns.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::policy {

enum class PolicyProfile : std::uint8_t { Balanced = 0, Strict = 1, Paranoid = 2 };

// "balanced", "strict" or "paranoid".
std::string_view profile_name(PolicyProfile profile);
std::optional<PolicyProfile> profile_from_name(std::string_view name);

struct PolicyThresholds {
  std::uint64_t escalate_touched_paths = 0;      // changes from which review is required
  std::uint64_t escalate_changed_bytes = 0;      // changed bytes from which review is required
  std::uint64_t deny_touched_paths = 0;          // changes above which the run is denied
  std::uint64_t deny_changed_bytes = 0;          // changed bytes above which the run is denied
  std::uint64_t deny_deleted_paths = 0;          // deletions above which the run is denied
  std::uint64_t delete_ratio_minimum_paths = 0;  // deletions from which the ratio is judged
  std::uint16_t deny_delete_ratio_bps = 0;       // delete ratio from which the run is denied
  bool review_required = false;                  // every non-empty change set needs review

  friend bool operator==(const PolicyThresholds&, const PolicyThresholds&) = default;
};

// The thresholds of a profile as shipped (review_required false).
PolicyThresholds profile_thresholds(PolicyProfile profile);

enum class ThresholdKind : std::uint8_t {
  TouchedPathThreshold,
  ChangedByteThreshold,
  DeleteThreshold,
  DeleteRatio,
};

// Accepts thresholds whose escalation points are positive and do not lie above their denial
// limits, whose delete-ratio minimum is positive and within the deletion limit, and whose ratio
// is a positive number of basis points up to 10000.
std::expected<void, ThresholdKind> validate_thresholds(const PolicyThresholds& thresholds);

// The "policy-v1" digest over the rules' name ("qor-policy-v2"), the profile number, the
// thresholds (review_required excluded) and every pattern's text and mask in set order.
vfs::Digest policy_digest(PolicyProfile profile, const PolicyThresholds& thresholds,
                          const ProtectedPatternSet& patterns);

// A runtime's change policy. Built once when a runtime opens and only read after that.
struct Policy {
  PolicyProfile profile = PolicyProfile::Balanced;
  PolicyThresholds thresholds;
  ProtectedPatternSet patterns;
  vfs::Digest digest;
};

// Validates the thresholds and builds the policy with the built-in patterns and its digest.
std::expected<Policy, ThresholdKind> make_policy(PolicyProfile profile,
                                                 const PolicyThresholds& thresholds);

// The policy of a profile with its shipped thresholds. Throws InternalFault if they fail
// validation, which would be a fault of this code.
Policy policy_for_profile(PolicyProfile profile);

// The balanced policy.
Policy builtin_policy_thresholds();

}  // namespace qor::policy
