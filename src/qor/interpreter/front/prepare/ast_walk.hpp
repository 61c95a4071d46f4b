#pragma once
// Facts about a parsed expression gathered without recursion (the parser builds long left-deep
// chains iteratively, so their depth is not bounded by its nesting limit).

#include <cstdint>

#include "qor/interpreter/front/parse/syntax_tree.hpp"

namespace qor::interp {

struct AstFacts {
  uint32_t depth = 0;  // nodes on the longest path from the expression down, itself included
  bool has_walrus = false;
};

AstFacts ast_facts(const ast::Expr& e);

}  // namespace qor::interp
