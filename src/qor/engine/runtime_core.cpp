// The runtime core's own operations once it is open: the recovery pass over its workspace and
// store, and the thin entries over the pending-artifact service, approvals and the preview map.
// Opening lives in runtime_open.cpp; requests and commits in their own files.

#include "qor/engine/runtime_core.hpp"

#include <unistd.h>

#include "qor/try.hpp"

namespace qor::engine {

RuntimeCore::RuntimeCore(RuntimeConfig config, std::unique_ptr<host::WorkerHost> workers,
                         commit::WorkspaceCapability capability, store::TransactionStore store,
                         vfs::SharedBlobStore blobs, std::string blob_store_path,
                         commit::RecoveryReport startup_recovery)
    : config_(std::move(config)),
      workers_(std::move(workers)),
      capability_(std::move(capability)),
      store_(std::move(store)),
      blobs_(std::move(blobs)),
      blob_store_path_(std::move(blob_store_path)),
      startup_recovery_(std::move(startup_recovery)),
      previews_(config_.max_preview_entries, config_.max_preview_bytes),
      opening_process_(::getpid()) {}

// Workers are killed and reaped with the host; every descriptor is closed by its last holder.
RuntimeCore::~RuntimeCore() = default;

PendingArtifacts RuntimeCore::pending_artifacts() {
  return PendingArtifacts{previews_, store_, *blobs_, config_.artifact_limits};
}

std::expected<void, std::string> RuntimeCore::PreviewSeam::discard_preview(
    const vfs::TransactionId& id) {
  auto discarded = previews_.discard(id);
  if (!discarded) return std::unexpected(discarded.error().display());
  return {};
}

NativeResult<commit::RecoveryReport> RuntimeCore::recover() {
  return QOR_TRY(commit::recover_interrupted_commits(capability_, store_));
}

NativeResult<PreparedCommit> RuntimeCore::prepare_commit(const vfs::TransactionId& id) {
  auto prepared = engine::prepare_commit(pending_artifacts(), config_.policy, config_.hook,
                                         config_.check_result_depth, id);
  if (!prepared) {
    return std::unexpected(explain_missing_artifact(pending_artifacts(), id,
                                                    std::move(prepared.error()), "committed"));
  }
  return prepared;
}

NativeResult<store::TransactionRecord> RuntimeCore::approve(const vfs::TransactionId& id,
                                                            const vfs::Digest& principal,
                                                            std::uint64_t issued_at_unix_ms,
                                                            std::uint64_t expires_at_unix_ms) {
  return engine::approve(pending_artifacts(), id, principal, issued_at_unix_ms, expires_at_unix_ms);
}

NativeResult<PendingArtifact> RuntimeCore::load_pending_artifact(const vfs::TransactionId& id) {
  auto loaded = engine::load_pending_artifact(pending_artifacts(), id);
  if (!loaded) {
    return std::unexpected(
        explain_missing_artifact(pending_artifacts(), id, std::move(loaded.error()), "committed"));
  }
  return loaded;
}

NativeResult<void> RuntimeCore::store_pending_artifact(const PendingArtifact& artifact) {
  return engine::store_pending_artifact(pending_artifacts(), artifact);
}

NativeResult<ReceiptView> RuntimeCore::pending_artifact_view(const vfs::TransactionId& id,
                                                             store::TransactionState state) {
  return engine::pending_artifact_view(pending_artifacts(), id, state);
}

NativeResult<bool> RuntimeCore::discard_preview(const vfs::TransactionId& id) {
  auto discarded = QOR_TRY(previews_.discard(id));
  return discarded.has_value();
}

NativeResult<void> RuntimeCore::set_preview_state(const vfs::TransactionId& id,
                                                  store::TransactionState state) {
  return previews_.set_state(id, state);
}

}  // namespace qor::engine
