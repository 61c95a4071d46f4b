#pragma once
// Judging a run against a policy. The decision is pure arithmetic over the canonical diff, the
// run's effects, the protected accesses refused during the run and the size of the base
// snapshot: it reads no file and no clock.

#include <cstdint>
#include <span>

#include "qor/policy/decision.hpp"
#include "qor/policy/profile.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::policy {

struct PolicyInputs {
  const vfs::CanonicalDiff& diff;
  const vfs::EffectLog& effects;                      // in sequence order
  std::span<const ProtectedAccess> refused_accesses;  // in the order they happened
  std::uint64_t baseline_nodes = 0;                   // base snapshot node count, root included
};

// Counts the change set and decides: a refused access, then a protected change, then the
// touched-path, changed-byte and deleted-path limits (denying only above them), then the delete
// ratio (denying at it); an empty diff is auto-approved; otherwise the risk flags decide between
// auto-approval and pending approval. A file modified from non-empty to empty counts as deleted
// for the deleted-path limit, the delete ratio and the deletion flag (`deleted_paths` itself
// counts only the deletions of the diff). Allocates only its result.
PolicyEvaluation evaluate_policy(const Policy& policy, const PolicyInputs& inputs);

// The delete ratio in basis points: 0 when the snapshot holds only its root (or nothing), else
// deletions * 10000 / (baseline_nodes - 1), saturating, capped at 10000. `deleted_paths` is what
// the policy counts as deleted: the deletions and the emptied files.
std::uint16_t delete_ratio_bps(std::uint64_t deleted_paths, std::uint64_t baseline_nodes);

}  // namespace qor::policy
