#pragma once
// The proof that a caller-named data directory is disjoint from the workspace, both as written
// and with every symbolic link resolved. Whatever cannot be resolved counts as overlapping.

#include <optional>
#include <string>
#include <string_view>

#include "qor/engine/native_error.hpp"

namespace qor::engine {

// The absolute, lexically normalised form of a host path: the current directory joined to a
// relative one, "." dropped, ".." removing the last name. Nothing when the current directory
// cannot be read or a ".." has no name left to remove. No link is resolved.
std::optional<std::string> normalized_absolute_path(std::string_view path);

// Whether `inner` lies within `outer`, comparing whole components; every path lies within itself.
bool path_within(std::string_view inner, std::string_view outer);

// The platform's canonical path (every link resolved), or the failure.
hostfs::IoResult<std::string> canonical_path_text(const std::string& path);

// The path canonicalised through its deepest existing ancestor, the missing names appended again.
std::optional<std::string> resolve_through_existing_ancestor(const std::string& absolute);

// Kind 10 (naming the texts as given) when either pair of forms overlaps or cannot be computed.
NativeResult<void> check_data_directory_disjoint(const std::string& workspace,
                                                 const std::string& data_directory);

// The absolute form of a host path without resolving links: the current directory joined to a
// relative path, "." components and repeated or trailing slashes dropped, ".." kept, a leading
// "//" (exactly two) kept. An empty path has none.
hostfs::IoResult<std::string> absolute_path_text(std::string_view path);

// Creates a caller-named data directory and pins it: the path must name a real directory (a
// link is refused, never followed) that keeps one identity through every look, and it is
// flushed. The pinned path is the canonical one. Failures are kind 0 naming the absolute path.
NativeResult<hostfs::PinnedDirectory> pin_trusted_data_directory(const std::string& text);

}  // namespace qor::engine
