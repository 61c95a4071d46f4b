/*
 * Turns a parsed module into text lines by a depth-first walk, and a token vector into similar
 * lines. TreeDump writes a node's own line (kind, start, end, extras) before those of its
 * children, so the tree's shape shows only through order and offsets. The statement, pattern and
 * expression walkers switch on the node kind and call one another through small helpers, all
 * appending to one shared vector. dump_tree runs a fresh dumper over a module, while dump_tokens
 * keeps its own state. Child order and extras are the format: changing either breaks the
 * line-by-line comparison.
 */
#pragma once
// Writes the parser's tree in the line format of tools/oracle_dump.py, so that it can be
// compared with CPython's ast line by line, and the token stream in its token format.

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "qor/interpreter/front/parse.hpp"
#include "qor/interpreter/front/parse/token.hpp"

namespace qor::interp::test {

// Serves one module: lines is never cleared, so a second call to module would append to the first
// result.
class TreeDump {
 public:
  std::vector<std::string> lines;
  // dump_tree leaves this off. A caller who wants the pieces makes a TreeDump, sets the flag and
  // then calls module.
  bool fstring_parts = false;  // also dump the pieces of f-strings and t-strings

  void module(const ast::Module& m) { body(m.body); }

 private:
  using S = ast::StmtKind;
  using E = ast::ExprKind;

  // Hex keeps text with spaces, newlines or non-ASCII bytes on one line and in one field. Reading
  // through unsigned char gives 0 to 255, so each byte takes two digits: "a\n" becomes 610a.
  static std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  }
  // Writes the bit pattern, not decimal digits, so floats compare exactly and 0.0 differs from
  // -0.0. 1.0 gives 3ff0000000000000.
  static std::string bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return fmt::format("{:016x}", u);
  }
  static const char* ctx(ast::Ctx c) {
    return c == ast::Ctx::Load ? "Load" : c == ast::Ctx::Store ? "Store" : "Del";
  }
  // The enum value is used as an index without a bounds check, so the table must follow the order
  // of ast::BinOperator and grow with it.
  static const char* binop(ast::BinOperator op) {
    static const char* k[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                              "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
    return k[static_cast<int>(op)];
  }
  // Indexed like binop: the names must stay in the order of ast::CmpOperator.
  static const char* cmpop(ast::CmpOperator op) {
    static const char* k[] = {"Eq",  "NotEq", "Lt",    "LtE", "Gt",
                              "GtE", "Is",    "IsNot", "In",  "NotIn"};
    return k[static_cast<int>(op)];
  }
  // For the source "x = y" the target gives "Name 0 1 x Store": the end offset is exclusive. An
  // empty extra adds no trailing space, which would otherwise make the lines differ.
  void line(const char* kind, ast::Range r, const std::string& extra = "") {
    std::string l = fmt::format("{} {} {}", kind, r.start, r.end);
    if (!extra.empty()) l += " " + extra;
    lines.push_back(std::move(l));
  }
  // For nodes that carry no position in CPython's ast, such as arguments and withitem. The two
  // dashes keep the extra in the same column as in positioned lines.
  void noline(const char* kind, const std::string& extra = "") {
    lines.push_back(extra.empty() ? fmt::format("{} - -", kind)
                                  : fmt::format("{} - - {}", kind, extra));
  }

  // Writes no line for the block itself, so a body and the orelse after it follow each other
  // without a marker.
  void body(const ast::Body& b) {
    for (ast::Stmt* s : b) stmt(s);
  }
  // Skips null entries, which stand where CPython's ast has None: the key of a `**` item in a
  // dict, or the default of a keyword-only parameter that has none.
  void exprs(const ast::List<ast::Expr*>& l) {
    for (ast::Expr* e : l)
      if (e) expr(e);
  }
  void opt(ast::Expr* e) {
    if (e) expr(e);
  }
  void arg(const ast::Arg* a) {
    line("arg", a->range, std::string(a->name.name));
    opt(a->annotation);
  }
  // Follows the field order of CPython's ast.arguments, not source order. For `def f(a, b=1, *,
  // c=2)` the lines are a, b, c, then 2, then 1, because kw_defaults comes before defaults.
  void arguments(const ast::Arguments* a) {
    noline("arguments");
    for (auto* x : a->posonly) arg(x);
    for (auto* x : a->args) arg(x);
    if (a->vararg) arg(a->vararg);
    for (auto* x : a->kwonly) arg(x);
    exprs(a->kw_defaults);
    if (a->kwarg) arg(a->kwarg);
    exprs(a->defaults);
  }
  void keyword(const ast::Keyword* k) {
    // A null name means `**mapping`. No identifier can be spelled "**", so the two cases stay
    // distinct.
    line("keyword", k->range, k->arg ? std::string(k->arg->name) : "**");
    expr(k->value);
  }
  void comprehensions(const ast::List<ast::Comprehension*>& gens) {
    for (auto* c : gens) {
      // Always says async or sync, unlike For and With, which write nothing for the plain form.
      noline("comprehension", c->is_async ? "async" : "sync");
      expr(c->target);
      expr(c->iter);
      exprs(c->ifs);
    }
  }
  void type_params(const ast::List<ast::TypeParam*>& ps) {
    // Indexed by the parameter's kind, so the order must match that enum.
    static const char* k[] = {"TypeVar", "ParamSpec", "TypeVarTuple"};
    for (auto* p : ps) {
      line(k[static_cast<int>(p->kind)], p->range, std::string(p->name.name));
      opt(p->bound);
      opt(p->default_value);
    }
  }

  // Calls itself for format specs, which are element lists too: `{x:{w}}` gives Field, Name x,
  // Spec, Field, Name w.
  void elements(const ast::List<ast::FStringElement>& els) {
    for (const ast::FStringElement& el : els) {
      if (!el.is_field) {
        line("Text", el.range, hex(el.text));
        continue;
      }
      const ast::FStringField* f = el.field;
      // A zero conversion means none was written and becomes "-"; `!r` becomes "r".
      std::string extra = f->conversion ? std::string(1, f->conversion) : "-";
      if (f->debug) extra += fmt::format(" debug[{}|{}]", f->debug_before, f->debug_after);
      line("Field", el.range, extra);
      expr(f->value);
      // Tests the flag, not whether the list is empty, so a spec without elements still gets its
      // Spec line.
      if (f->has_spec) {
        line("Spec", f->spec_range);
        elements(f->spec);
      }
    }
  }

  // There is no default case: a kind missing here would write nothing at all, though compilers can
  // warn about an unhandled enumerator. s must not be null.
  void stmt(const ast::Stmt* s) {
    switch (s->kind) {
      case S::FunctionDef: {
        auto* f = static_cast<const ast::FunctionDefStmt*>(s);
        // CPython has a separate class for async functions; here the kind stays the same and
        // "async " goes before the name.
        line("FunctionDef", s->range, (f->is_async ? "async " : "") + std::string(f->name.name));
        arguments(f->args);
        body(f->body);
        // Decorators come after the body, as in the field order of CPython's ast, although they
        // stand first in the source. Offsets in the dump therefore do not always rise.
        exprs(f->decorators);
        opt(f->returns);
        type_params(f->type_params);
        break;
      }
      case S::ClassDef: {
        auto* c = static_cast<const ast::ClassDefStmt*>(s);
        line("ClassDef", s->range, std::string(c->name.name));
        exprs(c->bases);
        for (auto* k : c->keywords) keyword(k);
        body(c->body);
        exprs(c->decorators);
        type_params(c->type_params);
        break;
      }
      case S::Return:
      case S::Expr: {
        auto* v = static_cast<const ast::ValueStmt*>(s);
        line(s->kind == S::Return ? "Return" : "Expr", s->range);
        // Null for a bare `return`, which then has only its own line.
        opt(v->value);
        break;
      }
      case S::Delete:
        line("Delete", s->range);
        exprs(static_cast<const ast::DeleteStmt*>(s)->targets);
        break;
      case S::Assign: {
        auto* a = static_cast<const ast::AssignStmt*>(s);
        line("Assign", s->range);
        exprs(a->targets);
        expr(a->value);
        break;
      }
      case S::TypeAlias: {
        auto* t = static_cast<const ast::TypeAliasStmt*>(s);
        line("TypeAlias", s->range);
        expr(t->name);
        type_params(t->type_params);
        expr(t->value);
        break;
      }
      case S::AugAssign: {
        auto* a = static_cast<const ast::AugAssignStmt*>(s);
        line("AugAssign", s->range, binop(a->op));
        expr(a->target);
        expr(a->value);
        break;
      }
      case S::AnnAssign: {
        auto* a = static_cast<const ast::AnnAssignStmt*>(s);
        // CPython's simple flag: 1 for `x: int`, 0 for `(x): int` or `a.b: int`.
        line("AnnAssign", s->range, a->simple ? "1" : "0");
        expr(a->target);
        expr(a->annotation);
        opt(a->value);
        break;
      }
      case S::For: {
        auto* f = static_cast<const ast::ForStmt*>(s);
        line("For", s->range, f->is_async ? "async" : "");
        expr(f->target);
        expr(f->iter);
        body(f->body);
        body(f->orelse);
        break;
      }
      case S::While: {
        auto* w = static_cast<const ast::WhileStmt*>(s);
        line("While", s->range);
        expr(w->test);
        body(w->body);
        body(w->orelse);
        break;
      }
      case S::If: {
        auto* i = static_cast<const ast::IfStmt*>(s);
        line("If", s->range);
        expr(i->test);
        body(i->body);
        // CPython's ast holds an elif as an If inside orelse, so the parser's tree needs that
        // shape for the lines to agree.
        body(i->orelse);
        break;
      }
      case S::With: {
        auto* w = static_cast<const ast::WithStmt*>(s);
        line("With", s->range, w->is_async ? "async" : "");
        for (const auto& item : w->items) {
          noline("withitem");
          expr(item.context_expr);
          opt(item.optional_vars);
        }
        body(w->body);
        break;
      }
      case S::Match: {
        auto* m = static_cast<const ast::MatchStmt*>(s);
        line("Match", s->range);
        expr(m->subject);
        for (auto* c : m->cases) {
          noline("match_case");
          pattern(c->pattern);
          opt(c->guard);
          body(c->body);
        }
        break;
      }
      case S::Raise: {
        auto* r = static_cast<const ast::RaiseStmt*>(s);
        line("Raise", s->range);
        opt(r->exc);
        opt(r->cause);
        break;
      }
      case S::Try: {
        auto* t = static_cast<const ast::TryStmt*>(s);
        // "star" marks `except*`; CPython has a separate TryStar class for it.
        line("Try", s->range, t->is_star ? "star" : "");
        body(t->body);
        for (auto* h : t->handlers) {
          // "-" stands for a handler without `as name`. A bare `except:` also has a null type,
          // which opt skips.
          line("ExceptHandler", h->range, h->name ? std::string(h->name->name) : "-");
          opt(h->type);
          body(h->body);
        }
        body(t->orelse);
        body(t->finalbody);
        break;
      }
      case S::Assert: {
        auto* a = static_cast<const ast::AssertStmt*>(s);
        line("Assert", s->range);
        expr(a->test);
        opt(a->msg);
        break;
      }
      case S::Import:
      case S::ImportFrom: {
        // Both import forms end in the same alias loop; each branch writes its header and then
        // points names at its own list.
        const ast::List<ast::Alias*>* names;
        if (s->kind == S::Import) {
          line("Import", s->range);
          names = &static_cast<const ast::ImportStmt*>(s)->names;
        } else {
          auto* f = static_cast<const ast::ImportFromStmt*>(s);
          // `from . import x` gives "- 1": no module, one leading dot. The dash keeps the level in
          // the second field.
          line("ImportFrom", s->range,
               fmt::format("{} {}", f->module.empty() ? "-" : f->module, f->level));
          names = &f->names;
        }
        for (auto* a : *names)
          line("alias", a->range, fmt::format("{} {}", a->name, a->asname ? a->asname->name : "-"));
        break;
      }
      case S::Global:
      case S::Nonlocal: {
        auto* n = static_cast<const ast::NamesStmt*>(s);
        std::string names;
        // The names are plain strings in CPython's ast, without nodes of their own, so they go on
        // the header line: `global a, b` gives "a b".
        for (const auto& id : n->names) names += (names.empty() ? "" : " ") + std::string(id.name);
        line(s->kind == S::Global ? "Global" : "Nonlocal", s->range, names);
        break;
      }
      case S::Pass:
        line("Pass", s->range);
        break;
      case S::Break:
        line("Break", s->range);
        break;
      case S::Continue:
        line("Continue", s->range);
        break;
    }
  }

  void pattern(const ast::Pattern* p) {
    using P = ast::PatternKind;
    switch (p->kind) {
      case P::MatchValue:
        line("MatchValue", p->range);
        expr(static_cast<const ast::MatchValuePattern*>(p)->value);
        break;
      case P::MatchSingleton: {
        // Anything but None and True is written as False, so the parser must put only these three
        // constants here.
        auto v = static_cast<const ast::MatchSingletonPattern*>(p)->value;
        line("MatchSingleton", p->range,
             v == ast::ConstantKind::None   ? "None"
             : v == ast::ConstantKind::True ? "True"
                                            : "False");
        break;
      }
      case P::MatchSequence:
      case P::MatchOr:
        line(p->kind == P::MatchOr ? "MatchOr" : "MatchSequence", p->range);
        // Or-patterns and sequences share one node type, so the cast holds for both kinds.
        for (auto* x : static_cast<const ast::MatchSequencePattern*>(p)->patterns) pattern(x);
        break;
      case P::MatchMapping: {
        auto* m = static_cast<const ast::MatchMappingPattern*>(p);
        // The name after `**` goes on the header line. All keys follow, then all value patterns,
        // so pairs are not interleaved.
        line("MatchMapping", p->range, m->rest ? std::string(m->rest->name) : "-");
        exprs(m->keys);
        for (auto* x : m->patterns) pattern(x);
        break;
      }
      case P::MatchClass: {
        auto* c = static_cast<const ast::MatchClassPattern*>(p);
        // Keyword names are joined on the header line and their patterns come last: `P(0, y=1)`
        // gives extra "y", then the class, 0 and 1.
        std::string names;
        for (const auto& id : c->kwd_attrs)
          names += (names.empty() ? "" : " ") + std::string(id.name);
        line("MatchClass", p->range, names);
        expr(c->cls);
        for (auto* x : c->patterns) pattern(x);
        for (auto* x : c->kwd_patterns) pattern(x);
        break;
      }
      case P::MatchStar: {
        auto* s = static_cast<const ast::MatchStarPattern*>(p);
        line("MatchStar", p->range, s->name ? std::string(s->name->name) : "-");
        break;
      }
      case P::MatchAs: {
        auto* a = static_cast<const ast::MatchAsPattern*>(p);
        // Covers three forms: `_` has neither name nor pattern and gives "-", a capture has only a
        // name, and `p as x` has both.
        line("MatchAs", p->range, a->name ? std::string(a->name->name) : "-");
        if (a->pattern) pattern(a->pattern);
        break;
      }
    }
  }

  // As in stmt, e must not be null; children that may be absent go through opt or exprs. It
  // recurses once per tree level, so a very long left-deep chain costs stack here even though the
  // parser accepts it.
  void expr(const ast::Expr* e) {
    switch (e->kind) {
      case E::BoolOp: {
        auto* b = static_cast<const ast::BoolOpExpr*>(e);
        line("BoolOp", e->range, b->op == ast::BoolOperator::And ? "And" : "Or");
        exprs(b->values);
        break;
      }
      case E::NamedExpr: {
        auto* n = static_cast<const ast::NamedExpr*>(e);
        line("NamedExpr", e->range);
        expr(n->target);
        expr(n->value);
        break;
      }
      case E::BinOp: {
        auto* b = static_cast<const ast::BinOpExpr*>(e);
        line("BinOp", e->range, binop(b->op));
        expr(b->left);
        expr(b->right);
        break;
      }
      case E::UnaryOp: {
        // Indexed by the operator's enum value, so the order must match.
        static const char* k[] = {"Invert", "Not", "UAdd", "USub"};
        auto* u = static_cast<const ast::UnaryOpExpr*>(e);
        line("UnaryOp", e->range, k[static_cast<int>(u->op)]);
        expr(u->operand);
        break;
      }
      case E::Lambda: {
        auto* l = static_cast<const ast::LambdaExpr*>(e);
        line("Lambda", e->range);
        arguments(l->args);
        expr(l->body);
        break;
      }
      case E::IfExp: {
        auto* i = static_cast<const ast::IfExpExpr*>(e);
        line("IfExp", e->range);
        expr(i->test);
        expr(i->body);
        expr(i->orelse);
        break;
      }
      case E::Dict: {
        auto* d = static_cast<const ast::DictExpr*>(e);
        line("Dict", e->range);
        // All keys, then all values. `{1: a, **m}` gives 1, a, m, since the null key of the `**`
        // item is skipped.
        exprs(d->keys);
        exprs(d->values);
        break;
      }
      case E::Set:
        line("Set", e->range);
        exprs(static_cast<const ast::SeqExpr*>(e)->elts);
        break;
      case E::List:
      case E::Tuple:
        // Lists and tuples can be assignment targets, so they carry a context; a set cannot and
        // has none.
        line(e->kind == E::List ? "List" : "Tuple", e->range, ctx(e->ctx));
        exprs(static_cast<const ast::SeqExpr*>(e)->elts);
        break;
      case E::ListComp:
      case E::SetComp:
      case E::GeneratorExp:
      case E::DictComp: {
        auto* c = static_cast<const ast::CompExpr*>(e);
        line(e->kind == E::ListComp       ? "ListComp"
             : e->kind == E::SetComp      ? "SetComp"
             : e->kind == E::GeneratorExp ? "GeneratorExp"
                                          : "DictComp",
             e->range);
        expr(c->elt);
        // Present only when the comprehension has a second expression, as `{k: v for ...}` does.
        opt(c->value);
        comprehensions(c->generators);
        break;
      }
      case E::Await:
      case E::Yield:
      case E::YieldFrom: {
        line(e->kind == E::Await ? "Await" : e->kind == E::Yield ? "Yield" : "YieldFrom", e->range);
        opt(static_cast<const ast::UnaryValueExpr*>(e)->value);
        break;
      }
      case E::Starred:
        line("Starred", e->range, ctx(e->ctx));
        expr(static_cast<const ast::UnaryValueExpr*>(e)->value);
        break;
      case E::Compare: {
        auto* c = static_cast<const ast::CompareExpr*>(e);
        std::string ops;
        // A chain is one node: `a < b <= c` gives "Lt LtE", then a, b and c.
        for (auto op : c->ops) ops += (ops.empty() ? "" : " ") + std::string(cmpop(op));
        line("Compare", e->range, ops);
        expr(c->left);
        exprs(c->comparators);
        break;
      }
      case E::Call: {
        auto* c = static_cast<const ast::CallExpr*>(e);
        line("Call", e->range);
        expr(c->func);
        exprs(c->args);
        // Keywords follow all positional arguments, even where the source mixes them, as in
        // `f(k=1, *a)`.
        for (auto* k : c->keywords) keyword(k);
        break;
      }
      case E::JoinedStr:
      case E::TemplateStr:
        line(e->kind == E::JoinedStr ? "JoinedStr" : "TemplateStr", e->range);
        if (fstring_parts) {
          // Implicit concatenation makes several parts: `"a" f"{b}"` gives a Str line and then an
          // FString line with its elements.
          for (const ast::StringPart& p : static_cast<const ast::JoinedStrExpr*>(e)->parts) {
            if (p.is_fstring) {
              line("FString", p.range);
              elements(p.elements);
            } else {
              line("Str", p.range, hex(p.text));
            }
          }
        }
        break;
      case E::Constant: {
        auto* c = static_cast<const ast::ConstantExpr*>(e);
        std::string v;
        // The prefix keeps types apart: 1, 1.0, '1' and b'1' all get different lines.
        switch (c->ckind) {
          case ast::ConstantKind::None:
            v = "None";
            break;
          case ast::ConstantKind::True:
            v = "True";
            break;
          case ast::ConstantKind::False:
            v = "False";
            break;
          case ast::ConstantKind::Ellipsis:
            v = "Ellipsis";
            break;
          case ast::ConstantKind::Int:
            v = fmt::format("int:{}", c->int_value);
            break;
          case ast::ConstantKind::BigInt:
            // Only the kind is written, so the digits of such an integer are not compared.
            v = "bigint";
            break;
          case ast::ConstantKind::Float:
            v = "float:" + bits(c->float_value);
            break;
          case ast::ConstantKind::Imaginary:
            // An imaginary literal keeps its magnitude in float_value, so 2j and 2.0 differ only
            // by the prefix.
            v = "imag:" + bits(c->float_value);
            break;
          case ast::ConstantKind::Str:
            v = "str:" + hex(c->text);
            break;
          case ast::ConstantKind::Bytes:
            v = "bytes:" + hex(c->text);
            break;
        }
        line("Constant", e->range, v);
        break;
      }
      case E::Attribute: {
        auto* a = static_cast<const ast::AttributeExpr*>(e);
        line("Attribute", e->range, fmt::format("{} {}", a->attr.name, ctx(e->ctx)));
        expr(a->value);
        break;
      }
      case E::Subscript: {
        auto* s = static_cast<const ast::SubscriptExpr*>(e);
        line("Subscript", e->range, ctx(e->ctx));
        expr(s->value);
        expr(s->slice);
        break;
      }
      case E::Name:
        line("Name", e->range,
             fmt::format("{} {}", static_cast<const ast::NameExpr*>(e)->id, ctx(e->ctx)));
        break;
      case E::Slice: {
        auto* s = static_cast<const ast::SliceExpr*>(e);
        line("Slice", e->range);
        // Absent bounds leave no placeholder: `a[1:]` and `a[:1]` both give one constant after
        // Slice and differ in offsets.
        opt(s->lower);
        opt(s->upper);
        opt(s->step);
        break;
      }
    }
  }
};

inline std::vector<std::string> dump_tree(const ast::Module& m) {
  TreeDump d;
  d.module(m);
  // The move is needed because a member of a local object is not moved implicitly on return.
  return std::move(d.lines);
}

// Tokens in the oracle's token format. An f-string, start to end, counts as one STRING token.
inline std::vector<std::string> dump_tokens(const std::vector<parse::Token>& toks) {
  using parse::T;
  std::vector<std::string> out;
  // Counts open f-strings, since one can stand inside a field of another. Only the outermost pair
  // sets fstart and writes a line.
  int fdepth = 0;
  uint32_t fstart = 0;
  for (const parse::Token& t : toks) {
    if (t.kind == T::FStringStart) {
      if (fdepth++ == 0) fstart = t.start;
      continue;
    }
    if (t.kind == T::FStringEnd) {
      // For `f"{f'{x}'}"` the depth goes 1, 2, 1, 0, and the single STRING line is written at the
      // last step.
      if (--fdepth == 0) out.push_back(fmt::format("STRING {} {}", fstart, t.end));
      continue;
    }
    // Names, operators and comments inside an f-string are part of its STRING line and get none of
    // their own.
    if (fdepth > 0) continue;
    const char* name = nullptr;
    switch (t.kind) {
      case T::Name:
        name = "NAME";
        break;
      case T::Number:
        name = "NUMBER";
        break;
      case T::String:
        name = "STRING";
        break;
      case T::Comment:
        name = "COMMENT";
        break;
      case T::Newline:
        // A zero-width Newline covers no source text, so it is left out.
        name = t.start == t.end ? nullptr : "NEWLINE";
        break;
      case T::Indent:
        name = "INDENT";
        break;
      case T::Dedent:
        name = "DEDENT";
        break;
      case T::End:
      case T::Error:
      case T::NL:
      case T::FStringMiddle:
        name = nullptr;
        break;
      default:
        // Keywords count as NAME, as in Python's tokenize module; whatever is left is an operator
        // or delimiter.
        name = parse::is_keyword(t.kind) ? "NAME" : "OP";
        break;
    }
    if (name) out.push_back(fmt::format("{} {} {}", name, t.start, t.end));
  }
  return out;
}

}  // namespace qor::interp::test
