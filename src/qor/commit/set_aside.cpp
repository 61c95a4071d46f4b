#include "qor/commit/set_aside.hpp"

#include <linux/fs.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {

namespace {

// The n-th candidate name: "conflict-<name>", then "conflict-<name>-2", "-3" …
std::string candidate(std::string_view name, std::uint64_t n) {
  std::string out = std::string(kConflictPrefix) + std::string(name);
  if (n > 1) out += "-" + std::to_string(n);
  return out;
}

}  // namespace

CommitResult<void> set_aside_conflicts(const RuntimeDirectories& directories,
                                       const std::vector<RecoveryConflict>& conflicts) {
  const int transactions = directories.transactions.handle();
  const int runtime = directories.runtime.handle();
  for (const RecoveryConflict& conflict : conflicts) {
    const std::string name = transaction_workspace_name(conflict.id);
    // Never replaces anything: a taken name (a workspace set aside by an earlier open, or any
    // node a person put there) moves the workspace on to the next number.
    for (std::uint64_t n = 1;; ++n) {
      const std::string target = candidate(name, n);
      auto renamed =
          hostfs::syscalls().rename(transactions, name, runtime, target, RENAME_NOREPLACE);
      if (renamed) break;
      if (renamed.error().os_error != EEXIST || n == UINT64_MAX) {
        return std::unexpected(
            CommitError::io("set aside conflicting transaction workspace", renamed.error()));
      }
    }
    // Both entries are durable before the open goes on, so that no crash brings the workspace
    // back into "transactions" after the open has reported it set aside.
    QOR_TRY_MAP(hostfs::sync_directory(runtime), CommitError::io, "sync set-aside conflict");
    QOR_TRY_MAP(hostfs::sync_directory(transactions), CommitError::io,
                "sync transactions after set-aside");
  }
  return {};
}

}  // namespace qor::commit
