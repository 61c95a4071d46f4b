#pragma once
// Conversion of the parser's tree into the interpreter's own tree: the shared state, the
// front-end error record and the conversion entry points of statements, expressions, calls,
// f-strings and classes. Conversion resolves no names; every identifier it makes is `Local`
// without a slot.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/front/parse/syntax_tree.hpp"
#include "qor/interpreter/front/prepare/tree.hpp"

namespace qor::interp {

struct ParseConvertError {
  enum class Kind : uint32_t { Syntax, UnsupportedFeature, Unsupported, Import };
  Kind kind = Kind::Syntax;
  CodeRange position;
  std::string message;  // the whole message, or the refused construct's phrase
};

// The message the user sees: refused constructs get the fixed prefix.
std::string convert_error_message(const ParseConvertError& e);
ExcType convert_error_kind(const ParseConvertError& e);

inline constexpr uint16_t kNestingBudget = 200;

struct PrepareContext {
  std::vector<uint32_t> class_keyword_offsets;
  std::string_view source;
  Interns* interns = nullptr;
  StringId filename{0};
  uint16_t depth_budget = kNestingBudget;

  CodeRange range(ast::Range r) const { return CodeRange{filename, r.start, r.end}; }
  StringId intern(std::string_view text) { return interns->intern(text); }
  Identifier ident(std::string_view name, ast::Range r) {
    return Identifier{intern(name), range(r), NameScope::Local, std::nullopt};
  }
};

template <class T>
using Converted = std::expected<T, ParseConvertError>;

inline std::unexpected<ParseConvertError> convert_fail(ParseConvertError::Kind kind,
                                                       const CodeRange& at, std::string message) {
  return std::unexpected(ParseConvertError{kind, at, std::move(message)});
}
inline std::unexpected<ParseConvertError> syntax_fail(const CodeRange& at, std::string message) {
  return convert_fail(ParseConvertError::Kind::Syntax, at, std::move(message));
}
inline std::unexpected<ParseConvertError> refuse(const CodeRange& at, std::string phrase) {
  return convert_fail(ParseConvertError::Kind::UnsupportedFeature, at, std::move(phrase));
}

inline constexpr std::string_view kTooDeep = "Source is too deeply nested";

// Takes one level of the nesting budget, or fails with the budget error at `at`.
Converted<void> take_level(PrepareContext& c, ast::Range at);
inline void give_level(PrepareContext& c) { ++c.depth_budget; }

// Statements (convert_stmt.cpp).
Converted<Block> convert_statements(PrepareContext& c, const ast::Body& body);
Converted<Stmt> convert_statement(PrepareContext& c, const ast::Stmt& s);
Converted<Stmt> convert_function_def(PrepareContext& c, const ast::FunctionDefStmt& f,
                                     bool with_decorators);
Converted<UnpackTarget> convert_unpack_target(PrepareContext& c, const ast::Expr& e);
// Elements of tuple targets of assignments and for loops may also be attributes and subscripts.
Converted<UnpackTarget> convert_store_target_element(PrepareContext& c, const ast::Expr& e);
Converted<Identifier> convert_name_target(PrepareContext& c, const ast::Expr& e);
std::string_view expr_kind_word(const ast::Expr& e);

// Expressions (expressions.cpp): the guarded form spends one level around the conversion.
Converted<ExprNode> convert_expr(PrepareContext& c, const ast::Expr& e);
Converted<ExprNode> convert_expr_guarded(PrepareContext& c, const ast::Expr& e);
Converted<Box<ExprNode>> convert_boxed(PrepareContext& c, const ast::Expr& e);
Converted<std::vector<ExprNode>> convert_expr_list(PrepareContext& c,
                                                   const ast::List<ast::Expr*>& list);
Converted<RawSignature> convert_params(PrepareContext& c, const ast::Arguments& a);
Converted<AssignTarget> convert_target(PrepareContext& c, const ast::Expr& e);

// Calls (prepare/call.cpp), f-strings (fstring.cpp), classes (prepare/class_def.cpp).
Converted<ExprNode> convert_call(PrepareContext& c, const ast::CallExpr& call);
Converted<ExprNode> convert_fstring(PrepareContext& c, const ast::JoinedStrExpr& f);
Converted<Stmt> convert_class_def(PrepareContext& c, const ast::ClassDefStmt& cls);

}  // namespace qor::interp
