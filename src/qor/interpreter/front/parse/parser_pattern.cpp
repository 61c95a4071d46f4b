// Pattern rules of match statements.

#include "qor/interpreter/front/parse/parser.hpp"

namespace qor::interp::parse {

using namespace ast;

// Reads the whole pattern of a case. Without a comma the single pattern is returned unwrapped, and
// a lone star is refused; with one, the items form a sequence, so `case a, *b:` gives
// MatchSequence [a, *b] and `case a,:` a sequence of one.
Pattern* Parser::patterns() {
  uint32_t start = tok().start;
  Pattern* first = kind() == T::Star ? star_pattern() : pattern();
  if (kind() != T::Comma) {
    if (first->kind == PatternKind::MatchStar)
      fail(first->range.start, first->range.end, "Star pattern cannot be used here");
    return first;
  }
  std::vector<Pattern*> items{first};
  while (accept(T::Comma)) {
    // After a trailing comma, `:` or the guard's `if` ends the list; without this test pattern()
    // would be called on that token and fail.
    if (kind() == T::Colon || kind() == T::KwIf) break;
    items.push_back(kind() == T::Star ? star_pattern() : pattern());
  }
  auto* p = arena_.make<MatchSequencePattern>();
  p->kind = PatternKind::MatchSequence;
  p->patterns = list(items);
  p->range = from(start);
  return p;
}

// The `as` is read after or_pattern() has taken every `|`, so in `1 | 2 as x` the name binds the
// whole MatchOr, not just the 2.
Pattern* Parser::pattern() {
  uint32_t start = tok().start;
  Pattern* p = or_pattern();
  if (!accept(T::KwAs)) return p;
  ast::Ident* name = capture_name();
  auto* a = arena_.make<MatchAsPattern>();
  a->kind = PatternKind::MatchAs;
  a->pattern = p;
  a->name = name;
  a->range = from(start);
  return a;
}

// Name bound by `as` or by `**rest`. `_` is an error here, whereas star_pattern() and
// closed_pattern() accept it and store a null name.
ast::Ident* Parser::capture_name() {
  if (kind() != T::Name) fail_expected("name");
  if (text(tok()) == "_") fail_at(tok(), "cannot use '_' as a target");
  return arena_.make<Ident>(ident(advance()));
}

// A single alternative is returned as it is. Two or more share the node type of a sequence, so
// code that handles MatchSequencePattern must look at kind to tell MatchOr from MatchSequence.
Pattern* Parser::or_pattern() {
  uint32_t start = tok().start;
  Pattern* first = closed_pattern();
  if (kind() != T::VBar) return first;
  std::vector<Pattern*> alts{first};
  while (accept(T::VBar)) alts.push_back(closed_pattern());
  auto* p = arena_.make<MatchSequencePattern>();
  p->kind = PatternKind::MatchOr;
  p->patterns = list(alts);
  p->range = from(start);
  return p;
}

// The caller has already seen the `*`, which is skipped unchecked. A null name means `*_`, which
// matches the rest without binding it.
Pattern* Parser::star_pattern() {
  uint32_t start = tok().start;
  advance();  // *
  if (kind() != T::Name) fail_expected("name");
  auto* p = arena_.make<MatchStarPattern>();
  p->kind = PatternKind::MatchStar;
  const Token& t = advance();
  p->name = text(t) == "_" ? nullptr : arena_.make<Ident>(ident(t));
  p->range = from(start);
  return p;
}

// A signed number, optionally followed by `+`/`-` and an imaginary number.
Expr* Parser::pattern_literal_number(uint32_t start) {
  Expr* real;
  // The sign is kept as a UnaryOp node instead of being folded into the constant: `-1+2j` becomes
  // BinOp(UnaryOp(USub, 1), Add, 2j).
  if (kind() == T::Minus) {
    advance();
    if (kind() != T::Number) fail_expected("number");
    Expr* n = number(advance());
    auto* u = node<UnaryOpExpr>(ExprKind::UnaryOp, start);
    u->op = UnaryOperator::USub;
    u->operand = n;
    real = u;
  } else {
    real = number(advance());
  }
  // With no second sign the number stands alone, and it may then be imaginary, as in `2j`.
  if (kind() != T::Plus && kind() != T::Minus) return real;
  // Look under the minus first, because the cast below needs the constant itself and not the
  // UnaryOp around it.
  Expr* plain = real->kind == ExprKind::UnaryOp ? static_cast<UnaryOpExpr*>(real)->operand : real;
  if (static_cast<ConstantExpr*>(plain)->ckind == ConstantKind::Imaginary)
    fail(real->range.start, real->range.end, "Expected a real number in complex literal pattern");
  BinOperator op = kind() == T::Plus ? BinOperator::Add : BinOperator::Sub;
  advance();
  if (kind() != T::Number) fail_expected("number");
  Expr* imag = number(advance());
  if (static_cast<ConstantExpr*>(imag)->ckind != ConstantKind::Imaginary)
    fail(imag->range.start, imag->range.end,
         "Expected an imaginary number in complex literal pattern");
  auto* b = node<BinOpExpr>(ExprKind::BinOp, start);
  b->left = real;
  b->op = op;
  b->right = imag;
  return b;
}

// Builds the chain from the left: `a.b.c` becomes Attribute(Attribute(Name a, b), c), with one
// start shared by all the nodes. The first token is consumed unchecked, so the caller must be at a
// Name.
Expr* Parser::name_or_attr() {
  uint32_t start = tok().start;
  const Token& t = advance();
  auto* n = node<NameExpr>(ExprKind::Name, start);
  n->id = ident(t).name;
  Expr* e = n;
  while (accept(T::Dot)) {
    if (kind() != T::Name) fail_expected("name");
    const Token& attr = advance();
    auto* a = node<AttributeExpr>(ExprKind::Attribute, start);
    a->value = e;
    a->attr = ident(attr);
    e = a;
  }
  return e;
}

// Reads one pattern without a top-level `|` or `as`. Groups, sequences, mappings and class
// arguments come back here through pattern(), so nest is held for the whole call at each level of
// that recursion.
Pattern* Parser::closed_pattern() {
  Nest nest(*this);
  uint32_t start = tok().start;
  auto value_pattern = [&](Expr* v) {
    auto* p = arena_.make<MatchValuePattern>();
    p->kind = PatternKind::MatchValue;
    p->value = v;
    p->range = from(start);
    return p;
  };
  switch (kind()) {
    case T::Number:
    case T::Minus:
      return value_pattern(pattern_literal_number(start));
    case T::String:
    case T::FStringStart:
      // An f-string parses here; what it may match is decided after parsing.
      return value_pattern(strings());
    case T::KwNone:
    case T::KwTrue:
    case T::KwFalse: {
      auto* p = arena_.make<MatchSingletonPattern>();
      p->kind = PatternKind::MatchSingleton;
      // The value is taken from the current token, so this must come before advance().
      p->value = kind() == T::KwNone   ? ConstantKind::None
                 : kind() == T::KwTrue ? ConstantKind::True
                                       : ConstantKind::False;
      advance();
      p->range = from(start);
      return p;
    }
    case T::Name: {
      // One token of lookahead separates the three uses of a name: `x` captures, `x.y` is a value
      // to compare with, and `x(...)` is a class pattern.
      bool plain = peek_kind() != T::Dot && peek_kind() != T::LPar;
      if (plain) {
        const Token& t = advance();
        auto* p = arena_.make<MatchAsPattern>();
        p->kind = PatternKind::MatchAs;
        // `_` gives a MatchAs with a null name, the wildcard.
        p->name = text(t) == "_" ? nullptr : arena_.make<Ident>(ident(t));
        p->range = from(start);
        return p;
      }
      Expr* e = name_or_attr();
      // name_or_attr() has consumed any dots by now, so `a.B(...)` arrives here as a class pattern
      // too.
      if (kind() == T::LPar) return class_pattern(e, start);
      return value_pattern(e);
    }
    case T::LPar: {
      advance();
      if (accept(T::RPar)) {
        auto* p = arena_.make<MatchSequencePattern>();
        p->kind = PatternKind::MatchSequence;
        p->range = from(start);
        return p;
      }
      Pattern* first = kind() == T::Star ? star_pattern() : pattern();
      // No comma means grouping: `(a)` yields the pattern a, while `(a,)` goes on to build a
      // sequence of one. A star needs a sequence around it, so `(*a)` is refused.
      if (kind() == T::RPar) {
        if (first->kind == PatternKind::MatchStar)
          fail(first->range.start, first->range.end, "Star pattern cannot be used here");
        advance();
        return first;  // a group keeps the inner pattern's range
      }
      std::vector<Pattern*> items{first};
      if (kind() != T::Comma) fail_expected("`)`");
      while (accept(T::Comma)) {
        // Permits a trailing comma, as in `(a, b,)`.
        if (kind() == T::RPar) break;
        items.push_back(kind() == T::Star ? star_pattern() : pattern());
      }
      expect(T::RPar);
      auto* p = arena_.make<MatchSequencePattern>();
      p->kind = PatternKind::MatchSequence;
      p->patterns = list(items);
      p->range = from(start);
      return p;
    }
    case T::LSqb: {
      advance();
      std::vector<Pattern*> items;
      // Brackets make a sequence whatever the item count, so `[a]` and `[*a]` need no comma,
      // unlike the parenthesized form. `[]` skips the loop and gives an empty one.
      while (kind() != T::RSqb) {
        items.push_back(kind() == T::Star ? star_pattern() : pattern());
        if (!accept(T::Comma)) break;
      }
      expect(T::RSqb);
      auto* p = arena_.make<MatchSequencePattern>();
      p->kind = PatternKind::MatchSequence;
      p->patterns = list(items);
      p->range = from(start);
      return p;
    }
    case T::LBrace:
      return mapping_pattern();
    default:
      fail_expected("pattern");
  }
}

// keys and values grow together, so keys[i] belongs to values[i]; the `**rest` name is kept apart
// and stays null when absent.
Pattern* Parser::mapping_pattern() {
  uint32_t start = tok().start;
  advance();  // {
  std::vector<Expr*> keys;
  std::vector<Pattern*> values;
  Ident* rest = nullptr;
  while (kind() != T::RBrace) {
    // Tested at the start of the next item, so `{**r}` and `{**r,}` pass but `{**r, "a": 1}`
    // fails.
    if (rest) fail_at(tok(), "double star pattern must be the last item of a mapping pattern");
    if (accept(T::DoubleStar)) {
      rest = capture_name();
    } else {
      uint32_t key_start = tok().start;
      Expr* key;
      switch (kind()) {
        case T::Number:
        case T::Minus:
          key = pattern_literal_number(key_start);
          break;
        case T::String:
        case T::FStringStart:
          key = strings();
          break;
        case T::KwNone:
        case T::KwTrue:
        case T::KwFalse:
          key = atom();
          break;
        case T::Name:
          key = name_or_attr();
          // name_or_attr() returns a plain Name for `x`, which is no valid key; `m.x` comes back
          // as an Attribute and is accepted.
          if (key->kind != ExprKind::Attribute)
            fail(key->range.start, key->range.end,
                 "mapping pattern keys may only match "
                 "literals and attribute lookups");
          break;
        default:
          fail_expected("mapping pattern key");
      }
      expect(T::Colon);
      keys.push_back(key);
      values.push_back(pattern());
    }
    if (!accept(T::Comma)) break;
  }
  expect(T::RBrace);
  auto* p = arena_.make<MatchMappingPattern>();
  p->kind = PatternKind::MatchMapping;
  p->keys = list(keys);
  p->patterns = list(values);
  p->rest = rest;
  p->range = from(start);
  return p;
}

// cls and start come from closed_pattern(), so the range also covers the class name. kw_names[i]
// goes with kw_patterns[i], and the two must be pushed together.
Pattern* Parser::class_pattern(Expr* cls, uint32_t start) {
  advance();  // (
  std::vector<Pattern*> positional, kw_patterns;
  std::vector<Ident> kw_names;
  while (kind() != T::RPar) {
    // Both tokens are needed: `x=1` is a keyword argument, while a bare `x` is a positional
    // capture.
    if (kind() == T::Name && peek_kind() == T::Equal) {
      kw_names.push_back(ident(advance()));
      advance();
      kw_patterns.push_back(pattern());
    } else {
      if (!kw_names.empty()) {
        uint32_t p_start = tok().start;
        // The misplaced pattern is parsed and its result dropped, so that prev_end_ moves past it
        // and the error range covers all of it.
        pattern();
        fail(p_start, prev_end_, "positional patterns follow keyword patterns");
      }
      positional.push_back(pattern());
    }
    if (!accept(T::Comma)) break;
  }
  expect(T::RPar);
  auto* p = arena_.make<MatchClassPattern>();
  p->kind = PatternKind::MatchClass;
  p->cls = cls;
  p->patterns = list(positional);
  p->kwd_attrs = list(kw_names);
  p->kwd_patterns = list(kw_patterns);
  p->range = from(start);
  return p;
}

}  // namespace qor::interp::parse
