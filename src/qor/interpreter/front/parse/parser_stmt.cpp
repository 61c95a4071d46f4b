// Statement rules of the parser: simple statements, blocks and compound statements.

#include <fmt/format.h>

#include "qor/interpreter/front/parse/parser.hpp"

namespace qor::interp::parse {

using namespace ast;

// The return, raise, del and except rules below use this to decide whether an optional expression
// follows.
bool parser_starts_expression(T k);

Module* Parser::parse_module() {
  std::vector<Stmt*> body;
  while (kind() != T::End) {
    // A Dedent that no block has consumed is skipped here, because statement() would pass it on to
    // the expression rules.
    if (kind() == T::Dedent) {
      advance();
      continue;
    }
    statement(body);
  }
  auto* m = arena_.make<Module>();
  m->body = list(body);
  return m;
}

// Stops in front of the Dedent and leaves it to block(). End stops the loop as well, otherwise a
// body cut off by the end of input would keep asking for statements.
Body Parser::statements_until_dedent() {
  std::vector<Stmt*> body;
  while (kind() != T::Dedent && kind() != T::End) statement(body);
  return list(body);
}

// Looks at the current token without consuming it. `match` is left out because it may be an
// ordinary name; statement() tries it separately.
bool Parser::at_compound_start() const {
  switch (kind()) {
    case T::KwDef:
    case T::KwIf:
    case T::KwClass:
    case T::KwWith:
    case T::KwFor:
    case T::KwTry:
    case T::KwWhile:
    case T::At:
    case T::KwAsync:
      return true;
    default:
      return false;
  }
}

// Appends to out rather than returning a node, since a single line such as `a; b` yields several
// statements.
void Parser::statement(std::vector<Stmt*>& out) {
  if (kind() == T::Indent) fail_at(tok(), "Unexpected indentation");
  if (at_compound_start()) {
    out.push_back(compound_statement());
    return;
  }
  if (is_name("match")) {
    // A null result means the line was no match statement and the parser is back at `match`, so
    // `match = 1` goes on to simple_statements().
    if (Stmt* m = try_match_statement()) {
      out.push_back(m);
      return;
    }
  }
  simple_statements(out);
}

// Reads one logical line including its Newline. Each pass of the loop takes one statement and then
// either stops at the Newline, continues after a `;`, or fails.
void Parser::simple_statements(std::vector<Stmt*>& out) {
  while (true) {
    out.push_back(simple_statement());
    if (accept(T::Semi)) {
      // A `;` may end the line, as in `a;`.
      if (kind() == T::Newline) break;
      if (at_compound_start())
        fail_at(tok(), "Compound statements are not allowed on the same line as simple statements");
      continue;
    }
    if (kind() == T::Newline) break;
    // From here on something is left over after a complete statement. The specific messages are
    // tried before the general one; for `x := 1` the error range is the statement already read,
    // `x`.
    if (kind() == T::ColonEqual) {
      Stmt* last = out.back();
      fail(last->range.start, last->range.end,
           "Unparenthesized named expression cannot be used here");
    }
    if (parser_starts_expression(kind()) || is_keyword(kind()))
      fail_at(tok(), "Simple statements must be separated by newlines or semicolons");
    fail_expected("newline");
  }
  advance();  // NEWLINE
}

// Reads one statement and leaves the `;` or Newline after it to simple_statements(). Rules chosen
// by keyword are entered with that keyword still current.
Stmt* Parser::simple_statement() {
  uint32_t start = tok().start;
  switch (kind()) {
    case T::KwPass:
      advance();
      return stmt<Stmt>(StmtKind::Pass, start);
    case T::KwBreak:
      advance();
      return stmt<Stmt>(StmtKind::Break, start);
    case T::KwContinue:
      advance();
      return stmt<Stmt>(StmtKind::Continue, start);
    case T::KwReturn:
      return return_statement();
    case T::KwRaise:
      return raise_statement();
    case T::KwGlobal:
      return names_statement(StmtKind::Global);
    case T::KwNonlocal:
      return names_statement(StmtKind::Nonlocal);
    case T::KwDel:
      return del_statement();
    case T::KwAssert:
      return assert_statement();
    case T::KwImport:
      return import_statement();
    case T::KwFrom:
      return from_import_statement();
    case T::Name:
      // `type` is also an ordinary name, so two more tokens are checked: `type X = ...` and `type
      // X[...` are aliases, while `type = 3` and `type(x)` fall through to an expression.
      if (is_name("type") && peek_kind() == T::Name &&
          (peek_kind(2) == T::Equal || peek_kind(2) == T::LSqb))
        return type_alias_statement();
      [[fallthrough]];
    default:
      return expression_statement();
  }
}

namespace {

// Maps an augmented assignment token to its binary operator. op is written only when the result is
// true, so a caller must not read it after false.
bool augmented_operator(T k, BinOperator& op) {
  switch (k) {
    case T::PlusEqual:
      op = BinOperator::Add;
      return true;
    case T::MinEqual:
      op = BinOperator::Sub;
      return true;
    case T::StarEqual:
      op = BinOperator::Mult;
      return true;
    case T::AtEqual:
      op = BinOperator::MatMult;
      return true;
    case T::SlashEqual:
      op = BinOperator::Div;
      return true;
    case T::PercentEqual:
      op = BinOperator::Mod;
      return true;
    case T::DoubleStarEqual:
      op = BinOperator::Pow;
      return true;
    case T::LeftShiftEqual:
      op = BinOperator::LShift;
      return true;
    case T::RightShiftEqual:
      op = BinOperator::RShift;
      return true;
    case T::VBarEqual:
      op = BinOperator::BitOr;
      return true;
    case T::CircumflexEqual:
      op = BinOperator::BitXor;
      return true;
    case T::AmperEqual:
      op = BinOperator::BitAnd;
      return true;
    case T::DoubleSlashEqual:
      op = BinOperator::FloorDiv;
      return true;
    default:
      return false;
  }
}

}  // namespace

// The first expression is read before the statement's form is known; the token after it then
// selects assignment, annotation, augmented assignment or a bare expression.
Stmt* Parser::expression_statement() {
  uint32_t start = tok().start;
  auto value_or_yield = [&] {
    return kind() == T::KwYield ? yield_expression() : star_expressions();
  };
  Expr* first = value_or_yield();
  if (kind() == T::Equal) {
    std::vector<Expr*> targets;
    Expr* value = first;
    // Each further `=` turns the value read so far into a target. For `a = b = 1`, a is pushed and
    // b becomes the value, then b is pushed and 1 becomes the value, giving targets [a, b].
    while (accept(T::Equal)) {
      // A yield may be the final value but not a target, so `x = yield = 1` is refused.
      if (value->kind == ExprKind::Yield || value->kind == ExprKind::YieldFrom)
        fail(value->range.start, value->range.end, "Invalid assignment target");
      check_target(value, Ctx::Store, "Invalid assignment target");
      targets.push_back(value);
      value = value_or_yield();
    }
    auto* s = stmt<AssignStmt>(StmtKind::Assign, start);
    s->targets = list(targets);
    s->value = value;
    return s;
  }
  if (kind() == T::Colon) {
    // Narrower than plain assignment: a tuple or list cannot be annotated, so `a, b: int` fails.
    bool ok = first->kind == ExprKind::Name || first->kind == ExprKind::Attribute ||
              first->kind == ExprKind::Subscript;
    if (!ok) fail(first->range.start, first->range.end, "Invalid annotated assignment target");
    // The target was parsed as an ordinary expression, so its context is changed to Store once the
    // `:` shows what it is.
    first->ctx = Ctx::Store;
    advance();
    Expr* annotation = expression();
    Expr* value = nullptr;
    if (accept(T::Equal)) value = value_or_yield();
    auto* s = stmt<AnnAssignStmt>(StmtKind::AnnAssign, start);
    s->target = first;
    s->annotation = annotation;
    s->value = value;
    // True for `x: int`, false for `(x): int` and `a.b: int`.
    s->simple = first->kind == ExprKind::Name && !first->parenthesized;
    return s;
  }
  BinOperator op;
  if (augmented_operator(kind(), op)) {
    // The same three target forms as for annotations; `a, b += 1` is an error.
    bool ok = first->kind == ExprKind::Name || first->kind == ExprKind::Attribute ||
              first->kind == ExprKind::Subscript;
    if (!ok) fail(first->range.start, first->range.end, "Invalid augmented assignment target");
    first->ctx = Ctx::Store;
    advance();
    Expr* value = value_or_yield();
    auto* s = stmt<AugAssignStmt>(StmtKind::AugAssign, start);
    s->target = first;
    s->op = op;
    s->value = value;
    return s;
  }
  auto* s = stmt<ValueStmt>(StmtKind::Expr, start);
  s->value = first;
  return s;
}

// A bare `return` keeps a null value. The star is tested as well because `return *a, b` is a valid
// tuple.
Stmt* Parser::return_statement() {
  uint32_t start = tok().start;
  advance();
  Expr* value = nullptr;
  if (parser_starts_expression(kind()) || kind() == T::Star) value = star_expressions();
  auto* s = stmt<ValueStmt>(StmtKind::Return, start);
  s->value = value;
  return s;
}

// `from` is looked for only after an exception, so `raise from x` stops at `from` and
// simple_statements() reports it.
Stmt* Parser::raise_statement() {
  uint32_t start = tok().start;
  advance();
  Expr* exc = nullptr;
  Expr* cause = nullptr;
  if (parser_starts_expression(kind())) {
    exc = expression();
    if (accept(T::KwFrom)) cause = expression();
  }
  auto* s = stmt<RaiseStmt>(StmtKind::Raise, start);
  s->exc = exc;
  s->cause = cause;
  return s;
}

// k sets the kind of the node as well as the wording of the error, which lets global and nonlocal
// share this rule.
Stmt* Parser::names_statement(StmtKind k) {
  uint32_t start = tok().start;
  advance();
  std::vector<Ident> names;
  if (kind() != T::Name)
    fail_at(tok(), k == StmtKind::Global ? "Global statement must have at least one name"
                                         : "Nonlocal statement must have at least one name");
  do {
    // Tested again after every comma, so `global a,` is an error: no trailing comma is allowed
    // here.
    if (kind() != T::Name) fail_expected("name");
    names.push_back(ident(advance()));
  } while (accept(T::Comma));
  auto* s = stmt<NamesStmt>(k, start);
  s->names = list(names);
  return s;
}

Stmt* Parser::del_statement() {
  uint32_t start = tok().start;
  advance();
  std::vector<Expr*> targets;
  // Guarantees at least one target, so the same test inside the loop can only stop it after a
  // comma, as in `del a,`.
  if (!parser_starts_expression(kind()))
    fail_at(tok(), "Delete statement must have at least one target");
  do {
    if (!parser_starts_expression(kind())) break;
    Expr* t = primary();
    // Targets are parsed as ordinary primaries first, then checked and marked for deletion.
    check_target(t, Ctx::Del, "Invalid delete target");
    targets.push_back(t);
  } while (accept(T::Comma));
  auto* s = stmt<DeleteStmt>(StmtKind::Delete, start);
  s->targets = list(targets);
  return s;
}

// The message is optional and stays null when there is no comma.
Stmt* Parser::assert_statement() {
  uint32_t start = tok().start;
  advance();
  Expr* test = expression();
  Expr* msg = nullptr;
  if (accept(T::Comma)) msg = expression();
  auto* s = stmt<AssertStmt>(StmtKind::Assert, start);
  s->test = test;
  s->msg = msg;
  return s;
}

// Reads `a.b.c` into one string and reports where it began through start, which the caller needs
// for its alias range.
std::string_view Parser::dotted_name(uint32_t& start) {
  if (kind() != T::Name) fail_expected("name");
  start = tok().start;
  std::string text_out(ident(advance()).name);
  bool dotted = false;
  // Both tokens are checked before the dot is consumed, so in `a.b.` the last dot is still current
  // after the loop and is reported below.
  while (kind() == T::Dot && peek_kind() == T::Name) {
    advance();
    text_out += '.';
    text_out += ident(advance()).name;
    dotted = true;
  }
  if (kind() == T::Dot) fail_expected("name");
  (void)dotted;
  // The result is a view, so the text must move to the arena; text_out is destroyed on return.
  return arena_.copy(text_out);
}

Stmt* Parser::import_statement() {
  uint32_t start = tok().start;
  advance();
  if (kind() != T::Name) fail_at(tok(), "Expected one or more symbol names after import");
  std::vector<Alias*> names;
  // One Alias per name. Its range is taken after any `as`, so for `import a.b as c` it runs from
  // `a` through `c`.
  do {
    auto* a = arena_.make<Alias>();
    uint32_t name_start;
    a->name = dotted_name(name_start);
    if (accept(T::KwAs)) {
      if (kind() != T::Name) fail_expected("name");
      a->asname = arena_.make<Ident>(ident(advance()));
    }
    a->range = from(name_start);
    names.push_back(a);
  } while (accept(T::Comma));
  auto* s = stmt<ImportStmt>(StmtKind::Import, start);
  s->names = list(names);
  return s;
}

Stmt* Parser::from_import_statement() {
  uint32_t start = tok().start;
  advance();
  uint32_t level = 0;
  while (kind() == T::Dot || kind() == T::Ellipsis) {
    // Three dots in a row can arrive as one Ellipsis token, so an Ellipsis followed by a Dot gives
    // level 4.
    level += kind() == T::Dot ? 1 : 3;
    advance();
  }
  std::string_view module;
  // With leading dots the module name may be missing: `from . import x` has level 1 and an empty
  // module. Without dots it is required.
  if (kind() == T::Name) {
    uint32_t ignored;
    module = dotted_name(ignored);
  } else if (level == 0) {
    fail_expected("module name");
  }
  if (kind() != T::KwImport) fail_expected("`import`");
  advance();
  std::vector<Alias*> names;
  if (kind() == T::Star) {
    auto* a = arena_.make<Alias>();
    const Token& t = advance();
    // A string literal lives as long as the program, so this name needs no arena copy.
    a->name = "*";
    a->range = {t.start, t.end};
    names.push_back(a);
  } else {
    bool parens = accept(T::LPar);
    // Reports an empty list, with or without parentheses; the test inside the loop handles a
    // missing name after a comma.
    if (kind() != T::Name) fail_at(tok(), "Expected one or more symbol names after import");
    while (true) {
      if (kind() != T::Name) fail_expected("name");
      auto* a = arena_.make<Alias>();
      const Token& t = advance();
      a->name = ident(t).name;
      if (accept(T::KwAs)) {
        if (kind() != T::Name) fail_expected("name");
        a->asname = arena_.make<Ident>(ident(advance()));
      }
      a->range = from(t.start);
      names.push_back(a);
      if (!accept(T::Comma)) break;
      // `(a, b,)` may end in a comma. Without parentheses it is an error, and prev_end_ - 1 to
      // prev_end_ marks the comma just consumed.
      if (parens && kind() == T::RPar) break;
      if (!parens && kind() != T::Name)
        fail(prev_end_ - 1, prev_end_,
             "trailing comma not allowed without surrounding parentheses");
    }
    if (parens) expect(T::RPar);
  }
  auto* s = stmt<ImportFromStmt>(StmtKind::ImportFrom, start);
  s->module = module;
  s->level = level;
  s->names = list(names);
  return s;
}

// simple_statement() has already matched `type`, a name and `=` or `[`, so the first two tokens
// are consumed unchecked.
Stmt* Parser::type_alias_statement() {
  uint32_t start = tok().start;
  advance();  // type
  uint32_t name_start = tok().start;
  const Token& name = advance();
  auto* n = node<NameExpr>(ExprKind::Name, name_start);
  n->id = ident(name).name;
  // The name is bound by the alias, so it is a Store like an assignment target.
  n->ctx = Ctx::Store;
  List<TypeParam*> params;
  if (kind() == T::LSqb) params = type_params();
  expect(T::Equal);
  Expr* value = expression();
  auto* s = stmt<TypeAliasStmt>(StmtKind::TypeAlias, start);
  s->name = n;
  s->type_params = params;
  s->value = value;
  return s;
}

// Reads `[T, *Ts, **P]`; the stars in front of a name decide its kind. Aliases, functions and
// classes share this rule, each calling it with `[` as the current token.
List<TypeParam*> Parser::type_params() {
  uint32_t open = tok().start;
  advance();  // [
  std::vector<TypeParam*> out;
  // The error covers both brackets, from open to the end of the `]`.
  if (kind() == T::RSqb) fail(open, tok().end, "Type parameter list cannot be empty");
  while (kind() != T::RSqb) {
    uint32_t start = tok().start;
    auto* p = arena_.make<TypeParam>();
    if (accept(T::Star)) {
      p->kind = TypeParamKind::TypeVarTuple;
    } else if (accept(T::DoubleStar)) {
      p->kind = TypeParamKind::ParamSpec;
    } else {
      p->kind = TypeParamKind::TypeVar;
    }
    if (kind() != T::Name) fail_expected("name");
    p->name = ident(advance());
    // Only a plain type variable takes a bound. In `*Ts: int` the colon stays unread and expect()
    // below fails on it.
    if (p->kind == TypeParamKind::TypeVar && accept(T::Colon)) p->bound = expression();
    // The default of a `*Ts` may itself be starred, as in `*Ts = *tuple[int]`.
    if (accept(T::Equal))
      p->default_value = p->kind == TypeParamKind::TypeVarTuple ? star_expression() : expression();
    p->range = from(start);
    out.push_back(p);
    if (!accept(T::Comma)) break;
  }
  expect(T::RSqb);
  return list(out);
}

// Reads a name and its annotation but no default, which parameters() handles because its rules
// depend on the position. For lambda annotations must be false, since there the `:` closes the
// list. star_annotation permits `*args: *Ts`.
Arg* Parser::parameter(bool annotations, bool star_annotation) {
  uint32_t start = tok().start;
  if (kind() != T::Name) fail_expected("name");
  auto* a = arena_.make<Arg>();
  a->name = ident(advance());
  if (annotations && accept(T::Colon))
    a->annotation = star_annotation && kind() == T::Star ? star_expression() : expression();
  a->range = from(start);
  return a;
}

// Parameter lists of def (annotations allowed, closed by `)`) and lambda (closed by `:`).
Arguments* Parser::parameters(T closing, bool annotations) {
  auto* args = arena_.make<Arguments>();
  // Until a `/` or `*` appears, parameters gather in plain. For `(a, /, b, *, c)` the result is
  // posonly [a], plain [b] and kwonly [c].
  std::vector<Arg*> posonly, plain, kwonly;
  // The two lists work differently: defaults holds just the values present and belongs to the last
  // positional parameters, while kw_defaults has one entry per keyword-only parameter, null if it
  // has none. `(a, b=1, *, c, d=2)` gives [1] and [null, 2].
  std::vector<Expr*> defaults, kw_defaults;
  bool seen_slash = false, seen_star = false;
  while (kind() != closing) {
    const Token& t = tok();
    if (t.kind == T::Slash) {
      if (seen_slash) fail_at(t, "`/` may appear only once");
      if (seen_star) fail_at(t, "`/` must be ahead of `*`");
      if (plain.empty()) fail_at(t, "at least one argument must precede `/`");
      seen_slash = true;
      advance();
      // Everything read so far becomes positional-only. defaults stays as it is, because it spans
      // posonly and plain together.
      posonly.insert(posonly.end(), plain.begin(), plain.end());
      plain.clear();
    } else if (t.kind == T::DoubleStar) {
      advance();
      Arg* a = parameter(annotations, false);
      if (kind() == T::Equal)
        fail_at(tok(), "Parameter with `*` or `**` cannot have default value");
      args->kwarg = a;
      // A comma may follow `**kwargs`, but then the list must close, so the loop ends here in any
      // case.
      accept(T::Comma);
      if (kind() != closing) fail_at(tok(), "Parameter cannot follow var-keyword parameter");
      break;
    } else if (t.kind == T::Star) {
      if (seen_star) fail_at(t, "`*` argument may appear only once");
      seen_star = true;
      advance();
      if (kind() == T::Comma || kind() == closing) {
        // Bare `*`: keyword-only parameters must follow.
        accept(T::Comma);
        // `*` alone needs a named parameter after it, so `(*)`, `(*,)` and `(*, **kw)` are all
        // refused.
        if (kind() == closing || kind() == T::DoubleStar)
          fail_at(t, "Expected one or more keyword parameter after `*` separator");
      } else {
        args->vararg = parameter(annotations, true);
        if (kind() == T::Equal)
          fail_at(tok(), "Parameter with `*` or `**` cannot have default value");
        if (!accept(T::Comma)) break;
      }
      // This branch has consumed its own comma, so it must skip the comma test at the bottom of
      // the loop.
      continue;
    } else {
      Arg* a = parameter(annotations, false);
      Expr* def = nullptr;
      if (accept(T::Equal)) def = expression();
      // The order rule for defaults applies only before the star: `(a=1, b)` fails, while `(*,
      // a=1, b)` is accepted.
      if (seen_star) {
        kwonly.push_back(a);
        kw_defaults.push_back(def);
      } else {
        if (def) {
          defaults.push_back(def);
        } else if (!defaults.empty()) {
          fail(a->range.start, a->range.end,
               "Parameter without a default cannot follow a parameter with a default");
        }
        plain.push_back(a);
      }
    }
    // With no comma the list is over; the caller checks the closing token.
    if (!accept(T::Comma)) break;
  }
  args->posonly = list(posonly);
  args->args = list(plain);
  args->kwonly = list(kwonly);
  args->kw_defaults = list(kw_defaults);
  args->defaults = list(defaults);
  return args;
}

// ---- compound statements

ast::Body Parser::block(const char* what) {
  // Reads the `:` and the body of a compound statement, either an indented block on new lines or
  // simple statements on the same line. what completes the message about a missing indent.
  Nest nest(*this);
  if (kind() != T::Colon) fail_expected("`:`");
  advance();
  if (accept(T::Newline)) {
    if (kind() != T::Indent)
      fail_at(tok(), fmt::format("Expected an indented block after {}", what));
    advance();
    Body body = statements_until_dedent();
    // Optional, because statements_until_dedent() also stops at the end of input.
    accept(T::Dedent);
    return body;
  }
  std::vector<Stmt*> body;
  // On the same line several statements may follow, as in `if x: a; b`. This call also consumes
  // the closing Newline.
  simple_statements(body);
  return list(body);
}

// start is taken before any decorator or `async`, and passed down so that the node's range
// includes them.
Stmt* Parser::compound_statement() {
  uint32_t start = tok().start;
  switch (kind()) {
    case T::At: {
      std::vector<Expr*> decorators;
      // Each decorator takes a line of its own, so its Newline must be consumed before the next
      // `@` or the definition.
      while (accept(T::At)) {
        decorators.push_back(named_expression());
        if (kind() != T::Newline) fail_expected("newline");
        advance();
      }
      if (kind() == T::KwClass) return class_def(start, decorators);
      bool is_async = false;
      // After decorators `async` can lead only to `def`; the `with` and `for` forms are handled in
      // the KwAsync case below.
      if (kind() == T::KwAsync) {
        advance();
        is_async = true;
      }
      if (kind() != T::KwDef) fail_expected(is_async ? "`def`" : "`def`, `async def` or `class`");
      return function_def(start, decorators, is_async);
    }
    case T::KwDef: {
      std::vector<Expr*> none;
      return function_def(start, none, false);
    }
    case T::KwClass: {
      std::vector<Expr*> none;
      return class_def(start, none);
    }
    case T::KwIf:
      return if_statement(false);
    case T::KwWhile:
      return while_statement();
    case T::KwFor:
      return for_statement(start, false);
    case T::KwWith:
      return with_statement(start, false);
    case T::KwTry:
      return try_statement();
    case T::KwAsync: {
      advance();
      if (kind() == T::KwDef) {
        std::vector<Expr*> none;
        return function_def(start, none, true);
      }
      if (kind() == T::KwWith) return with_statement(start, true);
      if (kind() == T::KwFor) return for_statement(start, true);
      fail_at(tok(), fmt::format("Expected `def`, `with` or `for` to follow `async`, found {}",
                                 describe(tok())));
    }
    default:
      fail_expression();
  }
}

// Entered with `def` as the current token, while start may lie earlier, at `async` or the first
// `@`.
Stmt* Parser::function_def(uint32_t start, std::vector<Expr*>& decorators, bool is_async) {
  advance();  // def
  if (kind() != T::Name) fail_expected("name");
  Ident name = ident(advance());
  List<TypeParam*> tparams;
  if (kind() == T::LSqb) tparams = type_params();
  expect(T::LPar);
  Arguments* args;
  {
    // This guard covers the parameter list alone and ends with the scope; block() takes its own
    // for the body.
    Nest nest(*this);
    args = parameters(T::RPar, true);
  }
  expect(T::RPar);
  Expr* returns = nullptr;
  if (accept(T::RArrow)) returns = expression();
  Body body = block("function definition");
  auto* s = stmt<FunctionDefStmt>(StmtKind::FunctionDef, start);
  s->is_async = is_async;
  s->name = name;
  s->type_params = tparams;
  s->args = args;
  s->body = body;
  s->decorators = list(decorators);
  s->returns = returns;
  return s;
}

Stmt* Parser::class_def(uint32_t start, std::vector<Expr*>& decorators) {
  // Kept apart from start, which is the position of the first `@` when the class is decorated.
  uint32_t keyword = tok().start;
  advance();  // class
  if (kind() != T::Name) fail_expected("name");
  const Token& name_tok = advance();
  Ident name = ident(name_tok);
  List<TypeParam*> tparams;
  if (kind() == T::LSqb) tparams = type_params();
  List<Expr*> bases;
  List<Keyword*> keywords;
  if (kind() == T::LPar) {
    // The parentheses follow the rules of a call, so call() parses them with a null callee. Its
    // arguments and keywords are taken over and the CallExpr itself goes unused: `class C(A,
    // metaclass=M)` gives bases [A] and keywords [metaclass].
    auto* c = static_cast<CallExpr*>(call(nullptr, name_tok.start));
    bases = c->args;
    keywords = c->keywords;
  }
  Body body = block("`class` definition");
  auto* s = stmt<ClassDefStmt>(StmtKind::ClassDef, start);
  s->name = name;
  s->class_keyword = keyword;
  s->type_params = tparams;
  s->bases = bases;
  s->keywords = keywords;
  s->body = body;
  s->decorators = list(decorators);
  return s;
}

// An if statement with its elif clauses; each elif becomes an IfStmt alone in the orelse of the
// clause before it. The clauses are read in a loop and linked from the last one back, so a long
// elif chain takes no parser recursion.
Stmt* Parser::if_statement(bool) {
  struct Clause {
    uint32_t start;
    Expr* test;
    Body body;
  };
  std::vector<Clause> clauses;
  // The first pass consumes `if` and later ones `elif`; both have the same shape of test and
  // block.
  do {
    uint32_t start = tok().start;
    bool is_elif = kind() == T::KwElif;
    advance();  // if / elif
    Expr* test = named_expression();
    Body body = block(is_elif ? "`elif` clause" : "`if` statement");
    clauses.push_back({start, test, body});
  } while (kind() == T::KwElif);
  Body orelse;
  if (accept(T::KwElse)) orelse = block("`else` clause");
  // Taken after the last clause, since every IfStmt in the chain ends where the whole statement
  // ends.
  uint32_t end = prev_end_;
  Stmt* result = nullptr;
  // i-- tests before it decrements, so the unsigned index stops after 0. For `if a`, `elif b`,
  // `else`, i = 1 builds If(b) with the else body, then i = 0 builds If(a) whose orelse is
  // [If(b)], and that one is returned.
  for (std::size_t i = clauses.size(); i-- > 0;) {
    auto* s = arena_.make<IfStmt>();
    s->kind = StmtKind::If;
    s->range = {clauses[i].start, end};
    s->test = clauses[i].test;
    s->body = clauses[i].body;
    s->orelse = orelse;
    result = s;
    orelse = list(std::vector<Stmt*>{s});
  }
  return result;
}

// As with if and for, a missing `else` leaves orelse as an empty Body.
Stmt* Parser::while_statement() {
  uint32_t start = tok().start;
  advance();
  Expr* test = named_expression();
  Body body = block("`while` statement");
  Body orelse;
  if (accept(T::KwElse)) orelse = block("`else` clause");
  auto* s = stmt<WhileStmt>(StmtKind::While, start);
  s->test = test;
  s->body = body;
  s->orelse = orelse;
  return s;
}

Stmt* Parser::for_statement(uint32_t start, bool is_async) {
  advance();  // for
  // The target has a rule of its own because star_expressions() would read `x in xs` as a
  // comparison and swallow the `in`.
  Expr* target = star_targets();
  if (kind() != T::KwIn) fail_expected("`in`");
  advance();
  Expr* iter = star_expressions();
  Body body = block("`for` statement");
  Body orelse;
  if (accept(T::KwElse)) orelse = block("`else` clause");
  auto* s = stmt<ForStmt>(StmtKind::For, start);
  s->is_async = is_async;
  s->target = target;
  s->iter = iter;
  s->body = body;
  s->orelse = orelse;
  return s;
}

// `with (` is ambiguous, so the parenthesized item list is tried first. If that fails, the parser
// goes back and reads the items as ordinary expressions.
Stmt* Parser::with_statement(uint32_t start, bool is_async) {
  advance();  // with
  std::vector<WithItem> items;
  auto item = [&] {
    WithItem w{};
    w.context_expr = expression();
    if (accept(T::KwAs)) {
      w.optional_vars = star_target();
      // Within the trial below, a failure here leads to the second reading instead of ending the
      // parse.
      if (kind() != T::Comma && kind() != T::Colon && kind() != T::RPar) fail_expected("`:`");
    }
    items.push_back(w);
  };
  bool done = false;
  if (kind() == T::LPar) {
    // Parenthesised items, unless the parentheses belong to the first expression.
    Mark saved = mark();
    try {
      advance();
      while (kind() != T::RPar) {
        item();
        if (!accept(T::Comma)) break;
      }
      expect(T::RPar);
      // In `with (a) + b:` or `with (f()) as g:` the parentheses belong to the expression, which
      // shows only now, as no `:` follows. The throw takes the same way out as a failed item.
      if (kind() != T::Colon) throw ParseFailure{};
      // `with ():` has no items, so it is read again as an expression, the empty tuple.
      done = !items.empty();
    } catch (const ParseFailure&) {
      done = false;
    }
    if (!done) {
      reset(saved);
      // The trial may have pushed items before it failed; left in place, they would appear twice.
      items.clear();
    }
  }
  if (!done) {
    // Also reached when there was no parenthesis at all. A trailing comma is not allowed in this
    // form, as item() must find an expression after each one.
    do {
      item();
    } while (accept(T::Comma));
  }
  Body body = block("`with` statement");
  auto* s = stmt<WithStmt>(StmtKind::With, start);
  s->is_async = is_async;
  s->items = list(items);
  s->body = body;
  return s;
}

// Needs at least one except clause or a finally. Handlers are collected first, then the optional
// else and finally, in that fixed order.
Stmt* Parser::try_statement() {
  uint32_t start = tok().start;
  advance();
  Body body = block("`try` statement");
  std::vector<ExceptHandler*> handlers;
  // These record which forms have been seen. Once both are true the statement mixes `except` and
  // `except*`, which is an error at the clause that completes the mix.
  bool star = false, plain = false;
  while (kind() == T::KwExcept) {
    uint32_t h_start = tok().start;
    advance();
    bool is_star = accept(T::Star);
    (is_star ? star : plain) = true;
    if (star && plain)
      fail(h_start, prev_end_, "cannot have both 'except' and 'except*' on the same 'try'");
    auto* h = arena_.make<ExceptHandler>();
    // A bare `except:` keeps a null type; `except*:` is refused, since it must name one.
    if (kind() != T::Colon) {
      uint32_t type_start = tok().start;
      Expr* type = expression();
      // `except A, B:` is read as a Tuple of both types. With a name it needs parentheses, so
      // `except A, B as e:` is an error.
      if (kind() == T::Comma) {
        std::vector<Expr*> elts{type};
        while (accept(T::Comma)) {
          if (!parser_starts_expression(kind())) break;
          elts.push_back(expression());
        }
        auto* t = node<SeqExpr>(ExprKind::Tuple, type_start);
        t->elts = list(elts);
        type = t;
        if (kind() == T::KwAs)
          fail(type->range.start, type->range.end,
               "multiple exception types must be parenthesized when using `as`");
      }
      h->type = type;
      if (accept(T::KwAs)) {
        if (kind() != T::Name) fail_expected("name");
        h->name = arena_.make<Ident>(ident(advance()));
      }
    } else if (is_star) {
      fail_at(tok(), "Expected one or more exception types");
    }
    h->body = block("`except` clause");
    h->range = from(h_start);
    handlers.push_back(h);
  }
  Body orelse, finalbody;
  // `else` is taken only after a handler. In a try with just an `else`, it stays unread and the
  // test below reports the missing clause.
  if (!handlers.empty() && accept(T::KwElse)) orelse = block("`else` clause");
  if (accept(T::KwFinally)) finalbody = block("`finally` clause");
  if (handlers.empty() && finalbody.empty()) fail_expected("`except` or `finally`");
  auto* s = stmt<TryStmt>(StmtKind::Try, start);
  s->is_star = star;
  s->body = body;
  s->handlers = list(handlers);
  s->orelse = orelse;
  s->finalbody = finalbody;
  return s;
}

// `match` is a keyword only where a match statement parses: the subject, `:` and a newline.
Stmt* Parser::try_match_statement() {
  uint32_t start = tok().start;
  // Saved before `match` is consumed, so that a reset lets the line be parsed again from its first
  // token.
  Mark saved = mark();
  Expr* subject = nullptr;
  try {
    advance();
    uint32_t subject_start = tok().start;
    Expr* first = star_named_expression();
    if (kind() == T::Comma) {
      std::vector<Expr*> elts{first};
      while (accept(T::Comma)) {
        // `match x,:` has a trailing comma and its subject is a tuple of one.
        if (kind() == T::Colon) break;
        elts.push_back(star_named_expression());
      }
      auto* t = node<SeqExpr>(ExprKind::Tuple, subject_start);
      t->elts = list(elts);
      subject = t;
    } else {
      subject = first;
    }
    // Both tokens matter: `match[x]: int` also reaches a colon, but no newline follows it, so it
    // is read again as an annotation.
    if (kind() != T::Colon || peek_kind() != T::Newline) throw ParseFailure{};
  } catch (const ParseFailure&) {
    reset(saved);
    return nullptr;
  }
  // From here the statement is certain to be a match. Errors are raised outside the try, so they
  // are reported and no longer cause a second reading.
  Nest nest(*this);
  advance();  // :
  advance();  // NEWLINE
  if (kind() != T::Indent) fail_at(tok(), "Expected an indented block after `match` statement");
  advance();
  std::vector<MatchCase*> cases;
  while (kind() != T::Dedent && kind() != T::End) {
    // `case` is an ordinary name as well and is given meaning only here, where nothing else may
    // stand.
    if (!is_name("case")) fail_expected("`case` block");
    advance();
    auto* c = arena_.make<MatchCase>();
    // patterns() stops in front of `if` or `:`, which leaves the guard in `case x if x > 0:` to
    // the next line. Without one, guard is not set.
    c->pattern = patterns();
    if (accept(T::KwIf)) c->guard = named_expression();
    c->body = block("`case` block");
    cases.push_back(c);
  }
  // The loop may have ended at the end of input, in which case there is no Dedent to take.
  accept(T::Dedent);
  auto* s = stmt<MatchStmt>(StmtKind::Match, start);
  s->subject = subject;
  s->cases = list(cases);
  return s;
}

}  // namespace qor::interp::parse
