#pragma once
// The front end's parser entry: program text to the parser's syntax tree (parse/syntax_tree.hpp)
// with byte ranges, the offsets of the `class` keywords, or the first syntax error.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/front/parse/syntax_tree.hpp"

namespace qor::interp {

struct SyntaxError {
  uint32_t start = 0;  // byte range in the program text
  uint32_t end = 0;
  std::string message;
};

struct ParsedModule {
  std::unique_ptr<ast::Arena> arena;  // owns every node of the tree
  ast::Module* module = nullptr;
  std::vector<uint32_t> class_keyword_offsets;  // ascending
};

// Parses a whole program as a module. Offsets are bytes of `text`; a byte-order mark at its
// start is skipped. Lexical and parse errors are ordered by start offset, a lexical error
// winning a tie, and only the first is returned.
std::expected<ParsedModule, SyntaxError> parse_module_source(std::string_view text);

}  // namespace qor::interp
