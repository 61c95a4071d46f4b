#pragma once
// The one error type of every runtime-core operation. It either wraps a component's failure
// unchanged (blob store, commit, worker, virtual file system, transaction store, commit
// validation, artifact codec) or is one of the engine's own failures. `kind()` is the kind
// number the facade maps to an exception class; `display()` is the text the user sees, and for a
// wrapping kind it is exactly the wrapped error's text.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "qor/commit/commit.hpp"
#include "qor/engine/artifact.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {
struct RecoveryReport;
}

namespace qor::engine {

struct RequestEvent;

enum class NativeErrorKind : std::uint8_t {
  Io = 0,
  Blob = 1,
  Commit = 2,
  Worker = 3,
  Vfs = 4,
  Store = 5,
  ApprovalWindow = 6,
  CommitValidation = 7,
  Artifact = 8,
  ResultConversion = 9,
  DataDirectoryOverlap = 10,
  ArtifactTransactionMismatch = 11,
  AmbiguousStartupRecovery = 12,
  NoDurableArtifact = 13,
  ArtifactExists = 14,
  PreviewCapacity = 15,
  PreviewLockPoisoned = 16,
  HookRequired = 17,
  HookHandlerFailed = 18,
  PreparedStateChanged = 19,
  HookConfigurationChanged = 20,
  HookEventMismatch = 21,
  HookNotRequested = 22,
  HookDecisionRefused = 23,
  FeedbackTooLong = 24,
  HookApprovalWindowInvalid = 25,
  IncompleteEvidence = 26,
  WorkspaceInRuntimeDirectory = 27,
  TransactionDenied = 28,
  ApprovalNotYetValid = 29,
};
inline constexpr int kNativeErrorKindCount = 30;

namespace native_error {

struct Io {
  std::string context;
  std::string path;  // a host path text, not necessarily UTF-8
  hostfs::IoError error;
};
struct Blob {
  vfs::BlobStoreError error;
};
struct Commit {
  commit::CommitError error;
};
// Shared so that the error stays copyable: a run failure holds the raised exception.
struct Worker {
  std::shared_ptr<const host::InterpreterHostError> error;  // never null
};
struct Vfs {
  vfs::VfsError error;
};
struct Store {
  store::StoreError error;
};
struct ApprovalWindow {
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
};
struct CommitValidation {
  commit::CommitValidationError error;
};
struct Artifact {
  ArtifactError error;
};
struct ResultConversion {
  host::DepthFailure failure;
};
struct DataDirectoryOverlap {
  std::string workspace;
  std::string data_directory;
};
struct ArtifactTransactionMismatch {
  vfs::TransactionId requested;
  vfs::TransactionId decoded;
};
// The whole report of the pass is kept for the facade; the text needs only the conflict count.
struct AmbiguousStartupRecovery {
  std::shared_ptr<const commit::RecoveryReport> report;
  std::uint64_t conflicts = 0;
};
struct PreviewCapacity {
  std::uint64_t entries = 0;
  std::uint64_t max_entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t max_bytes = 0;
};
struct PreviewLockPoisoned {};
// The frozen event is kept for the facade; the three digests are what the text names.
struct HookRequired {
  std::shared_ptr<const RequestEvent> event;
  vfs::Digest hook;
  vfs::Digest event_id;
  vfs::TransactionId id;
};
struct HookHandlerFailed {
  std::string text;
};
struct PreparedStateChanged {
  vfs::TransactionId id;
  store::TransactionState prepared = store::TransactionState::Created;
  store::TransactionState current = store::TransactionState::Created;
};
struct HookDecisionRefused {
  vfs::TransactionId id;
  store::TransactionState state = store::TransactionState::Created;
};
struct FeedbackTooLong {
  std::uint64_t length = 0;
  std::uint64_t limit = 0;
};
// A workspace path that is, or lies inside, a runtime directory (as resolved).
struct WorkspaceInRuntimeDirectory {
  std::string workspace;  // as given
  std::string resolved;
};
// A denied transaction has a store record and no pending artifact: nothing to approve or commit.
struct TransactionDenied {
  vfs::TransactionId id;
  std::string action;  // "approved" or "committed"
};
// A commit before the approval's issue time.
struct ApprovalNotYetValid {
  vfs::TransactionId id;
  std::uint64_t issued_at = 0;
  std::uint64_t now = 0;
};
// The kinds that carry only the transaction id, told apart by their kind number.
template <NativeErrorKind K>
struct Transaction {
  vfs::TransactionId id;
};

}  // namespace native_error

class NativeError {
 public:
  // One alternative per kind, at the index of its kind number.
  using Payload = std::variant<
      native_error::Io, native_error::Blob, native_error::Commit, native_error::Worker,
      native_error::Vfs, native_error::Store, native_error::ApprovalWindow,
      native_error::CommitValidation, native_error::Artifact, native_error::ResultConversion,
      native_error::DataDirectoryOverlap, native_error::ArtifactTransactionMismatch,
      native_error::AmbiguousStartupRecovery,
      native_error::Transaction<NativeErrorKind::NoDurableArtifact>,
      native_error::Transaction<NativeErrorKind::ArtifactExists>, native_error::PreviewCapacity,
      native_error::PreviewLockPoisoned, native_error::HookRequired,
      native_error::HookHandlerFailed, native_error::PreparedStateChanged,
      native_error::Transaction<NativeErrorKind::HookConfigurationChanged>,
      native_error::Transaction<NativeErrorKind::HookEventMismatch>,
      native_error::Transaction<NativeErrorKind::HookNotRequested>,
      native_error::HookDecisionRefused, native_error::FeedbackTooLong,
      native_error::Transaction<NativeErrorKind::HookApprovalWindowInvalid>,
      native_error::Transaction<NativeErrorKind::IncompleteEvidence>,
      native_error::WorkspaceInRuntimeDirectory, native_error::TransactionDenied,
      native_error::ApprovalNotYetValid>;

  // The wrapping kinds convert from the wrapped error.
  NativeError(vfs::BlobStoreError e) : payload_(native_error::Blob{std::move(e)}) {}    // NOLINT
  NativeError(commit::CommitError e) : payload_(native_error::Commit{std::move(e)}) {}  // NOLINT
  NativeError(host::InterpreterHostError e)                                             // NOLINT
      : payload_(native_error::Worker{
            std::make_shared<const host::InterpreterHostError>(std::move(e))}) {}
  NativeError(vfs::VfsError e) : payload_(native_error::Vfs{std::move(e)}) {}        // NOLINT
  NativeError(store::StoreError e) : payload_(native_error::Store{std::move(e)}) {}  // NOLINT
  NativeError(commit::CommitValidationError e)                                       // NOLINT
      : payload_(native_error::CommitValidation{std::move(e)}) {}
  NativeError(ArtifactError e) : payload_(native_error::Artifact{std::move(e)}) {}  // NOLINT
  NativeError(host::DepthFailure e)                                                 // NOLINT
      : payload_(native_error::ResultConversion{std::move(e)}) {}
  explicit NativeError(Payload payload) : payload_(std::move(payload)) {}

  static NativeError io(std::string context, std::string path, hostfs::IoError error);
  static NativeError approval_window(std::uint64_t issued_at, std::uint64_t expires_at);
  static NativeError data_directory_overlap(std::string workspace, std::string data_directory);
  static NativeError artifact_transaction_mismatch(const vfs::TransactionId& requested,
                                                   const vfs::TransactionId& decoded);
  static NativeError ambiguous_startup_recovery(
      std::shared_ptr<const commit::RecoveryReport> report, std::uint64_t conflicts);
  static NativeError no_durable_artifact(const vfs::TransactionId& id);
  static NativeError artifact_exists(const vfs::TransactionId& id);
  static NativeError preview_capacity(std::uint64_t entries, std::uint64_t max_entries,
                                      std::uint64_t bytes, std::uint64_t max_bytes);
  static NativeError preview_lock_poisoned();
  static NativeError hook_required(std::shared_ptr<const RequestEvent> event,
                                   const vfs::Digest& hook, const vfs::Digest& event_id,
                                   const vfs::TransactionId& id);
  static NativeError hook_handler_failed(std::string text);
  static NativeError prepared_state_changed(const vfs::TransactionId& id,
                                            store::TransactionState prepared,
                                            store::TransactionState current);
  static NativeError hook_configuration_changed(const vfs::TransactionId& id);
  static NativeError hook_event_mismatch(const vfs::TransactionId& id);
  static NativeError hook_not_requested(const vfs::TransactionId& id);
  static NativeError hook_decision_refused(const vfs::TransactionId& id,
                                           store::TransactionState state);
  static NativeError feedback_too_long(std::uint64_t length, std::uint64_t limit);
  static NativeError hook_approval_window_invalid(const vfs::TransactionId& id);
  static NativeError incomplete_evidence(const vfs::TransactionId& id);
  static NativeError workspace_in_runtime_directory(std::string workspace, std::string resolved);
  static NativeError transaction_denied(const vfs::TransactionId& id, std::string action);
  static NativeError approval_not_yet_valid(const vfs::TransactionId& id, std::uint64_t issued_at,
                                            std::uint64_t now);

  NativeErrorKind kind() const { return static_cast<NativeErrorKind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  // The kind's text; never fails and never truncates.
  std::string display() const;

 private:
  Payload payload_;
};

template <typename T>
using NativeResult = std::expected<T, NativeError>;

}  // namespace qor::engine
