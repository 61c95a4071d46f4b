/*
 * Holds the state that all grammar rules share: a cursor into the tokens, the end of the last
 * consumed text token and the nesting depth. A rule looks at kind(), consumes through advance(),
 * accept() or expect(), and builds its node afterwards, because the node's range is closed with
 * the last consumed end. Nodes go into the caller's arena and so outlive the parser. A failure in
 * any rule leaves by exception through fail(), after which only problem() is of use.
 */
#pragma once
// The recursive-descent parser over a token vector. Internal to the front end: parse.hpp is the
// interface. Rules keep the grammar's shape (one function per rule); a node's range runs from
// the first token its rule consumed to the last, so a parenthesised operand widens the range of
// the node that contains it while the operand itself keeps its own range.

#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/front/deadline.hpp"
#include "qor/interpreter/front/parse/syntax_tree.hpp"
#include "qor/interpreter/front/parse/token.hpp"

namespace qor::interp::parse {

struct SyntaxProblem {
  uint32_t start = 0;
  uint32_t end = 0;
  std::string message;
};

// Thrown inside the parser only; parse_source catches it.
struct ParseFailure {};

// Bounds the recursion, so deeply nested source ends in a syntax error rather than an exhausted
// stack. Level 200 is accepted and level 201 fails.
inline constexpr int kMaxNesting = 200;

class Parser {
 public:
  Parser(std::string_view source, const std::vector<Token>& tokens, ast::Arena& arena)
      : src_(source), toks_(tokens), arena_(arena) {}

  ast::Module* parse_module();
  const SyntaxProblem& problem() const { return problem_; }

 private:
  using Expr = ast::Expr;
  using Stmt = ast::Stmt;

  // ---- token access
  const Token& tok() const { return toks_[i_]; }
  T kind() const { return toks_[i_].kind; }
  // Looking past the last token yields End, so lookahead needs no bounds check by the caller.
  T peek_kind(std::size_t n = 1) const {
    std::size_t j = i_ + n;
    return j < toks_.size() ? toks_[j].kind : T::End;
  }
  // The single place where the cursor moves forward, which is why the deadline ticks here. The
  // returned reference points into the token vector and stays valid after later calls.
  const Token& advance() {
    if (deadline_) deadline_->tick();
    const Token& t = toks_[i_];
    // Layout tokens do not move the end, so a statement's range stops at its last visible token
    // and not at the line break or dedent.
    if (t.kind != T::Newline && t.kind != T::Indent && t.kind != T::Dedent) prev_end_ = t.end;
    // End and Error are never stepped over. That keeps the unchecked index in tok() inside the
    // vector, provided the vector ends with one of them.
    if (t.kind != T::End && t.kind != T::Error) ++i_;
    return t;
  }
  bool accept(T k) {
    if (kind() != k) return false;
    advance();
    return true;
  }
  const Token& expect(T k);
  std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }
  bool is_name(std::string_view word) const { return kind() == T::Name && text(tok()) == word; }
  // Reads the end of the last consumed token, so call it once the rule has consumed everything
  // that belongs to the node.
  ast::Range from(uint32_t start) const { return {start, prev_end_}; }

  // A position to come back to after a speculative parse.
  struct Mark {
    std::size_t i;
    uint32_t prev_end;
    // Needed because a Nest whose constructor throws has already raised the depth, and its
    // destructor does not run to lower it.
    int depth;
  };
  Mark mark() const { return {i_, prev_end_, depth_}; }
  // Only the position is rewound; nodes built since the mark stay in the arena until the arena
  // itself goes.
  void reset(const Mark& m) {
    i_ = m.i;
    prev_end_ = m.prev_end;
    depth_ = m.depth;
  }

  // ---- errors
  [[noreturn]] void fail(uint32_t start, uint32_t end, std::string message);
  [[noreturn]] void fail_at(const Token& t, std::string message) {
    fail(t.start, t.end, std::move(message));
  }
  [[noreturn]] void fail_expected(std::string_view expected);
  [[noreturn]] void fail_expression();
  std::string describe(const Token& t) const;

  // Counts one nesting level for as long as the object lives, so early returns and exceptions
  // lower the depth again. Declare it before the recursive call it guards.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser);
    ~Nest() { --p.depth_; }
  };

  // ---- statements
  ast::Body statements_until_dedent();
  void statement(std::vector<Stmt*>& out);
  void simple_statements(std::vector<Stmt*>& out);
  Stmt* simple_statement();
  Stmt* compound_statement();
  bool at_compound_start() const;
  ast::Body block(const char* what);
  Stmt* expression_statement();
  Stmt* function_def(uint32_t start, std::vector<Expr*>& decorators, bool is_async);
  Stmt* class_def(uint32_t start, std::vector<Expr*>& decorators);
  Stmt* if_statement(bool is_elif);
  Stmt* for_statement(uint32_t start, bool is_async);
  Stmt* while_statement();
  Stmt* with_statement(uint32_t start, bool is_async);
  Stmt* try_statement();
  Stmt* import_statement();
  Stmt* from_import_statement();
  Stmt* names_statement(ast::StmtKind kind);
  Stmt* del_statement();
  Stmt* return_statement();
  Stmt* raise_statement();
  Stmt* assert_statement();
  Stmt* type_alias_statement();
  Stmt* try_match_statement();
  ast::List<ast::TypeParam*> type_params();
  ast::Arguments* parameters(T closing, bool annotations);
  ast::Arg* parameter(bool annotations, bool star_annotation);
  std::string_view dotted_name(uint32_t& start);

  // ---- patterns
  ast::Pattern* patterns();
  ast::Pattern* pattern();
  ast::Pattern* or_pattern();
  ast::Pattern* closed_pattern();
  ast::Pattern* sequence_pattern(T closing, uint32_t start);
  ast::Pattern* mapping_pattern();
  ast::Pattern* class_pattern(Expr* cls, uint32_t start);
  ast::Pattern* star_pattern();
  Expr* pattern_literal_number(uint32_t start);
  Expr* name_or_attr();
  ast::Ident* capture_name();

  // ---- expressions
  Expr* star_expressions();
  Expr* star_expression();
  Expr* star_named_expression();
  Expr* named_expression();
  Expr* expression();
  Expr* lambda();
  Expr* disjunction();
  Expr* conjunction();
  Expr* inversion();
  Expr* comparison();
  Expr* binary(int level);
  Expr* factor();
  Expr* power();
  Expr* primary();
  Expr* atom();
  Expr* paren_atom();
  Expr* list_atom();
  Expr* brace_atom();
  Expr* yield_expression();
  Expr* slices();
  Expr* slice();
  Expr* call(Expr* func, uint32_t start);
  Expr* strings();
  Expr* number(const Token& t);
  // `bracketed`: the comprehension stands alone in its brackets, so a comma after an iterable
  // would make an unparenthesized tuple of it.
  ast::List<ast::Comprehension*> comprehension_clauses(bool bracketed = true);
  Expr* finish_tuple(Expr* first, uint32_t start, bool star_allowed_named);
  ast::FStringElement field(bool raw, bool is_t);
  void fstring_elements(std::vector<ast::FStringElement>& out, bool raw, bool is_t);

  // ---- targets
  Expr* star_targets();
  Expr* star_target();
  void check_target(Expr* e, ast::Ctx ctx, const char* message);

  // ---- literals
  std::string_view decode_string(const Token& t, bool& is_bytes, bool& u_prefix);
  std::string_view decode_literal(uint32_t start, uint32_t end, bool raw, bool bytes, bool fstring);

  // ---- node helpers
  template <class N>
  N* node(ast::ExprKind k, uint32_t start) {
    N* n = arena_.make<N>();
    n->kind = k;
    n->range = from(start);
    return n;
  }
  template <class N>
  N* stmt(ast::StmtKind k, uint32_t start) {
    N* n = arena_.make<N>();
    n->kind = k;
    n->range = from(start);
    return n;
  }
  ast::Ident ident(const Token& t);
  template <class V>
  auto list(const std::vector<V>& v) {
    return ast::to_list(arena_, v);
  }

  std::string_view src_;
  // Held by reference, like the arena; both must outlive the parser.
  const std::vector<Token>& toks_;
  ast::Arena& arena_;
  std::size_t i_ = 0;
  uint32_t prev_end_ = 0;
  int depth_ = 0;
  int fstring_depth_ = 0;
  SyntaxProblem problem_;
  // Looked up once at construction, which spares a thread-local read per token. It is null when no
  // deadline is installed, so install the deadline before building the parser.
  PreparationDeadline* deadline_ = PreparationDeadline::current();
};

}  // namespace qor::interp::parse
