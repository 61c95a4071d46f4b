// Expression rules of the parser, from star_expressions down to atoms, calls and subscripts.

#include <fmt/format.h>

#include "qor/interpreter/front/parse/parser.hpp"

namespace qor::interp::parse {

using namespace ast;

namespace {

// Tells after a comma whether another element follows or the comma was a trailing one. A star is
// not in the set, so callers that allow unpacking test for it themselves.
bool starts_expression(T k) {
  switch (k) {
    case T::Name:
    case T::Number:
    case T::String:
    case T::FStringStart:
    case T::LPar:
    case T::LSqb:
    case T::LBrace:
    case T::Minus:
    case T::Plus:
    case T::Tilde:
    case T::KwNot:
    case T::KwLambda:
    case T::KwAwait:
    case T::KwNone:
    case T::KwTrue:
    case T::KwFalse:
    case T::Ellipsis:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool parser_starts_expression(T k) { return starts_expression(k); }

// The level is counted before the test, so the failure comes on entering level 201 and points at
// the token where that level would begin.
Parser::Nest::Nest(Parser& parser) : p(parser) {
  if (++p.depth_ > kMaxNesting) {
    const Token& t = p.tok();
    p.fail(t.start, t.end, "Source is too deeply nested");
  }
}

// A lone expression is returned as it is; one comma is enough to make a tuple. For `a,` the loop
// accepts the comma, finds no further start and builds a tuple of one, whose range includes the
// comma.
Expr* Parser::star_expressions() {
  uint32_t start = tok().start;
  Expr* first = star_expression();
  if (kind() != T::Comma) return first;
  std::vector<Expr*> elts{first};
  while (accept(T::Comma)) {
    if (!starts_expression(kind()) && kind() != T::Star) break;
    elts.push_back(star_expression());
  }
  auto* t = node<SeqExpr>(ExprKind::Tuple, start);
  t->elts = list(elts);
  return t;
}

Expr* Parser::star_expression() {
  if (kind() == T::Star) {
    uint32_t start = tok().start;
    advance();
    Nest nest(*this);
    // The operand is read at the bitwise-or level, so `*a | b` unpacks the whole union, while in
    // `*a < b` the `<` is left for the caller to reject.
    Expr* value = binary(0);
    auto* s = node<UnaryValueExpr>(ExprKind::Starred, start);
    s->value = value;
    return s;
  }
  return expression();
}

Expr* Parser::star_named_expression() {
  if (kind() == T::Star) return star_expression();
  return named_expression();
}

Expr* Parser::named_expression() {
  // Two tokens decide this case before anything is consumed, so only a bare name directly before
  // `:=` can become a target.
  if (kind() == T::Name && peek_kind() == T::ColonEqual) {
    uint32_t start = tok().start;
    const Token& name_tok = advance();
    auto* target = node<NameExpr>(ExprKind::Name, start);
    target->id = ident(name_tok).name;
    target->ctx = Ctx::Store;
    advance();  // :=
    Nest nest(*this);
    Expr* value = expression();
    auto* n = node<NamedExpr>(ExprKind::NamedExpr, start);
    n->target = target;
    n->value = value;
    return n;
  }
  Expr* e = expression();
  // Reached when something other than a bare name stands before `:=`, as in `a.b := 1`. The whole
  // left side has been parsed by then, so the error covers all of it.
  if (kind() == T::ColonEqual)
    fail(e->range.start, e->range.end, "Assignment expression target must be an identifier");
  return e;
}

Expr* Parser::expression() {
  // Brackets and conditional branches come back through here, so this guard counts most of the
  // nesting in an expression.
  Nest nest(*this);
  if (kind() == T::KwLambda) return lambda();
  uint32_t start = tok().start;
  // The body comes first in the source, before it is known whether a condition follows. A lone
  // operand is therefore returned without a wrapper.
  Expr* body = disjunction();
  if (kind() != T::KwIf) return body;
  advance();
  Expr* test = disjunction();
  if (kind() != T::KwElse) fail_expected("`else`");
  advance();
  // Recursing for the last branch groups to the right: in `a if b else c if d else e` the else
  // branch is the whole `c if d else e`.
  Expr* orelse = expression();
  auto* n = node<IfExpExpr>(ExprKind::IfExp, start);
  n->test = test;
  n->body = body;
  n->orelse = orelse;
  return n;
}

// Annotations are switched off, because a colon here ends the parameters. The body is a full
// expression, so `lambda: a if b else c` puts the conditional inside the lambda.
Expr* Parser::lambda() {
  uint32_t start = tok().start;
  advance();
  Arguments* args = parameters(T::Colon, false);
  expect(T::Colon);
  Expr* body = expression();
  auto* n = node<LambdaExpr>(ExprKind::Lambda, start);
  n->args = args;
  n->body = body;
  return n;
}

// Builds one flat node for a chain: `a or b or c` has three values, not two nested pairs, so a
// long chain adds no depth to the tree. Operands come from conjunction(), which makes `and` bind
// tighter.
Expr* Parser::disjunction() {
  uint32_t start = tok().start;
  Expr* first = conjunction();
  if (kind() != T::KwOr) return first;
  std::vector<Expr*> values{first};
  while (accept(T::KwOr)) values.push_back(conjunction());
  auto* n = node<BoolOpExpr>(ExprKind::BoolOp, start);
  n->op = BoolOperator::Or;
  n->values = list(values);
  return n;
}

Expr* Parser::conjunction() {
  uint32_t start = tok().start;
  Expr* first = inversion();
  if (kind() != T::KwAnd) return first;
  std::vector<Expr*> values{first};
  while (accept(T::KwAnd)) values.push_back(inversion());
  auto* n = node<BoolOpExpr>(ExprKind::BoolOp, start);
  n->op = BoolOperator::And;
  n->values = list(values);
  return n;
}

// Falls through to comparison(), so `not a == b` negates the comparison and not just `a`. Each
// repeated `not` recurses, hence the guard.
Expr* Parser::inversion() {
  if (kind() != T::KwNot) return comparison();
  uint32_t start = tok().start;
  advance();
  Nest nest(*this);
  Expr* operand = inversion();
  auto* n = node<UnaryOpExpr>(ExprKind::UnaryOp, start);
  n->op = UnaryOperator::Not;
  n->operand = operand;
  return n;
}

// Collects a chained comparison in one node. `a < b < c` gives left `a`, two Lt operators and the
// comparators `b` and `c`; operators and comparators have the same length and match by index.
Expr* Parser::comparison() {
  uint32_t start = tok().start;
  Expr* left = binary(0);
  std::vector<CmpOperator> ops;
  std::vector<Expr*> comparators;
  while (true) {
    CmpOperator op;
    switch (kind()) {
      case T::EqEqual:
        op = CmpOperator::Eq;
        break;
      case T::NotEqual:
        op = CmpOperator::NotEq;
        break;
      case T::Less:
        op = CmpOperator::Lt;
        break;
      case T::LessEqual:
        op = CmpOperator::LtE;
        break;
      case T::Greater:
        op = CmpOperator::Gt;
        break;
      case T::GreaterEqual:
        op = CmpOperator::GtE;
        break;
      case T::KwIn:
        op = CmpOperator::In;
        break;
      case T::KwIs:
        // The second token must be looked at here; otherwise `a is not b` would become `is` with a
        // stray `not` in front of its operand.
        op = peek_kind() == T::KwNot ? CmpOperator::IsNot : CmpOperator::Is;
        break;
      case T::KwNot:
        // A `not` without `in` after it belongs to no comparison. The jump leaves both the switch
        // and the loop with the token unconsumed.
        if (peek_kind() != T::KwIn) goto done;
        op = CmpOperator::NotIn;
        break;
      default:
        goto done;
    }
    advance();
    // `is not` and `not in` are two tokens, and only the first has been consumed so far.
    if (op == CmpOperator::IsNot || op == CmpOperator::NotIn) advance();
    ops.push_back(op);
    comparators.push_back(binary(0));
  }
done:
  if (ops.empty()) return left;
  auto* n = node<CompareExpr>(ExprKind::Compare, start);
  n->left = left;
  n->ops = list(ops);
  n->comparators = list(comparators);
  return n;
}

// Binary operator levels, loosest first: | ^ & shifts additive multiplicative.
Expr* Parser::binary(int level) {
  // Levels 0 to 5 are the binary operators; level 6 ends the climb at the unary rules.
  if (level == 6) return factor();
  uint32_t start = tok().start;
  Expr* left = binary(level + 1);
  while (true) {
    BinOperator op;
    T k = kind();
    switch (level) {
      case 0:
        if (k != T::VBar) return left;
        op = BinOperator::BitOr;
        break;
      case 1:
        if (k != T::Circumflex) return left;
        op = BinOperator::BitXor;
        break;
      case 2:
        if (k != T::Amper) return left;
        op = BinOperator::BitAnd;
        break;
      case 3:
        if (k == T::LeftShift)
          op = BinOperator::LShift;
        else if (k == T::RightShift)
          op = BinOperator::RShift;
        else
          return left;
        break;
      case 4:
        if (k == T::Plus)
          op = BinOperator::Add;
        else if (k == T::Minus)
          op = BinOperator::Sub;
        else
          return left;
        break;
      default:
        if (k == T::Star)
          op = BinOperator::Mult;
        else if (k == T::Slash)
          op = BinOperator::Div;
        else if (k == T::DoubleSlash)
          op = BinOperator::FloorDiv;
        else if (k == T::Percent)
          op = BinOperator::Mod;
        else if (k == T::At)
          op = BinOperator::MatMult;
        else
          return left;
        break;
    }
    advance();
    // The right operand is read one level tighter and the loop folds it into `left`, which groups
    // to the left: `a - b - c` becomes `(a - b) - c`. Each node built here starts at the first
    // operand, and a long chain costs no recursion for its length.
    Expr* right = binary(level + 1);
    auto* n = node<BinOpExpr>(ExprKind::BinOp, start);
    n->left = left;
    n->op = op;
    n->right = right;
    left = n;
  }
}

// The sign is applied to another factor(), which reaches power(). So `-a ** b` negates the result
// of the power, and `- -a` nests two unary nodes, each counted by the guard.
Expr* Parser::factor() {
  UnaryOperator op;
  switch (kind()) {
    case T::Plus:
      op = UnaryOperator::UAdd;
      break;
    case T::Minus:
      op = UnaryOperator::USub;
      break;
    case T::Tilde:
      op = UnaryOperator::Invert;
      break;
    default:
      return power();
  }
  uint32_t start = tok().start;
  advance();
  Nest nest(*this);
  Expr* operand = factor();
  auto* n = node<UnaryOpExpr>(ExprKind::UnaryOp, start);
  n->op = op;
  n->operand = operand;
  return n;
}

// `await` takes just a primary, so `await x ** 2` awaits `x` first and then raises the result.
Expr* Parser::power() {
  uint32_t start = tok().start;
  Expr* base;
  if (kind() == T::KwAwait) {
    advance();
    Nest nest(*this);
    Expr* value = primary();
    auto* a = node<UnaryValueExpr>(ExprKind::Await, start);
    a->value = value;
    base = a;
  } else {
    base = primary();
  }
  if (kind() != T::DoubleStar) return base;
  advance();
  Nest nest(*this);
  // Reading the exponent through factor() allows a sign, as in `2 ** -1`, and groups to the right,
  // since factor() comes back to power(): `a ** b ** c` is `a ** (b ** c)`.
  Expr* exponent = factor();
  auto* n = node<BinOpExpr>(ExprKind::BinOp, start);
  n->left = base;
  n->op = BinOperator::Pow;
  n->right = exponent;
  return n;
}

// Wraps the atom in one node per suffix, left to right: `a.b[0](c)` becomes an attribute, then a
// subscript of it, then a call of that. All of them use the atom's start, so each outer range
// contains the inner one.
Expr* Parser::primary() {
  uint32_t start = tok().start;
  Expr* e = atom();
  while (true) {
    switch (kind()) {
      case T::Dot: {
        advance();
        // Keywords have token kinds of their own, so `a.class` stops here.
        if (kind() != T::Name) fail_expected("name");
        const Token& name = advance();
        auto* a = node<AttributeExpr>(ExprKind::Attribute, start);
        a->value = e;
        a->attr = ident(name);
        e = a;
        break;
      }
      case T::LPar:
        e = call(e, start);
        break;
      case T::LSqb: {
        advance();
        if (kind() == T::RSqb) fail_at(tok(), "Expected index or slice expression");
        Expr* index = slices();
        expect(T::RSqb);
        auto* s = node<SubscriptExpr>(ExprKind::Subscript, start);
        s->value = e;
        s->slice = index;
        e = s;
        break;
      }
      default:
        return e;
    }
  }
}

Expr* Parser::slices() {
  uint32_t start = tok().start;
  Expr* first = kind() == T::Star ? star_expression() : slice();
  // A starred item makes a tuple even without a comma, so `a[*b]` is subscripted with a tuple of
  // one element, while `a[b]` passes `b` itself.
  if (kind() != T::Comma && first->kind != ExprKind::Starred) return first;
  std::vector<Expr*> elts{first};
  while (accept(T::Comma)) {
    if (kind() == T::RSqb) break;
    elts.push_back(kind() == T::Star ? star_expression() : slice());
  }
  auto* t = node<SeqExpr>(ExprKind::Tuple, start);
  t->elts = list(elts);
  return t;
}

// Without a colon the plain index is returned and no slice node is made. In a slice, the parts
// left out stay null: `a[1:]` has only a lower bound.
Expr* Parser::slice() {
  uint32_t start = tok().start;
  Expr* lower = nullptr;
  if (kind() != T::Colon) {
    lower = named_expression();
    if (kind() != T::Colon) return lower;
    // `a[x := 1]` has already returned above; only the form with a colon, `a[x := 1:2]`, is
    // refused. Parentheses make it valid, through the flag that paren_atom() sets.
    if (lower->kind == ExprKind::NamedExpr && !lower->parenthesized)
      fail(lower->range.start, lower->range.end,
           "Unparenthesized named expression cannot be used here");
  }
  advance();  // :
  Expr* upper = nullptr;
  Expr* step = nullptr;
  // The upper bound is absent when the next token already ends it. For `a[::2]` the second colon
  // follows at once, so upper stays null and step becomes 2.
  if (kind() != T::Colon && kind() != T::Comma && kind() != T::RSqb) upper = expression();
  if (accept(T::Colon)) {
    if (kind() != T::Comma && kind() != T::RSqb) step = expression();
  }
  auto* s = node<SliceExpr>(ExprKind::Slice, start);
  s->lower = lower;
  s->upper = upper;
  s->step = step;
  return s;
}

// Entered with the cursor on the opening parenthesis; `start` is where the callee began.
// Positional and keyword arguments go into separate lists, and the two flags enforce the order
// between them, because the lists alone no longer show it.
Expr* Parser::call(Expr* func, uint32_t start) {
  uint32_t open = tok().start;
  advance();  // (
  std::vector<Expr*> args;
  std::vector<Keyword*> keywords;
  bool seen_keyword = false, seen_unpack = false;
  while (kind() != T::RPar) {
    uint32_t arg_start = tok().start;
    if (kind() == T::DoubleStar) {
      advance();
      Expr* value = expression();
      auto* k = arena_.make<Keyword>();
      // A null name marks a `**` argument, and the code that walks the keywords must allow for it.
      k->arg = nullptr;
      k->value = value;
      k->range = from(arg_start);
      keywords.push_back(k);
      seen_unpack = true;
    } else if (kind() == T::Star) {
      // Only a preceding `**` forbids this: `f(a=1, *b)` is accepted and `f(**k, *b)` is not.
      if (seen_unpack)
        fail(arg_start, tok().end,
             "Iterable argument unpacking cannot follow keyword argument unpacking");
      args.push_back(star_expression());
    } else if (kind() == T::Name && peek_kind() == T::Equal) {
      const Token& name = advance();
      advance();  // =
      Expr* value = expression();
      auto* k = arena_.make<Keyword>();
      k->arg = arena_.make<Ident>(ident(name));
      k->value = value;
      k->range = from(arg_start);
      // Names are compared after identifier normalization, so two spellings of one name count as
      // duplicates. Entries made by `**` have no name to compare and are skipped.
      for (Keyword* other : keywords) {
        if (other->arg && other->arg->name == k->arg->name)
          fail(name.start, name.end, fmt::format("Duplicate keyword argument {}", k->arg->name));
      }
      keywords.push_back(k);
      seen_keyword = true;
    } else {
      Expr* value = named_expression();
      if (kind() == T::KwFor || (kind() == T::KwAsync && peek_kind() == T::KwFor)) {
        // A generator without parentheses of its own must be the only argument. `f(x for x in y)`
        // passes; `f(1, x for x in y)` and `f(x for x in y, 1)` fail, the second because the token
        // after the clauses is a comma. Passing false leaves that comma for the test here.
        bool sole = args.empty() && keywords.empty();
        List<Comprehension*> gens = comprehension_clauses(false);
        auto* g = node<CompExpr>(ExprKind::GeneratorExp, open);
        g->elt = value;
        g->generators = gens;
        if (!sole || kind() != T::RPar) {
          g->range.start = arg_start;
          fail(arg_start, prev_end_, "Unparenthesized generator expression cannot be used here");
        }
        advance();  // )
        // Set again after the closing parenthesis is consumed: the generator's range takes in the
        // call's own parentheses, while the call's range begins at the callee.
        g->range = from(open);
        auto* c = node<CallExpr>(ExprKind::Call, start);
        c->func = func;
        c->args = list(std::vector<Expr*>{g});
        return c;
      }
      // Tested before the keyword rule, so `f(a=1, **k, b)`, which breaks both, reports the
      // unpacking.
      if (seen_unpack)
        fail(value->range.start, value->range.end,
             "Positional argument cannot follow keyword argument unpacking");
      if (seen_keyword)
        fail(value->range.start, value->range.end,
             "Positional argument cannot follow keyword argument");
      args.push_back(value);
    }
    // After a trailing comma the loop condition sees the closing parenthesis and ends, so `f(a,)`
    // has one argument.
    if (!accept(T::Comma)) break;
  }
  if (kind() != T::RPar) fail_expected("`)`");
  advance();
  auto* c = node<CallExpr>(ExprKind::Call, start);
  c->func = func;
  c->args = list(args);
  c->keywords = list(keywords);
  return c;
}

Expr* Parser::atom() {
  // The reference still names this token after advance() has moved the cursor, and the cases below
  // rely on that.
  const Token& t = tok();
  uint32_t start = t.start;
  switch (t.kind) {
    case T::Name: {
      advance();
      auto* n = node<NameExpr>(ExprKind::Name, start);
      n->id = ident(t).name;
      return n;
    }
    case T::KwTrue:
    case T::KwFalse:
    case T::KwNone:
    case T::Ellipsis: {
      advance();
      auto* c = node<ConstantExpr>(ExprKind::Constant, start);
      c->ckind = t.kind == T::KwTrue    ? ConstantKind::True
                 : t.kind == T::KwFalse ? ConstantKind::False
                 : t.kind == T::KwNone  ? ConstantKind::None
                                        : ConstantKind::Ellipsis;
      return c;
    }
    case T::Number:
      advance();
      return number(t);
    case T::String:
    case T::FStringStart:
      return strings();
    case T::LPar:
      return paren_atom();
    case T::LSqb:
      return list_atom();
    case T::LBrace:
      return brace_atom();
    case T::KwLambda: {
      // Where the grammar takes no lambda (an operand, a comprehension's iterable...).
      Expr* l = lambda();
      // The lambda is parsed in full before it is refused, so for `1 + lambda: 0` the error covers
      // the whole lambda and not just its keyword.
      fail(l->range.start, l->range.end, "Lambda expression cannot be used here");
    }
    case T::KwYield: {
      Expr* y = yield_expression();
      fail(y->range.start, y->range.end, "Yield expression cannot be used here");
    }
    default:
      fail_expression();
  }
}

// Parentheses hold an empty tuple, a yield, a generator, a tuple or a single expression, and what
// follows the first element decides between the last three. Tuple and generator ranges include the
// parentheses; a single expression keeps its own range and only gets a flag.
Expr* Parser::paren_atom() {
  uint32_t start = tok().start;
  advance();
  if (accept(T::RPar)) {
    auto* t = node<SeqExpr>(ExprKind::Tuple, start);
    return t;
  }
  if (kind() == T::KwYield) {
    Expr* y = yield_expression();
    expect(T::RPar);
    y->parenthesized = true;
    return y;
  }
  Expr* first = star_named_expression();
  if (first->kind != ExprKind::Starred &&
      (kind() == T::KwFor || (kind() == T::KwAsync && peek_kind() == T::KwFor))) {
    List<Comprehension*> gens = comprehension_clauses();
    expect(T::RPar);
    auto* g = node<CompExpr>(ExprKind::GeneratorExp, start);
    g->elt = first;
    g->generators = gens;
    return g;
  }
  if (kind() == T::Comma) {
    std::vector<Expr*> elts{first};
    while (accept(T::Comma)) {
      if (kind() == T::RPar) break;
      elts.push_back(star_named_expression());
    }
    expect(T::RPar);
    auto* t = node<SeqExpr>(ExprKind::Tuple, start);
    t->elts = list(elts);
    return t;
  }
  expect(T::RPar);
  // Tested last, because a star is fine once a comma follows: `(*a,)` returned above as a tuple,
  // and `(*a)` fails here.
  if (first->kind == ExprKind::Starred)
    fail(first->range.start, first->range.end, "Starred expression cannot be used here");
  // Later checks read this flag; it is what lets `(x := 1)` serve as a slice bound or a dict key.
  first->parenthesized = true;
  return first;
}

Expr* Parser::list_atom() {
  uint32_t start = tok().start;
  advance();
  std::vector<Expr*> elts;
  if (kind() != T::RSqb) {
    Expr* first = star_named_expression();
    // A starred first element cannot head a comprehension. In `[*a for a in b]` it is kept as a
    // list element, and the missing bracket is then reported at `for`.
    if (first->kind != ExprKind::Starred &&
        (kind() == T::KwFor || (kind() == T::KwAsync && peek_kind() == T::KwFor))) {
      List<Comprehension*> gens = comprehension_clauses();
      expect(T::RSqb);
      auto* c = node<CompExpr>(ExprKind::ListComp, start);
      c->elt = first;
      c->generators = gens;
      return c;
    }
    elts.push_back(first);
    while (accept(T::Comma)) {
      if (kind() == T::RSqb) break;
      elts.push_back(star_named_expression());
    }
  }
  expect(T::RSqb);
  auto* l = node<SeqExpr>(ExprKind::List, start);
  l->elts = list(elts);
  return l;
}

// The first element settles the kind: a leading `**` or a colon after the first expression means a
// dict, anything else a set. Empty braces are a dict.
Expr* Parser::brace_atom() {
  uint32_t start = tok().start;
  advance();
  if (accept(T::RBrace)) {
    auto* d = node<DictExpr>(ExprKind::Dict, start);
    return d;
  }
  bool is_dict;
  Expr* first_key = nullptr;
  Expr* first_value = nullptr;
  if (kind() == T::DoubleStar) {
    advance();
    // Reads only to the bitwise-or level, so `{**a or b}` stops at `or` and fails for want of the
    // closing brace.
    first_value = binary(0);
    is_dict = true;
  } else {
    first_key = star_named_expression();
    is_dict = kind() == T::Colon;
    if (is_dict) {
      if (first_key->kind == ExprKind::Starred ||
          (first_key->kind == ExprKind::NamedExpr && !first_key->parenthesized))
        fail(first_key->range.start, first_key->range.end,
             first_key->kind == ExprKind::Starred
                 ? "Starred expression cannot be used here"
                 : "Unparenthesized named expression cannot be used here");
      advance();
      first_value = expression();
    }
  }
  bool comp = kind() == T::KwFor || (kind() == T::KwAsync && peek_kind() == T::KwFor);
  if (comp) {
    // A null first key in a dict means the first entry was `**`, which has no key expression for a
    // comprehension to repeat.
    if (is_dict && first_key == nullptr)
      fail(start, first_value->range.end, "dict unpacking cannot be used in dict comprehension");
    if (!is_dict && first_key->kind == ExprKind::Starred)
      fail(first_key->range.start, first_key->range.end,
           "Iterable unpacking cannot be used in a comprehension");
    List<Comprehension*> gens = comprehension_clauses();
    expect(T::RBrace);
    auto* c = node<CompExpr>(is_dict ? ExprKind::DictComp : ExprKind::SetComp, start);
    c->elt = is_dict ? first_key : first_key;
    c->value = is_dict ? first_value : nullptr;
    c->generators = gens;
    return c;
  }
  if (is_dict) {
    // Keys and values run in parallel, with a null key marking an unpacked mapping: `{**a, 'b':
    // 1}` gives the keys null and `'b'` with the values `a` and 1.
    std::vector<Expr*> keys{first_key}, values{first_value};
    while (accept(T::Comma)) {
      if (kind() == T::RBrace) break;
      if (accept(T::DoubleStar)) {
        keys.push_back(nullptr);
        values.push_back(binary(0));
        continue;
      }
      // A plain expression, so a bare `x := 1` as a later key stops at `:=`, where a colon is
      // expected.
      keys.push_back(expression());
      expect(T::Colon);
      values.push_back(expression());
    }
    expect(T::RBrace);
    auto* d = node<DictExpr>(ExprKind::Dict, start);
    d->keys = list(keys);
    d->values = list(values);
    return d;
  }
  std::vector<Expr*> elts{first_key};
  while (accept(T::Comma)) {
    if (kind() == T::RBrace) break;
    elts.push_back(star_named_expression());
  }
  expect(T::RBrace);
  auto* s = node<SeqExpr>(ExprKind::Set, start);
  s->elts = list(elts);
  return s;
}

// Reads one clause per `for`, each with the filters that follow it, in source order: `for a in b
// if c for d in e` gives two clauses, the first with one filter. Callers enter at `for` or `async
// for`; anywhere else the list is empty.
List<Comprehension*> Parser::comprehension_clauses(bool bracketed) {
  std::vector<Comprehension*> out;
  while (kind() == T::KwFor || (kind() == T::KwAsync && peek_kind() == T::KwFor)) {
    uint32_t start = tok().start;
    bool is_async = accept(T::KwAsync);
    advance();  // for
    Expr* target = star_targets();
    if (kind() != T::KwIn) fail_expected("`in`");
    advance();
    // Stops short of a conditional expression, so the `if` in `x for x in a if b` begins a filter
    // and does not wait for an `else`. Filters are read the same way.
    Expr* iter = disjunction();
    // The remaining elements are parsed and dropped, so that for `[x for x in 1, 2]` the error
    // covers `1, 2` and not only the first item.
    if (bracketed && kind() == T::Comma) {
      while (accept(T::Comma) && parser_starts_expression(kind())) disjunction();
      fail(iter->range.start, prev_end_, "Unparenthesized tuple expression cannot be used here");
    }
    std::vector<Expr*> ifs;
    while (accept(T::KwIf)) ifs.push_back(disjunction());
    auto* c = arena_.make<Comprehension>();
    c->target = target;
    c->iter = iter;
    c->ifs = list(ifs);
    c->is_async = is_async;
    c->range = from(start);
    out.push_back(c);
  }
  return list(out);
}

Expr* Parser::yield_expression() {
  uint32_t start = tok().start;
  advance();  // yield
  if (accept(T::KwFrom)) {
    Expr* value = expression();
    auto* y = node<UnaryValueExpr>(ExprKind::YieldFrom, start);
    y->value = value;
    return y;
  }
  Expr* value = nullptr;
  // A bare `yield` is followed by something that starts no expression, such as `)`, and keeps a
  // null value. Otherwise `yield a, b` takes the whole tuple, whereas `yield from` above takes a
  // single expression.
  if (starts_expression(kind()) || kind() == T::Star) value = star_expressions();
  auto* y = node<UnaryValueExpr>(ExprKind::Yield, start);
  y->value = value;
  return y;
}

// ---- targets

Expr* Parser::star_targets() {
  uint32_t start = tok().start;
  Expr* first = star_target();
  if (kind() != T::Comma) return first;
  std::vector<Expr*> elts{first};
  while (accept(T::Comma)) {
    // Lets a target list end in a comma: in `for x, in y` the `in` starts no expression, so the
    // target is a tuple of one.
    if (kind() != T::Star && !starts_expression(kind())) break;
    elts.push_back(star_target());
  }
  auto* t = node<SeqExpr>(ExprKind::Tuple, start);
  t->elts = list(elts);
  t->ctx = Ctx::Store;
  return t;
}

Expr* Parser::star_target() {
  if (kind() == T::Star) {
    uint32_t start = tok().start;
    advance();
    Nest nest(*this);
    Expr* value = star_target();
    auto* s = node<UnaryValueExpr>(ExprKind::Starred, start);
    s->value = value;
    s->ctx = Ctx::Store;
    return s;
  }
  // Reads no operators, so the `in` of `for x in y` is left for the caller and not taken as a
  // comparison.
  Expr* e = primary();
  check_target(e, Ctx::Store, "Invalid assignment target");
  return e;
}

// Checks a parsed expression as a target and writes the context into it, since the parser learns
// only afterwards that it is one. Lists and tuples are checked element by element, so `(a, b[0])`
// passes, and `(a, f())` fails with the range of `f()` alone.
void Parser::check_target(Expr* e, Ctx ctx, const char* message) {
  switch (e->kind) {
    case ExprKind::Name:
    case ExprKind::Attribute:
    case ExprKind::Subscript:
      e->ctx = ctx;
      return;
    case ExprKind::Starred:
      // A starred item can be assigned to but not deleted, so for a deletion it leaves the switch
      // and reaches the failure below.
      if (ctx == Ctx::Del) break;
      e->ctx = ctx;
      check_target(static_cast<UnaryValueExpr*>(e)->value, ctx, message);
      return;
    case ExprKind::Tuple:
    case ExprKind::List:
      e->ctx = ctx;
      for (Expr* x : static_cast<SeqExpr*>(e)->elts) check_target(x, ctx, message);
      return;
    default:
      break;
  }
  fail(e->range.start, e->range.end, message);
}

}  // namespace qor::interp::parse
