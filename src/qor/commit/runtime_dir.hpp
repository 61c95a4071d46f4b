#pragma once
// The workspace runtime directory ".qor-runtime": its coordination file "commit.lock" and its
// "transactions" directory with one transaction workspace per commit in progress; and the
// workspace capability that capture, commit, revalidation and recovery receive.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/commit/lock.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

inline constexpr std::string_view kRuntimeDirectoryName = ".qor-runtime";
inline constexpr std::string_view kTransactionsName = "transactions";
inline constexpr std::string_view kCoordinationFileName = "commit.lock";

// What the runtime keeps of its workspace for its lifetime. Copies share the descriptors.
struct RuntimeDirectories {
  std::string workspace_path;              // the canonical path the workspace was opened by
  hostfs::PinnedDirectory workspace;       // the workspace root
  vfs::PlatformFileId workspace_id;        // identity of the root when it was opened
  hostfs::PinnedDirectory runtime;         // ".qor-runtime"
  vfs::PlatformFileId runtime_id;          // identity of ".qor-runtime" when it was pinned
  hostfs::PinnedDirectory transactions;    // ".qor-runtime/transactions"
  std::shared_ptr<CoordinationLock> lock;  // "commit.lock", read-write
};

// Limits of the snapshot capture ("node-count", "depth", "total-file-bytes").
struct CaptureLimits {
  std::uint64_t max_snapshot_nodes = 250000;
  std::uint64_t max_snapshot_depth = 128;
  std::uint64_t max_snapshot_file_bytes = 17179869184ull;
};

// Limits of a commit, its plan, its journal and its revalidation.
struct CommitLimits {
  std::uint64_t max_commit_operations = 100000;
  std::uint64_t max_commit_dependencies = 250000;
  std::uint64_t max_commit_path_bytes = 16384;
  std::uint64_t max_commit_plan_bytes = 134217728;
  std::uint64_t max_commit_journal_bytes = 67108864;
  std::uint64_t max_stale_conflicts = 128;
};

// The pinned workspace with the blob store and the limits: what every reader and writer of the
// real workspace receives, and verifies again (verify_pinned_workspace) before it acts.
struct WorkspaceCapability {
  RuntimeDirectories directories;
  vfs::SharedBlobStore blobs;
  CaptureLimits capture;
  CommitLimits commit;
};

// Opens the workspace by its path, opens or creates ".qor-runtime", "transactions" and
// "commit.lock", and flushes the runtime directory, then the workspace root.
CommitResult<RuntimeDirectories> open_runtime_directory(const std::string& workspace_path);

// Opens "commit.lock" beneath the runtime directory, creating it when missing, and flushes it.
CommitResult<hostfs::UniqueFd> open_coordination_file(int runtime);

// The name of a transaction's workspace: its id as 64 lowercase hexadecimal digits.
std::string transaction_workspace_name(const vfs::TransactionId& id);

// Creates and pins the transaction's workspace beneath "transactions"; an existing one means an
// interrupted commit of that transaction and fails with WorkspaceExists. Runs under the
// exclusive coordination lock.
CommitResult<hostfs::UniqueFd> create_transaction_workspace(int transactions,
                                                            const vfs::TransactionId& id);

// Removes the directory tree `name` beneath "transactions" (links are removed, never followed;
// a missing tree counts as removed) and flushes "transactions".
CommitResult<void> remove_transaction_workspace(int transactions, std::string_view name);

// Proves that the workspace path still names the pinned root and that ".qor-runtime" is still
// the pinned runtime directory.
CommitResult<void> verify_pinned_workspace(const WorkspaceCapability& capability);

}  // namespace qor::commit
