#pragma once
// Strict UTF-8, the one validator of the host side: shortest forms only, no surrogates, nothing
// above U+10FFFF (the rules of Python's "utf-8" codec). With `surrogates`, the three-byte forms
// of U+D800..U+DFFF are taken too (Python's "surrogatepass"): the interpreter's own encoding of a
// str that holds lone surrogates.

#include <cstddef>
#include <string_view>

namespace qor::vfs {

// The length of the well-formed sequence that starts at `at` (1 to 4), or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, bool surrogates = false);

bool is_valid_utf8(std::string_view bytes, bool surrogates = false);

}  // namespace qor::vfs
