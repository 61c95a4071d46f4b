#pragma once
// Staging: before the exclusive revalidation, every file and symbolic link a commit installs is
// copied from the blob store into the transaction workspace's "stage" directory, so that the
// install itself is one hard link (files) or one rename (links), whatever the content's size.
//
//   stage/<slot>        the content of an InstallFile or InstallSymlink (the link's target bytes)
//   stage/<slot>.link   the symbolic link an InstallSymlink moves into place
//   quarantine/<slot>   the node a Quarantine moved out of the workspace
//
// <slot> is the operation's 32-bit slot as eight lowercase hexadecimal digits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/commit/errors.hpp"
#include "qor/commit/journal.hpp"
#include "qor/commit/plan.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

inline constexpr std::string_view kStageDirectoryName = "stage";
inline constexpr std::string_view kQuarantineDirectoryName = "quarantine";

// "0000001a" for slot 26.
std::string slot_name(std::uint32_t slot);
// "0000001a.link".
std::string staged_link_name(std::uint32_t slot);

// The last component of a path that is not the root.
vfs::VPath path_leaf(const vfs::VPath& path);

// The text a symbolic link's target is created with, after checking that it stays inside the
// workspace: backslashes become '/', an empty, absolute or escaping target is refused with the
// "validate symlink target" capture failure at `path`.
CommitResult<std::string> checked_symlink_target(const vfs::VPath& path, std::string_view bytes);

// Writes the staged content of every install of `operations`, in plan order, beneath `stage`,
// with the owner, group and extended attributes it takes over from the workspace beneath
// `workspace_root` (see metadata.hpp). `blob_store_path` names the store in a corruption failure.
// The first failure ends the staging.
CommitResult<void> stage_commit_content(const vfs::BlobStoreHandle& blobs,
                                        std::string_view blob_store_path,
                                        std::span<const CommitOperation> operations, int stage,
                                        int workspace_root);

// For an InstallSymlink, the kind and identity of its staged link (for the intent record);
// nothing for the other kinds.
CommitResult<std::optional<JournalWitness>> staged_symlink_witness(const CommitOperation& operation,
                                                                   int stage);

}  // namespace qor::commit
