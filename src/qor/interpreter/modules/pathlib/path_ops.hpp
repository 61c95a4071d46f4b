#pragma once
// The pure operations of Path values on their texts: joining, the name and its suffixes, the
// parent, the parts, and the with_ replacements. Nothing here touches a file system or resolves
// anything: "/" and ".." mean only what these rules say.
//
// Every text that becomes a Path is the output of `normalize_path_text` (core/path_text.hpp),
// except the empty text, which stays empty.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp {

// A failure of a with_ operation: always a ValueError with this text.
struct PathValueError {
  std::string text;
};

// `other` replaces `base` when absolute; joins with one "/" otherwise (an empty or "." base
// gives `other`); the result is normalised.
std::string join_path_text(std::string_view base, std::string_view other);

// The text after the last "/" (the whole text without one).
std::string_view path_name(std::string_view text);
// The suffix of the name from its last ".": empty for an empty name, for a name that begins with
// "." and holds no other ".", and for a name without ".". So 'a.' and '..' have the suffix '.'.
std::string_view path_suffix(std::string_view text);
// The name without its suffix.
std::string_view path_stem(std::string_view text);
// Every ".piece" of the name after one leading "." is ignored; none for "", "." and "..".
std::vector<std::string_view> path_suffixes(std::string_view text);
// "/" for "/", "." without a "/", "/" when the only "/" leads, else the text before the last
// "/"; not normalised.
std::string_view path_parent_raw(std::string_view text);
std::string path_parent(std::string_view text);
// "/" and the non-empty components of an absolute text; the non-empty components otherwise.
std::vector<std::string_view> path_parts(std::string_view text);

std::expected<std::string, PathValueError> path_with_name(std::string_view text,
                                                          std::string_view name);
std::expected<std::string, PathValueError> path_with_stem(std::string_view text,
                                                          std::string_view stem);
std::expected<std::string, PathValueError> path_with_suffix(std::string_view text,
                                                            std::string_view suffix);

}  // namespace qor::interp
