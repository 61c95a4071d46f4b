#include "qor/commit/mounts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

// Which mount a node belongs to: the kernel's mount id where it reports one, else the device
// (a bind mount shares its device with its source, but not its mount id).
struct MountIdentity {
  std::uint64_t mount = 0;
  dev_t device = 0;
  bool has_mount = false;

  bool same_mount(const MountIdentity& other) const {
    if (has_mount && other.has_mount) return mount == other.mount;
    return device == other.device;
  }
};

hostfs::IoResult<MountIdentity> identity_of_fd(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    return std::unexpected(hostfs::IoError::last());
  }
  MountIdentity id;
  id.device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
  id.mount = sx.stx_mnt_id;
  return id;
}

// The mount of the node at `path` beneath the root; none when it does not exist.
hostfs::IoResult<std::optional<MountIdentity>> identity_of(int root, const VPath& path) {
  if (path.is_root()) return QOR_TRY(identity_of_fd(root));
  auto node = hostfs::open_beneath(root, path.view(), O_PATH | O_NOFOLLOW);
  if (!node) {
    // A node that is gone or was swapped for a link is not this check's to report: the
    // revalidation that follows names it as a changed dependency.
    int e = node.error().os_error;
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) return std::optional<MountIdentity>();
    return std::unexpected(node.error());
  }
  return QOR_TRY(identity_of_fd(node->get()));
}

// The shallowest node on the way from the root to `path` that lies on another mount than
// `home`: the mount point. The runtime directory itself when the workspace root is foreign.
hostfs::IoResult<std::string> mount_point(int root, const VPath& path, const MountIdentity& home) {
  auto at_root = QOR_TRY(identity_of(root, VPath::root()));
  if (at_root && !at_root->same_mount(home)) return std::string(kRuntimeDirectoryName);
  std::string_view text = path.view();
  for (std::size_t end = text.find('/');; end = text.find('/', end + 1)) {
    std::string_view prefix = text.substr(0, end);
    auto at = QOR_TRY(identity_of(root, *VPath::parse(prefix)));
    if (at && !at->same_mount(home)) return std::string(prefix);
    if (end == std::string_view::npos) break;
  }
  return path.str();
}

}  // namespace

CommitResult<void> refuse_foreign_file_systems(int workspace_root, int transaction_workspace,
                                               std::span<const CommitOperation> operations) {
  auto home = QOR_TRY_MAP(identity_of_fd(transaction_workspace), CommitError::io,
                          "check commit file system");
  std::set<VPath, vfs::VPathLess> checked;
  for (const CommitOperation& op : operations) {
    auto parent = op.path.parent();
    if (!parent) throw InternalFault("commit operations cannot target the workspace root");
    auto fail = [&](hostfs::IoError error) -> CommitResult<void> {
      return std::unexpected(CaptureError::io("check commit file system", op.path, error));
    };
    std::optional<MountIdentity> at;
    if (checked.insert(*parent).second) {
      auto found = identity_of(workspace_root, *parent);
      if (!found) return fail(found.error());
      at = *found;
    }
    if (!at || at->same_mount(home)) {
      if (op.kind != CommitOperationKind::Quarantine) continue;
      auto found = identity_of(workspace_root, op.path);
      if (!found) return fail(found.error());
      at = *found;
    }
    if (!at || at->same_mount(home)) continue;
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
