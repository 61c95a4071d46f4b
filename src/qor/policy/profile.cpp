/*
 * Builds a policy from a profile: policy_for_profile looks up the shipped thresholds and hands
 * them to make_policy, which validates them, attaches the built-in patterns and computes the
 * digest last. The digest has to come last because it covers the patterns as the set has sorted
 * and merged them. Thresholds that differ from the shipped ones enter through make_policy directly
 * and get the same validation. No function here keeps state between calls.
 */
#include "qor/policy/profile.hpp"

#include <string>

#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::policy {
namespace {

// The name stands for the rules the patterns and thresholds are applied by: "v2" matches the
// patterns without regard to ASCII case and counts an emptied file as deleted.
constexpr std::string_view kDigestName = "qor-policy-v2";
constexpr std::uint16_t kFullRatioBps = 10000;

// Shifts pick out the bytes, so the digest does not depend on the host's byte order: 500 (0x1f4)
// becomes f4 01 followed by six zero bytes.
void append_u64le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void append_u16le(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

}  // namespace

std::string_view profile_name(PolicyProfile profile) {
  switch (profile) {
    case PolicyProfile::Balanced:
      return "balanced";
    case PolicyProfile::Strict:
      return "strict";
    case PolicyProfile::Paranoid:
      return "paranoid";
  }
  throw InternalFault("policy profile out of range");
}

// Compares exact, case-sensitive names taken from profile_name, so both directions share one
// spelling. A new profile must be added to this list too, or its name gives nullopt.
std::optional<PolicyProfile> profile_from_name(std::string_view name) {
  for (auto profile : {PolicyProfile::Balanced, PolicyProfile::Strict, PolicyProfile::Paranoid}) {
    if (name == profile_name(profile)) return profile;
  }
  return std::nullopt;
}

PolicyThresholds profile_thresholds(PolicyProfile profile) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  switch (profile) {
    case PolicyProfile::Balanced:
      // The values follow the field order of PolicyThresholds, so reordering its fields would
      // silently reassign them. Here review starts at 500 changes or 64 MiB, and denial above
      // 50000 changes, 1 GiB or 10000 deletions; from 100 deletions on, a ratio of 75% also
      // denies.
      return {500, 64 * kMiB, 50000, 1024 * kMiB, 10000, 100, 7500, false};
    case PolicyProfile::Strict:
      return {100, 8 * kMiB, 10000, 256 * kMiB, 2000, 25, 5000, false};
    case PolicyProfile::Paranoid:
      return {25, 1 * kMiB, 5000, 128 * kMiB, 500, 10, 2500, false};
  }
  throw InternalFault("policy profile out of range");
}

std::expected<void, ThresholdKind> validate_thresholds(const PolicyThresholds& t) {
  if (t.escalate_touched_paths == 0 || t.escalate_touched_paths > t.deny_touched_paths) {
    return std::unexpected(ThresholdKind::TouchedPathThreshold);
  }
  if (t.escalate_changed_bytes == 0 || t.escalate_changed_bytes > t.deny_changed_bytes) {
    return std::unexpected(ThresholdKind::ChangedByteThreshold);
  }
  // With a minimum above the deletion limit the ratio would never decide, since the limit would
  // already have denied every such run.
  if (t.delete_ratio_minimum_paths == 0 || t.delete_ratio_minimum_paths > t.deny_deleted_paths) {
    return std::unexpected(ThresholdKind::DeleteThreshold);
  }
  // The ratio is capped at 10000, so a higher threshold could never be reached.
  if (t.deny_delete_ratio_bps == 0 || t.deny_delete_ratio_bps > kFullRatioBps) {
    return std::unexpected(ThresholdKind::DeleteRatio);
  }
  return {};
}

vfs::Digest policy_digest(PolicyProfile profile, const PolicyThresholds& t,
                          const ProtectedPatternSet& patterns) {
  std::string payload;
  // Length prefixes keep a name or pattern text from running into the bytes after it. Field order
  // and widths are part of the digest's meaning: changing either changes every digest.
  append_u64le(payload, kDigestName.size());
  payload.append(kDigestName);
  payload.push_back(static_cast<char>(static_cast<std::uint8_t>(profile) + 1));
  for (std::uint64_t value :
       {t.escalate_touched_paths, t.escalate_changed_bytes, t.deny_touched_paths,
        t.deny_changed_bytes, t.deny_deleted_paths, t.delete_ratio_minimum_paths}) {
    append_u64le(payload, value);
  }
  append_u16le(payload, t.deny_delete_ratio_bps);
  append_u64le(payload, patterns.size());
  for (const auto& pattern : patterns.patterns()) {
    append_u64le(payload, pattern.text.size());
    payload.append(pattern.text);
    append_u16le(payload, pattern.access_mask);
  }
  return vfs::tagged_digest(vfs::tags::kPolicy, payload);
}

std::expected<Policy, ThresholdKind> make_policy(PolicyProfile profile,
                                                 const PolicyThresholds& thresholds) {
  QOR_TRY(validate_thresholds(thresholds));
  Policy policy;
  policy.profile = profile;
  policy.thresholds = thresholds;
  policy.patterns = builtin_protected_patterns();
  policy.digest = policy_digest(profile, thresholds, policy.patterns);
  return policy;
}

Policy policy_for_profile(PolicyProfile profile) {
  auto policy = make_policy(profile, profile_thresholds(profile));
  if (!policy) throw InternalFault("built-in policy thresholds are valid");
  return std::move(*policy);
}

Policy builtin_policy_thresholds() { return policy_for_profile(PolicyProfile::Balanced); }

}  // namespace qor::policy
