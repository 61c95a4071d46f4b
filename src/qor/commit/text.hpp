#pragma once
// Small text helpers of the commit subsystem's messages.

#include <string>
#include <string_view>

#include "qor/vfs/vfs.hpp"

namespace qor::commit {

// Decimal text of a 128-bit signed integer.
std::string i128_text(__int128 value);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
inline bool is_utf8(std::string_view bytes) { return vfs::is_valid_utf8(bytes); }

// The bytes with every byte that is not part of a well-formed UTF-8 sequence written as "\xNN",
// and a backslash written as "\\", so that a raw file name can be shown in a message unchanged
// where it is valid and unambiguously where it is not.
std::string escape_non_utf8(std::string_view bytes);

}  // namespace qor::commit
