#pragma once
// Resolution beneath a directory handle: every name is resolved without leaving the handle's
// tree and without following a link, by openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it, else by one O_NOFOLLOW openat per path component.
//
// open_beneath is the raw call beneath the syscall seam: code that opens to change a node goes
// through syscalls().open, which ends here.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "qor/hostfs/io_error.hpp"
#include "qor/hostfs/unique_fd.hpp"

namespace qor::hostfs {

// Opens `name` (one or more components) beneath `dir` with resolution confined to the
// directory's tree and no link followed anywhere. `flags` are open(2) flags; O_CLOEXEC is added.
IoResult<UniqueFd> open_beneath(int dir, std::string_view name, int flags, mode_t mode = 0);

// Makes open_beneath use the per-component resolution even where openat2 exists (for tests of
// that path).
void force_component_resolution(bool on);

// lstat of `name` beneath `dir` (the final component is not followed).
IoResult<struct stat> stat_beneath(int dir, std::string_view name);

// Whether an error of resolving a directory says that no directory is there: the name is missing
// (ENOENT), or it or a leading component is a file (ENOTDIR) or a link (ELOOP: resolution beneath
// never follows one). Any other error is a failure to look.
bool names_no_directory(const IoError& error);

// The observation of a workspace node: lstat of `name` beneath `dir`, or nothing when no node is
// there. A path below a file or a link names nothing, exactly as a missing one does, whichever way
// the path is resolved: its parent is absent as a directory, which is how the virtual file system
// sees such a path too (it never follows a link).
IoResult<std::optional<struct stat>> stat_beneath_if_present(int dir, std::string_view name);

IoResult<struct stat> stat_fd(int fd);

}  // namespace qor::hostfs
