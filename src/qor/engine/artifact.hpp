#pragma once
// The pending artifact: everything a later approval, commit hook or commit needs of a previewed
// transaction, without running its program again, and its file format "QORPND02".
//
// Integers are little-endian and of fixed width (u8, u16, u32, u64, i128 as 16 two's-complement
// bytes); there is no padding and no checksum: the binding digests at the head and the
// content-addressed blob name guard the file. A string is a u64 length and UTF-8 bytes; an
// optional X is 0, or 1 and X; node states use the canonical bytes of `NodeState::encode`.
//
//   0    "QORPND02"
//   8    base_snapshot, diff, read_set, write_set, program, policy, runtime_config (7 x 32)
//   232  optional intent digest | optional intent | change metrics (66)
//        effects: u64 count, records (u64 sequence, origin + 1, operation tag 1..7, payload)
//        evidence_complete | evidence_truncated | receipt detail (0 compact, 1 full)
//        decision: 1 auto-approved | 2 pending, metrics (66), u64 flag count, flags + 1, policy
//        digest result: u64 length, compact value encoding | stdout string effect counters (7 x
//        u64) | stage timings (7 x u64) diff: u64 count, (path, optional before, optional after,
//        kind + 1) read dependencies: u64 count, read entries | write dependencies: u64 count,
//        write entries
//
// The older "QORPND01" is read, never written: it has no intent text, metrics, effects or
// evidence flags between the intent digest and the receipt detail.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/engine/binding.hpp"
#include "qor/engine/config.hpp"
#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/policy/policy.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

// Nanosecond durations of the stages of one request.
struct StageTimings {
  std::uint64_t snapshot = 0;
  std::uint64_t execute = 0;
  std::uint64_t diff = 0;
  std::uint64_t policy = 0;
  std::uint64_t bind_and_store = 0;
  std::uint64_t commit = 0;
  std::uint64_t total = 0;
  friend bool operator==(const StageTimings&, const StageTimings&) = default;
};

// The policy's decision as an artifact keeps it. Metrics, flags and digest belong to a pending
// approval; flags are kept as given (the encoder neither sorts nor limits them). A denied
// decision has no encoding.
struct ArtifactDecision {
  policy::DecisionKind kind = policy::DecisionKind::AutoApproved;
  policy::ChangeMetrics metrics;
  std::vector<policy::RiskFlag> risk_flags;
  vfs::Digest policy_digest;
  friend bool operator==(const ArtifactDecision&, const ArtifactDecision&) = default;
};

struct PendingArtifact {
  vfs::TransactionBinding binding;
  std::optional<std::string> intent;
  policy::ChangeMetrics change_metrics;
  vfs::EffectLog effects;
  bool evidence_complete = false;
  bool evidence_truncated = false;
  ArtifactDecision decision;
  interp::PlumoObject result;
  std::string stdout_text;
  host::EffectCounters counters;
  StageTimings timings;
  vfs::CanonicalDiff diff;
  ReadSet read_set;
  WriteSet write_set;
  // The receipt's change list: the whole diff for a full-detail receipt, else empty. Written as
  // the receipt-detail byte only (1 exactly when it is non-empty).
  std::vector<vfs::CanonicalChange> receipt_changes;
  // Never encoded: the transaction's state as last known (the store record's, once loaded).
  store::TransactionState state = store::TransactionState::AutoApproved;

  vfs::TransactionId transaction_id() const { return vfs::transaction_digest(binding); }
};

// A failure to encode, decode or bound a pending artifact; its kinds, factories and messages come
// from artifact_errors.def.
struct ArtifactError {
  enum class Kind : std::uint8_t {
#define QOR_ARTIFACT_ERROR(kind, factory, parameters, fields, ...) kind,
#include "qor/engine/artifact_errors.def"
  };
  Kind kind = Kind::Corrupt;
  std::string field;
  std::uint64_t value = 0;  // the actual size, the bytes requested, or the byte offset
  std::uint64_t maximum = 0;
  std::string operation;
  std::string reason;

#define QOR_ARTIFACT_ERROR(kind, factory, parameters, fields, ...) \
  static ArtifactError factory parameters;
#include "qor/engine/artifact_errors.def"

  // "pending artifact {field} is {value}; maximum is {maximum}", ...
  std::string display() const;
  friend bool operator==(const ArtifactError&, const ArtifactError&) = default;
};

// The output buffer of the encoder: grows to at least twice its capacity (4096 bytes at first),
// never past the total-bytes maximum.
class ArtifactWriter {
 public:
  explicit ArtifactWriter(std::uint64_t maximum) : maximum_(maximum) {}
  std::expected<void, ArtifactError> append(std::span<const std::uint8_t> bytes);
  std::expected<void, ArtifactError> append(std::string_view bytes);
  std::uint64_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t maximum_;
};

inline constexpr std::size_t kArtifactHeadSize = 232;

// The "QORPND02" bytes of an artifact, or the first failing field in file order.
std::expected<std::vector<std::uint8_t>, ArtifactError> encode_pending_artifact(
    const PendingArtifact& artifact, const ArtifactLimits& limits);

// Reads "QORPND02" or "QORPND01" bytes back, refusing anything that is not exactly such a file
// and any diff, read set or write set whose digest differs from the binding at its head. The
// state follows the decision (AutoApproved or PendingApproval).
std::expected<PendingArtifact, ArtifactError> decode_pending_artifact(
    std::span<const std::uint8_t> bytes, const ArtifactLimits& limits);

}  // namespace qor::engine
