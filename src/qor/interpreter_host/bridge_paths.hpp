#pragma once
// Program path texts and workspace paths. The program names a place by an absolute path under
// the virtual root (/workspace/src/a.py) or by a path relative to the workspace root; the bridge
// maps either onto a `VPath` and maps answers back to absolute program paths.
//
// A text that climbs above "/", lies outside the root, or that `VPath::parse` refuses names no
// place of the workspace: it is refused, never clamped.

#include <expected>
#include <string>
#include <string_view>

#include "qor/vfs/vfs.hpp"

namespace qor::host {

enum class PathFailure { Empty, Nul, ClimbsAboveRoot, OutsideRoot, Invalid };

std::expected<vfs::VPath, PathFailure> to_virtual_path(std::string_view virtual_root,
                                                       std::string_view text);

// The root text for ".", "/" and the path when the root is "/", else root "/" path.
std::string display_path(std::string_view virtual_root, const vfs::VPath& path);

}  // namespace qor::host
