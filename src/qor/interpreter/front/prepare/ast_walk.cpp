/*
 * Measures how deep an expression nests and whether it holds a `:=`, using an explicit work list
 * instead of recursion. each_child passes the direct child expressions of a node to a callback,
 * and ast_facts uses that callback to queue them one level deeper. Pending nodes live in a vector,
 * so a long operator chain does not use up the call stack.
 */
#include "qor/interpreter/front/prepare/ast_walk.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace qor::interp {

namespace {

using E = ast::ExprKind;

template <class F>
void each_child(const ast::Expr& e, F&& f) {
  // Skips null pointers, so absent parts such as slice bounds, and null list entries, need no
  // check in the cases below.
  auto opt = [&](const ast::Expr* x) {
    if (x) f(*x);
  };
  auto list = [&](const ast::List<ast::Expr*>& l) {
    for (const ast::Expr* x : l) opt(x);
  };
  // A format spec can hold fields of its own, so the lambda receives itself as a parameter to
  // recurse. Nested fields still count as direct children: in f"{a:{b}}" both a and b sit one
  // level below the string.
  auto fields = [&](const ast::List<ast::FStringElement>& els, auto& self) -> void {
    for (const ast::FStringElement& el : els) {
      if (!el.is_field) continue;
      opt(el.field->value);
      self(el.field->spec, self);
    }
  };
  switch (e.kind) {
    case E::BoolOp:
      list(static_cast<const ast::BoolOpExpr&>(e).values);
      break;
    case E::NamedExpr: {
      const auto& n = static_cast<const ast::NamedExpr&>(e);
      opt(n.target);
      opt(n.value);
      break;
    }
    case E::BinOp: {
      const auto& b = static_cast<const ast::BinOpExpr&>(e);
      opt(b.left);
      opt(b.right);
      break;
    }
    case E::UnaryOp:
      opt(static_cast<const ast::UnaryOpExpr&>(e).operand);
      break;
    case E::Lambda: {
      const auto& l = static_cast<const ast::LambdaExpr&>(e);
      if (l.args) {
        list(l.args->defaults);
        list(l.args->kw_defaults);
      }
      opt(l.body);
      break;
    }
    case E::IfExp: {
      const auto& i = static_cast<const ast::IfExpExpr&>(e);
      opt(i.test);
      opt(i.body);
      opt(i.orelse);
      break;
    }
    case E::Dict: {
      const auto& d = static_cast<const ast::DictExpr&>(e);
      list(d.keys);
      list(d.values);
      break;
    }
    case E::Set:
    case E::List:
    case E::Tuple:
      list(static_cast<const ast::SeqExpr&>(e).elts);
      break;
    case E::ListComp:
    case E::SetComp:
    case E::DictComp:
    case E::GeneratorExp: {
      const auto& c = static_cast<const ast::CompExpr&>(e);
      opt(c.elt);
      opt(c.value);
      // A generator clause is not an expression node, so its target, iterable and conditions sit
      // one level below the comprehension, like the element.
      for (const ast::Comprehension* g : c.generators) {
        opt(g->target);
        opt(g->iter);
        list(g->ifs);
      }
      break;
    }
    case E::Await:
    case E::Yield:
    case E::YieldFrom:
    case E::Starred:
      opt(static_cast<const ast::UnaryValueExpr&>(e).value);
      break;
    case E::Compare: {
      const auto& c = static_cast<const ast::CompareExpr&>(e);
      opt(c.left);
      list(c.comparators);
      break;
    }
    case E::Call: {
      const auto& c = static_cast<const ast::CallExpr&>(e);
      opt(c.func);
      list(c.args);
      for (const ast::Keyword* k : c.keywords) opt(k->value);
      break;
    }
    case E::JoinedStr:
    case E::TemplateStr:
      for (const ast::StringPart& p : static_cast<const ast::JoinedStrExpr&>(e).parts)
        if (p.is_fstring) fields(p.elements, fields);
      break;
    case E::Attribute:
      opt(static_cast<const ast::AttributeExpr&>(e).value);
      break;
    case E::Subscript: {
      const auto& s = static_cast<const ast::SubscriptExpr&>(e);
      opt(s.value);
      opt(s.slice);
      break;
    }
    case E::Slice: {
      const auto& s = static_cast<const ast::SliceExpr&>(e);
      opt(s.lower);
      opt(s.upper);
      opt(s.step);
      break;
    }
    case E::Constant:
    case E::Name:
      break;
  }
}

}  // namespace

AstFacts ast_facts(const ast::Expr& root) {
  AstFacts facts;
  // The root counts as 1. For `a + b + c` the outer sum is 1, the inner sum and c are 2, a and b
  // are 3, so depth is 3.
  std::vector<std::pair<const ast::Expr*, uint32_t>> work{{&root, 1}};
  while (!work.empty()) {
    // Copied out before the pop, since the callback below grows the same vector. Visiting order is
    // irrelevant, as a maximum and a logical or do not depend on it.
    auto [e, depth] = work.back();
    work.pop_back();
    facts.depth = std::max(facts.depth, depth);
    facts.has_walrus = facts.has_walrus || e->kind == E::NamedExpr;
    each_child(*e, [&](const ast::Expr& child) { work.emplace_back(&child, depth + 1); });
  }
  return facts;
}

}  // namespace qor::interp
