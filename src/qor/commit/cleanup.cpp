/*
 * Takes a finished transaction workspace away by rename and removal, and sweeps up trees that an
 * earlier removal left behind. Both functions rely on kRetiredPrefix: retirement puts it before
 * the name, and the sweep removes just those entries of the runtime directory that carry it.
 */
#include "qor/commit/cleanup.hpp"

#include <linux/fs.h>

#include "qor/commit/entries.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {

CommitResult<void> retire_transaction_workspace(const RuntimeDirectories& directories,
                                                std::string_view name) {
  int transactions = directories.transactions.handle();
  int runtime = directories.runtime.handle();
  std::string retired = std::string(kRetiredPrefix) + std::string(name);
  // A retired tree of the same name is the remains of an earlier removal; it goes first.
  QOR_TRY(remove_transaction_workspace(runtime, retired));
  if (auto moved =
          hostfs::syscalls().rename(transactions, name, runtime, retired, RENAME_NOREPLACE);
      !moved) {
    // ENOENT means the workspace has already left "transactions", so a repeated call after an
    // interrupted one succeeds.
    if (moved.error().os_error != ENOENT) {
      return std::unexpected(CommitError::io("remove transaction workspace", moved.error()));
    }
    return {};
  }
  // The rename must be durable before the tree is emptied, or a crash could bring a half-removed
  // workspace back under its old name.
  QOR_TRY_MAP(hostfs::sync_directory(transactions), CommitError::io, "sync transaction cleanup");
  return remove_transaction_workspace(runtime, retired);
}

CommitResult<void> remove_retired_workspaces(const RuntimeDirectories& directories) {
  auto names = QOR_TRY_MAP(read_entry_names(directories.runtime.handle()), CommitError::io,
                           "enumerate recovery journals");
  for (const std::string& name : names) {
    if (!name.starts_with(kRetiredPrefix)) continue;
    QOR_TRY(remove_transaction_workspace(directories.runtime.handle(), name));
  }
  return {};
}

}  // namespace qor::commit
