#include "qor/commit/mounts.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include "qor/commit/capture_error.hpp"
#include "qor/commit/runtime_dir.hpp"
#include "qor/fault.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {
namespace {

using vfs::VPath;

// The device of the node at `path` beneath the root; none when it does not exist.
hostfs::IoResult<std::optional<dev_t>> device_of(int root, const VPath& path) {
  auto st = path.is_root() ? hostfs::stat_fd(root) : hostfs::stat_beneath(root, path.view());
  if (!st) {
    int e = st.error().os_error;
    if (e == ENOENT || e == ENOTDIR) return std::optional<dev_t>();
    return std::unexpected(st.error());
  }
  return std::optional<dev_t>(st->st_dev);
}

// The shallowest node on the way from the root to `path` that lies on another device than
// `home`: the mount point. The runtime directory itself when the workspace root is foreign.
hostfs::IoResult<std::string> mount_point(int root, const VPath& path, dev_t home) {
  auto at_root = QOR_TRY(device_of(root, VPath::root()));
  if (at_root && *at_root != home) return std::string(kRuntimeDirectoryName);
  std::string_view text = path.view();
  for (std::size_t end = text.find('/');; end = text.find('/', end + 1)) {
    std::string_view prefix = text.substr(0, end);
    auto dev = QOR_TRY(device_of(root, *VPath::parse(prefix)));
    if (dev && *dev != home) return std::string(prefix);
    if (end == std::string_view::npos) break;
  }
  return path.str();
}

}  // namespace

CommitResult<void> refuse_foreign_file_systems(int workspace_root, int transaction_workspace,
                                               std::span<const CommitOperation> operations) {
  auto home_stat = hostfs::stat_fd(transaction_workspace);
  if (!home_stat) {
    return std::unexpected(CommitError::io("check commit file system", home_stat.error()));
  }
  const dev_t home = home_stat->st_dev;
  std::set<VPath, vfs::VPathLess> checked;
  for (const CommitOperation& op : operations) {
    auto parent = op.path.parent();
    if (!parent) throw InternalFault("commit operations cannot target the workspace root");
    auto fail = [&](hostfs::IoError error) -> CommitResult<void> {
      return std::unexpected(CaptureError::io("check commit file system", op.path, error));
    };
    std::optional<dev_t> dev;
    if (checked.insert(*parent).second) {
      auto found = device_of(workspace_root, *parent);
      if (!found) return fail(found.error());
      dev = *found;
    }
    if (!dev || *dev == home) {
      if (op.kind != CommitOperationKind::Quarantine) continue;
      auto found = device_of(workspace_root, op.path);
      if (!found) return fail(found.error());
      dev = *found;
    }
    if (!dev || *dev == home) continue;
    auto mount = mount_point(workspace_root, op.path, home);
    if (!mount) return fail(mount.error());
    return fail(hostfs::IoError{
        0, hostfs::IoErrorKind::CrossesDevices,
        fmt::format("{} is a mount point of another file system; a commit cannot move nodes "
                    "across file systems",
                    *mount)});
  }
  return {};
}

}  // namespace qor::commit
