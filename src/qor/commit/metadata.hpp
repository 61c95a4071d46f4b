#pragma once
// The metadata a committed node carries besides its content and mode, so that a commit leaves
// what a direct change by the program would have left:
//
//   - a file whose content is replaced keeps the owner, the group and every extended attribute
//     (ACLs included) of the file it replaces;
//   - a file whose content the program wrote never carries the set-user-id or set-group-id bit,
//     nor file capabilities: the kernel drops them on a write by an unprivileged process, and a
//     commit run as root would otherwise install the program's bytes as a privileged executable;
//   - a new file, link or directory takes the group of a set-group-id parent, and a new directory
//     the set-group-id bit too, as a direct create there would.
//
// All of it is copied while staging, so the apply stays one rename or link per operation. Owner
// and group are kept when the process may set them (EPERM leaves the committer's); an extended
// attribute that cannot be read or set fails the staging, before any change, naming the file and
// the attribute. The plan carries the modes (the verification checks them); owner, group and
// attributes are read from the workspace when the content is staged.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor/commit/errors.hpp"
#include "qor/commit/plan.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

// The file-capability attribute, which a write of the file's content removes.
inline constexpr std::string_view kFileCapabilityAttribute = "security.capability";

// Whether installing `after` over the node `precondition` names puts back the same bytes (a
// change of mode alone): only then does the installed file count as not written by the program.
bool keeps_content(const std::optional<vfs::NodeState>& precondition, const vfs::NodeState& after);

// The state an InstallFile installs for the after-state `after` at a path whose write
// precondition is `precondition`: written content loses the set-user-id and set-group-id bits.
vfs::NodeState installed_file_state(const std::optional<vfs::NodeState>& precondition,
                                    const vfs::NodeState& after);

// The mode a directory created with `mode` gets in a parent of mode `parent_mode`: the
// set-group-id bit of the parent is inherited.
std::uint32_t created_directory_mode(std::uint32_t mode, std::uint32_t parent_mode);

// What one staged node takes over.
struct StagedMetadata {
  std::optional<uid_t> owner;  // the replaced file's
  std::optional<gid_t> group;  // the replaced file's, or a set-group-id parent's
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> attributes;  // name, value
};

// Finds, for each install of one plan, the node it replaces or the parent it is created in, and
// reads their metadata beneath the workspace root.
class MetadataSources {
 public:
  MetadataSources(int workspace_root, std::span<const CommitOperation> operations);

  // For an InstallFile or InstallSymlink of the plan. Failures: capture I/O failures at the
  // install's path ("open replaced file for metadata", "read metadata", "list extended
  // attributes", "read extended attribute {name}").
  CommitResult<StagedMetadata> for_install(const CommitOperation& install);

 private:
  // The group the kernel gives a new entry of the directory `dir` (none: the committer's own).
  CommitResult<std::optional<gid_t>> new_entry_group(const vfs::VPath& dir,
                                                     const vfs::VPath& install);

  int root_;
  std::map<vfs::VPath, const CommitOperation*, vfs::VPathLess> replaced_;  // Quarantine of a file
  std::map<vfs::VPath, const CommitOperation*, vfs::VPathLess> created_;   // CreateDirectory
  std::map<vfs::VPath, std::optional<gid_t>, vfs::VPathLess> groups_;      // new_entry_group cache
};

// Gives the open staged file its owner, group and extended attributes; called after its content
// is written and before its mode is set (a change of owner clears the set-user-id bit). Failures:
// capture I/O failures at the install's path ("set staged file owner", "copy extended attribute
// {name}").
CommitResult<void> apply_staged_file_metadata(int fd, const CommitOperation& install,
                                              const StagedMetadata& metadata);

// Gives the staged symbolic link `name` beneath `stage` its group ("set staged link group").
CommitResult<void> apply_staged_link_metadata(int stage, std::string_view name,
                                              const CommitOperation& install,
                                              const StagedMetadata& metadata);

}  // namespace qor::commit
