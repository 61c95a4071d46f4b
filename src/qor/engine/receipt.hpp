#pragma once
// What one request asks of the engine, and what the engine hands back to the facade for a
// receipt. Both are plain owned data: the facade converts a `RunRequest` into `ExecuteRequest`
// with the host interpreter lock held, and builds a `Receipt` from `ReceiptData` the same way;
// the engine itself never sees a host object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor/engine/artifact.hpp"
#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

enum class RunMode : std::uint8_t { Preview = 0, Auto = 1 };
enum class ReceiptDetail : std::uint8_t { Compact = 0, Full = 1 };

struct ExecuteRequest {
  std::string program;  // UTF-8
  host::ExecutionLimits budget;
  std::optional<std::string> intent;  // UTF-8
  RunMode mode = RunMode::Preview;
  ReceiptDetail detail = ReceiptDetail::Compact;
};

// Present only in the receipt of a call that committed.
struct ReceiptCommit {
  std::uint64_t commit_operations = 0;
  std::uint64_t verified_paths = 0;
  bool cleanup_pending = false;
  friend bool operator==(const ReceiptCommit&, const ReceiptCommit&) = default;
};

struct ReceiptData {
  vfs::TransactionId transaction;
  vfs::Digest base_snapshot;
  store::TransactionState state = store::TransactionState::AutoApproved;
  // The policy's decision; a denied one carries its reason and no flags, a pending one its flags.
  policy::DecisionKind decision = policy::DecisionKind::AutoApproved;
  std::optional<policy::DenyReason> deny_reason;
  std::vector<policy::RiskFlag> risk_flags;
  vfs::Digest diff;
  std::uint64_t changed_paths = 0;                // every entry of the diff
  std::vector<vfs::CanonicalChange> changes;      // filled only for a full-detail request
  interp::PlumoObject result;
  std::string stdout_text;
  host::EffectCounters counters;
  std::optional<ReceiptCommit> commit;
  StageTimings timings;
};

// The receipt data of an artifact shown in `state`, without a commit outcome; the artifact's
// result and texts are moved out.
ReceiptData receipt_of_artifact(PendingArtifact&& artifact, store::TransactionState state);

}  // namespace qor::engine
