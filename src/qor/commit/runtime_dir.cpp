/*
 * Sets up the runtime directory inside a workspace, creates and removes per-transaction
 * directories beneath it, and checks later that the pinned directories are still the ones the
 * paths name. Opening records the file ids of the workspace root and the runtime directory next to
 * their open handles. The later verification compares fresh stamps with those recorded ids, so it
 * depends on the opening having run first. Where an entry is opened and then trusted by name, the
 * handle's identity is compared with that of the directory entry. Changes to directory entries are
 * followed by a sync of the directory that holds them.
 */
#include "qor/commit/runtime_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "qor/commit/entries.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {
namespace {

using hostfs::IoError;
using hostfs::UniqueFd;

// Parsed on the first call and shared afterwards. The result is dereferenced unchecked, so the
// constant must remain a name that VPath::parse accepts.
const vfs::VPath& runtime_vpath() {
  static const vfs::VPath path = *vfs::VPath::parse(kRuntimeDirectoryName);
  return path;
}

const vfs::VPath& lock_vpath() {
  static const vfs::VPath path = *vfs::VPath::parse(kCoordinationFileName);
  return path;
}

// The os_error is 0 because no system call failed, so a caller comparing it with ENOENT will not
// match this error; the kind carries the meaning.
hostfs::IoError not_found(std::string message) {
  return hostfs::IoError{0, hostfs::IoErrorKind::NotFound, std::move(message)};
}

// For checks that fail although the system calls behind them succeeded, so there is no errno to
// report.
CommitError failed_check(std::string_view context, std::string message) {
  return CommitError::io(context, hostfs::IoError::invalid_data(std::move(message)));
}

// Avoids a doubled separator: "/" and ".qor-runtime" give "/.qor-runtime", while "/work" gives
// "/work/.qor-runtime".
std::string join_path(const std::string& parent, std::string_view name) {
  if (!parent.empty() && parent.back() == '/') return parent + std::string(name);
  return parent + "/" + std::string(name);
}

}  // namespace

CommitResult<hostfs::UniqueFd> open_coordination_file(int runtime) {
  // O_EXCL makes creation and the existence test one step. EEXIST is the normal case after the
  // first open and leads to pinning the existing file; any other error is final.
  auto fd = hostfs::syscalls().open(runtime, kCoordinationFileName, O_RDWR | O_CREAT | O_EXCL,
                                    hostfs::kFileMode);
  if (!fd) {
    if (fd.error().os_error != EEXIST) {
      return std::unexpected(
          CaptureError::io("create workspace coordination file", lock_vpath(), fd.error()));
    }
    fd = hostfs::pin_internal_file(runtime, kCoordinationFileName, O_RDWR);
    if (!fd) {
      return std::unexpected(
          CaptureError::io("open workspace coordination file", lock_vpath(), fd.error()));
    }
  }
  // The descriptor and the name are stamped separately, because the entry could be replaced
  // between the open and this point. Holders of a lock on a file that is no longer reachable by
  // name would not exclude those who open the name afresh.
  auto opened = QOR_TRY(read_open_file_stamp(fd->get(), lock_vpath()));
  auto entry = QOR_TRY(read_file_stamp(runtime, lock_vpath()));
  // With the entry gone there is no second stamp to report, so the handle's stamp fills both
  // places.
  if (!entry) return std::unexpected(CaptureError::changed(lock_vpath(), opened, opened));
  if (entry->kind != vfs::NodeKind::File || opened.kind != vfs::NodeKind::File ||
      entry->file_id != opened.file_id) {
    return std::unexpected(CaptureError::changed(lock_vpath(), *entry, opened));
  }
  QOR_TRY_MAP(hostfs::full_flush(fd->get()), CaptureError::io, "sync workspace coordination file",
              lock_vpath());
  return std::move(*fd);
}

CommitResult<RuntimeDirectories> open_runtime_directory(const std::string& workspace_path) {
  // The canonical path is opened as given: it is the workspace the caller chose.
  hostfs::UniqueFd workspace(::open(workspace_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!workspace.valid()) {
    return std::unexpected(CommitError::io("open workspace capability", hostfs::IoError::last()));
  }
  // This file id becomes workspace_id, the reference against which verify_pinned_workspace later
  // measures whatever the path names.
  auto root = QOR_TRY(read_open_directory_stamp(workspace.get(), "."));

  auto runtime = hostfs::create_or_pin_internal_directory(workspace.get(), kRuntimeDirectoryName);
  if (!runtime) {
    return std::unexpected(CommitError::io("open QOR runtime directory", runtime.error()));
  }
  auto handle_stamp = QOR_TRY(read_open_directory_stamp(runtime->get(), kRuntimeDirectoryName));
  auto entry_stamp = QOR_TRY(read_file_stamp(workspace.get(), runtime_vpath()));
  if (!entry_stamp) {
    return std::unexpected(CaptureError::io("verify QOR runtime directory", runtime_vpath(),
                                            not_found("runtime directory disappeared")));
  }
  if (entry_stamp->kind != vfs::NodeKind::Directory ||
      handle_stamp.kind != vfs::NodeKind::Directory ||
      entry_stamp->file_id != handle_stamp.file_id) {
    return std::unexpected(CaptureError::changed(runtime_vpath(), *entry_stamp, handle_stamp));
  }

  auto transactions =
      QOR_TRY_MAP(hostfs::create_or_pin_internal_directory(runtime->get(), kTransactionsName),
                  CommitError::io, "open QOR transaction directory");
  auto lock = QOR_TRY(open_coordination_file(runtime->get()));
  // The order runs from the inside out: the lock file is already flushed, this sync covers the
  // entries for it and for the transactions directory, and the next one covers the runtime
  // directory's own entry in the root.
  QOR_TRY_MAP(hostfs::sync_directory(runtime->get()), CommitError::io,
              "sync QOR runtime directory");
  QOR_TRY_MAP(hostfs::sync_directory(workspace.get()), CommitError::io, "sync workspace root");

  std::string runtime_path = join_path(workspace_path, kRuntimeDirectoryName);
  std::string transactions_path = join_path(runtime_path, kTransactionsName);
  RuntimeDirectories dirs{
      workspace_path,
      hostfs::PinnedDirectory::make(workspace_path, std::move(workspace)),
      root.file_id,
      hostfs::PinnedDirectory::make(runtime_path, std::move(*runtime)),
      handle_stamp.file_id,
      hostfs::PinnedDirectory::make(transactions_path, std::move(transactions)),
      std::make_shared<CoordinationLock>(std::move(lock)),
  };
  return dirs;
}

std::string transaction_workspace_name(const vfs::TransactionId& id) { return id.to_hex(); }

CommitResult<hostfs::UniqueFd> create_transaction_workspace(int transactions,
                                                            const vfs::TransactionId& id) {
  std::string name = transaction_workspace_name(id);
  // The mkdir itself decides who owns the id, with no earlier lookup that could go stale. If a
  // later step here fails, the new directory stays behind, and another call with the same id gets
  // workspace_exists.
  if (auto made = hostfs::syscalls().mkdir(transactions, name, hostfs::kDirectoryMode); !made) {
    if (made.error().os_error == EEXIST) return std::unexpected(CommitError::workspace_exists(id));
    return std::unexpected(CommitError::io("create transaction workspace", made.error()));
  }
  QOR_TRY_MAP(hostfs::sync_directory(transactions), CommitError::io,
              "sync transaction workspace parent");
  auto pinned = QOR_TRY_MAP(hostfs::pin_internal_directory(transactions, name), CommitError::io,
                            "open transaction workspace");
  return pinned;
}

namespace {

// Removes one tree without recursion: each frame is an open directory whose remaining entries
// are still to be removed; a directory is removed from its parent once it is empty.
hostfs::IoResult<void> remove_tree(int parent, std::string_view name) {
  auto top = QOR_TRY(hostfs::stat_beneath(parent, name));
  if (!S_ISDIR(top.st_mode)) return hostfs::syscalls().unlink(parent, name);

  struct Frame {
    hostfs::UniqueFd dir;
    std::string name;  // the entry name in the parent frame's directory
    std::vector<std::string> pending;
  };
  std::vector<Frame> stack;
  // Opens the directory and lists its names before pushing, so a failure leaves the stack as it
  // was. The push may reallocate the stack, which invalidates references to its frames.
  auto enter = [&](int at, std::string entry) -> hostfs::IoResult<void> {
    auto fd = QOR_TRY(hostfs::syscalls().open(at, entry, O_RDONLY | O_DIRECTORY, 0));
    auto names = QOR_TRY(read_entry_names(fd.get()));
    stack.push_back(Frame{std::move(fd), std::move(entry), std::move(names)});
    return {};
  };
  QOR_TRY(enter(parent, std::string(name)));
  // For a tree t holding a/f, the stack grows to t, then a; f is unlinked, a is removed through
  // t's descriptor, and t last through `parent`. Names are listed once per directory, so an entry
  // added afterwards makes the rmdir fail instead of being deleted.
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.pending.empty()) {
      // The name is moved out first because pop_back destroys the frame and closes its descriptor;
      // the new top is then the directory that holds the entry.
      std::string done = std::move(frame.name);
      stack.pop_back();
      int at = stack.empty() ? parent : stack.back().dir.get();
      QOR_TRY(hostfs::syscalls().rmdir(at, done));
      continue;
    }
    std::string entry = std::move(frame.pending.back());
    frame.pending.pop_back();
    // The descriptor number is copied out, and `frame` must not be used after enter(), whose push
    // can move the frames.
    int at = frame.dir.get();
    auto st = hostfs::stat_beneath(at, entry);
    if (!st) {
      // An entry that vanished since the listing is already in the wanted state, so it is skipped,
      // as it is when unlink finds it gone.
      if (st.error().os_error == ENOENT) continue;
      return std::unexpected(st.error());
    }
    if (S_ISDIR(st->st_mode)) {
      QOR_TRY(enter(at, std::move(entry)));
    } else if (auto removed = hostfs::syscalls().unlink(at, entry); !removed) {
      if (removed.error().os_error != ENOENT) return removed;
    }
  }
  return {};
}

}  // namespace

CommitResult<void> remove_transaction_workspace(int transactions, std::string_view name) {
  if (auto removed = remove_tree(transactions, name);
      !removed && removed.error().os_error != ENOENT) {
    return std::unexpected(CommitError::io("remove transaction workspace", removed.error()));
  }
  // Runs even when the tree was missing, so a removal that an earlier run made but did not get to
  // sync becomes durable now.
  QOR_TRY_MAP(hostfs::sync_directory(transactions), CommitError::io, "sync transaction cleanup");
  return {};
}

CommitResult<void> verify_pinned_workspace(const WorkspaceCapability& capability) {
  const RuntimeDirectories& dirs = capability.directories;
  const char* path = dirs.workspace_path.c_str();
  struct stat first;
  // lstat does not follow a final symbolic link, whereas the open below would. A workspace_path
  // that ends in a link is therefore refused here, even if it leads to the right directory.
  if (::lstat(path, &first) != 0) {
    return std::unexpected(
        CommitError::io("inspect named workspace directory", hostfs::IoError::last()));
  }
  if (!S_ISDIR(first.st_mode)) {
    return std::unexpected(failed_check("verify pinned workspace directory",
                                        "workspace path is no longer a real directory"));
  }
  hostfs::UniqueFd reopened(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reopened.valid()) {
    return std::unexpected(
        CommitError::io("reopen named workspace directory", hostfs::IoError::last()));
  }
  auto stamp = QOR_TRY(read_open_directory_stamp(reopened.get(), "."));
  struct stat second;
  // Looks at the path again after the open, to catch a directory that was swapped for a link in
  // between; the file id alone would not show this if the link led back to the same root.
  if (::lstat(path, &second) != 0) {
    return std::unexpected(
        CommitError::io("reinspect named workspace directory", hostfs::IoError::last()));
  }
  if (stamp.kind != vfs::NodeKind::Directory || stamp.file_id != dirs.workspace_id ||
      !S_ISDIR(second.st_mode)) {
    return std::unexpected(
        failed_check("verify pinned workspace directory", "workspace directory identity changed"));
  }
  reopened.reset();

  // From here on the pinned handles are used, not the path. The runtime handle must still have the
  // recorded id, and the entry beneath the pinned root must lead to that same directory; a missing
  // entry fails as well.
  auto handle = QOR_TRY(read_open_directory_stamp(dirs.runtime.handle(), kRuntimeDirectoryName));
  auto entry = QOR_TRY(read_file_stamp(dirs.workspace.handle(), runtime_vpath()));
  if (handle.kind != vfs::NodeKind::Directory || handle.file_id != dirs.runtime_id || !entry ||
      entry->kind != vfs::NodeKind::Directory || entry->file_id != dirs.runtime_id) {
    return std::unexpected(failed_check("verify pinned QOR runtime directory",
                                        "protected runtime directory identity changed"));
  }
  return {};
}

}  // namespace qor::commit
