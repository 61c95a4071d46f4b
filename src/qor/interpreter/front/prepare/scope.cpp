// Scope analysis: the bound, declared, captured and free names of a body, computed before the
// body is prepared; the construction of a child preparer with its first slots; and the closure
// lists of a prepared body.

#include <fmt/format.h>

#include <algorithm>

#include "qor/interpreter/front/deadline.hpp"
#include "qor/interpreter/front/prepare/preparer.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

// Inherits the call operator of every lambda it is built from, so one object can serve as the
// visitor of std::visit and overload resolution picks the lambda for the alternative held. None of
// the lambdas used here is generic, so a node kind added to a variant must get its own handler
// before the visits below compile again.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets `Overload{...}` deduce its parameter pack from the lambdas, whose types cannot be written
// out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Calls `f` on every expression directly inside `a`.
template <class F>
void each_arg(const CallArgs& a, F&& f) {
  std::visit(Overload{[&](const args::Empty&) {}, [&](const args::One& v) { f(*v.arg); },
                      [&](const args::Two& v) {
                        f(*v.first);
                        f(*v.second);
                      },
                      [&](const args::Args& v) {
                        for (const ExprNode& e : v.args) f(e);
                      },
                      [&](const args::Kwargs& v) {
                        for (const Keyword& k : v.kwargs) f(*k.value);
                      },
                      [&](const args::ArgsKwargs& v) {
                        // Both lists and both star arguments are optional in this form, so each is
                        // tested before it is dereferenced.
                        if (v.args)
                          for (const ExprNode& e : *v.args) f(e);
                        if (v.kwargs)
                          for (const Keyword& k : *v.kwargs) f(*k.value);
                        if (v.var_args) f(**v.var_args);
                        if (v.var_kwargs) f(**v.var_kwargs);
                      },
                      [&](const args::Generalized& v) {
                        for (const SeqItem& i : v.args) f(*i.value);
                        for (const KwargItem& k : v.kwargs) {
                          // An item holds either a keyword with its value or a bare expression, so
                          // the variant must be asked before it is unpacked.
                          if (std::holds_alternative<Keyword>(k.v))
                            f(*std::get<Keyword>(k.v).value);
                          else
                            f(*std::get<Box<ExprNode>>(k.v));
                        }
                      }},
             a.v);
}

// Calls `f` on the expression of each replacement field, going down into dynamic format specs. For
// `f"{v:{w}}"` it reaches v and then w, because the spec is itself a list of parts. Literal parts
// are skipped before `p.expr` is dereferenced.
template <class F>
void each_part(const std::vector<FStringPart>& parts, F&& f) {
  for (const FStringPart& p : parts) {
    if (p.is_literal) continue;
    f(**p.expr);
    if (p.spec.kind == FormatSpecPart::Kind::Dynamic) each_part(p.spec.parts, f);
  }
}

// Calls `f` on every direct sub-expression that is evaluated where `e` is, except the parts of
// comprehensions, lambdas and named expressions, which each scan handles itself.
template <class F>
void each_plain_child(const ExprNode& e, F&& f) {
  // The empty handlers for comprehensions, lambdas and named expressions mean that these nodes are
  // passed over silently. A scan must therefore test for them before it calls this function, as
  // collect_walrus, refs and cells_expr do. The callee of a plain Call is a name and not an
  // expression, so it is not reported either; refs adds it itself.
  std::visit(Overload{[&](const ex::Constant&) {},
                      [&](const ex::Builtin&) {},
                      [&](const ex::Name&) {},
                      [&](const ex::Call& v) { each_arg(*v.args, f); },
                      [&](const ex::CallAttr& v) {
                        f(*v.object);
                        each_arg(*v.args, f);
                      },
                      [&](const ex::CallIndirect& v) {
                        f(*v.callee);
                        each_arg(*v.args, f);
                      },
                      [&](const ex::Attribute& v) { f(*v.object); },
                      [&](const ex::BinOp& v) {
                        f(*v.left);
                        f(*v.right);
                      },
                      [&](const ex::Compare& v) {
                        f(*v.left);
                        f(*v.right);
                      },
                      [&](const ex::CompareChain& v) {
                        f(*v.left);
                        for (const auto& c : v.comparisons) f(c.second);
                      },
                      [&](const ex::List& v) {
                        for (const SeqItem& i : v.items) f(*i.value);
                      },
                      [&](const ex::Tuple& v) {
                        for (const SeqItem& i : v.items) f(*i.value);
                      },
                      [&](const ex::Set& v) {
                        for (const SeqItem& i : v.items) f(*i.value);
                      },
                      [&](const ex::Subscript& v) {
                        f(*v.object);
                        f(*v.index);
                      },
                      [&](const ex::Slice& v) {
                        if (v.lower) f(**v.lower);
                        if (v.upper) f(**v.upper);
                        if (v.step) f(**v.step);
                      },
                      [&](const ex::Dict& v) {
                        for (const DictItem& i : v.items) {
                          if (i.key) f(**i.key);
                          f(*i.value);
                        }
                      },
                      [&](const ex::Not& v) { f(*v.operand); },
                      [&](const ex::USub& v) { f(*v.operand); },
                      [&](const ex::UAdd& v) { f(*v.operand); },
                      [&](const ex::Invert& v) { f(*v.operand); },
                      [&](const ex::Await& v) { f(*v.operand); },
                      [&](const ex::JoinedStr& v) { each_part(v.parts, f); },
                      [&](const ex::IfExp& v) {
                        f(*v.test);
                        f(*v.body);
                        f(*v.orelse);
                      },
                      [&](const ex::ListComp&) {},
                      [&](const ex::SetComp&) {},
                      [&](const ex::DictComp&) {},
                      [&](const ex::LambdaRaw&) {},
                      [&](const ex::Lambda&) {},
                      [&](const ex::NamedExpr&) {}},
             e.expr);
}

// The clauses and elements of a comprehension node, when `e` is one.
struct CompParts {
  // Null means that the node is not a comprehension, and callers branch on that. Both members
  // point into the node that was examined, so they may not outlive it.
  const std::vector<Comprehension>* gens = nullptr;
  std::vector<const ExprNode*> elements;
};
CompParts comp_parts(const ExprNode& e) {
  CompParts out;
  if (const auto* l = std::get_if<ex::ListComp>(&e.expr)) {
    out.gens = &l->generators;
    out.elements = {&*l->element};
  } else if (const auto* s = std::get_if<ex::SetComp>(&e.expr)) {
    out.gens = &s->generators;
    out.elements = {&*s->element};
  } else if (const auto* d = std::get_if<ex::DictComp>(&e.expr)) {
    out.gens = &d->generators;
    // The key comes before the value, and the scans visit them in this order, which shows in the
    // insertion order of the name sets.
    out.elements = {&*d->key, &*d->value};
  }
  return out;
}

// Stops a scan that meets a lambda in its prepared form. The scans read the raw signature and
// body, so they must run on a tree whose lambdas are still LambdaRaw; preparing an expression
// first and scanning it afterwards ends here.
void lambda_stop() {
  throw qor::InternalFault("Expr::Lambda should not exist during scope analysis");
}

// Visits the default values in the order positional-only, ordinary, keyword-only. They are kept
// apart from the body because defaults are evaluated in the scope around the function, where its
// parameters do not exist yet.
template <class F>
void each_default(const RawSignature& sig, F&& f) {
  for (const auto* group : {&sig.posonly, &sig.args, &sig.kwonly})
    for (const RawParam& p : *group)
      if (p.default_value) f(**p.default_value);
}

// Every name of a target tree, depth first; attribute and subscript elements bind nothing.
void target_names(const UnpackTarget& t, NameSet& out) {
  std::visit(Overload{[&](const target::Name& v) { out.insert(v.ident.name); },
                      [&](const target::Starred& v) { out.insert(v.ident.name); },
                      [&](const target::Tuple& v) {
                        for (const UnpackTarget& i : v.items) target_names(i, out);
                      },
                      [&](const target::Subscript&) {}, [&](const target::Attr&) {}},
             t.v);
}

// Walrus targets of the expressions inside a target tree (objects and indexes of elements).
void collect_walrus(const ExprNode& e, NameSet& out);
void target_walrus(const UnpackTarget& t, NameSet& out) {
  // Only subscript and attribute elements contain expressions. For the target `a[(i := 0)], b`
  // this adds i, while target_names adds b, so callers that want all bindings run both.
  std::visit(Overload{[&](const target::Name&) {}, [&](const target::Starred&) {},
                      [&](const target::Tuple& v) {
                        for (const UnpackTarget& i : v.items) target_walrus(i, out);
                      },
                      [&](const target::Subscript& v) {
                        collect_walrus(*v.object, out);
                        collect_walrus(*v.index, out);
                      },
                      [&](const target::Attr& v) { collect_walrus(*v.object, out); }},
             t.v);
}

// Gathers the names that assignment expressions in `e` bind in the scope where `e` stands. The
// result goes into assigned_names during the binding scan and is also what walrus_targets returns.
void collect_walrus(const ExprNode& e, NameSet& out) {
  if (const auto* n = std::get_if<ex::NamedExpr>(&e.expr)) {
    out.insert(n->target.name);
    // The value can hold further assignment expressions: `(a := (b := 1))` adds a and then b.
    collect_walrus(*n->value, out);
    return;
  }
  if (const auto* l = std::get_if<ex::LambdaRaw>(&e.expr)) {
    // Only the defaults are searched, since an assignment expression in the lambda's body binds
    // inside the lambda. `lambda x=(y := 1): (z := 2)` adds y and not z.
    each_default(l->signature, [&](const ExprNode& d) { collect_walrus(d, out); });
    return;
  }
  if (std::holds_alternative<ex::Lambda>(e.expr)) lambda_stop();
  CompParts comp = comp_parts(e);
  if (comp.gens) {
    // An assignment expression in a comprehension binds in the scope around it, so conditions and
    // elements are searched like ordinary code: `[(y := x) for x in xs]` adds y. The loop target x
    // is not added, because it belongs to the comprehension alone.
    for (const Comprehension& g : *comp.gens) {
      collect_walrus(*g.iter, out);
      for (const ExprNode& c : g.ifs) collect_walrus(c, out);
    }
    for (const ExprNode* el : comp.elements) collect_walrus(*el, out);
    return;
  }
  each_plain_child(e, [&](const ExprNode& c) { collect_walrus(c, out); });
}

void bindings(const Block& block, ScopeInfo& info);

void assign_target_bindings(const AssignTarget& t, ScopeInfo& info) {
  NameSet& a = info.assigned_names;
  std::visit(Overload{[&](const assign::Name& v) { a.insert(v.ident.name); },
                      [&](const assign::Subscript& v) {
                        collect_walrus(*v.object, a);
                        collect_walrus(*v.index, a);
                      },
                      [&](const assign::Attr& v) { collect_walrus(*v.object, a); },
                      [&](const assign::Unpack& v) {
                        for (const UnpackTarget& i : v.items) {
                          target_names(i, a);
                          target_walrus(i, a);
                        }
                      }},
             t.v);
}

// Records what one statement binds or declares in its own scope. Nested blocks feed the same
// ScopeInfo because loops, branches and handlers open no scope, so a name bound in just one branch
// counts for the whole body.
void binding(const Stmt& s, ScopeInfo& info) {
  NameSet& a = info.assigned_names;
  auto w = [&](const ExprNode& e) { collect_walrus(e, a); };
  auto wo = [&](const std::optional<Box<ExprNode>>& e) {
    if (e) w(**e);
  };
  std::visit(Overload{[&](const st::Pass&) {},
                      [&](const st::Break&) {},
                      [&](const st::Continue&) {},
                      [&](const st::Expr& v) { w(v.value); },
                      [&](const st::Return& v) { wo(v.value); },
                      [&](const st::Raise& v) { wo(v.exc); },
                      [&](const st::Assert& v) {
                        w(v.test);
                        wo(v.msg);
                      },
                      [&](const st::Assign& v) {
                        // The target goes in before the names found in the value: `a = (b := 1)`
                        // records a and then b.
                        a.insert(v.target.name);
                        w(v.value);
                      },
                      [&](const st::AugAssign& v) {
                        a.insert(v.target.name);
                        w(v.value);
                      },
                      [&](const st::AssignUnpack& v) {
                        for (const UnpackTarget& t : v.targets) {
                          target_names(t, a);
                          target_walrus(t, a);
                        }
                        w(v.value);
                      },
                      [&](const st::AssignSubscript& v) {
                        w(v.object);
                        w(v.index);
                        w(v.value);
                      },
                      [&](const st::AugAssignSubscript& v) {
                        w(v.object);
                        w(v.index);
                        w(v.value);
                      },
                      [&](const st::AssignAttr& v) {
                        w(v.object);
                        w(v.value);
                      },
                      [&](const st::AugAssignAttr& v) {
                        w(v.object);
                        w(v.value);
                      },
                      [&](const st::AssignChain& v) {
                        for (const AssignTarget& t : v.targets) assign_target_bindings(t, info);
                        w(v.value);
                      },
                      [&](const st::For& v) {
                        target_names(v.target, a);
                        target_walrus(v.target, a);
                        w(v.iter);
                        bindings(v.body, info);
                        bindings(v.orelse, info);
                      },
                      [&](const st::While& v) {
                        w(v.test);
                        bindings(v.body, info);
                        bindings(v.orelse, info);
                      },
                      [&](const st::If& v) {
                        w(v.test);
                        bindings(v.body, info);
                        bindings(v.orelse, info);
                      },
                      [&](const st::FunctionDef& v) {
                        // A definition binds its name here, and its decorators are evaluated here.
                        // The body is a scope of its own and is left out; adding its assignments
                        // would turn the inner function's locals into locals of this one.
                        a.insert(std::get<RawFunction>(v.function).name.name);
                        for (const ExprNode& d : v.decorators) w(d);
                      },
                      [&](const st::ClassDef& v) {
                        a.insert(v.name.name);
                        for (const ExprNode& d : v.decorators) w(d);
                      },
                      [&](const st::Global& v) {
                        // A declaration does not take the name out of assigned_names. After
                        // `global x` and `x = 1`, x is in both sets, whichever statement comes
                        // first, so readers of assigned_names have to check global_names as well.
                        for (StringId n : v.names) info.global_names.insert(n);
                      },
                      [&](const st::Nonlocal& v) {
                        for (StringId n : v.names) info.nonlocal_names.insert(n);
                      },
                      [&](const st::Try& v) {
                        bindings(v.body, info);
                        for (const ExceptHandler& h : v.handlers) {
                          // The name after `as` is bound like an assignment. A handler may lack a
                          // name, a type or both, so each is tested separately.
                          if (h.name) a.insert(h.name->name);
                          if (h.type) w(**h.type);
                          bindings(h.body, info);
                        }
                        bindings(v.orelse, info);
                        bindings(v.finalbody, info);
                      },
                      [&](const st::With& v) {
                        if (v.target) target_names(*v.target, a);
                        w(v.context);
                        bindings(v.body, info);
                      },
                      [&](const st::Import& v) {
                        for (const ImportName& n : v.names) a.insert(n.binding.name);
                      },
                      [&](const st::ImportFrom& v) {
                        for (const ImportFromName& n : v.names) a.insert(n.binding.name);
                      }},
             s.v);
}

// Adds to `info` without clearing it, which lets nested blocks accumulate into one result. The
// checkpoint runs once per statement at every block depth, so its frequency follows the size of
// the body.
void bindings(const Block& block, ScopeInfo& info) {
  for (const Stmt& s : block) {
    preparation_checkpoint();
    binding(s, info);
  }
}

void refs_block(const Block& block, NameSet& out);

// Adds the names that `e` reads from the scope around it. Names bound by a lambda's parameters or
// a comprehension's targets are taken out on the way up, so what remains has to be resolved by the
// enclosing body.
void refs(const ExprNode& e, NameSet& out) {
  if (const auto* n = std::get_if<ex::Name>(&e.expr)) {
    out.insert(n->ident.name);
    return;
  }
  // The callee name is not an expression node and would be missed by the child walk. There is no
  // return here because the arguments still have to be visited by each_plain_child at the end.
  if (const auto* c = std::get_if<ex::Call>(&e.expr)) {
    if (!c->callee.is_builtin) out.insert(c->callee.name.name);
  }
  // The target is written and not read, so only the value counts: `(y := x)` refers to x.
  if (const auto* n = std::get_if<ex::NamedExpr>(&e.expr)) {
    refs(*n->value, out);
    return;
  }
  if (const auto* l = std::get_if<ex::LambdaRaw>(&e.expr)) {
    // The body is scanned into a separate set so that parameters can be removed from it without
    // touching names already in `out`. The defaults go straight to `out`: `lambda x=x: x + k`
    // reports k from the body and x from the default.
    NameSet inner;
    refs(*l->body, inner);
    std::vector<StringId> params = param_names(l->signature);
    for (StringId n : inner)
      if (std::find(params.begin(), params.end(), n) == params.end()) out.insert(n);
    each_default(l->signature, [&](const ExprNode& d) { refs(d, out); });
    return;
  }
  if (std::holds_alternative<ex::Lambda>(e.expr)) lambda_stop();
  CompParts comp = comp_parts(e);
  if (comp.gens) {
    const auto& gens = *comp.gens;
    // The first iterable is evaluated before any target is bound, so its names bypass the filter
    // below. In `[x for x in x]` the last x is a real reference to the outer scope, while the
    // element x is the target.
    refs(*gens[0].iter, out);
    NameSet inner, targets;
    for (std::size_t i = 0; i < gens.size(); ++i) {
      // Later iterables can use earlier targets, so they are filtered together with the conditions
      // and elements. `[y for x in xs for y in x]` reports only xs.
      if (i > 0) refs(*gens[i].iter, inner);
      for (const ExprNode& c : gens[i].ifs) refs(c, inner);
      target_names(gens[i].target, targets);
    }
    for (const ExprNode* el : comp.elements) refs(*el, inner);
    for (StringId n : inner)
      if (!targets.contains(n)) out.insert(n);
    return;
  }
  each_plain_child(e, [&](const ExprNode& c) { refs(c, out); });
}

// Assigning to a name reads nothing, but assigning to an element or attribute first reads the
// object and the index. The target `a[i], b.c, d` refers to a, i and b.
void target_refs(const UnpackTarget& t, NameSet& out) {
  std::visit(Overload{[&](const target::Name&) {}, [&](const target::Starred&) {},
                      [&](const target::Tuple& v) {
                        for (const UnpackTarget& i : v.items) target_refs(i, out);
                      },
                      [&](const target::Subscript& v) {
                        refs(*v.object, out);
                        refs(*v.index, out);
                      },
                      [&](const target::Attr& v) { refs(*v.object, out); }},
             t.v);
}

// The free references of a nested function: what its body refers to that it neither binds,
// declares global nor takes as a parameter.
void function_free_refs(const RawFunction& f, NameSet& out) {
  // References and bindings are both collected over the whole body before they are compared,
  // because an assignment anywhere makes the name local everywhere in that body. For `def g(a): b
  // = a + c` the references are a and c, the bindings hold b, and only c is passed on.
  NameSet r;
  refs_block(f.body, r);
  ScopeInfo info;
  bindings(f.body, info);
  std::vector<StringId> params = param_names(f.signature);
  for (StringId n : r) {
    if (std::find(params.begin(), params.end(), n) != params.end()) continue;
    if (info.assigned_names.contains(n) || info.global_names.contains(n)) continue;
    out.insert(n);
  }
}

// The parts of a statement that the reference and cell scans visit alike: the expressions it
// evaluates (`expr`), its target trees (`target`), its nested blocks (`block`), the name of an
// augmented assignment (`aug_name`) and nested function and class bodies (`def`, `cls`, before
// their decorators go to `expr`).
template <class X, class T, class B, class A, class D, class C>
void each_stmt_part(const Stmt& s, X&& expr, T&& target, B&& block, A&& aug_name, D&& def,
                    C&& cls) {
  auto opt = [&](const std::optional<Box<ExprNode>>& e) {
    if (e) expr(**e);
  };
  std::visit(Overload{[&](const st::Pass&) {},
                      [&](const st::Break&) {},
                      [&](const st::Continue&) {},
                      [&](const st::Global&) {},
                      [&](const st::Nonlocal&) {},
                      [&](const st::Import&) {},
                      [&](const st::ImportFrom&) {},
                      [&](const st::Expr& v) { expr(v.value); },
                      [&](const st::Return& v) { opt(v.value); },
                      [&](const st::Raise& v) { opt(v.exc); },
                      [&](const st::Assert& v) {
                        expr(v.test);
                        opt(v.msg);
                      },
                      [&](const st::Assign& v) { expr(v.value); },
                      [&](const st::AssignUnpack& v) {
                        for (const UnpackTarget& t : v.targets) target(t);
                        expr(v.value);
                      },
                      [&](const st::AugAssign& v) {
                        // An augmented assignment reads the old value, so its target is reported
                        // as a name. Plain assignments report only their value, since their target
                        // name is bound and not read.
                        aug_name(v.target.name);
                        expr(v.value);
                      },
                      [&](const st::AssignSubscript& v) {
                        expr(v.object);
                        expr(v.index);
                        expr(v.value);
                      },
                      [&](const st::AugAssignSubscript& v) {
                        expr(v.object);
                        expr(v.index);
                        expr(v.value);
                      },
                      [&](const st::AssignAttr& v) {
                        expr(v.object);
                        expr(v.value);
                      },
                      [&](const st::AugAssignAttr& v) {
                        expr(v.object);
                        expr(v.value);
                      },
                      [&](const st::AssignChain& v) {
                        for (const AssignTarget& t : v.targets) {
                          // Plain name targets of a chain fall through all three tests, as they
                          // contain nothing to evaluate.
                          if (const auto* sub = std::get_if<assign::Subscript>(&t.v)) {
                            expr(*sub->object);
                            expr(*sub->index);
                          } else if (const auto* a = std::get_if<assign::Attr>(&t.v)) {
                            expr(*a->object);
                          } else if (const auto* u = std::get_if<assign::Unpack>(&t.v)) {
                            for (const UnpackTarget& i : u->items) target(i);
                          }
                        }
                        expr(v.value);
                      },
                      [&](const st::For& v) {
                        target(v.target);
                        expr(v.iter);
                        block(v.body);
                        block(v.orelse);
                      },
                      [&](const st::While& v) {
                        expr(v.test);
                        block(v.body);
                        block(v.orelse);
                      },
                      [&](const st::If& v) {
                        expr(v.test);
                        block(v.body);
                        block(v.orelse);
                      },
                      [&](const st::FunctionDef& v) {
                        // The nested body is handed over whole and never goes through `block`, so
                        // that a scan can apply the rules of a new scope to it. A class body is
                        // held in a RawFunction too, but has its own callback because the scans
                        // treat it differently.
                        def(std::get<RawFunction>(v.function));
                        for (const ExprNode& d : v.decorators) expr(d);
                      },
                      [&](const st::ClassDef& v) {
                        cls(std::get<RawFunction>(v.body));
                        for (const ExprNode& d : v.decorators) expr(d);
                      },
                      [&](const st::Try& v) {
                        block(v.body);
                        for (const ExceptHandler& h : v.handlers) {
                          opt(h.type);
                          block(h.body);
                        }
                        block(v.orelse);
                        block(v.finalbody);
                      },
                      [&](const st::With& v) {
                        expr(v.context);
                        block(v.body);
                      }},
             s.v);
}

void refs_stmt(const Stmt& s, NameSet& out) {
  each_stmt_part(
      s, [&](const ExprNode& e) { refs(e, out); },
      [&](const UnpackTarget& t) { target_refs(t, out); },
      [&](const Block& b) { refs_block(b, out); }, [&](StringId n) { out.insert(n); },
      [&](const RawFunction& f) { function_free_refs(f, out); }, [](const RawFunction&) {});
}

void refs_block(const Block& block, NameSet& out) {
  for (const Stmt& s : block) {
    preparation_checkpoint();
    refs_stmt(s, out);
  }
}

// ---- cell scan

void cells_block(const Block& block, const NameSet& scope, NameSet& out);
void cells_expr(const ExprNode& e, const NameSet& scope, NameSet& out);

// Returns `s` without the parameters and without the names in `a` and `g`, keeping the order of
// `s`. A null `a` or `g` removes nothing; lambdas pass null for both because their body has no
// statements that could assign or declare.
NameSet minus(const NameSet& s, const std::vector<StringId>& params, const NameSet* a,
              const NameSet* g) {
  NameSet out;
  for (StringId n : s) {
    if (std::find(params.begin(), params.end(), n) != params.end()) continue;
    if ((a && a->contains(n)) || (g && g->contains(n))) continue;
    out.insert(n);
  }
  return out;
}

// A nested function, class body (`body`) or lambda (`lambda_body`) captures from `scope`.
void capture_step(const RawSignature& sig, const Block* body, const ExprNode* lambda_body,
                  const NameSet& scope, NameSet& out) {
  // Names read by a default count as captures: with x in scope, `lambda y=x: y` adds x although
  // the lambda's body never reads it. Using refs also covers a lambda inside a default, since refs
  // reports what that lambda leaves free.
  each_default(sig, [&](const ExprNode& d) {
    NameSet r;
    refs(d, r);
    for (StringId n : r)
      if (scope.contains(n)) out.insert(n);
  });
  NameSet r;
  std::vector<StringId> params = param_names(sig);
  auto is_param = [&](StringId n) {
    return std::find(params.begin(), params.end(), n) != params.end();
  };
  if (body) {
    refs_block(*body, r);
    ScopeInfo info;
    bindings(*body, info);
    // A name is captured directly if the body, or a function nested in it, refers to it and the
    // body does not supply it itself. With scope {a, b} and `def g(a): return a + b`, only b is
    // added.
    for (StringId n : r)
      if (!info.assigned_names.contains(n) && !is_param(n) && !info.global_names.contains(n) &&
          scope.contains(n))
        out.insert(n);
    // A nonlocal name that the body assigns is rejected by the loop above because it is in
    // assigned_names, and one that is only assigned is not a reference at all. The declaration
    // alone is enough to make it a capture.
    for (StringId n : info.nonlocal_names)
      if (scope.contains(n)) out.insert(n);
    // Deeper bodies are searched with the names this body rebinds removed, as those would be
    // captured from here and not from `scope`. With scope {a, b} and a parameter a, functions
    // further in can only add b. An empty set ends the descent, since nothing is left to capture.
    NameSet reduced = minus(scope, params, &info.assigned_names, &info.global_names);
    if (!reduced.empty()) cells_block(*body, reduced, out);
  } else {
    refs(*lambda_body, r);
    for (StringId n : r)
      if (!is_param(n) && scope.contains(n)) out.insert(n);
    NameSet reduced = minus(scope, params, nullptr, nullptr);
    if (!reduced.empty()) cells_expr(*lambda_body, reduced, out);
  }
}

// Looks for lambdas in the objects and indexes of element targets. Plain and starred names match
// no branch and capture nothing.
void cells_target(const UnpackTarget& t, const NameSet& scope, NameSet& out) {
  if (const auto* tup = std::get_if<target::Tuple>(&t.v)) {
    for (const UnpackTarget& i : tup->items) cells_target(i, scope, out);
  } else if (const auto* s = std::get_if<target::Subscript>(&t.v)) {
    cells_expr(*s->object, scope, out);
    cells_expr(*s->index, scope, out);
  } else if (const auto* a = std::get_if<target::Attr>(&t.v)) {
    cells_expr(*a->object, scope, out);
  }
}

// Walks down to the lambdas in `e` and lets capture_step decide what they take from `scope`. A
// plain name adds nothing, because code running directly in a scope uses its variables without
// capturing them.
void cells_expr(const ExprNode& e, const NameSet& scope, NameSet& out) {
  if (const auto* l = std::get_if<ex::LambdaRaw>(&e.expr)) {
    capture_step(l->signature, nullptr, &*l->body, scope, out);
    return;
  }
  if (std::holds_alternative<ex::Lambda>(e.expr)) lambda_stop();
  if (const auto* n = std::get_if<ex::NamedExpr>(&e.expr)) {
    cells_expr(*n->value, scope, out);
    return;
  }
  CompParts comp = comp_parts(e);
  if (comp.gens) {
    for (const Comprehension& g : *comp.gens) {
      cells_expr(*g.iter, scope, out);
      for (const ExprNode& c : g.ifs) cells_expr(c, scope, out);
    }
    for (const ExprNode* el : comp.elements) cells_expr(*el, scope, out);
    return;
  }
  each_plain_child(e, [&](const ExprNode& c) { cells_expr(c, scope, out); });
}

// Walks nested blocks with the same `scope` and hands definitions to capture_step. The target of
// an augmented assignment is ignored, as reading it in its own scope is no capture. A class body
// has no parameters or defaults, so it gets an empty signature.
void cells_stmt(const Stmt& s, const NameSet& scope, NameSet& out) {
  each_stmt_part(
      s, [&](const ExprNode& e) { cells_expr(e, scope, out); },
      [&](const UnpackTarget& t) { cells_target(t, scope, out); },
      [&](const Block& b) { cells_block(b, scope, out); }, [](StringId) {},
      [&](const RawFunction& f) { capture_step(f.signature, &f.body, nullptr, scope, out); },
      [&](const RawFunction& f) { capture_step(RawSignature{}, &f.body, nullptr, scope, out); });
}

void cells_block(const Block& block, const NameSet& scope, NameSet& out) {
  for (const Stmt& s : block) {
    preparation_checkpoint();
    cells_stmt(s, scope, out);
  }
}

std::string name_text(const Preparer& p, StringId n) { return std::string(p.interns->get_str(n)); }

}  // namespace

// The order is fixed: positional-only, ordinary, `*args`, keyword-only, `**kwargs`. For `def f(a,
// /, b, *c, d, **e)` the result is a, b, c, d, e. new_function appends parameters in this order
// and build_closure_lists records positions in the same kind of list, so a change here shifts
// both.
std::vector<StringId> param_names(const RawSignature& sig) {
  std::vector<StringId> out;
  out.reserve(sig.posonly.size() + sig.args.size() + sig.kwonly.size() + 2);
  for (const RawParam& p : sig.posonly) out.push_back(p.name);
  for (const RawParam& p : sig.args) out.push_back(p.name);
  if (sig.var_args) out.push_back(*sig.var_args);
  for (const RawParam& p : sig.kwonly) out.push_back(p.name);
  if (sig.var_kwargs) out.push_back(*sig.var_kwargs);
  return out;
}

NameSet walrus_targets(const ExprNode& e) {
  NameSet out;
  collect_walrus(e, out);
  return out;
}

// Works in three passes whose order matters: bindings must be complete before the locals are
// known, and the cell and free names are both judged against the locals. For parameter a and the
// body `b = a` followed by `def g(): return b + c`, the locals are a, b and g, the cell name is b
// and the free name is c.
ScopeInfo analyze_scope(const Block& body, const std::vector<StringId>& params) {
  ScopeInfo info;
  bindings(body, info);
  NameSet locals;
  for (StringId p : params)
    if (!info.global_names.contains(p)) locals.insert(p);
  // Names declared nonlocal are not removed here, so one that is also assigned counts as a local
  // and may turn up in cell_names. new_function sorts that out when it hands out slots.
  for (StringId n : info.assigned_names)
    if (!info.global_names.contains(n)) locals.insert(n);
  cells_block(body, locals, info.cell_names);
  NameSet r;
  refs_block(body, r);
  // What is left over is merely unresolved in this body. It may belong to an enclosing function,
  // but a module global read without a declaration lands here as well.
  for (StringId n : r)
    if (!locals.contains(n) && !info.global_names.contains(n) && !info.nonlocal_names.contains(n))
      info.free_names.insert(n);
  return info;
}

// Collects the names that a body nested at this point could capture. At module level there is no
// function scope, so only the targets of open comprehensions are returned; module names are not
// captured.
NameSet visible_names(const Preparer& p) {
  NameSet out;
  if (const FunctionScope* f = p.function_scope.get()) {
    NameSet all;
    // Names bound in a class body are not visible to the functions inside it, so only what the
    // class itself captured is offered, along with the outer names in `capturable`. In a function,
    // its locals and every name that already has a slot count too.
    if (p.is_class_body) {
      for (const auto& [n, slot] : f->free_vars.entries()) all.insert(n);
    } else {
      all.insert_all(f->local_names);
      for (StringId n : f->names.names()) all.insert(n);
    }
    all.insert_all(f->capturable);
    // A name declared global here refers to the module, so it must not be offered for capture even
    // if an outer function binds the same name.
    for (StringId n : all)
      if (!f->global_names.contains(n)) out.insert(n);
  }
  // Comprehension targets are added after the global filter, so a target stays visible even when
  // the function declares the same name global.
  for (const CompScope& c : p.comp_scopes)
    for (const CompScope::Entry& e : c.entries) out.insert(e.name);
  return out;
}

// Builds the child's names in a fixed order: parameters, cells, nonlocal names, then candidates.
// With parameters a and b, cell names b and c, nonlocal n and candidate x, the appends run a, b,
// b, c, n, x. The captured parameter b is appended twice, and build_closure_lists later links its
// cell to the parameter position. `parent` is only read.
Converted<std::unique_ptr<Preparer>> new_function(const std::vector<StringId>& params,
                                                  const CodeRange& at, const ScopeInfo& info,
                                                  const NameSet& candidates, const Preparer& parent,
                                                  const NameSet& visible) {
  auto scope = std::make_unique<FunctionScope>();
  NameMap& names = scope->names;
  for (StringId p : params) {
    if (names.find(p))
      return syntax_fail(
          at, fmt::format("duplicate argument '{}' in function definition", name_text(parent, p)));
    names.append(p);
  }
  auto append = [&](StringId n, SlotMap& into) -> Converted<void> {
    // The limit is tested before the append, so a full scope is reported as a syntax error at `at`
    // and gains no further name.
    if (names.size() >= kMaxNamesPerScope) return syntax_fail(at, too_many_names_message());
    into.insert(n, names.append(n));
    return {};
  };
  // analyze_scope can list an assigned nonlocal name as a cell when a deeper function uses it.
  // Such a name, like a candidate, is captured from outside and gets its slot in the loops below;
  // without these tests it would end up in both cell_vars and free_vars.
  for (StringId n : info.cell_names)
    if (!info.nonlocal_names.contains(n) && !candidates.contains(n))
      QOR_TRY(append(n, scope->cell_vars));
  for (StringId n : info.nonlocal_names) QOR_TRY(append(n, scope->free_vars));
  for (StringId n : candidates) QOR_TRY(append(n, scope->free_vars));
  scope->global_names = info.global_names;
  // Parameters are missing from this set unless the body also assigns them. Code that asks whether
  // a name is bound here therefore has to look in `names` too, as visible_names and
  // build_closure_lists do.
  scope->local_names = info.assigned_names;
  scope->capturable = visible;
  auto child = std::make_unique<Preparer>();
  child->interns = parent.interns;
  child->module_names = parent.module_names;
  child->comp_iter_depth = parent.comp_iter_depth;
  child->function_scope = std::move(scope);
  return child;
}

// Connects a prepared child to the scope that creates it, in two passes: the first makes sure that
// `e` can supply each captured name, the second writes the lists. The first pass may add cells and
// captured variables to `e`, so the lists of `e` itself must be built after those of the bodies
// inside it. `params` are the child's parameters in param_names order.
Converted<ClosureLists> build_closure_lists(Preparer& e, const FunctionScope& child,
                                            const std::vector<StringId>& params,
                                            const CodeRange& at) {
  // Searches from the innermost comprehension outwards, so that an inner target hides an outer one
  // of the same name.
  auto comp_entry = [&](StringId n) -> CompScope::Entry* {
    for (std::size_t i = e.comp_scopes.size(); i-- > 0;)
      if (CompScope::Entry* x = e.comp_scopes[i].find(n)) return x;
    return nullptr;
  };
  FunctionScope* f = e.function_scope.get();
  for (const auto& [n, slot] : child.free_vars.entries()) {
    if (CompScope::Entry* x = comp_entry(n)) {
      // A comprehension target hides any variable of the function with the same name, so the
      // function scope is not consulted and gains no cell.
      x->captured = true;
      continue;
    }
    // Without a function scope only a comprehension target can supply the name; anything else
    // reaches the fault in the second pass.
    if (!f) continue;
    if (f->cell_vars.find(n) || f->free_vars.find(n)) continue;
    // A variable bound here that was not yet a cell becomes one now. This test comes before the
    // one on `capturable`, so a local wins over a variable of the same name further out.
    if (f->local_names.contains(n) || f->names.find(n)) {
      auto s = QOR_TRY(name_slot_lookup(f->names, n, at));
      f->cell_vars.insert(n, s);
      continue;
    }
    // The name belongs to a scope further out, so `e` has to capture it too in order to pass it
    // on. This arises when an inner function declares `nonlocal x` and only assigns x: refs does
    // not report x for the function in between, which then learns of it here. Its own closure
    // lists later ask the next scope for x.
    if (f->capturable.contains(n)) {
      auto s = QOR_TRY(name_slot_lookup(f->names, n, at));
      f->free_vars.insert(n, s);
      continue;
    }
    throw qor::InternalFault(fmt::format(
        "bubble-up captured '{}' that is bound nowhere — scope analysis bug", name_text(e, n)));
  }
  ClosureLists out;
  // A copy, because the child's map must keep its insertion order. Sorting by slot is needed since
  // variables added while deeper bodies were handled stand at the end of the map whatever their
  // slot.
  auto free = child.free_vars.entries();
  std::sort(free.begin(), free.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [n, slot] : free) {
    // free_slots and closure_sources grow in step: entry i of one is the child's slot for the
    // value that entry i of the other locates in the enclosing scope. Every path below adds one
    // source or throws.
    out.free_slots.push_back(slot);
    if (CompScope::Entry* x = comp_entry(n)) {
      x->captured = true;
      // The flag tells the two kinds of slot apart: true for a comprehension slot, false for a
      // slot of the function scope. The lookup order matches the first pass, so a name resolves to
      // the variable that was prepared for it there.
      out.closure_sources.push_back(ClosureSource{true, x->slot});
    } else if (auto s = f ? f->cell_vars.find(n) : std::nullopt) {
      out.closure_sources.push_back(ClosureSource{false, *s});
    } else if (auto s2 = f ? f->free_vars.find(n) : std::nullopt) {
      out.closure_sources.push_back(ClosureSource{false, *s2});
    } else {
      throw qor::InternalFault(fmt::format(
          "free_var '{}' not found in enclosing scope's cells, comprehension targets, or globals",
          name_text(e, n)));
    }
  }
  auto cells = child.cell_vars.entries();
  std::sort(cells.begin(), cells.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  // cell_slots and cell_param_indexes are parallel as well. A cell that is a parameter records its
  // position and any other cell records nullopt: with parameters a, b, c and cells b and d, the
  // indexes are 1 and nullopt when b has the lower slot.
  for (const auto& [n, slot] : cells) {
    out.cell_slots.push_back(slot);
    auto it = std::find(params.begin(), params.end(), n);
    out.cell_param_indexes.push_back(
        it == params.end() ? std::nullopt
                           : std::optional<uint32_t>(static_cast<uint32_t>(it - params.begin())));
  }
  return out;
}

}  // namespace qor::interp
