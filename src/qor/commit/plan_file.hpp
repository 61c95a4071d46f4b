#pragma once
// The file "plan" of a transaction workspace: the commit plan in a self-checking byte format,
// written once before anything is staged and read back by recovery.
//
//   body:    "QORCMT01" | transaction id (32) | base snapshot (32) | u32 N | N operations
//            | u32 M | M dependencies
//   trailer: BLAKE3 over "qor\0commit-plan-v1\0" | u64 body length | body
//
// Operation: kind byte | u32 path length | path | node state | u32 slot or mode (not for
// CreateDirectory). Dependency: u32 path length | path | 0, or 1 and a node state. Node states
// use their canonical bytes. Every integer is little-endian.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/commit/plan.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

inline constexpr std::string_view kPlanFileName = "plan";
inline constexpr std::string_view kPlanMagic = "QORCMT01";
inline constexpr std::size_t kEmptyPlanSize = 112;

// The digest domains of the commit's own files.
namespace domains {
inline constexpr std::string_view kPlan = "commit-plan-v1";
inline constexpr std::string_view kJournalRecord = "commit-journal-record-v1";
inline constexpr std::string_view kMarker = "commit-marker-v1";
}  // namespace domains

// BLAKE3 over "qor", 0, the domain, 0, the data's length as u64, then the data.
vfs::Digest commit_domain_digest(std::string_view domain, std::string_view data);

struct PlanLimits {
  std::uint64_t max_commit_operations = kMaxCommitOperations;
  std::uint64_t max_commit_path_bytes = kMaxCommitPathBytes;
  std::uint64_t max_commit_plan_bytes = kMaxCommitPlanBytes;
};

// The file bytes of a plan; counts or a path too long for their 32-bit fields are refused.
std::expected<std::string, CommitValidationError> encode_commit_plan(const CommitPlan& plan);

// Decodes plan file bytes: a file above the plan limit is PlanTooLarge, every other refusal is
// PlanCodec with its kind.
std::expected<CommitPlan, CommitError> decode_commit_plan(std::string_view bytes,
                                                          const PlanLimits& limits);

// Creates "plan" exclusively beneath the transaction workspace, writes and flushes it, then
// flushes the workspace directory. Failures are Io with the phrase of the failed step.
std::expected<void, CommitError> write_commit_plan(int workspace, std::string_view bytes);

// Reads "plan" back (at most the plan limit plus one byte) and decodes it.
std::expected<CommitPlan, CommitError> read_commit_plan(int workspace, const PlanLimits& limits);

}  // namespace qor::commit
