// Statement conversion: which Python statements the interpreter accepts and what each becomes.

#include <fmt/format.h>

#include <array>

#include "qor/interpreter/front/deadline.hpp"
#include "qor/interpreter/front/prepare/convert.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using K = ast::StmtKind;
using E = ast::ExprKind;

// Turns the parser's statements into the interpreter's own statement nodes and settles which
// Python constructs are accepted, dropped or refused with an error. Control enters through
// convert_statements, which spends one nesting level per statement and hands it to the kind switch
// in convert_statement; compound statements call back into convert_statements for their bodies.
// The PrepareContext passed along holds the shared state: source text, interned names and the
// remaining nesting budget. A level taken from that budget has to be given back on success and on
// failure alike, or later siblings would be refused too early. Unpack targets have one recursive
// walk whose two flags decide which element forms are allowed.
Converted<Stmt> convert_assign(PrepareContext& c, const ast::AssignStmt& s);

// Serves plain assignments with one target and annotated assignments that have a value. The target
// is converted before the value, so when both are invalid the target's error is the one reported.
Converted<Stmt> single_assign(PrepareContext& c, const ast::Expr& target,
                              const ast::Expr& value_expr) {
  auto t = QOR_TRY(convert_target(c, target));
  auto value = QOR_TRY(convert_expr_guarded(c, value_expr));
  // The kind of converted target picks the statement node. Target parts were boxed for
  // AssignTarget, while the statement nodes take them unboxed, hence the moves out of `*tv.object`
  // and `*tv.index`. `t` is used up afterwards.
  return std::visit(
      [&](auto& tv) -> Stmt {
        using T = std::decay_t<decltype(tv)>;
        if constexpr (std::is_same_v<T, assign::Name>) {
          return Stmt{st::Assign{tv.ident, std::move(value)}};
        } else if constexpr (std::is_same_v<T, assign::Attr>) {
          return Stmt{st::AssignAttr{tv.position, std::move(*tv.object), std::move(tv.attr),
                                     std::move(value)}};
        } else if constexpr (std::is_same_v<T, assign::Subscript>) {
          return Stmt{st::AssignSubscript{tv.position, std::move(*tv.object), std::move(*tv.index),
                                          std::move(value)}};
        } else {
          return Stmt{st::AssignUnpack{tv.position, std::move(tv.items), std::move(value)}};
        }
      },
      t.v);
}

Converted<Stmt> convert_assign(PrepareContext& c, const ast::AssignStmt& s) {
  if (s.targets.empty()) return syntax_fail(c.range(s.range), "Assignment with no targets");
  // A single target gets its own statement form; two or more, as in `a = b = 1`, share one
  // AssignChain with the targets kept in source order and the value converted once.
  if (s.targets.size() == 1) return single_assign(c, *s.targets[0], *s.value);
  std::vector<AssignTarget> targets;
  for (const ast::Expr* t : s.targets) {
    auto target = QOR_TRY(convert_target(c, *t));
    targets.push_back(std::move(target));
  }
  auto value = QOR_TRY(convert_expr_guarded(c, *s.value));
  return Stmt{st::AssignChain{std::move(targets), std::move(value)}};
}

// Handles `x op= v` for names, attributes and subscripts. Anything else falls through to
// convert_name_target, so `a, b += 1` fails with "Expected name, got tuple".
Converted<Stmt> convert_aug_assign(PrepareContext& c, const ast::AugAssignStmt& s) {
  auto value = QOR_TRY(convert_expr_guarded(c, *s.value));
  // The cast carries the number over unchanged, so the parser's operator enumeration and Operator
  // must keep matching values; reordering one alone would silently change the operation.
  auto op = static_cast<Operator>(s.op);
  const ast::Expr& t = *s.target;
  if (t.kind == E::Attribute) {
    const auto& a = static_cast<const ast::AttributeExpr&>(t);
    auto object = QOR_TRY(convert_expr_guarded(c, *a.value));
    StringId attr = c.intern(a.attr.name);
    return Stmt{st::AugAssignAttr{c.range(t.range), std::move(object), attr, op, std::move(value)}};
  }
  if (t.kind == E::Subscript) {
    const auto& sub = static_cast<const ast::SubscriptExpr&>(t);
    auto object = QOR_TRY(convert_expr_guarded(c, *sub.value));
    auto index = QOR_TRY(convert_expr_guarded(c, *sub.slice));
    return Stmt{st::AugAssignSubscript{c.range(t.range), std::move(object), std::move(index), op,
                                       std::move(value)}};
  }
  auto name = QOR_TRY(convert_name_target(c, t));
  return Stmt{st::AugAssign{name, op, std::move(value)}};
}

// The target of a `for` statement: like an unpack target, but the elements of a tuple target may
// also be attributes and subscripts.
Converted<UnpackTarget> convert_for_target(PrepareContext& c, const ast::Expr& e);

// Flattens an elif chain first and rebuilds it from the inside out in a loop. The parser nests
// each elif inside the previous orelse, so recursing would deepen the call stack with every
// clause.
Converted<Stmt> convert_if(PrepareContext& c, const ast::IfStmt& s) {
  auto test = QOR_TRY(convert_expr_guarded(c, *s.test));
  auto body = QOR_TRY(convert_statements(c, s.body));
  // The elif clauses, outermost first; the last clause's orelse is the else body.
  std::vector<const ast::IfStmt*> elifs;
  // `tail` points at the orelse still to be examined. When the loop stops it is the final else
  // body, which may be empty and then converts to an empty Block.
  const ast::Body* tail = &s.orelse;
  while (tail->size() == 1 && (*tail)[0]->kind == K::If) {
    const auto* e = static_cast<const ast::IfStmt*>((*tail)[0]);
    // An `else:` block holding only an `if` statement is no elif clause.
    if (c.source.substr(e->range.start, 4) != "elif") break;
    // For `if a: elif b: elif c: else: d`, the list ends up as b, c and `tail` is the body holding
    // d.
    elifs.push_back(e);
    tail = &e->orelse;
  }
  // The else body is converted before the elif clauses because it becomes the innermost orelse. An
  // error in it is therefore reported ahead of an error in an elif.
  auto running = QOR_TRY(convert_statements(c, *tail));
  uint16_t kept = 0;
  // `kept` counts the levels this chain holds. Every exit after this point has to call give_back,
  // which is why the loop checks its results by hand instead of returning early through QOR_TRY.
  auto give_back = [&] { c.depth_budget = static_cast<uint16_t>(c.depth_budget + kept); };
  // Runs from the last elif to the first. With clauses b and c, the first pass builds `if c`
  // around the else body and the second builds `if b` around that result.
  for (std::size_t i = elifs.size(); i-- > 0;) {
    const ast::IfStmt& e = *elifs[i];
    if (c.depth_budget == 0) {
      give_back();
      return syntax_fail(c.range(e.test->range), std::string(kTooDeep));
    }
    // The level stays taken until the whole chain is done, so a long chain uses up budget like
    // real nesting. With 199 levels left, the 199th clause processed takes the last one and its
    // own test then fails as too deeply nested.
    --c.depth_budget;
    ++kept;
    auto t = convert_expr_guarded(c, *e.test);
    if (!t) {
      give_back();
      return std::unexpected(std::move(t).error());
    }
    auto b = convert_statements(c, e.body);
    if (!b) {
      give_back();
      return std::unexpected(std::move(b).error());
    }
    Block next;
    next.push_back(Stmt{st::If{std::move(*t), std::move(*b), std::move(running)}});
    running = std::move(next);
  }
  give_back();
  return Stmt{st::If{std::move(test), std::move(body), std::move(running)}};
}

// Rewrites `with a, b: body` as `with a:` holding `with b: body`, so a With node carries exactly
// one context manager. All the nodes made here share the position of the whole statement.
Converted<Stmt> convert_with(PrepareContext& c, const ast::WithStmt& s) {
  CodeRange pos = c.range(s.range);
  if (s.items.empty())
    return syntax_fail(pos, "with statement requires at least one context manager");
  // The body is converted before the context expressions, so its errors are reported first even
  // though it comes later in the source.
  auto body = QOR_TRY(convert_statements(c, s.body));
  struct Item {
    ExprNode context;
    std::optional<UnpackTarget> target;
  };
  std::vector<Item> items;
  for (const ast::WithItem& item : s.items) {
    auto context = QOR_TRY(convert_expr_guarded(c, *item.context_expr));
    std::optional<UnpackTarget> target;
    if (item.optional_vars) {
      // This is the stricter target form: attributes and subscripts are rejected, so `with f() as
      // a.b` fails as an invalid unpacking target.
      auto t = QOR_TRY(convert_unpack_target(c, *item.optional_vars));
      target = std::move(t);
    }
    items.push_back(Item{std::move(context), std::move(target)});
  }
  uint16_t kept = 0;
  // Wraps from the last item to the first, which leaves the first context manager outermost and so
  // entered first.
  for (std::size_t i = items.size(); i-- > 0;) {
    // The innermost With needs no extra level, since the statement itself already paid for one.
    // Three items thus need two free levels; with one left, the second item takes it and the first
    // one fails after the level is returned.
    if (i + 1 < items.size()) {
      if (c.depth_budget == 0) {
        c.depth_budget = static_cast<uint16_t>(c.depth_budget + kept);
        return syntax_fail(pos, std::string(kTooDeep));
      }
      --c.depth_budget;
      ++kept;
    }
    Block wrapped;
    wrapped.push_back(Stmt{
        st::With{pos, std::move(items[i].context), std::move(items[i].target), std::move(body)}});
    // `body` was moved into the new node just above and is refilled here, so the next pass wraps
    // what this pass built.
    body = std::move(wrapped);
  }
  c.depth_budget = static_cast<uint16_t>(c.depth_budget + kept);
  // With at least one item, checked at the top, `body` now holds a single statement: the outermost
  // With.
  return std::move(body[0]);
}

// Converts the parts in source order: body, handlers, else, finally. Missing else and finally
// clauses come through as empty Blocks, and a bare `except:` leaves the handler's type unset.
Converted<Stmt> convert_try(PrepareContext& c, const ast::TryStmt& s) {
  if (s.is_star) return refuse(c.range(s.range), "exception groups (try*/except*)");
  auto body = QOR_TRY(convert_statements(c, s.body));
  std::vector<ExceptHandler> handlers;
  for (const ast::ExceptHandler* h : s.handlers) {
    ExceptHandler out;
    if (h->type) {
      auto type = QOR_TRY(convert_boxed(c, *h->type));
      out.type = std::move(type);
    }
    if (h->name) out.name = c.ident(h->name->name, h->name->range);
    auto hbody = QOR_TRY(convert_statements(c, h->body));
    out.body = std::move(hbody);
    handlers.push_back(std::move(out));
  }
  auto orelse = QOR_TRY(convert_statements(c, s.orelse));
  auto finalbody = QOR_TRY(convert_statements(c, s.finalbody));
  return Stmt{
      st::Try{std::move(body), std::move(handlers), std::move(orelse), std::move(finalbody)}};
}

constexpr std::array<std::string_view, 9> kFutureFeatures = {
    "division",       "generators",     "annotations",     "nested_scopes",   "with_statement",
    "print_function", "generator_stop", "absolute_import", "unicode_literals"};

// Handles three cases: relative imports fail, `__future__` imports are checked and then vanish,
// and the rest become an ImportFrom node with one entry per imported name.
Converted<Stmt> convert_import_from(PrepareContext& c, const ast::ImportFromStmt& s) {
  CodeRange pos = c.range(s.range);
  if (s.level > 0 || s.module.empty())
    return convert_fail(ParseConvertError::Kind::Import, pos,
                        "attempted relative import with no known parent package");
  if (s.module == "__future__") {
    // The first bad name ends the conversion. `division` passes, `division as d` is refused as
    // unsupported, and an unknown name such as `foo` is a syntax error.
    for (const ast::Alias* a : s.names) {
      bool known = false;
      for (std::string_view f : kFutureFeatures) known = known || f == a->name;
      if (known && !a->asname) continue;
      CodeRange at = c.range(a->range);
      if (known) return refuse(at, "aliasing a `__future__` feature");
      if (a->name == "barry_as_FLUFL")
        return refuse(at, fmt::format("the '{}' future feature", a->name));
      return syntax_fail(at, fmt::format("future feature {} is not defined", a->name));
    }
    // Accepted future features change nothing in the converted tree and bind no names; Pass merely
    // fills the statement's place.
    return Stmt{st::Pass{}};
  }
  StringId module = c.intern(s.module);
  std::vector<ImportFromName> names;
  for (const ast::Alias* a : s.names) {
    if (a->name == "*")
      return convert_fail(ParseConvertError::Kind::Unsupported, pos,
                          "Wildcard imports (`from ... import *`) are not supported");
    StringId name = c.intern(a->name);
    // Without an alias the name serves as its own binding: `from m import a as b` gives name a and
    // binding b, `from m import a` gives a for both. The bindings carry the range of the whole
    // statement.
    StringId binding = a->asname ? c.intern(a->asname->name) : name;
    names.push_back(ImportFromName{name, Identifier{binding, pos, NameScope::Local, std::nullopt}});
  }
  return Stmt{st::ImportFrom{pos, module, std::move(names)}};
}

Converted<Stmt> convert_import(PrepareContext& c, const ast::ImportStmt& s) {
  CodeRange pos = c.range(s.range);
  std::vector<ImportName> names;
  for (const ast::Alias* a : s.names) {
    StringId module = c.intern(a->name);
    // `import a.b` binds the top-level package `a`; `import a.b as c` binds `c` to `a.b`.
    StringId binding;
    if (a->asname) {
      binding = c.intern(a->asname->name);
    } else {
      // Without a dot, find returns npos and substr keeps the entire name, so `import a` needs no
      // separate case.
      std::string_view top = a->name.substr(0, a->name.find('.'));
      binding = c.intern(top);
    }
    names.push_back(ImportName{Identifier{binding, pos, NameScope::Local, std::nullopt}, module});
  }
  return Stmt{st::Import{std::move(names)}};
}

// Shared by `global` and `nonlocal`. T must be constructible from a position followed by a list of
// names. The names are cut from the source text by their ranges, so those offsets have to refer to
// `c.source`.
template <class T>
Stmt names_stmt(PrepareContext& c, const ast::NamesStmt& s) {
  T out{c.range(s.range), {}};
  for (const ast::Ident& n : s.names)
    out.names.push_back(c.intern(c.source.substr(n.range.start, n.range.end - n.range.start)));
  return Stmt{std::move(out)};
}

}  // namespace

Converted<void> take_level(PrepareContext& c, ast::Range at) {
  // Nothing is taken on failure, so a caller must give a level back only after this succeeds.
  if (c.depth_budget == 0) return syntax_fail(c.range(at), std::string(kTooDeep));
  --c.depth_budget;
  return {};
}

// Converts a body in order and stops at the first failing statement. An empty body gives an empty
// Block, which callers rely on for absent else and finally clauses.
Converted<Block> convert_statements(PrepareContext& c, const ast::Body& body) {
  Block out;
  out.reserve(body.size());
  for (const ast::Stmt* s : body) {
    preparation_checkpoint();
    QOR_TRY(take_level(c, s->range));
    auto r = convert_statement(c, *s);
    // The level is returned before the result is looked at, so a failed statement leaves the
    // budget as it was. Siblings do not add up: a thousand statements in a row hold one level at a
    // time.
    give_level(c);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Converts decorators, then parameters, then the body. With `with_decorators` false the decorator
// list is left empty and the parsed decorators are neither converted nor checked. `async def` is
// accepted and recorded as a flag.
Converted<Stmt> convert_function_def(PrepareContext& c, const ast::FunctionDefStmt& f,
                                     bool with_decorators) {
  std::vector<ExprNode> decorators;
  if (with_decorators) {
    auto d = QOR_TRY(convert_expr_list(c, f.decorators));
    decorators = std::move(d);
  }
  auto signature = QOR_TRY(convert_params(c, *f.args));
  Identifier name = c.ident(f.name.name, f.name.range);
  auto body = QOR_TRY(convert_statements(c, f.body));
  return Stmt{st::FunctionDef{RawFunction{std::move(signature), std::move(body), name, f.is_async},
                              std::move(decorators)}};
}

// Dispatches on the statement's kind, and each static_cast relies on that kind matching the node's
// real type. It takes no nesting level itself; convert_statements has done so before calling.
Converted<Stmt> convert_statement(PrepareContext& c, const ast::Stmt& s) {
  CodeRange pos = c.range(s.range);
  switch (s.kind) {
    case K::FunctionDef:
      return convert_function_def(c, static_cast<const ast::FunctionDefStmt&>(s), true);
    case K::ClassDef:
      return convert_class_def(c, static_cast<const ast::ClassDefStmt&>(s));
    case K::Return: {
      const auto& r = static_cast<const ast::ValueStmt&>(s);
      st::Return out;
      if (r.value) {
        auto v = QOR_TRY(convert_boxed(c, *r.value));
        out.value = std::move(v);
      }
      return Stmt{std::move(out)};
    }
    case K::Delete:
      // Refusals pass only the construct's phrase; the fixed prefix is added when the message for
      // the user is built.
      return refuse(pos, "the 'del' statement");
    case K::TypeAlias:
      return refuse(pos, "type aliases");
    case K::Assign:
      return convert_assign(c, static_cast<const ast::AssignStmt&>(s));
    case K::AugAssign:
      return convert_aug_assign(c, static_cast<const ast::AugAssignStmt&>(s));
    case K::AnnAssign: {
      const auto& a = static_cast<const ast::AnnAssignStmt&>(s);
      // A bare annotation such as `x: int` becomes Pass, and its target is not even converted.
      // With a value, `x: int = 1` becomes the same node as `x = 1`; the annotation is dropped in
      // both cases.
      if (!a.value) return Stmt{st::Pass{}};
      return single_assign(c, *a.target, *a.value);
    }
    case K::For: {
      const auto& f = static_cast<const ast::ForStmt&>(s);
      if (f.is_async) return refuse(pos, "async for loops");
      // A lone attribute or subscript is rejected as a loop target, yet accepted inside a tuple:
      // `for a.b in s` fails while `for a.b, c in s` converts.
      auto target = QOR_TRY(convert_for_target(c, *f.target));
      auto iter = QOR_TRY(convert_expr_guarded(c, *f.iter));
      auto body = QOR_TRY(convert_statements(c, f.body));
      auto orelse = QOR_TRY(convert_statements(c, f.orelse));
      return Stmt{st::For{std::move(target), std::move(iter), std::move(body), std::move(orelse)}};
    }
    case K::While: {
      const auto& w = static_cast<const ast::WhileStmt&>(s);
      auto test = QOR_TRY(convert_expr_guarded(c, *w.test));
      auto body = QOR_TRY(convert_statements(c, w.body));
      auto orelse = QOR_TRY(convert_statements(c, w.orelse));
      return Stmt{st::While{std::move(test), std::move(body), std::move(orelse)}};
    }
    case K::If:
      return convert_if(c, static_cast<const ast::IfStmt&>(s));
    case K::With: {
      const auto& w = static_cast<const ast::WithStmt&>(s);
      if (w.is_async) return refuse(pos, "async context managers (async with)");
      return convert_with(c, w);
    }
    case K::Match:
      return refuse(pos, "pattern matching (match statements)");
    case K::Raise: {
      const auto& r = static_cast<const ast::RaiseStmt&>(s);
      st::Raise out;
      if (r.exc) {
        auto v = QOR_TRY(convert_boxed(c, *r.exc));
        out.exc = std::move(v);
      }
      return Stmt{std::move(out)};
    }
    case K::Try:
      return convert_try(c, static_cast<const ast::TryStmt&>(s));
    case K::Assert: {
      const auto& a = static_cast<const ast::AssertStmt&>(s);
      auto test = QOR_TRY(convert_expr_guarded(c, *a.test));
      st::Assert out{std::move(test), std::nullopt};
      if (a.msg) {
        auto m = QOR_TRY(convert_boxed(c, *a.msg));
        out.msg = std::move(m);
      }
      return Stmt{std::move(out)};
    }
    case K::Import:
      return convert_import(c, static_cast<const ast::ImportStmt&>(s));
    case K::ImportFrom:
      return convert_import_from(c, static_cast<const ast::ImportFromStmt&>(s));
    case K::Global:
      return names_stmt<st::Global>(c, static_cast<const ast::NamesStmt&>(s));
    case K::Nonlocal:
      return names_stmt<st::Nonlocal>(c, static_cast<const ast::NamesStmt&>(s));
    case K::Expr: {
      auto v = QOR_TRY(convert_expr_guarded(c, *static_cast<const ast::ValueStmt&>(s).value));
      return Stmt{st::Expr{std::move(v)}};
    }
    case K::Pass:
      return Stmt{st::Pass{}};
    case K::Break:
      return Stmt{st::Break{pos}};
    case K::Continue:
      return Stmt{st::Continue{pos}};
  }
  // The cases above return for the kinds they handle, so this is reached only by a kind value
  // without a case. It is raised as an internal fault, not reported as an error in the user's
  // source.
  throw qor::InternalFault("statement kind out of range");
}

// Accepts a plain name and takes no nesting level. Other expressions are described by
// expr_kind_word, so `f() += 1` yields "Expected name, got function call".
Converted<Identifier> convert_name_target(PrepareContext& c, const ast::Expr& e) {
  if (e.kind == E::Name) return c.ident(static_cast<const ast::NameExpr&>(e).id, e.range);
  return syntax_fail(c.range(e.range), fmt::format("Expected name, got {}", expr_kind_word(e)));
}

namespace {

// The shared walk of unpack targets; `stores` admits attribute and subscript elements.
Converted<UnpackTarget> unpack_target(PrepareContext& c, const ast::Expr& e, bool stores,
                                      bool element) {
  QOR_TRY(take_level(c, e.range));
  // Returns the level on every path out, including early returns from nested elements. It is
  // declared after take_level has succeeded, so a refused level is not given back.
  struct Give {
    PrepareContext& c;
    ~Give() { give_level(c); }
  } give{c};
  CodeRange pos = c.range(e.range);
  switch (e.kind) {
    case E::Name:
      return UnpackTarget{target::Name{c.ident(static_cast<const ast::NameExpr&>(e).id, e.range)}};
    case E::Starred: {
      const ast::Expr& v = *static_cast<const ast::UnaryValueExpr&>(e).value;
      if (v.kind != E::Name) return syntax_fail(pos, "starred assignment target must be a name");
      return UnpackTarget{
          target::Starred{c.ident(static_cast<const ast::NameExpr&>(v).id, v.range)}};
    }
    case E::List:
    case E::Tuple: {
      const auto& seq = static_cast<const ast::SeqExpr&>(e);
      std::vector<UnpackTarget> items;
      int starred = 0;
      for (const ast::Expr* item : seq.elts) {
        // Nested elements inherit `stores` and are marked as elements, which is what admits `a.b`
        // within a tuple although it is refused on its own.
        auto t = QOR_TRY(unpack_target(c, *item, stores, true));
        // Counts stars directly in this sequence. `*a, (*b, c)` is fine because the inner star
        // sits in a nested Tuple target with its own count, whereas `*a, *b` is rejected.
        if (std::holds_alternative<target::Starred>(t.v)) ++starred;
        items.push_back(std::move(t));
      }
      if (items.empty())
        return syntax_fail(pos, e.kind == E::List ? "empty list in unpack target"
                                                  : "empty tuple in unpack target");
      if (starred > 1) return syntax_fail(pos, "multiple starred expressions in assignment");
      // Lists and tuples unpack alike, so `[a, b]` becomes a Tuple target as well.
      return UnpackTarget{target::Tuple{std::move(items), pos}};
    }
    case E::Attribute:
      if (stores && element) {
        const auto& a = static_cast<const ast::AttributeExpr&>(e);
        auto object = QOR_TRY(convert_boxed(c, *a.value));
        return UnpackTarget{target::Attr{std::move(object), c.intern(a.attr.name), pos}};
      }
      break;
    case E::Subscript:
      if (stores && element) {
        const auto& s = static_cast<const ast::SubscriptExpr&>(e);
        auto object = QOR_TRY(convert_boxed(c, *s.value));
        auto index = QOR_TRY(convert_boxed(c, *s.slice));
        return UnpackTarget{target::Subscript{std::move(object), std::move(index), pos}};
      }
      break;
    default:
      break;
  }
  return syntax_fail(pos, fmt::format("invalid unpacking target: {}", expr_kind_word(e)));
}

}  // namespace

Converted<UnpackTarget> convert_unpack_target(PrepareContext& c, const ast::Expr& e) {
  return unpack_target(c, e, false, false);
}

Converted<UnpackTarget> convert_store_target_element(PrepareContext& c, const ast::Expr& e) {
  return unpack_target(c, e, true, true);
}

namespace {
Converted<UnpackTarget> convert_for_target(PrepareContext& c, const ast::Expr& e) {
  return unpack_target(c, e, true, false);
}
}  // namespace

// Supplies the noun used in error messages about targets. The views refer to string literals, so
// they stay valid for the whole run.
std::string_view expr_kind_word(const ast::Expr& e) {
  switch (e.kind) {
    case E::BoolOp:
      return "boolean expression";
    case E::NamedExpr:
      return "named expression";
    case E::BinOp:
      return "binary expression";
    case E::UnaryOp:
      return "unary expression";
    case E::Lambda:
      return "lambda";
    case E::IfExp:
      return "conditional expression";
    case E::Dict:
      return "dict";
    case E::Set:
      return "set";
    case E::ListComp:
      return "list comprehension";
    case E::SetComp:
      return "set comprehension";
    case E::DictComp:
      return "dict comprehension";
    case E::GeneratorExp:
      return "generator expression";
    case E::Await:
      return "await expression";
    case E::Yield:
      return "yield expression";
    case E::YieldFrom:
      return "yield from expression";
    case E::Compare:
      return "comparison";
    case E::Call:
      return "function call";
    case E::JoinedStr:
      return "f-string";
    case E::TemplateStr:
      return "t-string";
    case E::Constant:
      switch (static_cast<const ast::ConstantExpr&>(e).ckind) {
        case ast::ConstantKind::Str:
          return "string literal";
        case ast::ConstantKind::Bytes:
          return "bytes literal";
        case ast::ConstantKind::True:
        case ast::ConstantKind::False:
          return "boolean literal";
        case ast::ConstantKind::None:
          return "None";
        case ast::ConstantKind::Ellipsis:
          return "...";
        default:
          // Integers of both sizes, floats and imaginary constants share this wording.
          return "number literal";
      }
    case E::Attribute:
      return "attribute";
    case E::Subscript:
      return "subscript";
    case E::Starred:
      return "starred expression";
    case E::Name:
      return "name";
    case E::List:
      return "list";
    case E::Tuple:
      return "tuple";
    case E::Slice:
      return "slice";
  }
  return "expression";
}

}  // namespace qor::interp
