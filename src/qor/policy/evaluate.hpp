#pragma once
// Judging a change set against a policy. The decision is pure arithmetic over the change list,
// the run's rename count, the protected accesses refused during the run and the size of the base
// snapshot: it reads no file and no clock.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qor/policy/decision.hpp"
#include "qor/policy/profile.hpp"

namespace qor::policy {

// The kinds of change a diff holds.
enum class PolicyChangeKind : std::uint8_t { Create, Delete, Modify, MetadataChange };

// What the policy reads of one side (before or after) of a change.
struct PolicyNodeFacts {
  bool symlink = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
};

// What the policy reads of one change; `before` and `after` are absent for an absent node.
struct PolicyChangeFacts {
  std::string_view path;
  PolicyChangeKind kind = PolicyChangeKind::Create;
  std::optional<PolicyNodeFacts> before;
  std::optional<PolicyNodeFacts> after;
};

// Accumulates the counts of a change set one change at a time, in diff order, and then decides.
// Allocates only the decision it returns.
class PolicyJudge {
 public:
  explicit PolicyJudge(const Policy& policy) : policy_(policy) {}

  void add_change(const PolicyChangeFacts& change);
  void add_renames(std::uint64_t count);

  // `refused` are the protected accesses refused during the run, in the order they happened;
  // `baseline_nodes` is the base snapshot's node count, root included.
  PolicyEvaluation finish(std::span<const ProtectedAccess> refused,
                          std::uint64_t baseline_nodes) const;

 private:
  PolicyDecision decide(const ChangeMetrics& metrics,
                        std::span<const ProtectedAccess> refused) const;

  const Policy& policy_;
  ChangeMetrics metrics_;
  std::optional<ProtectedAccess> first_protected_change_;
};

// The delete ratio in basis points: 0 when the snapshot holds only its root (or nothing), else
// deletions * 10000 / (baseline_nodes - 1), saturating, capped at 10000.
std::uint16_t delete_ratio_bps(std::uint64_t deleted_paths, std::uint64_t baseline_nodes);

}  // namespace qor::policy
