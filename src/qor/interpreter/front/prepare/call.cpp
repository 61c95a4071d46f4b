// Call conversion: the callee picks the node (plain name, method call, anything else) and the
// argument list takes the most compact shape that holds it.

#include "qor/interpreter/front/prepare/convert.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using E = ast::ExprKind;

// Requires k.arg to be set; both callers handle a `**mapping` entry, which has no name,
// themselves.
Converted<Keyword> keyword(PrepareContext& c, const ast::Keyword& k) {
  Identifier key = c.ident(k.arg->name, k.arg->range);
  auto value = QOR_TRY(convert_boxed(c, *k.value));
  return Keyword{key, std::move(value)};
}

// Valid only when needs_general is false: there is one slot for a `*` value and one for a `**`
// value, so a second of either would overwrite the first.
Converted<CallArgs> compact_args(PrepareContext& c, const ast::CallExpr& call) {
  std::vector<ExprNode> positional;
  std::optional<Box<ExprNode>> var_args, var_kwargs;
  for (const ast::Expr* a : call.args) {
    if (a->kind == E::Starred) {
      auto v = QOR_TRY(convert_boxed(c, *static_cast<const ast::UnaryValueExpr*>(a)->value));
      var_args = std::move(v);
    } else {
      auto v = QOR_TRY(convert_expr_guarded(c, *a));
      positional.push_back(std::move(v));
    }
  }
  std::vector<Keyword> keywords;
  for (const ast::Keyword* k : call.keywords) {
    if (k->arg) {
      auto kw = QOR_TRY(keyword(c, *k));
      keywords.push_back(std::move(kw));
    } else {
      auto v = QOR_TRY(convert_boxed(c, *k->value));
      var_kwargs = std::move(v);
    }
  }
  // Without stars, f() becomes Empty, f(a) One, f(a, b) Two, f(a, b, c) Args and f(k=1) Kwargs. A
  // mix such as f(a, k=1), or a call with a star, falls through to ArgsKwargs.
  if (!var_args && !var_kwargs) {
    if (keywords.empty()) {
      switch (positional.size()) {
        case 0:
          return CallArgs{args::Empty{}};
        case 1:
          return CallArgs{args::One{std::move(positional[0])}};
        case 2:
          return CallArgs{args::Two{std::move(positional[0]), std::move(positional[1])}};
        default:
          return CallArgs{args::Args{std::move(positional)}};
      }
    }
    if (positional.empty()) return CallArgs{args::Kwargs{std::move(keywords)}};
  }
  args::ArgsKwargs out;
  if (!positional.empty()) out.args = std::move(positional);
  if (!keywords.empty()) out.kwargs = std::move(keywords);
  out.var_args = std::move(var_args);
  out.var_kwargs = std::move(var_kwargs);
  return CallArgs{std::move(out)};
}

// Keeps each positional item in source order with its own star flag, so stars may repeat and stand
// anywhere among the arguments. Keywords and `**` mappings likewise share one ordered list.
Converted<CallArgs> general_args(PrepareContext& c, const ast::CallExpr& call) {
  args::Generalized out;
  for (const ast::Expr* a : call.args) {
    bool starred = a->kind == E::Starred;
    const ast::Expr& v = starred ? *static_cast<const ast::UnaryValueExpr*>(a)->value : *a;
    auto value = QOR_TRY(convert_boxed(c, v));
    out.args.push_back(SeqItem{starred, std::move(value)});
  }
  for (const ast::Keyword* k : call.keywords) {
    if (k->arg) {
      auto kw = QOR_TRY(keyword(c, *k));
      out.kwargs.push_back(KwargItem{std::move(kw)});
    } else {
      auto v = QOR_TRY(convert_boxed(c, *k->value));
      out.kwargs.push_back(KwargItem{std::move(v)});
    }
  }
  return CallArgs{std::move(out)};
}

// The compact form records no position for the star, so the star must be the last positional
// argument: f(a, *b) is compact, while f(*a, b) and f(*a, *b) are not.
bool needs_general(const ast::CallExpr& call) {
  bool seen_star = false;
  for (const ast::Expr* a : call.args) {
    // Here seen_star still describes the previous argument, so true means something follows a
    // star.
    if (seen_star) return true;
    seen_star = a->kind == E::Starred;
  }
  int mappings = 0;
  // One mapping fits the compact form, even in f(**m, k=1); f(**m, **n) needs the general one.
  for (const ast::Keyword* k : call.keywords) mappings += k->arg == nullptr;
  return mappings >= 2;
}

}  // namespace

Converted<ExprNode> convert_call(PrepareContext& c, const ast::CallExpr& call) {
  CodeRange pos = c.range(call.range);
  // Arguments are converted before the callee, so if both would fail, the argument's error is the
  // one returned.
  auto converted = QOR_TRY(needs_general(call) ? general_args(c, call) : compact_args(c, call));
  Box<CallArgs> arguments(std::move(converted));
  const ast::Expr& f = *call.func;
  if (f.kind == E::Name) {
    Callee callee{false, c.ident(static_cast<const ast::NameExpr&>(f).id, f.range), Value()};
    return ExprNode{ex::Call{std::move(callee), std::move(arguments)}, pos};
  }
  if (f.kind == E::Attribute) {
    const auto& a = static_cast<const ast::AttributeExpr&>(f);
    // For obj.m(x) only obj is converted; m is stored as an interned name in the call node, and no
    // separate attribute node is built.
    auto object = QOR_TRY(convert_boxed(c, *a.value));
    return ExprNode{ex::CallAttr{std::move(object), c.intern(a.attr.name), std::move(arguments)},
                    pos};
  }
  auto callee = QOR_TRY(convert_boxed(c, f));
  return ExprNode{ex::CallIndirect{std::move(callee), std::move(arguments)}, pos};
}

}  // namespace qor::interp
