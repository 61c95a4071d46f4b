/*
 * Carries out one step of a commit on the real file system and makes it durable before reporting
 * success. The caller passes open descriptors for the parent, stage and quarantine directories;
 * nodes are reached by leaf name beneath them, and the full path serves for messages and results.
 * apply_commit_operation picks a handler by kind, and the handler changes the tree, flushes what
 * it changed and returns a witness of the resulting node. Existing or installed nodes are compared
 * with the state the operation expects. An error returns at once and leaves the work done so far
 * in place.
 */
#include "qor/commit/apply.hpp"

#include <fcntl.h>
#include <linux/fs.h>

#include "qor/commit/capture.hpp"
#include "qor/commit/markers.hpp"
#include "qor/commit/stage.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/fault.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {

using vfs::VPath;

// With O_NOFOLLOW a symbolic link at the leaf makes the open fail instead of leading to its
// target.
hostfs::IoResult<hostfs::UniqueFd> open_directory_beneath(int parent, std::string_view leaf) {
  return hostfs::syscalls().open(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
}

// Works on the directory already held, through a fresh descriptor for ".", so its name is not
// looked up again. The mask keeps the permission, setuid, setgid and sticky bits and drops the
// file type: 040755 becomes 0755.
hostfs::IoResult<void> chmod_directory(int directory, std::uint32_t mode) {
  auto self = QOR_TRY(hostfs::syscalls().open(directory, ".", O_RDONLY | O_DIRECTORY, 0));
  return hostfs::syscalls().chmod(self.get(), mode & 07777);
}

// A node that is gone gives false, not an error. If the expected content carries a stamp, just
// these five fields are compared: a rename can update the inode change time, so a test on that
// could reject an untouched node. Otherwise the node is captured and compared in full.
std::expected<bool, CaptureError> quarantined_node_matches(int directory, const VPath& name,
                                                           const vfs::NodeState& expected) {
  if (const vfs::FileStamp* want = expected.content.stamp()) {
    auto stamp = QOR_TRY(read_file_stamp(directory, name));
    if (!stamp) return false;
    const vfs::FileStamp& got = *stamp;
    return got.kind == want->kind && got.size == want->size && got.mode == want->mode &&
           got.mtime_ns == want->mtime_ns && got.file_id == want->file_id;
  }
  auto observed = QOR_TRY(capture_node_state(directory, name, expected));
  return observed.matches;
}

namespace {

// Error adapter for QOR_TRY_MAP: context and path come from the macro's arguments, and the error
// comes last.
CommitError at(std::string_view context, const VPath& path, hostfs::IoError error) {
  return CaptureError::io(context, path, std::move(error));
}

// Observes the node and fails unless it is the expected one.
CommitResult<void> expect_state(int parent, const VPath& leaf, const VPath& path,
                                const vfs::NodeState& expected) {
  auto observed = QOR_TRY(capture_node_state(parent, leaf, expected));
  if (!observed.matches) {
    return std::unexpected(CommitError::verification_failed(path, expected, observed.observed));
  }
  return {};
}

// A name that was added or removed is an entry of the parent directory, so flushing the node alone
// would not make it durable.
CommitResult<void> sync_parent(int parent, const VPath& path) {
  QOR_TRY_MAP(hostfs::sync_directory(parent), at, "sync committed parent directory", path);
  return {};
}

// Only kind and file id are kept, so a later change of size, mode or times does not alter the
// witness.
JournalWitness witness_of(const vfs::FileStamp& stamp) { return {stamp.kind, stamp.file_id}; }

// The state is checked before and after the move. The first check leaves a wrong node where it is;
// the second looks at what was really moved, since the name could come to mean another node
// between check and rename.
CommitResult<AppliedOperation> quarantine(const CommitOperation& op, const VPath& leaf, int parent,
                                          int quarantine_dir) {
  QOR_TRY(expect_state(parent, leaf, op.path, op.state));
  auto slot = *VPath::parse(slot_name(op.value));
  QOR_TRY_MAP(hostfs::syscalls().rename(parent, leaf.view(), quarantine_dir, slot.view(), 0), at,
              "move old node to quarantine", op.path);
  auto matches = QOR_TRY(quarantined_node_matches(quarantine_dir, slot, op.state));
  if (!matches) {
    auto now = read_file_stamp(quarantine_dir, slot);
    // Stays empty if the slot cannot be read or holds nothing; the mismatch is reported either
    // way.
    std::optional<vfs::NodeState> observed;
    if (now && *now) observed = uncaptured_state(**now);
    return std::unexpected(CommitError::verification_failed(op.path, op.state, observed));
  }
  // The rename changed two directories, so both are flushed.
  QOR_TRY(sync_parent(parent, op.path));
  QOR_TRY_MAP(hostfs::sync_directory(quarantine_dir), CommitError::io, "sync quarantine directory");
  auto stamp = QOR_TRY(read_file_stamp(quarantine_dir, slot));
  if (!stamp) throw InternalFault("verified quarantined node remains present");
  return AppliedOperation{witness_of(*stamp), std::nullopt, {}};
}

CommitResult<AppliedOperation> create_directory(const vfs::TransactionId& id, std::uint32_t index,
                                                const CommitOperation& op, const VPath& leaf,
                                                int parent) {
  // The umask can clear bits of the 0777 given here, so the exact mode is set by the separate
  // chmod below.
  QOR_TRY_MAP(hostfs::syscalls().mkdir(parent, leaf.view(), 0777), at, "create committed directory",
              op.path);
  auto dir = QOR_TRY_MAP(open_directory_beneath(parent, leaf.view()), at,
                         "open committed directory", op.path);
  QOR_TRY_MAP(chmod_directory(dir.get(), op.state.mode), at, "set committed directory mode",
              op.path);
  QOR_TRY_MAP(hostfs::sync_directory(dir.get()), at, "sync committed directory", op.path);
  // The marker goes in before the parent is flushed. It changes the directory's contents, but the
  // witness taken afterwards rests on kind and file id alone.
  QOR_TRY(write_ownership_marker(dir.get(), id, index));
  QOR_TRY(sync_parent(parent, op.path));
  auto stamp = QOR_TRY(read_open_directory_stamp(dir.get(), op.path.str()));
  // The open descriptor passes to the caller together with the path; the other handlers return
  // neither.
  return AppliedOperation{witness_of(stamp), op.path, std::move(dir)};
}

CommitResult<AppliedOperation> install_file(const CommitOperation& op, const VPath& leaf,
                                            int parent, int stage) {
  // A hard link fails if the leaf already exists, so nothing is overwritten, and the staged name
  // stays in place.
  QOR_TRY_MAP(hostfs::syscalls().link(stage, slot_name(op.value), parent, leaf.view()), at,
              "install committed file", op.path);
  QOR_TRY(expect_state(parent, leaf, op.path, op.state));
  auto file = QOR_TRY_MAP(hostfs::syscalls().open(parent, leaf.view(), O_RDONLY | O_NOFOLLOW, 0),
                          at, "open committed file", op.path);
  // Contents are flushed before the directory entry that names them.
  QOR_TRY_MAP(hostfs::full_flush(file.get()), at, "sync committed file", op.path);
  QOR_TRY(sync_parent(parent, op.path));
  auto stamp = QOR_TRY(read_open_file_stamp(file.get(), op.path));
  return AppliedOperation{witness_of(stamp), std::nullopt, {}};
}

CommitResult<AppliedOperation> install_symlink(const CommitOperation& op, const VPath& leaf,
                                               int parent, int stage) {
  // The link is moved, so its staged name is gone afterwards; RENAME_NOREPLACE makes the call fail
  // if the leaf is taken.
  QOR_TRY_MAP(hostfs::syscalls().rename(stage, staged_link_name(op.value), parent, leaf.view(),
                                        RENAME_NOREPLACE),
              at, "install committed symbolic link", op.path);
  QOR_TRY(expect_state(parent, leaf, op.path, op.state));
  QOR_TRY(sync_parent(parent, op.path));
  auto stamp = QOR_TRY(read_file_stamp(parent, leaf));
  if (!stamp) throw InternalFault("verified committed symlink remains present");
  return AppliedOperation{witness_of(*stamp), std::nullopt, {}};
}

// Here op.state is the directory as it must be before the change and op.value is the new mode,
// whereas the other handlers that read op.value use it to name a slot or staged link.
CommitResult<AppliedOperation> set_mode(const CommitOperation& op, const VPath& leaf, int parent) {
  QOR_TRY(expect_state(parent, leaf, op.path, op.state));
  auto dir = QOR_TRY_MAP(open_directory_beneath(parent, leaf.view()), at,
                         "open directory for metadata commit", op.path);
  QOR_TRY_MAP(chmod_directory(dir.get(), op.value), at, "set committed directory mode", op.path);
  QOR_TRY_MAP(hostfs::sync_directory(dir.get()), at, "sync committed directory mode", op.path);
  QOR_TRY(sync_parent(parent, op.path));
  auto stamp = QOR_TRY(read_open_directory_stamp(dir.get(), op.path.str()));
  return AppliedOperation{witness_of(stamp), std::nullopt, {}};
}

}  // namespace

// The parent must be the open directory that holds the path's last component. The id and index are
// used only for a new directory's marker, stage only by the two installs.
CommitResult<AppliedOperation> apply_commit_operation(const vfs::TransactionId& id,
                                                      std::uint32_t index,
                                                      const CommitOperation& operation, int parent,
                                                      int stage, int quarantine_dir) {
  VPath leaf = path_leaf(operation.path);
  switch (operation.kind) {
    case CommitOperationKind::Quarantine:
      return quarantine(operation, leaf, parent, quarantine_dir);
    case CommitOperationKind::CreateDirectory:
      return create_directory(id, index, operation, leaf, parent);
    case CommitOperationKind::InstallFile:
      return install_file(operation, leaf, parent, stage);
    case CommitOperationKind::InstallSymlink:
      return install_symlink(operation, leaf, parent, stage);
    case CommitOperationKind::SetMode:
      return set_mode(operation, leaf, parent);
  }
  // Reached only by a value outside the listed kinds; without a default case, compilers can warn
  // when a new kind is not handled.
  throw InternalFault("unknown commit operation kind");
}

}  // namespace qor::commit
