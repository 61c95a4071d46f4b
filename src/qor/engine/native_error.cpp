#include "qor/engine/native_error.hpp"

#include <fmt/format.h>

namespace qor::engine {

namespace ne = native_error;

NativeError NativeError::io(std::string context, std::string path, hostfs::IoError error) {
  return NativeError(ne::Io{std::move(context), std::move(path), std::move(error)});
}
NativeError NativeError::approval_window(std::uint64_t issued_at, std::uint64_t expires_at) {
  return NativeError(ne::ApprovalWindow{issued_at, expires_at});
}
NativeError NativeError::data_directory_overlap(std::string workspace, std::string data_directory) {
  return NativeError(ne::DataDirectoryOverlap{std::move(workspace), std::move(data_directory)});
}
NativeError NativeError::artifact_transaction_mismatch(const vfs::TransactionId& requested,
                                                       const vfs::TransactionId& decoded) {
  return NativeError(ne::ArtifactTransactionMismatch{requested, decoded});
}
NativeError NativeError::ambiguous_startup_recovery(
    std::shared_ptr<const commit::RecoveryReport> report, std::uint64_t conflicts) {
  return NativeError(ne::AmbiguousStartupRecovery{std::move(report), conflicts});
}
NativeError NativeError::no_durable_artifact(const vfs::TransactionId& id) {
  return NativeError(ne::Transaction<NativeErrorKind::NoDurableArtifact>{id});
}
NativeError NativeError::artifact_exists(const vfs::TransactionId& id) {
  return NativeError(ne::Transaction<NativeErrorKind::ArtifactExists>{id});
}
NativeError NativeError::preview_capacity(std::uint64_t entries, std::uint64_t max_entries,
                                          std::uint64_t bytes, std::uint64_t max_bytes) {
  return NativeError(ne::PreviewCapacity{entries, max_entries, bytes, max_bytes});
}
NativeError NativeError::preview_lock_poisoned() { return NativeError(ne::PreviewLockPoisoned{}); }
NativeError NativeError::hook_required(std::shared_ptr<const RequestEvent> event,
                                       const vfs::Digest& hook, const vfs::Digest& event_id,
                                       const vfs::TransactionId& id) {
  return NativeError(ne::HookRequired{std::move(event), hook, event_id, id});
}
NativeError NativeError::hook_handler_failed(std::string text) {
  return NativeError(ne::HookHandlerFailed{std::move(text)});
}
NativeError NativeError::prepared_state_changed(const vfs::TransactionId& id,
                                                store::TransactionState prepared,
                                                store::TransactionState current) {
  return NativeError(ne::PreparedStateChanged{id, prepared, current});
}
NativeError NativeError::hook_configuration_changed(const vfs::TransactionId& id) {
  return NativeError(ne::Transaction<NativeErrorKind::HookConfigurationChanged>{id});
}
NativeError NativeError::hook_event_mismatch(const vfs::TransactionId& id) {
  return NativeError(ne::Transaction<NativeErrorKind::HookEventMismatch>{id});
}
NativeError NativeError::hook_not_requested(const vfs::TransactionId& id) {
  return NativeError(ne::Transaction<NativeErrorKind::HookNotRequested>{id});
}
NativeError NativeError::hook_decision_refused(const vfs::TransactionId& id,
                                               store::TransactionState state) {
  return NativeError(ne::HookDecisionRefused{id, state});
}
NativeError NativeError::feedback_too_long(std::uint64_t length, std::uint64_t limit) {
  return NativeError(ne::FeedbackTooLong{length, limit});
}
NativeError NativeError::hook_approval_window_invalid(const vfs::TransactionId& id) {
  return NativeError(ne::Transaction<NativeErrorKind::HookApprovalWindowInvalid>{id});
}
NativeError NativeError::incomplete_evidence(const vfs::TransactionId& id) {
  return NativeError(ne::Transaction<NativeErrorKind::IncompleteEvidence>{id});
}
NativeError NativeError::workspace_in_runtime_directory(std::string workspace,
                                                        std::string resolved) {
  return NativeError(ne::WorkspaceInRuntimeDirectory{std::move(workspace), std::move(resolved)});
}
NativeError NativeError::transaction_denied(const vfs::TransactionId& id, std::string action) {
  return NativeError(ne::TransactionDenied{id, std::move(action)});
}
NativeError NativeError::approval_not_yet_valid(const vfs::TransactionId& id,
                                                std::uint64_t issued_at, std::uint64_t now) {
  return NativeError(ne::ApprovalNotYetValid{id, issued_at, now});
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string hex(const vfs::Digest& d) { return d.to_hex(); }

std::string transaction_text(NativeErrorKind kind, const vfs::TransactionId& id) {
  switch (kind) {
    case NativeErrorKind::NoDurableArtifact:
      return fmt::format("no durable pending artifact for transaction {}", hex(id));
    case NativeErrorKind::ArtifactExists:
      return fmt::format("pending artifact already exists for {}", hex(id));
    case NativeErrorKind::HookConfigurationChanged:
      return fmt::format("commit hook configuration changed for transaction {}", hex(id));
    case NativeErrorKind::HookEventMismatch:
      return fmt::format("commit hook event does not match transaction {}", hex(id));
    case NativeErrorKind::HookNotRequested:
      return fmt::format("transaction {} did not request a hook decision", hex(id));
    case NativeErrorKind::HookApprovalWindowInvalid:
      return fmt::format("hook approval window is invalid for transaction {}", hex(id));
    case NativeErrorKind::IncompleteEvidence:
      return fmt::format("transaction {} has incomplete evidence and cannot be hook-approved",
                         hex(id));
    default:
      return {};
  }
}

}  // namespace

std::string NativeError::display() const {
  return std::visit(
      Overloaded{
          [](const ne::Io& e) {
            return fmt::format("{} at {}: {}", e.context, e.path, e.error.display());
          },
          [](const ne::Blob& e) { return e.error.message(); },
          [](const ne::Commit& e) { return e.error.message(); },
          [](const ne::Worker& e) { return e.error->display(); },
          [](const ne::Vfs& e) { return e.error.message(); },
          [](const ne::Store& e) { return e.error.message(); },
          [](const ne::ApprovalWindow& e) {
            return fmt::format("approval expiry {} must follow issuance {}", e.expires_at,
                               e.issued_at);
          },
          [](const ne::CommitValidation& e) { return e.error.message(); },
          [](const ne::Artifact& e) { return e.error.display(); },
          [](const ne::ResultConversion& e) {
            return std::visit([](const auto& f) { return f.display(); }, e.failure);
          },
          [](const ne::DataDirectoryOverlap& e) {
            return fmt::format("trusted data directory {} must be disjoint from workspace {}",
                               e.data_directory, e.workspace);
          },
          [](const ne::ArtifactTransactionMismatch& e) {
            return fmt::format("pending artifact for {} decodes to transaction {}",
                               hex(e.requested), hex(e.decoded));
          },
          [](const ne::AmbiguousStartupRecovery& e) {
            return fmt::format("startup recovery left {} ambiguous transaction(s)", e.conflicts);
          },
          [](const ne::PreviewCapacity& e) {
            return fmt::format(
                "process-local preview capacity exceeded: {}/{} entries, {}/{} encoded bytes",
                e.entries, e.max_entries, e.bytes, e.max_bytes);
          },
          [](const ne::PreviewLockPoisoned&) {
            return std::string("pending artifact lock was poisoned");
          },
          [](const ne::HookRequired& e) {
            return fmt::format("commit hook {} must decide request event {} for transaction {}",
                               hex(e.hook), hex(e.event_id), hex(e.id));
          },
          [](const ne::HookHandlerFailed& e) {
            return fmt::format("commit hook handler failed: {}", e.text);
          },
          [](const ne::PreparedStateChanged& e) {
            return fmt::format("transaction {} changed from prepared state {} to {}", hex(e.id),
                               store::state_name(e.prepared), store::state_name(e.current));
          },
          [](const ne::HookDecisionRefused& e) {
            return fmt::format("transaction {} in state {} cannot accept a hook decision",
                               hex(e.id), store::state_name(e.state));
          },
          [](const ne::FeedbackTooLong& e) {
            return fmt::format("hook feedback uses {} bytes, exceeding the {}-byte limit", e.length,
                               e.limit);
          },
          [](const ne::WorkspaceInRuntimeDirectory& e) {
            return fmt::format(
                "workspace {} is inside a QOR runtime directory ({}); open the workspace that "
                "contains .qor-runtime instead",
                e.workspace, e.resolved);
          },
          [](const ne::TransactionDenied& e) {
            return fmt::format(
                "transaction {} was denied by the policy and cannot be {}; a denied transaction "
                "has no pending artifact",
                hex(e.id), e.action);
          },
          [](const ne::ApprovalNotYetValid& e) {
            return fmt::format("transaction {} approval is not valid before {}; observed {}",
                               hex(e.id), e.issued_at, e.now);
          },
          [this](const auto& e) { return transaction_text(kind(), e.id); },
      },
      payload_);
}

}  // namespace qor::engine
