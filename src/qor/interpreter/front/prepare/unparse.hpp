#pragma once
// Renders a parsed expression back to one line of Python source (class annotations keep their
// text this way). Depth is bounded by the parser's nesting limit.

#include <string>

#include "qor/interpreter/front/parse/syntax_tree.hpp"

namespace qor::interp {

std::string unparse_expr(const ast::Expr& e);

}  // namespace qor::interp
