#pragma once
// The runtime core: the native runtime behind one Python `Runtime`. It owns everything that
// outlives a single request: the pinned workspace with ".qor-runtime", the data directory with
// its blob store and transaction store, the worker pool, the process-local previews and the
// report of the recovery pass that ran when it was opened.
//
// A core exists only opened; a failed open leaves none. Its fields never change after opening
// except the preview map and the pool's idle workers, each under its own mutex, so a core is
// shared among threads without a lock of its own. There is no close: the core is released when
// the last shared reference goes (workers killed and reaped, descriptors closed by their last
// holder, previews lost); nothing durable is written on release.
//
// A core serves only the process that opened it. A child made by fork inherits its memory but
// shares its descriptors' file locks and its workers' pipes with the parent, so nothing may run
// on it there: the facade refuses such calls, and the worker host forgets the parent's workers
// when the child releases the core.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/commit/commit.hpp"
#include "qor/engine/approval.hpp"
#include "qor/engine/config.hpp"
#include "qor/engine/native_error.hpp"
#include "qor/engine/pending.hpp"
#include "qor/engine/prepare.hpp"
#include "qor/engine/preview_map.hpp"
#include "qor/engine/receipt.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::engine {

class RuntimeCore {
 public:
  // Pins the workspace and the data directory, opens the stores, checks the worker executable
  // and runs start-up recovery. Blocks on the file system, one run of the worker and the pass.
  static NativeResult<std::shared_ptr<RuntimeCore>> open(RuntimeConfig config);

  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
  ~RuntimeCore();

  // One request from the program text to a stored decision and, in automatic mode, its commit.
  NativeResult<ReceiptData> execute(const ExecuteRequest& request);

  // The commit entry shared by automatic runs (time 0) and `Runtime.commit`: with a hook whose
  // scope covers the transaction, makes the artifact durable and fails with the hook error;
  // otherwise commits.
  NativeResult<ReceiptData> commit_or_prepare_hook(const vfs::TransactionId& id,
                                                   std::uint64_t now_unix_ms);
  // Loads, validates, reserves and durably commits one transaction.
  NativeResult<ReceiptData> commit(const vfs::TransactionId& id, std::uint64_t now_unix_ms);

  NativeResult<PreparedCommit> prepare_commit(const vfs::TransactionId& id);
  NativeResult<store::TransactionRecord> approve(const vfs::TransactionId& id,
                                                 const vfs::Digest& principal,
                                                 std::uint64_t issued_at_unix_ms,
                                                 std::uint64_t expires_at_unix_ms);
  NativeResult<PendingArtifact> load_pending_artifact(const vfs::TransactionId& id);
  NativeResult<void> store_pending_artifact(const PendingArtifact& artifact);
  NativeResult<ReceiptView> pending_artifact_view(const vfs::TransactionId& id,
                                                  store::TransactionState state);
  // True when a preview was forgotten.
  NativeResult<bool> discard_preview(const vfs::TransactionId& id);
  NativeResult<void> set_preview_state(const vfs::TransactionId& id, store::TransactionState state);

  // One recovery pass of interrupted commits over the core's workspace and store, then a
  // reclamation of the whole blob store (abandoned temporary files count as cleaned).
  NativeResult<commit::RecoveryReport> recover();

  // Removes the blobs that the runtime's holds released and that nothing live needs; with
  // `everything`, every unneeded blob of the store and the temporary files of gone writers.
  // Never fails a caller: what it cannot do now, a later pass does.
  store::ReclaimReport reclaim_blobs(bool everything);
  // The holds of this runtime's runs and previews; none for a core without a durable store.
  store::BlobHolds* blob_holds() { return holds_.get(); }

  // Reclaims what a scope released once the scope is gone: declared before the HoldScope of an
  // operation, it runs after that scope ended.
  class ReclaimAfter {
   public:
    explicit ReclaimAfter(RuntimeCore& core) : core_(core) {}
    ~ReclaimAfter() { (void)core_.reclaim_blobs(false); }
    ReclaimAfter(const ReclaimAfter&) = delete;
    ReclaimAfter& operator=(const ReclaimAfter&) = delete;

   private:
    RuntimeCore& core_;
  };

  const RuntimeConfig& config() const { return config_; }
  // The process that opened the core.
  pid_t opening_process() const { return opening_process_; }
  const commit::RecoveryReport& startup_recovery() const { return startup_recovery_; }
  const commit::WorkspaceCapability& capability() const { return capability_; }
  store::TransactionStore& store() { return store_; }
  vfs::BlobStoreHandle& blobs() { return *blobs_; }
  PreviewMap& previews() { return previews_; }
  // None: requests run in the calling process.
  host::WorkerHost* worker_host() { return workers_.get(); }
  // The places a pending artifact can be in, borrowed from this core.
  PendingArtifacts pending_artifacts();
  // The commit driver's preview seam over this core's map (`commit::CommitRequest::preview`):
  // a commit past its reservation forgets the transaction's preview through it.
  commit::PreviewMap& commit_preview_seam() { return preview_seam_; }
  // The root of the blob store, which names the store in a commit's corruption failure
  // (`commit::CommitRequest::blob_store_path`).
  const std::string& blob_store_path() const { return blob_store_path_; }

 private:
  // Forgets previews for the commit driver; a poisoned map is the failure's text.
  class PreviewSeam final : public commit::PreviewMap {
   public:
    PreviewSeam(engine::PreviewMap& previews, store::BlobHolds* holds)
        : previews_(previews), holds_(holds) {}
    std::expected<void, std::string> discard_preview(const vfs::TransactionId& id) override;

   private:
    engine::PreviewMap& previews_;
    store::BlobHolds* holds_;
  };

  RuntimeCore(RuntimeConfig config, std::unique_ptr<host::WorkerHost> workers,
              commit::WorkspaceCapability capability, store::TransactionStore store,
              std::shared_ptr<store::BlobStore> blobs, std::string blob_store_path,
              commit::RecoveryReport startup_recovery);

  // The content digests a live transaction's artifact names, decoded once per artifact.
  std::expected<std::vector<vfs::Digest>, std::string> artifact_contents(
      const vfs::Digest& artifact);

  RuntimeConfig config_;
  std::unique_ptr<host::WorkerHost> workers_;
  commit::WorkspaceCapability capability_;
  store::TransactionStore store_;
  vfs::SharedBlobStore blobs_;
  std::shared_ptr<store::BlobStore> durable_blobs_;
  std::shared_ptr<store::BlobHolds> holds_;
  std::mutex reclaim_mutex_;
  std::map<vfs::Digest, std::vector<vfs::Digest>> artifact_contents_;  // under reclaim_mutex_
  std::string blob_store_path_;
  // Without `set_aside_conflicts` its conflicts are always empty; with it they are the
  // transaction workspaces that the pass set aside.
  commit::RecoveryReport startup_recovery_;
  PreviewMap previews_;
  PreviewSeam preview_seam_{previews_, holds_.get()};
  pid_t opening_process_;
};

}  // namespace qor::engine
