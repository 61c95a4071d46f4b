/*
 * Turns a tree into one line of text by plain recursion. A block goes through its statements, and
 * stmt and expr use std::visit to pick the st or x overload for the node held in the variant;
 * those overloads call back into expr, target, block and the small helpers for their children.
 * Each method builds and returns its own string, so the only shared state is the reference to the
 * string table and no call order is needed. The same code reads a tree before and after preparing:
 * a name gains its slot only where one is set, and functions and lambdas print according to the
 * form they are held in.
 */
#pragma once
// A compact text form of the interpreter's own tree, for comparing trees in tests. Names show
// their text and, once prepared, their scope and slot: x (unprepared), x@L0, x@G3, x@C1, x@V0.

#include <fmt/format.h>

#include <string>

#include "qor/interpreter/front/prepare.hpp"

namespace qor::interp::test {

class Dump {
 public:
  // Only a reference is kept, so the table must outlive this object, and it must be the one the
  // tree's string ids were made with.
  explicit Dump(const Interns& interns) : in_(interns) {}

  // Two statements print as "[pass; break]" and an empty block as "[]", so a body that is there
  // but empty still shows up in the text.
  std::string block(const Block& b) {
    std::string out;
    for (const Stmt& s : b) {
      if (!out.empty()) out += "; ";
      out += stmt(s);
    }
    return "[" + out + "]";
  }

  std::string name(const Identifier& id) {
    std::string out(in_.get_str(id.name));
    if (id.namespace_id) {
      static const char* k = "LGCV";
      // The scope's numeric value indexes "LGCV", so the order of the scope enum and these letters
      // must change together. A scope of value 2 with slot 1 adds "@C1". Without a namespace_id
      // the scope is not printed at all.
      out += fmt::format("@{}{}", k[static_cast<int>(id.scope)], *id.namespace_id);
    }
    return out;
  }

  // Overload resolution on the held type picks the x method, so a new expression kind with no
  // matching overload fails to build instead of printing nothing.
  std::string expr(const ExprNode& n) {
    return std::visit([&](const auto& e) { return x(e); }, n.expr);
  }

  std::string stmt(const Stmt& s) {
    return std::visit([&](const auto& v) { return st(v); }, s.v);
  }

  // Layout parts appear only when they have something to show, so a simple function prints as "fn
  // f@G0 size=1 [pass]", with the slot and size taken from the prepared tree.
  std::string function(const PreparedFunction& f) {
    std::string out = fmt::format("fn {} size={}", name(f.name), f.namespace_size);
    if (!f.cell_slots.empty()) {
      out += " cells=";
      // cell_param_indexes is read with the same index as cell_slots, so it needs an entry for
      // each cell, empty where the cell has no parameter. Slots 0 and 2 with indexes none and 1
      // print as "cells=0,2(p1)".
      for (std::size_t i = 0; i < f.cell_slots.size(); ++i)
        out += fmt::format(
            "{}{}{}", i ? "," : "", f.cell_slots[i],
            f.cell_param_indexes[i] ? fmt::format("(p{})", *f.cell_param_indexes[i]) : "");
    }
    if (!f.free_slots.empty()) {
      out += " free=";
      // closure_sources runs in step with free_slots. The left number is the slot in this function
      // and the right one is the source slot, with a V in front when the source is a
      // comprehension. Slot 3 filled from comprehension slot 1 prints as "3<-V1".
      for (std::size_t i = 0; i < f.free_slots.size(); ++i)
        out += fmt::format("{}{}<-{}{}", i ? "," : "", f.free_slots[i],
                           f.closure_sources[i].from_comprehension ? "V" : "",
                           f.closure_sources[i].slot);
    }
    if (!f.defaults.empty()) out += " defaults=" + list(f.defaults);
    return out + " " + block(f.body);
  }

 private:
  // Held by reference, not owned.
  const Interns& in_;

  std::string s(StringId id) { return std::string(in_.get_str(id)); }
  // An attribute name is either an interned id or a plain string. Both print the same way, so the
  // text does not tell which form the node holds.
  std::string attr(const AttrName& a) {
    return std::holds_alternative<StringId>(a) ? s(std::get<StringId>(a))
                                               : std::get<std::string>(a);
  }
  std::string list(const std::vector<ExprNode>& v) {
    std::string out;
    for (const ExprNode& e : v) out += (out.empty() ? "" : ", ") + expr(e);
    return "[" + out + "]";
  }
  // A dash stands for an absent child, which keeps it apart from an explicit None. The first star
  // opens the optional and the second opens the Box.
  std::string opt(const std::optional<Box<ExprNode>>& e) { return e ? expr(**e) : "-"; }
  // Brackets are left to the caller, since lists, tuples, sets and calls each add their own. The
  // star is wrapped in std::string because the separator before it is a char pointer, and two char
  // pointers cannot be added.
  std::string seq(const std::vector<SeqItem>& items) {
    std::string out;
    for (const SeqItem& i : items)
      out += (out.empty() ? "" : ", ") + std::string(i.starred ? "*" : "") + expr(*i.value);
    return out;
  }
  // Nested patterns recurse through targets, so a pattern prints as "(a@L0, (b@L1, *c@L2))". The
  // last branch takes whatever type is left and reads object and index from it; a new target kind
  // with those two members would silently print as a subscript.
  std::string target(const UnpackTarget& t) {
    return std::visit(
        [&](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, target::Name>)
            return name(v.ident);
          else if constexpr (std::is_same_v<T, target::Starred>)
            return "*" + name(v.ident);
          else if constexpr (std::is_same_v<T, target::Tuple>)
            return targets(v.items);
          else if constexpr (std::is_same_v<T, target::Attr>)
            return expr(*v.object) + "." + attr(v.attr);
          else
            return expr(*v.object) + "[" + expr(*v.index) + "]";
        },
        t.v);
  }
  std::string targets(const std::vector<UnpackTarget>& ts) {
    std::string out;
    for (const UnpackTarget& t : ts) out += (out.empty() ? "" : ", ") + target(t);
    return "(" + out + ")";
  }
  // Each kind has its own spelling so that values which look alike stay apart: the f suffix
  // separates a float from an int, and quotes separate the string 'None' from None. Bytes and long
  // ints print the raw id, not their contents. Kinds not listed all print as "marker".
  std::string literal(const Literal& l) {
    return std::visit(
        [&](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, lit::Ellipsis>)
            return "...";
          else if constexpr (std::is_same_v<T, lit::None>)
            return "None";
          else if constexpr (std::is_same_v<T, lit::Bool>)
            return v.value ? "True" : "False";
          else if constexpr (std::is_same_v<T, lit::Int>)
            return std::to_string(v.value);
          else if constexpr (std::is_same_v<T, lit::Float>)
            return fmt::format("{}f", v.value);
          else if constexpr (std::is_same_v<T, lit::Str>)
            return "'" + s(v.id) + "'";
          else if constexpr (std::is_same_v<T, lit::Bytes>)
            return fmt::format("bytes#{}", raw(v.id));
          else if constexpr (std::is_same_v<T, lit::LongInt>)
            return fmt::format("long#{}", raw(v.id));
          else
            return "marker";
        },
        l);
  }
  // The name of the argument shape is part of the text, so a test sees which shape the call holds
  // and not just its arguments. One positional argument held as One prints "One(1)", while the
  // same argument held in Args prints "Args[1]".
  std::string call_args(const CallArgs& a) {
    auto kw = [&](const Keyword& k) { return s(k.key.name) + "=" + expr(*k.value); };
    return std::visit(
        [&](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, args::Empty>)
            return "Empty()";
          else if constexpr (std::is_same_v<T, args::One>)
            return "One(" + expr(*v.arg) + ")";
          else if constexpr (std::is_same_v<T, args::Two>)
            return "Two(" + expr(*v.first) + ", " + expr(*v.second) + ")";
          else if constexpr (std::is_same_v<T, args::Args>)
            return "Args" + list(v.args);
          else if constexpr (std::is_same_v<T, args::Kwargs>) {
            std::string out;
            for (const Keyword& k : v.kwargs) out += (out.empty() ? "" : ", ") + kw(k);
            return "Kwargs(" + out + ")";
          } else if constexpr (std::is_same_v<T, args::ArgsKwargs>) {
            // Fixed order: positional, keywords, star argument, double-star argument. With 1 and
            // k=2 and no unpacking this gives "ArgsKwargs([1] {k=2} *- **-)".
            std::string out = "ArgsKwargs(";
            // An absent list prints as "-" and a present but empty one as "[]", so the two cases
            // differ in the text. Keywords below do the same with "-" and "{}".
            out += v.args ? list(*v.args) : "-";
            out += " ";
            if (v.kwargs) {
              std::string k;
              for (const Keyword& x : *v.kwargs) k += (k.empty() ? "" : ", ") + kw(x);
              out += "{" + k + "}";
            } else {
              out += "-";
            }
            return out + " *" + opt(v.var_args) + " **" + opt(v.var_kwargs) + ")";
          } else {
            // The general shape keeps source items in order, with a bar between positional and
            // keyword parts: "Gen(1, *a@L0 | k=2 **d@L1)". The bar is written even when one side
            // is empty.
            std::string out = "Gen(" + seq(v.args) + " |";
            for (const KwargItem& k : v.kwargs)
              out += " " + (std::holds_alternative<Keyword>(k.v)
                                ? kw(std::get<Keyword>(k.v))
                                : "**" + expr(*std::get<Box<ExprNode>>(k.v)));
            return out + ")";
          }
        },
        a.v);
  }
  // Literal pieces print in quotes and replacement fields in braces, so "a{x:{w}}" becomes "'a',
  // {x@L0:({w@L1})}". A piece that is not literal must hold an expression, because it is opened
  // without a test.
  std::string parts(const std::vector<FStringPart>& ps) {
    std::string out;
    for (const FStringPart& p : ps) {
      if (!out.empty()) out += ", ";
      if (p.is_literal) {
        out += "'" + s(p.literal) + "'";
        continue;
      }
      out += "{" + expr(**p.expr);
      if (p.conversion) out += fmt::format("!{}", p.conversion);
      // A static spec is shown as its packed number in hex, so 255 prints as ":#ff". A dynamic
      // spec holds pieces of its own and goes through parts again.
      if (p.spec.kind == FormatSpecPart::Kind::Static) out += fmt::format(":#{:x}", p.spec.packed);
      if (p.spec.kind == FormatSpecPart::Kind::Dynamic) out += ":(" + parts(p.spec.parts) + ")";
      if (p.debug_text) out += " dbg='" + s(*p.debug_text) + "'";
      out += "}";
    }
    return out;
  }
  // Each clause starts with a space so the result can follow the element directly. Conditions stay
  // with the loop they belong to: " for i@V0 in a@L0 if i@V0".
  std::string gens(const std::vector<Comprehension>& gs) {
    std::string out;
    for (const Comprehension& g : gs) {
      out += " for " + target(g.target) + " in " + expr(*g.iter);
      for (const ExprNode& i : g.ifs) out += " if " + expr(i);
    }
    return out;
  }
  // Returns nothing for an empty list, so only comprehensions with captured slots carry the extra
  // text; slots 0 and 2 give " captured=0,2".
  std::string captured(const std::vector<NamespaceId>& c) {
    if (c.empty()) return "";
    std::string out = " captured=";
    for (std::size_t i = 0; i < c.size(); ++i) out += fmt::format("{}{}", i ? "," : "", c[i]);
    return out;
  }
  std::string raw_sig(const RawSignature& sig) {
    std::string out;
    // The lambda appends to the shared out, so commas come out right across group borders
    // whichever groups are empty. One positional-only a, then b=1, *r and a keyword-only k give
    // "a, /, b=1, *r, k".
    auto group = [&](const std::vector<RawParam>& ps) {
      for (const RawParam& p : ps)
        out += (out.empty() ? "" : ", ") + s(p.name) +
               (p.default_value ? "=" + expr(**p.default_value) : "");
    };
    group(sig.posonly);
    if (!sig.posonly.empty()) out += ", /";
    group(sig.args);
    if (sig.var_args) out += (out.empty() ? "*" : ", *") + s(*sig.var_args);
    group(sig.kwonly);
    if (sig.var_kwargs) out += (out.empty() ? "**" : ", **") + s(*sig.var_kwargs);
    return out;
  }

  std::string x(const ex::Constant& e) { return literal(e.value); }
  std::string x(const ex::Builtin& e) { return "builtin:" + e.value.fmt_debug(); }
  std::string x(const ex::Name& e) { return name(e.ident); }
  // The callee is one of two fields chosen by is_builtin. The argument shape follows with no
  // space, so a call of f with 1 can read "f@G0One(1)".
  std::string x(const ex::Call& e) {
    return (e.callee.is_builtin ? "builtin:" + e.callee.builtin.fmt_debug() : name(e.callee.name)) +
           call_args(*e.args);
  }
  std::string x(const ex::CallAttr& e) {
    return expr(*e.object) + "." + attr(e.attr) + call_args(*e.args);
  }
  std::string x(const ex::CallIndirect& e) {
    return "(" + expr(*e.callee) + ")" + call_args(*e.args);
  }
  std::string x(const ex::Attribute& e) { return expr(*e.object) + "." + attr(e.attr); }
  // The operator's numeric value indexes this table, so its order must follow the enum; value 7
  // prints "<<". The same list is repeated in opname, and a new operator has to be added to both.
  // The outer parentheses show how operands are nested.
  std::string x(const ex::BinOp& e) {
    static const char* k[] = {"+",  "-", "*", "@", "/",  "%",   "**", "<<",
                              ">>", "|", "^", "&", "//", "and", "or"};
    return "(" + expr(*e.left) + " " + k[static_cast<int>(e.op)] + " " + expr(*e.right) + ")";
  }
  // Indexed by enum value like the operator table, so 7 must be "is not". Used for single and
  // chained comparisons.
  static const char* cmp(CmpOperator op) {
    static const char* k[] = {"==", "!=", "<", "<=", ">", ">=", "is", "is not", "in", "not in"};
    return k[static_cast<int>(op)];
  }
  std::string x(const ex::Compare& e) {
    return "(" + expr(*e.left) + " " + cmp(e.op) + " " + expr(*e.right) + ")";
  }
  // The "chain" prefix keeps a < b < c, printed as "chain(a < b < c)" before slots are added,
  // apart from a comparison of a comparison, "((a < b) < c)".
  std::string x(const ex::CompareChain& e) {
    std::string out = "chain(" + expr(*e.left);
    for (const auto& [op, v] : e.comparisons) out += std::string(" ") + cmp(op) + " " + expr(v);
    return out + ")";
  }
  std::string x(const ex::List& e) { return "[" + seq(e.items) + "]"; }
  std::string x(const ex::Tuple& e) { return "tuple(" + seq(e.items) + ")"; }
  std::string x(const ex::Subscript& e) { return expr(*e.object) + "[" + expr(*e.index) + "]"; }
  // All three positions always print, so a slice with only an upper bound of 3 reads "-:3:-".
  std::string x(const ex::Slice& e) {
    return opt(e.lower) + ":" + opt(e.upper) + ":" + opt(e.step);
  }
  // An item with no key is an unpacked mapping, so {1: 2, **d} prints as "{1: 2, **d@L0}".
  std::string x(const ex::Dict& e) {
    std::string out;
    for (const DictItem& i : e.items)
      out += (out.empty() ? "" : ", ") + (i.key ? expr(**i.key) + ": " : std::string("**")) +
             expr(*i.value);
    return "{" + out + "}";
  }
  // The prefix keeps an empty set node, "set{}", apart from an empty dict, "{}".
  std::string x(const ex::Set& e) { return "set{" + seq(e.items) + "}"; }
  std::string x(const ex::Not& e) { return "not(" + expr(*e.operand) + ")"; }
  // Negation of the literal 1 prints as "neg(1)", while an int literal already holding minus one
  // prints as "-1".
  std::string x(const ex::USub& e) { return "neg(" + expr(*e.operand) + ")"; }
  std::string x(const ex::UAdd& e) { return "pos(" + expr(*e.operand) + ")"; }
  std::string x(const ex::Invert& e) { return "inv(" + expr(*e.operand) + ")"; }
  std::string x(const ex::Await& e) { return "await(" + expr(*e.operand) + ")"; }
  std::string x(const ex::JoinedStr& e) { return "f(" + parts(e.parts) + ")"; }
  std::string x(const ex::IfExp& e) {
    return "(" + expr(*e.body) + " if " + expr(*e.test) + " else " + expr(*e.orelse) + ")";
  }
  std::string x(const ex::ListComp& e) {
    return "[" + expr(*e.element) + gens(e.generators) + captured(e.captured_slots) + "]";
  }
  std::string x(const ex::SetComp& e) {
    return "set{" + expr(*e.element) + gens(e.generators) + captured(e.captured_slots) + "}";
  }
  std::string x(const ex::DictComp& e) {
    return "{" + expr(*e.key) + ": " + expr(*e.value) + gens(e.generators) +
           captured(e.captured_slots) + "}";
  }
  // The raw form prints its signature and body expression; the overload below prints the prepared
  // form as a whole function with its layout, so the text shows which one the tree holds.
  std::string x(const ex::LambdaRaw& e) {
    return "lambda " + raw_sig(e.signature) + ": " + expr(*e.body);
  }
  std::string x(const ex::Lambda& e) { return "(" + function(*e.function) + ")"; }
  std::string x(const ex::NamedExpr& e) {
    return "(" + name(e.target) + " := " + expr(*e.value) + ")";
  }

  static const char* opname(Operator op) {
    static const char* k[] = {"+",  "-", "*", "@", "/",  "%",   "**", "<<",
                              ">>", "|", "^", "&", "//", "and", "or"};
    return k[static_cast<int>(op)];
  }
  // These overloads share their name with the st namespace. That works because a name in front of
  // :: is looked up without considering functions.
  std::string st(const st::Pass&) { return "pass"; }
  std::string st(const st::Expr& v) { return expr(v.value); }
  // A bare return prints as "return -" and an explicit one as "return None".
  std::string st(const st::Return& v) { return "return " + opt(v.value); }
  std::string st(const st::Raise& v) { return "raise " + opt(v.exc); }
  std::string st(const st::Assert& v) { return "assert " + expr(v.test) + ", " + opt(v.msg); }
  std::string st(const st::Assign& v) { return name(v.target) + " = " + expr(v.value); }
  std::string st(const st::AssignUnpack& v) { return targets(v.targets) + " = " + expr(v.value); }
  std::string st(const st::AugAssign& v) {
    return name(v.target) + " " + opname(v.op) + "= " + expr(v.value);
  }
  std::string st(const st::AugAssignSubscript& v) {
    return expr(v.object) + "[" + expr(v.index) + "] " + opname(v.op) + "= " + expr(v.value);
  }
  std::string st(const st::AssignSubscript& v) {
    return expr(v.object) + "[" + expr(v.index) + "] = " + expr(v.value);
  }
  std::string st(const st::AugAssignAttr& v) {
    return expr(v.object) + "." + attr(v.attr) + " " + opname(v.op) + "= " + expr(v.value);
  }
  std::string st(const st::AssignAttr& v) {
    return expr(v.object) + "." + attr(v.attr) + " = " + expr(v.value);
  }
  // Every target is followed by " = ", and the value comes last: "a@L0 = b@L1 = 1". The final
  // branch prints any remaining target kind through its items, as an unpacking in parentheses.
  std::string st(const st::AssignChain& v) {
    std::string out;
    for (const AssignTarget& t : v.targets)
      out += std::visit(
                 [&](const auto& a) -> std::string {
                   using T = std::decay_t<decltype(a)>;
                   if constexpr (std::is_same_v<T, assign::Name>)
                     return name(a.ident);
                   else if constexpr (std::is_same_v<T, assign::Subscript>)
                     return expr(*a.object) + "[" + expr(*a.index) + "]";
                   else if constexpr (std::is_same_v<T, assign::Attr>)
                     return expr(*a.object) + "." + attr(a.attr);
                   else
                     return targets(a.items);
                 },
                 t.v) +
             " = ";
    return out + expr(v.value);
  }
  // An empty else block is left out here and in While and If, so a missing else and an empty one
  // give the same text.
  std::string st(const st::For& v) {
    return "for " + target(v.target) + " in " + expr(v.iter) + " " + block(v.body) +
           (v.orelse.empty() ? "" : " else " + block(v.orelse));
  }
  std::string st(const st::While& v) {
    return "while " + expr(v.test) + " " + block(v.body) +
           (v.orelse.empty() ? "" : " else " + block(v.orelse));
  }
  std::string st(const st::Break&) { return "break"; }
  std::string st(const st::Continue&) { return "continue"; }
  std::string st(const st::If& v) {
    return "if " + expr(v.test) + " " + block(v.body) +
           (v.orelse.empty() ? "" : " else " + block(v.orelse));
  }
  // Raw functions start with "def" and prepared ones with "fn", which lets a test check that a
  // nested body was prepared too. Class bodies also come through here.
  std::string payload(const FunctionPayload& p) {
    if (std::holds_alternative<RawFunction>(p)) {
      const RawFunction& f = std::get<RawFunction>(p);
      return std::string(f.is_async ? "async " : "") + "def " + name(f.name) + "(" +
             raw_sig(f.signature) + ") " + block(f.body);
    }
    return function(*std::get<Box<PreparedFunction>>(p));
  }
  std::string st(const st::FunctionDef& v) {
    std::string out;
    for (const ExprNode& d : v.decorators) out += "@" + expr(d) + " ";
    return out + payload(v.function);
  }
  // The members list is printed even when empty, as "members=()", followed by the class body in
  // its function form.
  std::string st(const st::ClassDef& v) {
    std::string out;
    for (const ExprNode& d : v.decorators) out += "@" + expr(d) + " ";
    out += "class " + name(v.name) + " members=(";
    for (std::size_t i = 0; i < v.members.size(); ++i) out += (i ? "," : "") + name(v.members[i]);
    return out + ") " + payload(v.body);
  }
  std::string names(const std::vector<StringId>& ns) {
    std::string out;
    for (StringId n : ns) out += (out.empty() ? "" : ", ") + s(n);
    return out;
  }
  std::string st(const st::Global& v) { return "global " + names(v.names); }
  std::string st(const st::Nonlocal& v) { return "nonlocal " + names(v.names); }
  // A handler with no type prints as "except -". The else and finally blocks appear only when they
  // hold statements.
  std::string st(const st::Try& v) {
    std::string out = "try " + block(v.body);
    for (const ExceptHandler& h : v.handlers)
      out += " except " + (h.type ? expr(**h.type) : std::string("-")) +
             (h.name ? " as " + name(*h.name) : "") + " " + block(h.body);
    if (!v.orelse.empty()) out += " else " + block(v.orelse);
    if (!v.finalbody.empty()) out += " finally " + block(v.finalbody);
    return out;
  }
  std::string st(const st::With& v) {
    return "with " + expr(v.context) + (v.target ? " as " + target(*v.target) : "") + " " +
           block(v.body);
  }
  // The arrow goes from the module's name to the name it is bound to, and only the binding has a
  // slot: "import os->os@G0".
  std::string st(const st::Import& v) {
    std::string out = "import";
    for (const ImportName& n : v.names) out += " " + s(n.module) + "->" + name(n.binding);
    return out;
  }
  std::string st(const st::ImportFrom& v) {
    std::string out = "from " + s(v.module) + " import";
    for (const ImportFromName& n : v.names) out += " " + s(n.name) + "->" + name(n.binding);
    return out;
  }
};

}  // namespace qor::interp::test
