// Class definition conversion: a restricted class (no bases, a body of undecorated methods and
// simple class variables, an optional docstring, annotations) with its synthesized `__doc__` and
// `__annotations__` assignments and the list of class members.

#include <algorithm>

#include "qor/interpreter/front/prepare/ast_walk.hpp"
#include "qor/interpreter/front/prepare/convert.hpp"
#include "qor/interpreter/front/prepare/unparse.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using K = ast::StmtKind;
using E = ast::ExprKind;

constexpr std::string_view kComplexTarget =
    "complex class variable targets (only `name = <expr>` is allowed)";
constexpr std::string_view kOtherBody =
    "class bodies containing anything other than methods and simple class variables";

// A class-body value is refused when it nests deeper than the budget left or holds `:=`.
Converted<void> check_class_value(PrepareContext& c, const ast::Expr& e) {
  // A depth equal to the remaining budget still passes. Depth is tested first, so a value that is
  // both too deep and holds `:=` reports the depth.
  AstFacts facts = ast_facts(e);
  if (facts.depth > c.depth_budget) return syntax_fail(c.range(e.range), std::string(kTooDeep));
  if (facts.has_walrus)
    return refuse(c.range(e.range), "assignment expressions (`:=`) in class bodies");
  return {};
}

// Collects the class body in source order while convert_class_def walks the statements. Each class
// variable or method adds one member and one body statement, with no merging of duplicates: `x =
// 1` followed by `x = 2` lists x twice.
struct ClassBuilder {
  PrepareContext& c;
  std::vector<Identifier> members;
  Block body;
  std::vector<DictItem> annotations;

  // The target must already be known to be a plain name, because the cast is unchecked;
  // convert_class_def tests the kind before calling.
  Converted<void> class_var(const ast::Expr& target, const ast::Expr& value) {
    const auto& name = static_cast<const ast::NameExpr&>(target);
    Identifier ident = c.ident(name.id, target.range);
    QOR_TRY(check_class_value(c, value));
    auto v = QOR_TRY(convert_expr_guarded(c, value));
    members.push_back(ident);
    body.push_back(Stmt{st::Assign{ident, std::move(v)}});
    return {};
  }

  Converted<void> method(const ast::FunctionDefStmt& f) {
    if (!f.decorators.empty())
      return refuse(c.range(f.range), "method decorators (classmethod/staticmethod/property)");
    const ast::Arguments& a = *f.args;
    // Parameter defaults obey the same depth and `:=` limits as class variable values. A null
    // entry in kw_defaults is skipped.
    for (const ast::Expr* d : a.defaults) QOR_TRY(check_class_value(c, *d));
    for (const ast::Expr* d : a.kw_defaults)
      if (d) QOR_TRY(check_class_value(c, *d));
    auto def = QOR_TRY(convert_function_def(c, f, false));
    // The name is read from the converted definition, which must happen before def is moved into
    // the body. std::get throws if the statement does not hold a RawFunction.
    members.push_back(std::get<RawFunction>(std::get<st::FunctionDef>(def.v).function).name);
    body.push_back(std::move(def));
    return {};
  }

  // Stores the annotation as text from unparse_expr, keyed by the variable's name, so the
  // annotation expression itself is not converted. As in class_var, the target must be a plain
  // name.
  void annotation(const ast::Expr& target, const ast::Expr& ann) {
    const auto& name = static_cast<const ast::NameExpr&>(target);
    StringId key = c.intern(name.id);
    StringId text = c.intern(unparse_expr(ann));
    annotations.push_back(
        DictItem{Box<ExprNode>(ExprNode{ex::Constant{lit::Str{key}}, c.range(target.range)}),
                 Box<ExprNode>(ExprNode{ex::Constant{lit::Str{text}}, c.range(ann.range)})});
  }
};

CodeRange class_position(PrepareContext& c, const ast::ClassDefStmt& cls) {
  uint32_t start = cls.range.start;
  if (!cls.decorators.empty()) {
    uint32_t after = cls.decorators.back()->range.end;
    const auto& offs = c.class_keyword_offsets;
    // Finds the first `class` keyword at or after the end of the last decorator; the offsets must
    // be sorted. In `@d`, newline, `class A`, the decorator ends at 2, the keyword is at 3 and the
    // name at 9, so the position starts at 3. Without a match before the name, the statement's own
    // start is kept.
    auto it = std::lower_bound(offs.begin(), offs.end(), after);
    if (it != offs.end() && *it < cls.name.range.start) start = *it;
  }
  return CodeRange{c.filename, start, cls.range.end};
}

}  // namespace

Converted<Stmt> convert_class_def(PrepareContext& c, const ast::ClassDefStmt& cls) {
  CodeRange pos = class_position(c, cls);
  // Converted before the check on bases, so an error in a decorator is reported first.
  auto decorators = QOR_TRY(convert_expr_list(c, cls.decorators));
  if (!cls.bases.empty() || !cls.keywords.empty())
    return refuse(pos, "class inheritance and metaclasses");
  Identifier name = c.ident(cls.name.name, cls.name.range);
  StringId doc_name = c.intern("__doc__");
  ClassBuilder b{c, {}, {}, {}};
  std::optional<ExprNode> docstring;
  for (uint32_t i = 0; i < cls.body.size(); ++i) {
    const ast::Stmt& s = *cls.body[i];
    CodeRange at = c.range(s.range);
    switch (s.kind) {
      case K::FunctionDef:
        QOR_TRY(b.method(static_cast<const ast::FunctionDefStmt&>(s)));
        break;
      case K::Assign: {
        const auto& a = static_cast<const ast::AssignStmt&>(s);
        // Refuses chained targets such as `a = b = 1` as well as attribute, subscript and tuple
        // targets.
        if (a.targets.size() != 1 || a.targets[0]->kind != E::Name)
          return refuse(at, std::string(kComplexTarget));
        QOR_TRY(b.class_var(*a.targets[0], *a.value));
        break;
      }
      case K::AnnAssign: {
        const auto& a = static_cast<const ast::AnnAssignStmt&>(s);
        // `a.b: int` without a value is accepted and adds nothing; with a value it is refused.
        if (a.target->kind != E::Name) {
          if (a.value) return refuse(at, std::string(kComplexTarget));
          break;
        }
        b.annotation(*a.target, *a.annotation);
        if (a.value) QOR_TRY(b.class_var(*a.target, *a.value));
        break;
      }
      case K::Expr: {
        const ast::Expr& v = *static_cast<const ast::ValueStmt&>(s).value;
        bool is_str = v.kind == E::Constant &&
                      static_cast<const ast::ConstantExpr&>(v).ckind == ast::ConstantKind::Str;
        bool is_ellipsis =
            v.kind == E::Constant &&
            static_cast<const ast::ConstantExpr&>(v).ckind == ast::ConstantKind::Ellipsis;
        // Only a string in first position becomes the docstring. Later strings and `...` are
        // accepted and dropped.
        if (i == 0 && is_str) {
          auto d = QOR_TRY(convert_expr_guarded(c, v));
          docstring = std::move(d);
        } else if (!is_str && !is_ellipsis) {
          return refuse(at, std::string(kOtherBody));
        }
        break;
      }
      case K::Pass:
        break;
      default:
        return refuse(at, std::string(kOtherBody));
    }
  }
  Identifier doc{doc_name, name.position, NameScope::Local, std::nullopt};
  ExprNode doc_value =
      docstring ? std::move(*docstring) : ExprNode{ex::Constant{lit::None{}}, name.position};
  // Goes in front, so an explicit `__doc__ = ...` in the body comes after it.
  b.body.insert(b.body.begin(), Stmt{st::Assign{doc, std::move(doc_value)}});
  b.members.insert(b.members.begin(), doc);
  StringId ann_name = c.intern("__annotations__");
  bool has_member = std::any_of(b.members.begin(), b.members.end(),
                                [&](const Identifier& m) { return m.name == ann_name; });
  // A body that binds `__annotations__` itself keeps its own binding, provided no names are
  // annotated. Otherwise the dict is assigned last, even when empty.
  if (has_member) {
    if (!b.annotations.empty())
      return refuse(pos, "assigning `__annotations__` in a class body with annotated names");
  } else {
    Identifier ann{ann_name, pos, NameScope::Local, std::nullopt};
    b.members.push_back(ann);
    b.body.push_back(Stmt{st::Assign{ann, ExprNode{ex::Dict{std::move(b.annotations)}, pos}}});
  }
  // The body is carried as a function with an empty signature. For `x: int = 1` and a method f,
  // members ends up as `__doc__`, x, f, `__annotations__`.
  RawFunction fn{RawSignature{}, std::move(b.body), name, false};
  return Stmt{st::ClassDef{pos, name, std::move(fn), std::move(b.members), std::move(decorators)}};
}

}  // namespace qor::interp
