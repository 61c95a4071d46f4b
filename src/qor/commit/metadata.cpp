/*
 * Collects the owner, group and extended attributes that a staged node should carry, and applies
 * them to it. MetadataSources indexes the plan's operations by path, then answers for each install
 * from one of two sources: the file being replaced, or the nearest existing directory above a new
 * entry. The result passes as StagedMetadata to the apply functions, where an empty field means
 * "leave as it is". Group answers are cached per directory, so installs in one tree share the
 * lookups.
 */
#include "qor/commit/metadata.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "qor/commit/capture_error.hpp"
#include "qor/fault.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {

using vfs::NodeKind;
using vfs::NodeState;
using vfs::VPath;

namespace {

constexpr std::uint32_t kSetIdBits = S_ISUID | S_ISGID;
constexpr int kAttributeReadAttempts = 8;  // an attribute that keeps growing fails after these

// An id of -1 tells chown to leave that id unchanged.
constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);
constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);

// The error comes last so that QOR_TRY_MAP can pass it after the context and path given at the
// call.
CommitError at(std::string_view context, const VPath& path, hostfs::IoError error) {
  return CaptureError::io(context, path, std::move(error));
}

// Every name of the open file's extended attributes.
CommitResult<std::vector<std::string>> attribute_names(int fd, const VPath& path) {
  // Each attempt asks for the size with an empty buffer, then reads into one of that size. ERANGE
  // means the list outgrew the buffer, so the size is asked again.
  for (int attempt = 0; attempt < kAttributeReadAttempts; ++attempt) {
    auto size =
        QOR_TRY_MAP(hostfs::syscalls().list_xattrs(fd, {}), at, "list extended attributes", path);
    std::string buffer(size, '\0');
    auto got = hostfs::syscalls().list_xattrs(fd, buffer);
    if (!got) {
      if (got.error().os_error == ERANGE) continue;  // grew between the two calls
      return std::unexpected(at("list extended attributes", path, got.error()));
    }
    // The list may also have shrunk since the size was taken; the unused tail is dropped before
    // parsing.
    buffer.resize(*got);
    std::vector<std::string> names;
    // Names are NUL-terminated: "user.a\0user.b\0" yields user.a, then user.b, and leaves rest
    // empty, which ends the loop.
    std::string_view rest(buffer);
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      std::string_view name = rest.substr(0, end);
      if (!name.empty()) names.emplace_back(name);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return names;
  }
  return std::unexpected(at("list extended attributes", path, hostfs::IoError::from_errno(ERANGE)));
}

CommitResult<std::vector<std::uint8_t>> attribute_value(int fd, const VPath& path,
                                                        const std::string& name) {
  std::string context = fmt::format("read extended attribute {}", name);
  for (int attempt = 0; attempt < kAttributeReadAttempts; ++attempt) {
    auto size = QOR_TRY_MAP(hostfs::syscalls().get_xattr(fd, name, {}), at, context, path);
    std::vector<std::uint8_t> value(size);
    // An empty value has to return here, because a second call with an empty buffer would only ask
    // for the size again.
    if (value.empty()) return value;
    auto got = hostfs::syscalls().get_xattr(fd, name, value);
    if (!got) {
      if (got.error().os_error == ERANGE) continue;
      return std::unexpected(at(context, path, got.error()));
    }
    value.resize(*got);
    return value;
  }
  return std::unexpected(at(context, path, hostfs::IoError::from_errno(ERANGE)));
}

}  // namespace

// A path with no earlier node, or a node on either side without a blob digest, counts as changed
// content. The answer is thus true only for equal kind, size and digest.
bool keeps_content(const std::optional<NodeState>& precondition, const NodeState& after) {
  if (!precondition || precondition->kind != after.kind || precondition->size != after.size) {
    return false;
  }
  const vfs::Digest* before = precondition->content.blob();
  const vfs::Digest* now = after.content.blob();
  return before != nullptr && now != nullptr && *before == *now;
}

NodeState installed_file_state(const std::optional<NodeState>& precondition,
                               const NodeState& after) {
  NodeState state = after;
  // With new bytes, mode 04755 becomes 0755; with the same bytes it stays 04755, as a plain mode
  // change would leave it.
  if (state.kind == NodeKind::File && !keeps_content(precondition, after)) {
    state.mode &= ~kSetIdBits;
  }
  return state;
}

// For example, mode 0755 in a parent of mode 02775 gives 02755, while a parent of mode 0775 leaves
// 0755.
std::uint32_t created_directory_mode(std::uint32_t mode, std::uint32_t parent_mode) {
  return mode | (parent_mode & S_ISGID);
}

// The maps keep pointers into operations, so the plan must outlive this object and its vector must
// not reallocate.
MetadataSources::MetadataSources(int workspace_root, std::span<const CommitOperation> operations)
    : root_(workspace_root) {
  for (const CommitOperation& op : operations) {
    if (op.kind == CommitOperationKind::Quarantine && op.state.kind == NodeKind::File) {
      replaced_.emplace(op.path, &op);
    } else if (op.kind == CommitOperationKind::CreateDirectory) {
      created_.emplace(op.path, &op);
    }
  }
}

CommitResult<StagedMetadata> MetadataSources::for_install(const CommitOperation& install) {
  StagedMetadata metadata;
  // A symbolic link skips this lookup, so even one that replaces a file takes only a group, from
  // its parent.
  auto replaced = install.kind == CommitOperationKind::InstallFile ? replaced_.find(install.path)
                                                                   : replaced_.end();
  if (replaced == replaced_.end()) {
    auto parent = install.path.parent();
    if (!parent) throw InternalFault("commit operations cannot target the workspace root");
    metadata.group = QOR_TRY(new_entry_group(*parent, install.path));
    return metadata;
  }

  // The file this install replaces. One that is gone or is no longer a file is left to the
  // revalidation, which reports it as a stale dependency.
  auto file = hostfs::open_beneath(root_, install.path.view(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    int e = file.error().os_error;
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) return metadata;
    return std::unexpected(at("open replaced file for metadata", install.path, file.error()));
  }
  auto st = QOR_TRY_MAP(hostfs::stat_fd(file->get()), at, "read metadata", install.path);
  // The open can succeed on something other than a regular file, so the type is checked on the
  // descriptor itself, before any field is filled.
  if (!S_ISREG(st.st_mode)) return metadata;
  metadata.owner = st.st_uid;
  metadata.group = st.st_gid;
  // Compares the quarantined state in the plan with the state to install. New content drops the
  // capability attribute below; a change of mode alone keeps it.
  bool written = !keeps_content(replaced->second->state, install.state);
  for (std::string& name : QOR_TRY(attribute_names(file->get(), install.path))) {
    if (written && name == kFileCapabilityAttribute) continue;
    auto value = QOR_TRY(attribute_value(file->get(), install.path, name));
    metadata.attributes.emplace_back(std::move(name), std::move(value));
  }
  return metadata;
}

CommitResult<std::optional<gid_t>> MetadataSources::new_entry_group(const VPath& dir,
                                                                    const VPath& install) {
  // Up through the directories this commit creates, to the first existing one (or one whose
  // answer is known).
  std::vector<VPath> created;
  VPath at_path = dir;
  std::optional<gid_t> group;
  for (;;) {
    if (auto known = groups_.find(at_path); known != groups_.end()) {
      group = known->second;
      break;
    }
    if (created_.count(at_path) == 0) {
      auto st =
          at_path.is_root() ? hostfs::stat_fd(root_) : hostfs::stat_beneath(root_, at_path.view());
      if (!st) {
        // A parent that went away or was swapped for a link is the revalidation's to report.
        int e = st.error().os_error;
        if (e != ENOENT && e != ENOTDIR && e != ELOOP) {
          return std::unexpected(at("read metadata", install, st.error()));
        }
      } else if (S_ISDIR(st->st_mode) && (st->st_mode & S_ISGID) != 0) {
        group = st->st_gid;
      }
      // "No group" is cached as well, also for a parent that has vanished, so later installs
      // beneath it do not look again.
      groups_.emplace(at_path, group);
      break;
    }
    created.push_back(at_path);
    auto parent = at_path.parent();
    if (!parent) throw InternalFault("commit operations cannot target the workspace root");
    at_path = *std::move(parent);
  }
  // Down again: a created directory gets the group its parent gives new entries, and passes it on
  // to its own new entries only when it is set-group-id itself.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    // Say the root is set-group-id with group 50 and the plan creates a (02755) and a/b (0755).
    // Going down, a keeps 50 and a/b resets it, so a file in a gets group 50 and one in a/b gets
    // none. The planned mode decides, so an inherited bit must already be in it.
    if ((created_.at(*it)->state.mode & S_ISGID) == 0) group.reset();
    groups_.emplace(*it, group);
  }
  return group;
}

CommitResult<void> apply_staged_file_metadata(int fd, const CommitOperation& install,
                                              const StagedMetadata& metadata) {
  if (metadata.owner || metadata.group) {
    gid_t group = metadata.group.value_or(kKeepGroup);
    auto owned = hostfs::syscalls().chown(fd, metadata.owner.value_or(kKeepOwner), group);
    // Without the privilege to give the file away, keep at least the group where the committer
    // may set it; with neither, the committer's own stay.
    if (!owned && owned.error().os_error == EPERM && metadata.owner && metadata.group) {
      owned = hostfs::syscalls().chown(fd, kKeepOwner, group);
    }
    // EPERM is accepted even after the retry; other errors end the staging.
    if (!owned && owned.error().os_error != EPERM) {
      return std::unexpected(at("set staged file owner", install.path, owned.error()));
    }
  }
  // Attributes follow the chown because Linux drops file capabilities when a file's ownership
  // changes, which would undo a copied security.capability.
  for (const auto& [name, value] : metadata.attributes) {
    QOR_TRY_MAP(hostfs::syscalls().set_xattr(fd, name, value), at,
                fmt::format("copy extended attribute {}", name), install.path);
  }
  return {};
}

// Only the group is applied, as for_install fills in no owner or attributes for a link. The change
// goes by name beneath the stage directory, and EPERM leaves the committer's group.
CommitResult<void> apply_staged_link_metadata(int stage, std::string_view name,
                                              const CommitOperation& install,
                                              const StagedMetadata& metadata) {
  if (!metadata.group) return {};
  auto owned = hostfs::syscalls().chown_entry(stage, name, kKeepOwner, *metadata.group);
  if (!owned && owned.error().os_error != EPERM) {
    return std::unexpected(at("set staged link group", install.path, owned.error()));
  }
  return {};
}

}  // namespace qor::commit
