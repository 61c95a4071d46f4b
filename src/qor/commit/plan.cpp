/*
 * Checks an approved diff against its binding and turns it into the ordered operations of a commit
 * plus the final state of each changed path. Validation and planning are separate calls, and
 * planning leans on what validation establishes: a changed path without a write precondition is
 * reported by validate_commit_diff, while CommitPlan::build throws an InternalFault when it needs
 * that precondition. The planner first sorts changes by depth to pick quarantines and new
 * directories, then walks the diff in its own order for mode changes and installs. One slot
 * counter runs through quarantines and installs, and the modes chosen for new directories feed
 * both their children and the dependencies.
 */
#include "qor/commit/plan.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_set>

#include "qor/commit/metadata.hpp"
#include "qor/fault.hpp"

namespace qor::commit {
namespace {

using vfs::NodeKind;
using vfs::NodeState;
using vfs::VPath;
using VKind = CommitValidationError::Kind;

// Reaching this slot ends planning with an overflow, so the highest slot in a returned plan is
// 4294967294 and the increment after each use cannot wrap to 0.
constexpr std::uint32_t kLastSlot = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kRuntimeDirectory = ".qor-runtime";

// Slashes plus one: "a/b/c" gives 3 and "a" gives 1. The root is answered first because an empty
// text would otherwise count as 1.
std::size_t component_count(const VPath& path) {
  if (path.is_root()) return 0;
  std::string_view text = path.view();
  std::size_t count = 1;
  for (const char *at = text.data(), *end = text.data() + text.size();;) {
    const void* slash = std::memchr(at, '/', static_cast<std::size_t>(end - at));
    if (slash == nullptr) break;
    ++count;
    at = static_cast<const char*>(slash) + 1;
  }
  return count;
}

bool is_directory(const std::optional<NodeState>& state) {
  return state && state->kind == NodeKind::Directory;
}

using ChangeList = std::vector<const vfs::CanonicalChange*>;

// Sorts changes into the commit order of their paths, counting each path's components once.
void sort_commit_order(ChangeList& changes) {
  std::vector<std::pair<std::size_t, const vfs::CanonicalChange*>> keyed;
  keyed.reserve(changes.size());
  for (const vfs::CanonicalChange* c : changes) keyed.emplace_back(component_count(c->path), c);
  // Same rule as commit_path_order, but on precomputed counts; the two must change together.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->path < b.second->path;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) changes[i] = keyed[i].second;
}

// Keeps the changes (already in commit order) whose paths have no kept ancestor: quarantining
// such a path moves its whole subtree, so nothing below it needs an operation of its own.
ChangeList topmost(const ChangeList& sorted) {
  ChangeList kept;
  // The views point into the paths of the diff's changes, so the diff must outlive this set.
  std::unordered_set<std::string_view> kept_texts;
  bool root_kept = false;
  for (const vfs::CanonicalChange* change : sorted) {
    if (root_kept) break;
    const VPath* path = &change->path;
    std::string_view text = path->view();
    // The path's own text is looked up first, then each prefix that ends before a slash: for
    // "a/b/c" these are "a" and "a/b". Only whole components are compared, so a kept "a" covers
    // "a/b" but not "ab".
    bool covered = kept_texts.contains(text);
    for (std::size_t slash = text.find('/'); !covered && slash != std::string_view::npos;
         slash = text.find('/', slash + 1)) {
      covered = kept_texts.contains(text.substr(0, slash));
    }
    if (covered) continue;
    kept.push_back(change);
    kept_texts.insert(text);
    // The root has no components and therefore sorts first. The prefix search would not find it as
    // an ancestor, so this flag ends the loop instead.
    root_kept = path->is_root();
  }
  return kept;
}

// Returns a reference into the write set, valid only as long as that map. An entry holding no
// state means the path must not exist, which differs from having no entry at all; the latter
// throws.
const std::optional<NodeState>& precondition_of(const WritePreconditions& write_set,
                                                const VPath& path) {
  auto it = write_set.find(path);
  if (it == write_set.end()) {
    throw InternalFault("planned diff path " + path.str() + " has a write precondition");
  }
  return it->second;
}

NodeState directory_state(std::uint32_t mode) {
  NodeState s;
  s.kind = NodeKind::Directory;
  // The size has to be 0: read_state rejects a node without content unless it is a directory of
  // size 0.
  s.size = 0;
  s.mode = mode;
  return s;
}

}  // namespace

// The plan encoder and decoder both ask this to decide whether four more bytes follow an
// operation's state, so a changed answer changes the file format.
bool operation_has_value(CommitOperationKind kind) {
  return kind != CommitOperationKind::CreateDirectory;
}

bool commit_path_order(const VPath& a, const VPath& b) {
  std::size_t ca = component_count(a);
  std::size_t cb = component_count(b);
  if (ca != cb) return ca < cb;
  return a < b;
}

bool precondition_agrees(const std::optional<NodeState>& before,
                         const std::optional<NodeState>& precondition) {
  // Two absent states agree; an absent one never agrees with a present one.
  if (!before || !precondition) return !before && !precondition;
  const NodeState& b = *before;
  const NodeState& w = *precondition;
  if (b.kind != w.kind || b.size != w.size || b.mode != w.mode) return false;
  if (b.content.is_none() || w.content.is_none()) {
    return b.content.is_none() && w.content.is_none();
  }
  // The comparison is not symmetric. A captured precondition demands a before-state with the same
  // digest, while a stamped precondition accepts a captured before-state once kind, size and mode
  // match.
  if (const vfs::Digest* wd = w.content.blob()) {
    const vfs::Digest* bd = b.content.blob();
    return bd != nullptr && *bd == *wd;
  }
  // The precondition is an uncaptured stamp: a blob-backed before-state is the same node read
  // later, and a stamp must be the same stamp.
  if (b.content.blob()) return true;
  return b.content.stamp()->eq(*w.content.stamp());
}

std::expected<void, CommitValidationError> validate_commit_diff(const CommitEvidence& evidence) {
  // The three digests are compared before any entry is looked at, so the lookups below work on the
  // very sets the binding names.
  if (evidence.diff.digest != evidence.binding.diff) {
    return std::unexpected(CommitValidationError::of(VKind::DiffDigestMismatch));
  }
  if (evidence.read_set_digest != evidence.binding.read_set) {
    return std::unexpected(CommitValidationError::of(VKind::ReadSetDigestMismatch));
  }
  if (evidence.write_set_digest != evidence.binding.write_set) {
    return std::unexpected(CommitValidationError::of(VKind::WriteSetDigestMismatch));
  }
  auto runtime_dir = VPath::parse(kRuntimeDirectory);
  if (!runtime_dir) throw InternalFault("built-in runtime directory is a valid VPath");

  for (const vfs::CanonicalChange& change : evidence.diff.changes) {
    const VPath& path = change.path;
    if (path.is_root()) return std::unexpected(CommitValidationError::of(VKind::RootMutation));
    if (path.is_within(*runtime_dir))
      return std::unexpected(CommitValidationError::at(VKind::ReservedPath, path));
    std::optional<VPath> parent = path.parent();
    if (!parent) throw InternalFault("non-root diff paths have a parent");
    auto read = evidence.read_set.find(*parent);
    // The parent must have been observed, not merely listed: an entry whose metadata was not
    // recorded is refused like a missing one.
    if (read == evidence.read_set.end() || !read->second.metadata_recorded) {
      return std::unexpected(CommitValidationError::missing_parent(path, *parent));
    }
    auto write = evidence.write_set.find(path);
    if (write == evidence.write_set.end()) {
      return std::unexpected(CommitValidationError::at(VKind::MissingWritePrecondition, path));
    }
    if (!precondition_agrees(change.before, write->second)) {
      return std::unexpected(CommitValidationError::at(VKind::PreconditionMismatch, path));
    }
    // Files and symbolic links are installed from captured content, so a stamp or no content is
    // refused here. Directories carry no such demand.
    if (change.after && !change.after->content.blob() &&
        change.after->kind != NodeKind::Directory) {
      return std::unexpected(CommitValidationError::at(VKind::AfterStateNotBlob, path));
    }
  }
  return {};
}

std::expected<CommitPlan, CommitValidationError> CommitPlan::build(
    const vfs::CanonicalDiff& diff, const WritePreconditions& write_set,
    const vfs::ReadDependencies& read_set, const vfs::TransactionBinding& binding,
    std::uint64_t max_commit_operations, std::uint64_t max_commit_path_bytes) {
  const std::vector<vfs::CanonicalChange>& changes = diff.changes;
  CommitPlan plan;
  // Installed files and created directories get the modes of metadata.hpp; the dependencies
  // expect the same.
  auto file_state = [&](const vfs::CanonicalChange& change) {
    auto write = write_set.find(change.path);
    return installed_file_state(write == write_set.end() ? std::nullopt : write->second,
                                *change.after);
  };
  // Holds only directories this plan creates, keyed by path. It is filled parents first and read
  // again when the dependencies are built.
  std::map<VPath, std::uint32_t, vfs::VPathLess> created_modes;

  // Destructive entries: an existing node goes away or is replaced by one of another kind or
  // content. Only a directory whose mode alone changes keeps its node. A path that did not exist
  // before has nothing to move aside, so creations are never destructive.
  ChangeList destructive;
  ChangeList created_directories;
  for (const vfs::CanonicalChange& change : changes) {
    bool before_dir = is_directory(change.before);
    bool after_dir = is_directory(change.after);
    if (change.before && (!change.after || !before_dir || !after_dir)) {
      destructive.push_back(&change);
    }
    // A file that becomes a directory lands in both lists: it is quarantined first and the
    // directory is then created at the free path.
    if (after_dir && !before_dir) created_directories.push_back(&change);
  }
  sort_commit_order(destructive);
  sort_commit_order(created_directories);

  // Take a diff that turns the file "a" into a directory and adds the file "a/b". The plan is
  // Quarantine "a" with slot 0, CreateDirectory "a" with value 0, then InstallFile "a/b" with slot
  // 1. Since installs continue the count of the quarantines, no slot is used twice.
  std::uint32_t slot = 0;
  for (const vfs::CanonicalChange* change : topmost(destructive)) {
    const std::optional<NodeState>& expected = precondition_of(write_set, change->path);
    if (!expected) throw InternalFault("destructive diff entries have an existing precondition");
    plan.operations.push_back({CommitOperationKind::Quarantine, change->path, *expected, slot});
    if (slot == kLastSlot)
      return std::unexpected(CommitValidationError::of(VKind::OperationCountOverflow));
    ++slot;
  }

  // Parents come first: a created parent's mode is known when its children are planned; any
  // other parent's is the one the program observed.
  for (const vfs::CanonicalChange* change : created_directories) {
    std::uint32_t parent_mode = 0;
    if (auto parent = change->path.parent()) {
      // The plan's own modes are consulted before the read set, because a parent created here was
      // not a directory when the program observed it. If neither knows the parent, its mode counts
      // as 0.
      if (auto created = created_modes.find(*parent); created != created_modes.end()) {
        parent_mode = created->second;
      } else if (auto read = read_set.find(*parent);
                 read != read_set.end() && read->second.metadata) {
        parent_mode = read->second.metadata->mode;
      }
    }
    std::uint32_t mode = created_directory_mode(change->after->mode, parent_mode);
    created_modes.emplace(change->path, mode);
    plan.operations.push_back(
        {CommitOperationKind::CreateDirectory, change->path, directory_state(mode), 0});
  }

  // Every new directory is already in the list, so an install below one finds its parent. Deleted
  // paths need nothing more, as a quarantine of the path or of an ancestor removes them.
  for (const vfs::CanonicalChange& change : changes) {
    if (!change.after) continue;
    const NodeState& after = *change.after;
    if (after.kind == NodeKind::Directory) {
      // A directory that existed before needs an operation only when its mode differs. The value
      // field then holds the new mode, and no slot is consumed.
      if (is_directory(change.before) && change.before->mode != after.mode) {
        const std::optional<NodeState>& expected = precondition_of(write_set, change.path);
        if (!expected) throw InternalFault("directory metadata change has a precondition");
        plan.operations.push_back(
            {CommitOperationKind::SetMode, change.path, *expected, after.mode});
      }
      continue;
    }
    CommitOperationKind kind = after.kind == NodeKind::Symlink ? CommitOperationKind::InstallSymlink
                                                               : CommitOperationKind::InstallFile;
    plan.operations.push_back(
        {kind, change.path, kind == CommitOperationKind::InstallFile ? file_state(change) : after,
         slot});
    if (slot == kLastSlot)
      return std::unexpected(CommitValidationError::of(VKind::OperationCountOverflow));
    ++slot;
  }

  // The limit is inclusive: with a limit of 100000, a plan of exactly 100000 operations passes.
  if (plan.operations.size() > max_commit_operations) {
    return std::unexpected(
        CommitValidationError::too_many_operations(plan.operations.size(), max_commit_operations));
  }
  for (const CommitOperation& op : plan.operations) {
    if (op.path.size() > max_commit_path_bytes) {
      return std::unexpected(CommitValidationError::path_too_long(op.path, max_commit_path_bytes));
    }
  }

  plan.dependencies.reserve(changes.size());
  // Each change gets a dependency, even one that has no operation because an ancestor's quarantine
  // covers it.
  for (const vfs::CanonicalChange& change : changes) {
    std::optional<NodeState> expected;
    if (change.after) {
      // The expected states must match what the operations produce, so files go through the same
      // file_state and created directories take the mode stored above rather than the one in the
      // diff.
      if (change.after->kind != NodeKind::Directory) {
        expected = change.after->kind == NodeKind::File ? file_state(change) : *change.after;
      } else if (auto created = created_modes.find(change.path); created != created_modes.end()) {
        expected = directory_state(created->second);
      } else {
        expected = directory_state(change.after->mode);
      }
    }
    plan.dependencies.push_back({change.path, std::move(expected)});
  }

  plan.transaction_id = vfs::transaction_digest(binding);
  plan.base_snapshot = binding.base_snapshot;
  return plan;
}

}  // namespace qor::commit
