// The runtime core's own operations once it is open: the recovery pass over its workspace and
// store, and the thin entries over the pending-artifact service, approvals and the preview map.
// Opening lives in runtime_open.cpp; requests and commits in their own files.

#include "qor/engine/runtime_core.hpp"

#include <unistd.h>

#include "qor/try.hpp"

namespace qor::engine {

// Joins one blob store, the transaction store and the preview map behind the entries that other
// code calls. Entries that load, store, approve or prepare an artifact hand the bundle from
// pending_artifacts() to free engine functions and return their results or errors. Discarding a
// preview gives up its hold on blobs, and a reclaim pass, serialised by one mutex, later removes
// what nothing needs. The constructor depends on member order: config_ is declared first, so
// previews_ reads its limits from the member and not from the moved-out parameter, and holds_
// exists before the preview seam takes its raw pointer.
RuntimeCore::RuntimeCore(RuntimeConfig config, std::unique_ptr<host::WorkerHost> workers,
                         commit::WorkspaceCapability capability, store::TransactionStore store,
                         std::shared_ptr<store::BlobStore> blobs, std::string blob_store_path,
                         commit::RecoveryReport startup_recovery)
    : config_(std::move(config)),
      workers_(std::move(workers)),
      capability_(std::move(capability)),
      store_(std::move(store)),
      blobs_(blobs),
      durable_blobs_(blobs),
      holds_(blobs->holds()),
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
  // A failing map returns before the hold is released, so the blobs stay held. Finding no preview
  // is no failure, and the release still runs.
  auto discarded = previews_.discard(id);
  if (!discarded) return std::unexpected(discarded.error().display());
  // Past its reservation: the record keeps what the commit still reads.
  if (holds_ != nullptr) holds_->release_preview(id);
  return {};
}

// Reclaiming comes second so that it sees the transaction states the pass has settled; if the pass
// fails, nothing is reclaimed. With 2 entries cleaned by the pass and 3 temporaries removed, the
// report says 5; a failed reclaim adds 0 and leaves 2.
NativeResult<commit::RecoveryReport> RuntimeCore::recover() {
  commit::RecoveryReport report = QOR_TRY(commit::recover_interrupted_commits(capability_, store_));
  report.cleaned += reclaim_blobs(true).temporaries;
  return report;
}

// Runs as the callback of reclaim_blobs, which already holds reclaim_mutex_; any other caller must
// take that lock, since the cache has no other guard.
std::expected<std::vector<vfs::Digest>, std::string> RuntimeCore::artifact_contents(
    const vfs::Digest& artifact) {
  // The key is the digest of the artifact's bytes, so a cached list cannot go stale. Failures are
  // not cached, and a later pass tries the read again.
  if (auto it = artifact_contents_.find(artifact); it != artifact_contents_.end()) {
    return it->second;
  }
  auto bytes = blobs_->read(artifact, config_.artifact_limits.total_bytes);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto decoded = decode_pending_artifact(*bytes, config_.artifact_limits);
  if (!decoded) return std::unexpected(decoded.error().display());
  std::vector<vfs::Digest> named = contents_read_later(*decoded);
  artifact_contents_.emplace(artifact, named);
  return named;
}

store::ReclaimReport RuntimeCore::reclaim_blobs(bool everything) {
  if (!holds_) return {};
  // Held for the whole pass, callback included. The mutex is not recursive, so nothing called from
  // the pass may reclaim again.
  std::lock_guard lock(reclaim_mutex_);
  auto report = store::reclaim_blobs(
      *durable_blobs_, *holds_, store_,
      [&](const vfs::Digest& artifact) { return artifact_contents(artifact); }, everything);
  // A failed pass is reported as an empty one, so callers cannot tell it from a pass that found
  // nothing.
  return report ? *report : store::ReclaimReport{};
}

NativeResult<PreparedCommit> RuntimeCore::prepare_commit(const vfs::TransactionId& id) {
  // No hook scope covers a settled state, so its preparation carries no event and needs nothing
  // of the artifact.
  if (auto settled = QOR_TRY(settled_record(pending_artifacts(), id))) {
    // Of the settled states only a denial is an error; any other is returned with a null event,
    // which callers must check before reading it.
    if (settled->state == store::TransactionState::Denied) {
      return std::unexpected(NativeError::transaction_denied(id, "committed"));
    }
    return PreparedCommit{id, settled->state, nullptr};
  }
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
  // The hold goes first, so that the pass that follows can already count these blobs as released.
  // Without a preview under this id no pass runs and the result is false.
  if (discarded && holds_) {
    holds_->release_preview(id);
    (void)reclaim_blobs(false);
  }
  return discarded.has_value();
}

NativeResult<void> RuntimeCore::set_preview_state(const vfs::TransactionId& id,
                                                  store::TransactionState state) {
  return previews_.set_state(id, state);
}

}  // namespace qor::engine
