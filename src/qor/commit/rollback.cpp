/*
 * Undoes the started operations of an interrupted commit, from last to first, using the plan and
 * the journal's witnesses. For an operation, rollback_commit opens the parent and checks its
 * identity, then asks already_undone if the journal has a done record, or took_effect if it has
 * only the intent, and calls undo where something is left to reverse. Nodes are changed only after
 * they were shown to be the commit's own or the ones it moved; in doubt a RecoveryConflict stops
 * the rollback. It can be run again after a crash, because steps that were already reversed are
 * looked for first.
 */
#include "qor/commit/rollback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "qor/commit/apply.hpp"
#include "qor/commit/capture.hpp"
#include "qor/commit/entries.hpp"
#include "qor/commit/markers.hpp"
#include "qor/commit/stage.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {

using vfs::NodeKind;
using vfs::VPath;

// Proves that the node at the path is the staged file itself and not merely one with equal
// content. If either name is missing the answer is false, so the proof needs the staged entry to
// be still in place.
std::expected<bool, CaptureError> same_staged_inode(int parent, const VPath& leaf, int stage,
                                                    const VPath& staged) {
  auto a = QOR_TRY(read_file_stamp(parent, leaf));
  auto b = QOR_TRY(read_file_stamp(stage, staged));
  return a && b && a->kind == b->kind && a->file_id == b->file_id;
}

namespace {

using Stamp = std::optional<vfs::FileStamp>;

// Compares kind and identity only. Changed content or mode still matches, which is why the
// installs are also checked with equals_state before removal.
bool matches(const Stamp& stamp, const JournalWitness& w) {
  return stamp && stamp->kind == w.kind && stamp->file_id == w.id;
}

// One started operation being undone; `refuse` builds the conflict for its path.
struct Undo {
  // Holds references and borrowed descriptors, so the plan, the journal and the opened parent must
  // outlive it. The leaf is looked up relative to the parent descriptor, whose identity was
  // already checked.
  const CommitPlan& plan;
  const CommitOperation& op;
  std::uint32_t index;
  int parent;
  int stage;
  int quarantine;
  VPath leaf;
  const JournalInspection& journal;

  std::unexpected<RecoveryConflict> refuse(std::string reason) const {
    return std::unexpected(RecoveryConflict{plan.transaction_id, op.path, std::move(reason)});
  }

  // Two kinds of nothing are kept apart: a failed look becomes a conflict, while a value holding
  // an empty stamp means that no node is there.
  std::expected<Stamp, RecoveryConflict> look(int dir, const VPath& name,
                                              std::string_view failure) const {
    auto stamp = read_file_stamp(dir, name);
    if (!stamp) return refuse(std::string(failure));
    return *stamp;
  }

  // The node comparison with the state the plan recorded.
  std::expected<bool, RecoveryConflict> equals_state(int dir, const VPath& name,
                                                     std::string_view failure) const {
    auto observed = capture_node_state(dir, name, op.state);
    if (!observed) return refuse(std::string(failure));
    return observed->matches;
  }
};

// A directory that holds nothing but, possibly, a torn ownership marker of this operation: the
// state a crash leaves between the directory's creation and its marker's flush.
bool empty_or_torn_marker(const Undo& u, int directory) {
  // A directory that cannot be listed, or that holds another name, is not accepted, so foreign
  // content keeps it from being treated as the commit's own.
  auto names = read_entry_names(directory);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (name != kOwnershipMarkerName) return false;
    auto file = hostfs::syscalls().open(directory, kOwnershipMarkerName, O_RDONLY | O_NOFOLLOW, 0);
    if (!file) return false;
    // Reading one byte more than the marker's size keeps a longer file from passing as a prefix.
    // An empty file and a complete marker both pass.
    auto bytes = hostfs::read_bounded(file->get(), kOwnershipMarkerSize + 1);
    std::string expected = ownership_marker_bytes(u.plan.transaction_id, u.index);
    if (!bytes || !expected.starts_with(*bytes)) return false;
  }
  return true;
}

// Whether an incomplete operation took effect.
std::expected<bool, RecoveryConflict> took_effect(const Undo& u, const IntentWitnesses& intent) {
  // False means there is nothing to undo, true means undo must run, and a conflict means the
  // traces fit neither.
  const CommitOperation& op = u.op;
  switch (op.kind) {
    case CommitOperationKind::Quarantine: {
      auto leaf =
          QOR_TRY(u.look(u.parent, u.leaf, "cannot inspect incomplete quarantine operation"));
      VPath slot = *VPath::parse(slot_name(op.value));
      auto entry = QOR_TRY(u.look(u.quarantine, slot, "cannot inspect incomplete quarantine slot"));
      // The node still at its path with an empty slot means the move never happened. Both present
      // or both gone is ambiguous, which leaves a missing leaf with a filled slot as the one sign
      // of a completed move.
      if (leaf && !entry) return false;
      if (leaf.has_value() == entry.has_value()) {
        return u.refuse("incomplete quarantine has ambiguous source and destination state");
      }
      auto same = quarantined_node_matches(u.quarantine, slot, op.state);
      if (!same || !*same)
        return u.refuse("incomplete quarantine no longer matches the precondition");
      return true;
    }
    case CommitOperationKind::CreateDirectory: {
      auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot inspect incomplete directory creation"));
      if (!leaf) return false;
      auto dir = open_directory_beneath(u.parent, u.leaf.view());
      if (!dir) return u.refuse("cannot open incomplete created directory");
      auto marker = check_ownership_marker(dir->get(), u.plan.transaction_id, u.index);
      if (!marker) return u.refuse("cannot verify incomplete directory ownership marker");
      // A crash between making the directory and flushing its marker leaves no valid marker, so an
      // empty directory or a torn marker is also accepted as this operation's work.
      if (!*marker && !empty_or_torn_marker(u, dir->get())) {
        return u.refuse("directory creation lacks a valid ownership marker");
      }
      return true;
    }
    case CommitOperationKind::InstallFile: {
      auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot inspect incomplete file install"));
      if (!leaf) return false;
      // Without a done record the link to the staged inode is the proof of ownership; a file
      // someone else put there fails it.
      auto same = same_staged_inode(u.parent, u.leaf, u.stage, *VPath::parse(slot_name(op.value)));
      if (!same) return u.refuse("cannot prove incomplete file install ownership");
      if (!*same) return u.refuse("incomplete file install is not the staged inode");
      return true;
    }
    case CommitOperationKind::InstallSymlink: {
      if (!intent.staged) return u.refuse("symlink intent lacks its staged ownership witness");
      auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot inspect incomplete symlink install"));
      auto staged = QOR_TRY(u.look(u.stage, *VPath::parse(staged_link_name(op.value)),
                                   "cannot inspect staged symlink ownership"));
      // Nothing at the path, with the staged link either gone or still the witnessed one, means
      // there is nothing to remove.
      if (!leaf && (!staged || matches(staged, *intent.staged))) return false;
      // Unlike a file install, a completed symlink install has its staged name gone, so the link
      // is recognised by the witness taken before the move. A node at the path while the staged
      // name still exists is ambiguous.
      if (leaf && !staged && matches(leaf, *intent.staged)) {
        auto same =
            QOR_TRY(u.equals_state(u.parent, u.leaf, "cannot verify incomplete symlink content"));
        if (!same) return u.refuse("incomplete symlink content changed");
        return true;
      }
      return u.refuse("incomplete symlink ownership is ambiguous");
    }
    case CommitOperationKind::SetMode: {
      auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot inspect incomplete mode change"));
      if (!leaf) return u.refuse("directory disappeared during incomplete mode change");
      const vfs::FileStamp* before = op.state.content.stamp();
      // The identity can be compared only when the plan recorded a stamp; without one, the mode
      // alone decides.
      if (before != nullptr && before->file_id != leaf->file_id) {
        return u.refuse("directory identity changed during incomplete mode change");
      }
      // With old mode 0700 and new mode 0755, a directory at 0755 took effect, one at 0700 did
      // not, and 0750 is a conflict. If old and new are equal this answers true, and undo then
      // sets the same bits again.
      if (leaf->mode == (op.value & 07777)) return true;
      if (leaf->mode == op.state.mode) return false;
      return u.refuse("directory has neither the old nor new mode");
    }
  }
  return false;
}

// Whether a complete operation was already undone by an earlier, interrupted rollback.
std::expected<bool, RecoveryConflict> already_undone(const Undo& u, const JournalWitness& done) {
  const CommitOperation& op = u.op;
  switch (op.kind) {
    case CommitOperationKind::Quarantine: {
      // The entry left "quarantine" and the witnessed node is back at its path.
      auto entry = QOR_TRY(u.look(u.quarantine, *VPath::parse(slot_name(op.value)),
                                  "cannot verify quarantined ownership"));
      // A filled slot means the node is still to be restored. With an empty slot and some other
      // node at the path the answer is also false, and undo then refuses because the slot no
      // longer holds the witnessed node.
      if (entry) return false;
      auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot inspect rollback destination"));
      return matches(leaf, done);
    }
    case CommitOperationKind::CreateDirectory:
    case CommitOperationKind::InstallFile:
    case CommitOperationKind::InstallSymlink: {
      // The node this commit created is gone from its path, or the node that it replaced is
      // back: an earlier Quarantine of the same path was restored and left "quarantine".
      auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot verify installed node ownership"));
      if (!leaf) return true;
      if (matches(leaf, done)) return false;
      // Say operation 0 quarantined "a" and operation 1 installed a new "a". After an earlier
      // rollback the old node is back, so it fails the witness of 1 but matches that of 0, and
      // slot 0 is empty: operation 1 counts as undone.
      for (std::uint32_t k = 0; k < u.index; ++k) {
        const CommitOperation& earlier = u.plan.operations[k];
        auto restored = u.journal.done.find(k);
        if (earlier.kind != CommitOperationKind::Quarantine || earlier.path != op.path ||
            restored == u.journal.done.end() || !matches(leaf, restored->second)) {
          continue;
        }
        auto entry = QOR_TRY(u.look(u.quarantine, *VPath::parse(slot_name(earlier.value)),
                                    "cannot verify quarantined ownership"));
        return !entry.has_value();
      }
      // The node is neither the installed one nor a restored one, so undo is left to refuse it on
      // its identity.
      return false;
    }
    case CommitOperationKind::SetMode:
      return false;  // restoring the old bits again is harmless
  }
  return false;
}

// When complete is true, w is the witness from the done record. Otherwise only the symlink case
// reads w, as the staged witness; the other kinds prove ownership in another way.
std::expected<void, RecoveryConflict> undo(const Undo& u, const JournalWitness& w, bool complete) {
  const CommitOperation& op = u.op;
  switch (op.kind) {
    case CommitOperationKind::Quarantine: {
      VPath slot = *VPath::parse(slot_name(op.value));
      if (complete) {
        auto entry = QOR_TRY(u.look(u.quarantine, slot, "cannot verify quarantined ownership"));
        if (!matches(entry, w)) return u.refuse("quarantined node identity changed");
      }
      // The identity alone would not show a change made to the node while it lay in quarantine, so
      // its state is compared with the precondition as well.
      auto same = quarantined_node_matches(u.quarantine, slot, op.state);
      if (!same) return u.refuse("cannot verify quarantined node");
      if (!*same) return u.refuse("quarantined node no longer matches its precondition");
      auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot inspect rollback destination"));
      // A node this commit installed at the same path came later in the plan and is already gone,
      // so whatever stands here is foreign. RENAME_NOREPLACE covers a node that appears after this
      // look.
      if (leaf) return u.refuse("rollback destination is occupied");
      if (!hostfs::syscalls().rename(u.quarantine, slot.view(), u.parent, u.leaf.view(),
                                     RENAME_NOREPLACE)) {
        return u.refuse("cannot restore quarantined node");
      }
      // The rename changed two directories, so both are flushed before the operation counts as
      // undone.
      if (!hostfs::sync_directory(u.parent)) return u.refuse("cannot sync restored node");
      if (!hostfs::sync_directory(u.quarantine))
        return u.refuse("cannot sync quarantine restoration");
      return {};
    }
    case CommitOperationKind::CreateDirectory: {
      if (complete) {
        auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot verify created directory ownership"));
        if (!matches(leaf, w)) return u.refuse("created directory identity changed");
      } else {
        // There is no done witness to compare with, so the marker proof of took_effect is repeated
        // right before the directory is changed.
        auto dir = open_directory_beneath(u.parent, u.leaf.view());
        if (!dir) return u.refuse("cannot open incomplete created directory");
        auto marker = check_ownership_marker(dir->get(), u.plan.transaction_id, u.index);
        if (!marker) return u.refuse("cannot verify created directory marker");
        if (!*marker && !empty_or_torn_marker(u, dir->get())) {
          return u.refuse("created directory lacks a durable ownership proof");
        }
      }
      auto dir = open_directory_beneath(u.parent, u.leaf.view());
      if (!dir) return u.refuse("cannot open created directory for rollback");
      // A missing marker is fine: the crash may have come before it was written, or an earlier
      // rollback may have removed it already.
      if (auto r = hostfs::syscalls().unlink(dir->get(), kOwnershipMarkerName);
          !r && r.error().kind != hostfs::IoErrorKind::NotFound) {
        return u.refuse("cannot remove created-directory ownership marker");
      }
      if (!hostfs::sync_directory(dir->get()))
        return u.refuse("cannot sync created-directory marker removal");
      // The handle is closed before the directory is removed.
      dir->reset();
      // The call removes empty directories only. If someone added a file inside, it fails, and the
      // directory stays with its content and is reported as a conflict.
      if (!hostfs::syscalls().rmdir(u.parent, u.leaf.view())) {
        return u.refuse("created directory is not safely removable");
      }
      if (!hostfs::sync_directory(u.parent)) return u.refuse("cannot sync directory rollback");
      return {};
    }
    case CommitOperationKind::InstallFile: {
      if (complete) {
        auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot verify installed node ownership"));
        if (!matches(leaf, w)) return u.refuse("installed node identity changed");
      } else {
        auto same =
            same_staged_inode(u.parent, u.leaf, u.stage, *VPath::parse(slot_name(op.value)));
        if (!same) return u.refuse("cannot verify incomplete installed-file ownership");
        if (!*same) return u.refuse("incomplete installed file is not the staged inode");
      }
      // Holds for complete and incomplete installs alike: a file edited in place keeps its inode,
      // and unlinking it would lose the edit.
      auto same = QOR_TRY(u.equals_state(u.parent, u.leaf, "cannot verify installed node content"));
      if (!same) return u.refuse("installed node content changed before rollback");
      if (!hostfs::syscalls().unlink(u.parent, u.leaf.view()))
        return u.refuse("cannot remove installed node");
      if (!hostfs::sync_directory(u.parent)) return u.refuse("cannot sync installed-node rollback");
      return {};
    }
    case CommitOperationKind::InstallSymlink: {
      // The complete flag is not needed here, because took_effect refuses a symlink intent without
      // a staged witness and so a real witness is at hand in both cases.
      auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot verify installed symlink ownership"));
      if (!matches(leaf, w)) return u.refuse("installed symlink identity changed");
      auto same =
          QOR_TRY(u.equals_state(u.parent, u.leaf, "cannot verify installed symlink content"));
      if (!same) return u.refuse("installed symlink changed before rollback");
      if (!hostfs::syscalls().unlink(u.parent, u.leaf.view())) {
        return u.refuse("cannot remove installed symlink");
      }
      if (!hostfs::sync_directory(u.parent))
        return u.refuse("cannot sync installed-symlink rollback");
      return {};
    }
    case CommitOperationKind::SetMode: {
      if (complete) {
        auto leaf = QOR_TRY(u.look(u.parent, u.leaf, "cannot verify mode-change ownership"));
        if (!matches(leaf, w)) return u.refuse("mode-changed directory identity changed");
      }
      auto dir = open_directory_beneath(u.parent, u.leaf.view());
      if (!dir) return u.refuse("cannot open directory for mode rollback");
      // The recorded state holds the old mode, while the operation's value holds the new one.
      if (!chmod_directory(dir->get(), op.state.mode)) {
        return u.refuse("cannot restore directory mode");
      }
      // The mode belongs to the directory itself, so that directory is flushed and not its parent.
      if (!hostfs::sync_directory(dir->get()))
        return u.refuse("cannot sync restored directory mode");
      return {};
    }
  }
  return {};
}

// Whether `path` or one of its ancestors is a directory that a started CreateDirectory of this
// plan made. Such a directory is removed only once everything below it was undone, so an
// operation below it whose parent is gone was undone by an earlier, interrupted rollback.
bool created_and_removed(const CommitPlan& plan, const JournalInspection& journal,
                         const VPath& path) {
  // Say operation 0 made "a" and operation 1 installed "a/b". If an earlier rollback removed both,
  // the parent "a" of operation 1 is gone, the intent of 0 is found here, and operation 1 is
  // skipped.
  for (std::size_t k = 0; k < plan.operations.size(); ++k) {
    const CommitOperation& op = plan.operations[k];
    if (op.kind == CommitOperationKind::CreateDirectory && path.is_within(op.path) &&
        journal.intents.contains(static_cast<std::uint32_t>(k))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, RecoveryConflict> rollback_commit(int workspace, const CommitPlan& plan,
                                                      const JournalInspection& journal, int stage,
                                                      int quarantine) {
  if (journal.intents.empty()) return {};
  // Later operations build on earlier ones: a file must leave a created directory before the
  // directory can go, and an installed node must leave its path before the quarantined one
  // returns. With three operations the indexes run 2, 1, 0.
  for (std::size_t i = plan.operations.size(); i-- > 0;) {
    if (i > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(RecoveryConflict{plan.transaction_id, std::nullopt,
                                              "operation index overflow during recovery"});
    }
    const auto index = static_cast<std::uint32_t>(i);
    auto intent = journal.intents.find(index);
    // Without an intent the operation never started, so there is nothing to look at.
    if (intent == journal.intents.end()) continue;
    const CommitOperation& op = plan.operations[i];
    auto refuse = [&](std::string reason) {
      return std::unexpected(RecoveryConflict{plan.transaction_id, op.path, std::move(reason)});
    };
    auto parent_path = op.path.parent();
    if (!parent_path) return refuse("recovery operation targets the workspace root");
    if (!intent->second.parent) return refuse("recovery intent lacks a parent-directory witness");
    // The root has no name beneath itself and is opened as "."; other parents are opened by their
    // path beneath the workspace.
    auto parent = parent_path->is_root()
                      ? hostfs::syscalls().open(workspace, ".", O_RDONLY | O_DIRECTORY, 0)
                      : open_directory_beneath(workspace, parent_path->view());
    // No directory there (gone, or the node it replaced already restored in its place): undone
    // with the directory this commit created around it.
    if (!parent && hostfs::names_no_directory(parent.error()) &&
        created_and_removed(plan, journal, *parent_path)) {
      continue;
    }
    if (!parent) return refuse("cannot open witnessed recovery parent");
    auto parent_stamp = read_open_directory_stamp(parent->get(), parent_path->str());
    if (!parent_stamp) return refuse("cannot inspect witnessed recovery parent");
    // The path may now lead to another directory than the one the commit worked in. The comparison
    // keeps the rollback from changing entries in a directory that was put in its place.
    if (parent_stamp->kind != intent->second.parent->kind ||
        parent_stamp->file_id != intent->second.parent->id) {
      return refuse("recovery parent identity changed");
    }
    Undo u{plan, op, index, parent->get(), stage, quarantine, path_leaf(op.path), journal};
    // A done record gives the identity of the resulting node. With the intent alone it is open
    // whether the operation happened, so took_effect has to find out from the files.
    auto done = journal.done.find(index);
    if (done != journal.done.end()) {
      auto undone = QOR_TRY(already_undone(u, done->second));
      if (undone) continue;
      // The first refusal ends the rollback; operations with a lower index stay applied, and those
      // already reversed stay reversed.
      if (auto r = undo(u, done->second, true); !r) return r;
      continue;
    }
    auto effect = QOR_TRY(took_effect(u, intent->second));
    if (!effect) continue;
    // The default witness stands in for kinds without a staged one, and undo does not read it for
    // them when the operation is incomplete.
    JournalWitness w = intent->second.staged.value_or(JournalWitness{});
    QOR_TRY(undo(u, w, false));
  }
  return {};
}

}  // namespace qor::commit
