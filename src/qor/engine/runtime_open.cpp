// Opening the runtime core. The system proves here that its own files are where it expects them
// and out of the sandboxed workspace's reach: the data directory is either "data" inside the
// pinned ".qor-runtime" (the default) or a caller-named directory proven disjoint from the
// workspace as written, through every link, and again once pinned. Then the transaction store
// opens, the worker executable is checked and start-up recovery runs, in that order: a worker
// that fails its check stops the open before recovery touches anything.
//
// A failed step releases everything opened so far; directories created before it stay.
//
// A workspace is never itself a runtime directory or inside one: a program there would reach the
// outer runtime's store and lock as ordinary files. That is refused first, before anything is
// created, on the path as resolved through every link.

#include <memory>

#include "qor/engine/data_directory.hpp"
#include "qor/engine/runtime_core.hpp"
#include "qor/try.hpp"

namespace qor::engine {

namespace {

inline constexpr std::string_view kProtectedDataName = "data";

// The pinned data directory and the blob store beneath it, with the workspace's runtime
// directories; what both ways of opening end with.
struct OpenedDirectories {
  hostfs::PinnedDirectory data;
  std::shared_ptr<store::BlobStore> blobs;
  commit::RuntimeDirectories runtime;
};

commit::CommitResult<std::string> canonical_workspace(const std::string& workspace) {
  auto path = QOR_TRY_MAP(canonical_path_text(workspace), commit::CommitError::io,
                          "canonicalize workspace capability");
  return path;
}

// Refuses a workspace path that is, or lies inside, a runtime directory: any component of the
// resolved path named ".qor-runtime". A path that cannot be resolved is left to the open, which
// reports why.
NativeResult<void> refuse_runtime_directory_workspace(const std::string& workspace) {
  auto resolved = canonical_path_text(workspace);
  if (!resolved) return {};
  std::string_view rest = *resolved;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component == commit::kRuntimeDirectoryName) {
      return std::unexpected(NativeError::workspace_in_runtime_directory(workspace, *resolved));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

std::string join(const std::string& parent, std::string_view name) {
  if (!parent.empty() && parent.back() == '/') return parent + std::string(name);
  return parent + "/" + std::string(name);
}

// The blob store of the data directory with this runtime's holds attached.
// The protected directory reports a failure of the store as the commit side's.
NativeResult<std::shared_ptr<store::BlobStore>> open_blob_store(const hostfs::PinnedDirectory& data,
                                                                bool protected_directory,
                                                                const store::Retention& retention) {
  auto opened = store::BlobStore::open(data);
  if (!opened) {
    if (protected_directory) {
      return std::unexpected(NativeError(commit::CommitError(std::move(opened.error()))));
    }
    return std::unexpected(NativeError(std::move(opened.error())));
  }
  auto holds = store::BlobHolds::open(data);
  if (!holds) {
    return std::unexpected(NativeError::io(std::move(holds.error().context),
                                           std::move(holds.error().path),
                                           std::move(holds.error().error)));
  }
  (*holds)->set_keeping(
      store::BlobKeeping{retention.keep_released_blobs_ms, retention.keep_released_blob_bytes});
  auto blobs = std::make_shared<store::BlobStore>(*std::move(opened));
  blobs->attach_holds(std::move(*holds));
  return blobs;
}

// A caller-named data directory: disjoint as written and resolved, created, pinned, disjoint
// again as pinned; then its blob store, and only then the workspace.
NativeResult<OpenedDirectories> open_trusted(const RuntimeConfig& config) {
  QOR_TRY(check_data_directory_disjoint(config.workspace, config.data_directory));
  hostfs::PinnedDirectory data = QOR_TRY(pin_trusted_data_directory(config.data_directory));

  // The pinned directory may have been reached through links the first check saw differently.
  const auto workspace_now = canonical_path_text(config.workspace);
  const auto data_now = canonical_path_text(data.path());
  if (!workspace_now || !data_now || path_within(*workspace_now, *data_now) ||
      path_within(*data_now, *workspace_now)) {
    return std::unexpected(NativeError::data_directory_overlap(config.workspace, data.path()));
  }

  auto blobs = QOR_TRY(open_blob_store(data, false, config.retention));

  const std::string workspace = QOR_TRY(canonical_workspace(config.workspace));
  if (hostfs::paths_overlap(blobs->root().path(), workspace)) {
    return std::unexpected(
        NativeError(commit::CommitError::blob_store_overlap(blobs->root().path(), workspace)));
  }
  commit::RuntimeDirectories runtime = QOR_TRY(commit::open_runtime_directory(workspace));
  return OpenedDirectories{std::move(data), std::move(blobs), std::move(runtime)};
}

// The protected default: "data" created and pinned beneath the workspace's ".qor-runtime".
NativeResult<OpenedDirectories> open_protected(const RuntimeConfig& config) {
  using commit::CommitError;
  const std::string workspace = QOR_TRY(canonical_workspace(config.workspace));
  commit::RuntimeDirectories runtime = QOR_TRY(commit::open_runtime_directory(workspace));

  auto absolute = QOR_TRY_MAP(absolute_path_text(workspace), CommitError::path_io,
                              "resolve protected data directory", workspace);
  const std::string runtime_path = join(absolute, commit::kRuntimeDirectoryName);
  const std::string data_path = join(runtime_path, kProtectedDataName);
  auto fd = QOR_TRY_MAP(
      hostfs::create_or_pin_internal_directory(runtime.runtime.handle(), kProtectedDataName),
      CommitError::path_io, "open protected data directory", data_path);
  // "data" and its entry in ".qor-runtime" are durable before anything is stored in it.
  QOR_TRY_MAP(hostfs::sync_directory(fd.get()), CommitError::path_io,
              "sync protected data directory", data_path);
  QOR_TRY_MAP(hostfs::sync_directory(runtime.runtime.handle()), CommitError::path_io,
              "sync protected data-directory parent", runtime_path);
  hostfs::PinnedDirectory data = hostfs::PinnedDirectory::make(data_path, std::move(fd));

  auto blobs = QOR_TRY(open_blob_store(data, true, config.retention));
  QOR_TRY_MAP(hostfs::sync_directory(runtime.runtime.handle()), CommitError::io,
              "sync QOR runtime data directory");
  QOR_TRY_MAP(hostfs::sync_directory(runtime.workspace.handle()), CommitError::io,
              "sync workspace data parent");
  return OpenedDirectories{std::move(data), std::move(blobs), std::move(runtime)};
}

NativeResult<std::unique_ptr<host::WorkerHost>> check_worker(const RuntimeConfig& config) {
  if (!config.worker_executable) return nullptr;
  host::OsBridgeConfig bridge = host::OsBridgeConfig::create(config.virtual_root);
  bridge.protected_patterns = config.policy.patterns;
  host::WorkerHostConfig pool{std::move(bridge), *config.worker_executable, std::nullopt,
                              config.max_idle_workers};
  return QOR_TRY(host::check_worker_version(std::move(pool)));
}

}  // namespace

NativeResult<std::shared_ptr<RuntimeCore>> RuntimeCore::open(RuntimeConfig config) {
  QOR_TRY(refuse_runtime_directory_workspace(config.workspace));
  OpenedDirectories opened =
      QOR_TRY(config.trusted_data_directory ? open_trusted(config) : open_protected(config));
  const std::string blob_store_path = opened.blobs->root().path();
  commit::WorkspaceCapability capability{
      std::move(opened.runtime),
      opened.blobs,
      commit::CaptureLimits{config.max_snapshot_nodes, config.max_snapshot_depth,
                            config.max_snapshot_file_bytes},
      commit::CommitLimits{config.max_commit_operations, config.max_commit_dependencies,
                           config.max_commit_path_bytes, config.max_commit_plan_bytes,
                           config.max_commit_journal_bytes, config.max_stale_conflicts},
  };
  QOR_TRY(commit::verify_pinned_workspace(capability));

  // The core's own handle of the blob store is the capability's, shared.
  std::shared_ptr<store::BlobStore> blobs = opened.blobs;
  store::TransactionStore store = QOR_TRY(store::TransactionStore::open(
      opened.data, config.max_state_log_bytes, config.max_store_records, config.retention));
  std::unique_ptr<host::WorkerHost> workers = QOR_TRY(check_worker(config));

  commit::RecoveryReport report = QOR_TRY(commit::recover_interrupted_commits(
      capability, store,
      commit::RecoveryOptions{.startup = true, .set_aside_conflicts = config.set_aside_conflicts}));
  if (!report.conflicts.empty() && !config.set_aside_conflicts) {
    const std::uint64_t count = report.conflicts.size();
    return std::unexpected(NativeError::ambiguous_startup_recovery(
        std::make_shared<const commit::RecoveryReport>(std::move(report)), count));
  }
  auto core = std::shared_ptr<RuntimeCore>(
      new RuntimeCore(std::move(config), std::move(workers), std::move(capability),
                      std::move(store), std::move(blobs), blob_store_path, std::move(report)));
  // What runs, previews and transactions that can no longer commit left behind, and the
  // temporary files of writers that were killed, go now; those files count as cleaned.
  core->startup_recovery_.cleaned += core->reclaim_blobs(true).temporaries;
  return core;
}

}  // namespace qor::engine
