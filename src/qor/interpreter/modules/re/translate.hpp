#pragma once
// Python `re` syntax to engine syntax, and replacement templates.
//
// The engine is never shown a pattern as the program wrote it: `translate_pattern` parses the
// Python syntax itself (so that what Python refuses is refused with Python's texts, and what the
// engine would read differently, such as "{,n}", "\v", "\Z", octal escapes, "[[:" or a "$" in
// a replacement, means what it means in Python) and writes an engine text in which every
// construct has one reading. Group numbers are the same on both sides; group names are kept
// here, the engine only ever sees numbered groups.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp::re {

// The flag bits of the `re` module.
inline constexpr uint32_t kFlagIgnoreCase = 2;
inline constexpr uint32_t kFlagMultiline = 8;
inline constexpr uint32_t kFlagDotAll = 16;
inline constexpr uint32_t kFlagAscii = 256;

// (name, group number) of every named group, in group order.
using GroupNames = std::vector<std::pair<std::string, uint32_t>>;

struct Translation {
  std::string body;           // the engine text, without the pattern-wide flags
  uint32_t global_flags = 0;  // kFlag* bits in force for the whole pattern (argument and inline)
  uint32_t group_count = 0;   // capture groups, group 0 not counted
  std::shared_ptr<const GroupNames> names;
};

// A pattern Python refuses: its message and the byte offset in the pattern text it points at.
struct SyntaxFault {
  std::string message;
  std::size_t position = 0;
  bool overflow = false;  // Python raises OverflowError for it
};

std::expected<Translation, SyntaxFault> translate_pattern(std::string_view pattern, uint32_t flags);

// A replacement template read once per call: literal runs and group references in order.
struct TemplatePiece {
  std::string literal;  // used when `group` is negative
  int64_t group = -1;
};
struct ParsedTemplate {
  std::vector<TemplatePiece> pieces;
  bool literal_only = true;
};

// Python's template rules: "\1".."\99", "\g<n>", "\g<name>", octal escapes, the escapes of
// `re` (\a \b \f \n \r \t \v \\), other escapes of non-letters kept as written. Errors are
// re.PatternError with Python's texts and positions, IndexError for an unknown name.
std::expected<ParsedTemplate, RunError> parse_template(std::string_view repl, uint32_t group_count,
                                                       const GroupNames& names);

}  // namespace qor::interp::re
