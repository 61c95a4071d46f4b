// Expression conversion: the parser's expressions into the interpreter's expression nodes, with
// every name and literal interned and every node positioned.

#include <fmt/format.h>

#include "qor/interpreter/core/hash.hpp"
#include "qor/interpreter/front/deadline.hpp"
#include "qor/interpreter/front/prepare/convert.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using E = ast::ExprKind;

// Restores the nesting budget when a guarded step ends, however it ends.
struct LevelGuard {
  // Held by reference, so the context must outlive the guard.
  PrepareContext& c;
  // The number of levels to give back. It may be raised while the guard is alive, as bool_op does;
  // copying a guard would return the same levels twice.
  uint16_t levels;
  ~LevelGuard() { c.depth_budget = static_cast<uint16_t>(c.depth_budget + levels); }
};

// Wraps an expression with the source range of `e`, which may be wider than the part it
// represents: bool_op gives each folded node the range of the whole chain.
ExprNode node(PrepareContext& c, const ast::Expr& e, Expr x) {
  return ExprNode{std::move(x), c.range(e.range)};
}

// Builds the items of list, set and tuple displays. The star is peeled off and kept as a flag, so
// `[*a, b]` gives (true, a) and (false, b), and the Starred node never reaches convert_expr, which
// would refuse it.
Converted<std::vector<SeqItem>> seq_items(PrepareContext& c, const ast::List<ast::Expr*>& elts) {
  std::vector<SeqItem> items;
  items.reserve(elts.size());
  for (const ast::Expr* el : elts) {
    bool starred = el->kind == E::Starred;
    const ast::Expr& v = starred ? *static_cast<const ast::UnaryValueExpr*>(el)->value : *el;
    auto value = QOR_TRY(convert_boxed(c, v));
    items.push_back(SeqItem{starred, std::move(value)});
  }
  return items;
}

// Folds a flat operand list into right-nested binary nodes: `a and b and c` becomes `a and (b and
// c)`. This keeps left-to-right short-circuiting. The operand list must not be empty, since the
// last operand is read first.
Converted<ExprNode> bool_op(PrepareContext& c, const ast::BoolOpExpr& b) {
  Operator op = b.op == ast::BoolOperator::And ? Operator::And : Operator::Or;
  uint32_t n = b.values.size();
  if (n == 1) return convert_expr_guarded(c, *b.values[0]);
  auto chain = QOR_TRY(convert_expr_guarded(c, *b.values[n - 1]));
  // Each operand already folded in holds one level while the chain grows.
  LevelGuard held{c, 0};
  // Starts at the second-to-last operand. For three operands, b is converted with one level held
  // and a with two, matching the depth of the tree being built.
  for (uint32_t i = n - 1; i-- > 0;) {
    QOR_TRY(take_level(c, b.values[i]->range));
    // Counted only after take_level succeeded, so if the budget runs out the guard returns exactly
    // what was taken.
    ++held.levels;
    auto left = QOR_TRY(convert_expr_guarded(c, *b.values[i]));
    chain = node(c, b, ex::BinOp{std::move(left), op, std::move(chain)});
  }
  return chain;
}

// Converts the `for` clauses in source order, each with its own `if` conditions. Targets use the
// strict unpack form, so attributes and subscripts are rejected here, unlike in the tuple targets
// of a `for` statement.
Converted<std::vector<Comprehension>> generators(PrepareContext& c,
                                                 const ast::List<ast::Comprehension*>& gens) {
  std::vector<Comprehension> out;
  for (const ast::Comprehension* g : gens) {
    if (g->is_async) return refuse(c.range(g->range), "async comprehensions");
    auto target = QOR_TRY(convert_unpack_target(c, *g->target));
    auto iter = QOR_TRY(convert_boxed(c, *g->iter));
    auto ifs = QOR_TRY(convert_expr_list(c, g->ifs));
    out.push_back(Comprehension{std::move(target), std::move(iter), std::move(ifs)});
  }
  return out;
}

// Handles four kinds of comprehension with one parser node. For a dict comprehension `elt` is the
// key and `value` the value; a null `elt` marks `**` unpacking, which is rejected.
Converted<ExprNode> comprehension(PrepareContext& c, const ast::CompExpr& comp) {
  if (comp.kind == E::DictComp) {
    if (comp.elt == nullptr)
      return syntax_fail(c.range(comp.range),
                         "dict unpacking is not allowed in dict comprehension");
    auto key = QOR_TRY(convert_boxed(c, *comp.elt));
    auto value = QOR_TRY(convert_boxed(c, *comp.value));
    auto gens = QOR_TRY(generators(c, comp.generators));
    return node(c, comp, ex::DictComp{std::move(key), std::move(value), std::move(gens), {}});
  }
  auto element = QOR_TRY(convert_boxed(c, *comp.elt));
  auto gens = QOR_TRY(generators(c, comp.generators));
  if (comp.kind == E::SetComp)
    return node(c, comp, ex::SetComp{std::move(element), std::move(gens), {}});
  // Generator expressions arrive here too and become ListComp nodes, so the converted tree does
  // not distinguish them from list comprehensions.
  return node(c, comp, ex::ListComp{std::move(element), std::move(gens), {}});
}

// Magnitude bytes (least significant first) of digits in base 2, 8 or 16.
std::optional<std::vector<uint8_t>> power_of_two_digits(std::string_view digits, int bits) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int nacc = 0;
  // Walks from the last digit, the least significant one, so bytes come out in the order the
  // result needs. Hex `1F4` gives 4, then F makes 0xF4 and a byte is emitted, then 1 is left over:
  // F4, 01, which is 500.
  for (std::size_t i = digits.size(); i-- > 0;) {
    char ch = digits[i];
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      return std::nullopt;
    // Rejects digits too large for the base, for example 8 in octal, where three bits allow 0 to
    // 7.
    if (d >= (1 << bits)) return std::nullopt;
    acc |= static_cast<uint32_t>(d) << nacc;
    nacc += bits;
    // At most 7 bits are pending before a digit adds up to 4, so one byte per digit is the most
    // that can be emitted, and `acc` cannot overflow.
    while (nacc >= 8) {
      out.push_back(static_cast<uint8_t>(acc & 0xFF));
      acc >>= 8;
      nacc -= 8;
    }
  }
  // Emits the leftover high bits: octal 777 has 9 bits, so after the byte FF one bit remains and
  // becomes a final 01.
  if (nacc > 0) out.push_back(static_cast<uint8_t>(acc));
  while (!out.empty() && out.back() == 0) out.pop_back();
  // Digits that are all zero leave an empty vector here. That is a valid result, distinct from the
  // nullopt used for a bad digit.
  return out;
}

// Literals the parser already holds as a 64-bit value pass straight through. The rest are parsed
// from their text, then stored as a small integer if they fit after all or as an interned long
// integer if not.
Converted<ExprNode> int_literal(PrepareContext& c, const ast::ConstantExpr& k) {
  if (k.ckind == ast::ConstantKind::Int) return node(c, k, ex::Constant{lit::Int{k.int_value}});
  CodeRange pos = c.range(k.range);
  std::string digits;
  for (char ch : k.text)
    if (ch != '_') digits += ch;
  std::optional<BigInt> value;
  // Setting bit 0x20 lowers an ASCII letter, so `0X`, `0O` and `0B` are recognised like their
  // lowercase forms. Shorter texts give 0, which matches no prefix.
  char p1 = digits.size() >= 2 ? static_cast<char>(digits[1] | 0x20) : 0;
  if (digits.size() >= 2 && digits[0] == '0' && (p1 == 'x' || p1 == 'o' || p1 == 'b')) {
    int bits = p1 == 'x' ? 4 : p1 == 'o' ? 3 : 1;
    auto mag = power_of_two_digits(std::string_view(digits).substr(2), bits);
    std::optional<BigInt> parsed;
    // A prefix without digits, such as `0x`, would otherwise look like a zero, because an empty
    // digit string also yields an empty magnitude.
    if (mag && !(digits.size() == 2)) {
      auto r = BigInt::from_magnitude(*mag, false);
      if (r) parsed = std::move(*r);
    }
    if (!parsed)
      return syntax_fail(pos,
                         fmt::format("invalid integer literal: {}, error: invalid digit", k.text));
    value = std::move(parsed);
  } else {
    // The limit applies to decimal text only and counts digits without underscores: 4300 digits
    // pass, 4301 fail. Literals in base 2, 8 and 16 took the branch above and have no such limit.
    if (digits.size() > 4300)
      return syntax_fail(pos, fmt::format("Exceeds the limit ({} digits) for integer string "
                                          "conversion: value has {} digits; consider "
                                          "hexadecimal for large integer literals",
                                          4300, digits.size()));
    auto r = BigInt::from_decimal(digits);
    if (!r)
      return syntax_fail(pos,
                         fmt::format("invalid integer literal {}, error: invalid digit", k.text));
    value = std::move(*r);
  }
  // 9223372036854775807 still fits and becomes a plain Int; 9223372036854775808 goes on to the
  // long integer table. A leading minus is a separate unary node, so it does not change this
  // choice.
  if (auto small = value->to_int64()) return node(c, k, ex::Constant{lit::Int{*small}});
  // The hash has to be computed before the value is moved into the table. The node then refers to
  // the stored number by id.
  StoredHash h = long_int_stored_hash(*value);
  LongIntId id = c.interns->add_long_int(std::move(*value), h);
  return node(c, k, ex::Constant{lit::LongInt{id}});
}

Converted<ExprNode> constant(PrepareContext& c, const ast::ConstantExpr& k) {
  switch (k.ckind) {
    case ast::ConstantKind::None:
      return node(c, k, ex::Constant{lit::None{}});
    case ast::ConstantKind::True:
      return node(c, k, ex::Constant{lit::Bool{true}});
    case ast::ConstantKind::False:
      return node(c, k, ex::Constant{lit::Bool{false}});
    case ast::ConstantKind::Ellipsis:
      return node(c, k, ex::Constant{lit::Ellipsis{}});
    case ast::ConstantKind::Int:
    case ast::ConstantKind::BigInt:
      return int_literal(c, k);
    case ast::ConstantKind::Float:
      return node(c, k, ex::Constant{lit::Float{k.float_value}});
    case ast::ConstantKind::Imaginary:
      return refuse(c.range(k.range), "complex constants");
    case ast::ConstantKind::Str:
      return node(c, k, ex::Constant{lit::Str{c.intern(k.text)}});
    case ast::ConstantKind::Bytes: {
      // Copies the characters as raw bytes into a buffer that the intern table takes over; the
      // node keeps the id it returns.
      std::vector<uint8_t> bytes(k.text.begin(), k.text.end());
      return node(c, k, ex::Constant{lit::Bytes{c.interns->add_bytes(std::move(bytes))}});
    }
  }
  throw qor::InternalFault("constant kind out of range");
}

Converted<ExprNode> lambda(PrepareContext& c, const ast::LambdaExpr& l) {
  StringId name = c.intern("<lambda>");
  RawSignature sig;
  // A lambda without parameters may have no argument node at all; the default-constructed
  // signature then stands for an empty parameter list.
  if (l.args) {
    auto s = QOR_TRY(convert_params(c, *l.args));
    sig = std::move(s);
  }
  auto body = QOR_TRY(convert_boxed(c, *l.body));
  return node(c, l, ex::LambdaRaw{std::move(sig), std::move(body), name});
}

// Pairs parameters with defaults by index, so `defaults` needs at least as many entries as
// `group`, with null where a parameter has none. A converted parameter holds just its name and its
// optional default.
Converted<std::vector<RawParam>> param_group(PrepareContext& c, const ast::List<ast::Arg*>& group,
                                             const std::vector<const ast::Expr*>& defaults) {
  std::vector<RawParam> out;
  for (uint32_t i = 0; i < group.size(); ++i) {
    RawParam p{c.intern(group[i]->name.name), std::nullopt};
    if (defaults[i]) {
      auto d = QOR_TRY(convert_boxed(c, *defaults[i]));
      p.default_value = std::move(d);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// The recursion step used for nested expressions. The guard is created after the level has been
// taken, so a refused level is not returned, and it gives the level back whether convert_expr
// succeeds or fails.
Converted<ExprNode> convert_expr_guarded(PrepareContext& c, const ast::Expr& e) {
  QOR_TRY(take_level(c, e.range));
  LevelGuard give{c, 1};
  return convert_expr(c, e);
}

// Same cost as the guarded form, one level during the conversion, with the result moved to the
// heap for nodes that hold their children by Box.
Converted<Box<ExprNode>> convert_boxed(PrepareContext& c, const ast::Expr& e) {
  auto n = QOR_TRY(convert_expr_guarded(c, e));
  return Box<ExprNode>(std::move(n));
}

// Keeps the order and stops at the first failure. The elements take their level one after another,
// so a long list needs no more budget than its deepest element.
Converted<std::vector<ExprNode>> convert_expr_list(PrepareContext& c,
                                                   const ast::List<ast::Expr*>& list) {
  std::vector<ExprNode> out;
  out.reserve(list.size());
  for (const ast::Expr* e : list) {
    auto n = QOR_TRY(convert_expr_guarded(c, *e));
    out.push_back(std::move(n));
  }
  return out;
}

Converted<RawSignature> convert_params(PrepareContext& c, const ast::Arguments& a) {
  // Positional defaults belong to the last parameters of posonly + args.
  uint32_t npos = a.posonly.size() + a.args.size();
  std::vector<const ast::Expr*> pos_defaults(npos, nullptr);
  // Aligns the defaults to the right. For `def f(a, b=1, /, c=2)` there are three positional
  // parameters and two defaults, so they land at indexes 1 and 2 and a stays null. There must not
  // be more defaults than parameters, or the unsigned index would wrap.
  for (uint32_t i = 0; i < a.defaults.size(); ++i)
    pos_defaults[npos - a.defaults.size() + i] = a.defaults[i];
  // Splits the aligned list at the end of the positional-only group. In the example above that
  // group gets null and 1, and the ordinary group gets 2.
  std::vector<const ast::Expr*> po(pos_defaults.begin(), pos_defaults.begin() + a.posonly.size());
  std::vector<const ast::Expr*> ar(pos_defaults.begin() + a.posonly.size(), pos_defaults.end());
  // Keyword-only defaults need no alignment: the list runs parallel to the parameters, with null
  // for a required one.
  std::vector<const ast::Expr*> kw(a.kw_defaults.begin(), a.kw_defaults.end());
  RawSignature sig;
  auto posonly = QOR_TRY(param_group(c, a.posonly, po));
  sig.posonly = std::move(posonly);
  auto args = QOR_TRY(param_group(c, a.args, ar));
  sig.args = std::move(args);
  if (a.vararg) sig.var_args = c.intern(a.vararg->name.name);
  auto kwonly = QOR_TRY(param_group(c, a.kwonly, kw));
  sig.kwonly = std::move(kwonly);
  if (a.kwarg) sig.var_kwargs = c.intern(a.kwarg->name.name);
  return sig;
}

// Converts one whole assignment target. Elements of a tuple or list go through the looser store
// form, so `a.b, c[0] = v` is accepted; whatever is not a name, attribute, subscript or sequence
// fails in convert_name_target.
Converted<AssignTarget> convert_target(PrepareContext& c, const ast::Expr& e) {
  CodeRange pos = c.range(e.range);
  switch (e.kind) {
    case E::Attribute: {
      const auto& a = static_cast<const ast::AttributeExpr&>(e);
      auto object = QOR_TRY(convert_boxed(c, *a.value));
      return AssignTarget{assign::Attr{std::move(object), c.intern(a.attr.name), pos}};
    }
    case E::Subscript: {
      const auto& s = static_cast<const ast::SubscriptExpr&>(e);
      auto object = QOR_TRY(convert_boxed(c, *s.value));
      auto index = QOR_TRY(convert_boxed(c, *s.slice));
      return AssignTarget{assign::Subscript{std::move(object), std::move(index), pos}};
    }
    case E::List:
    case E::Tuple: {
      std::vector<UnpackTarget> items;
      for (const ast::Expr* el : static_cast<const ast::SeqExpr&>(e).elts) {
        auto t = QOR_TRY(convert_store_target_element(c, *el));
        items.push_back(std::move(t));
      }
      return AssignTarget{assign::Unpack{std::move(items), pos}};
    }
    default: {
      auto name = QOR_TRY(convert_name_target(c, e));
      return AssignTarget{assign::Name{name}};
    }
  }
}

// Dispatches on the expression kind without taking a nesting level. Children are converted through
// the guarded or boxed forms, which is what bounds the recursion; calling this directly on a child
// would escape the budget.
Converted<ExprNode> convert_expr(PrepareContext& c, const ast::Expr& e) {
  preparation_checkpoint();
  CodeRange pos = c.range(e.range);
  switch (e.kind) {
    case E::BoolOp:
      return bool_op(c, static_cast<const ast::BoolOpExpr&>(e));
    case E::NamedExpr: {
      const auto& n = static_cast<const ast::NamedExpr&>(e);
      auto target = QOR_TRY(convert_name_target(c, *n.target));
      auto value = QOR_TRY(convert_boxed(c, *n.value));
      return node(c, e, ex::NamedExpr{target, std::move(value)});
    }
    case E::BinOp: {
      const auto& b = static_cast<const ast::BinOpExpr&>(e);
      auto left = QOR_TRY(convert_boxed(c, *b.left));
      auto right = QOR_TRY(convert_boxed(c, *b.right));
      // As with augmented assignment, the operator's number is carried over as it is, so both
      // enumerations must stay in step.
      return node(c, e, ex::BinOp{std::move(left), static_cast<Operator>(b.op), std::move(right)});
    }
    case E::UnaryOp: {
      const auto& u = static_cast<const ast::UnaryOpExpr&>(e);
      auto operand = QOR_TRY(convert_boxed(c, *u.operand));
      switch (u.op) {
        case ast::UnaryOperator::Invert:
          return node(c, e, ex::Invert{std::move(operand)});
        case ast::UnaryOperator::Not:
          return node(c, e, ex::Not{std::move(operand)});
        case ast::UnaryOperator::UAdd:
          return node(c, e, ex::UAdd{std::move(operand)});
        case ast::UnaryOperator::USub:
          return node(c, e, ex::USub{std::move(operand)});
      }
      throw qor::InternalFault("unary operator out of range");
    }
    case E::Lambda:
      return lambda(c, static_cast<const ast::LambdaExpr&>(e));
    case E::IfExp: {
      const auto& i = static_cast<const ast::IfExpExpr&>(e);
      auto test = QOR_TRY(convert_boxed(c, *i.test));
      auto body = QOR_TRY(convert_boxed(c, *i.body));
      auto orelse = QOR_TRY(convert_boxed(c, *i.orelse));
      return node(c, e, ex::IfExp{std::move(test), std::move(body), std::move(orelse)});
    }
    case E::Dict: {
      const auto& d = static_cast<const ast::DictExpr&>(e);
      std::vector<DictItem> items;
      for (uint32_t i = 0; i < d.values.size(); ++i) {
        // DictItem needs a value from the start, so a None constant stands in until the real value
        // replaces it below.
        DictItem item{std::nullopt, Box<ExprNode>(ExprNode{ex::Constant{lit::None{}}, pos})};
        // A null key marks a `**mapping` entry. Its key stays unset and the mapping itself is
        // converted as the value, so `{**m, 'k': 1}` gives one item without a key and one with.
        if (d.keys[i]) {
          auto key = QOR_TRY(convert_boxed(c, *d.keys[i]));
          item.key = std::move(key);
        }
        auto value = QOR_TRY(convert_boxed(c, *d.values[i]));
        item.value = std::move(value);
        items.push_back(std::move(item));
      }
      return node(c, e, ex::Dict{std::move(items)});
    }
    case E::Set: {
      auto items = QOR_TRY(seq_items(c, static_cast<const ast::SeqExpr&>(e).elts));
      return node(c, e, ex::Set{std::move(items)});
    }
    case E::List: {
      auto items = QOR_TRY(seq_items(c, static_cast<const ast::SeqExpr&>(e).elts));
      return node(c, e, ex::List{std::move(items)});
    }
    case E::Tuple: {
      auto items = QOR_TRY(seq_items(c, static_cast<const ast::SeqExpr&>(e).elts));
      return node(c, e, ex::Tuple{std::move(items)});
    }
    case E::ListComp:
    case E::SetComp:
    case E::DictComp:
    case E::GeneratorExp:
      return comprehension(c, static_cast<const ast::CompExpr&>(e));
    case E::Await: {
      auto operand = QOR_TRY(convert_boxed(c, *static_cast<const ast::UnaryValueExpr&>(e).value));
      return node(c, e, ex::Await{std::move(operand)});
    }
    case E::Yield:
      return refuse(pos, "yield expressions");
    case E::YieldFrom:
      return refuse(pos, "yield from expressions");
    case E::Compare: {
      const auto& k = static_cast<const ast::CompareExpr&>(e);
      auto left = QOR_TRY(convert_boxed(c, *k.left));
      // One comparison gets the simple node. `a < b < c` becomes a CompareChain with a on the left
      // and the pairs (<, b) and (<, c), so b appears once in the tree.
      if (k.ops.size() == 1) {
        auto right = QOR_TRY(convert_boxed(c, *k.comparators[0]));
        return node(
            c, e,
            ex::Compare{std::move(left), static_cast<CmpOperator>(k.ops[0]), std::move(right)});
      }
      std::vector<std::pair<CmpOperator, ExprNode>> comparisons;
      for (uint32_t i = 0; i < k.ops.size(); ++i) {
        auto operand = QOR_TRY(convert_expr_guarded(c, *k.comparators[i]));
        comparisons.emplace_back(static_cast<CmpOperator>(k.ops[i]), std::move(operand));
      }
      return node(c, e, ex::CompareChain{std::move(left), std::move(comparisons)});
    }
    case E::Call:
      return convert_call(c, static_cast<const ast::CallExpr&>(e));
    case E::JoinedStr:
      return convert_fstring(c, static_cast<const ast::JoinedStrExpr&>(e));
    case E::TemplateStr:
      return refuse(pos, "template strings (t-strings)");
    case E::Constant:
      return constant(c, static_cast<const ast::ConstantExpr&>(e));
    case E::Attribute: {
      const auto& a = static_cast<const ast::AttributeExpr&>(e);
      auto object = QOR_TRY(convert_boxed(c, *a.value));
      return node(c, e, ex::Attribute{std::move(object), c.intern(a.attr.name)});
    }
    case E::Subscript: {
      const auto& s = static_cast<const ast::SubscriptExpr&>(e);
      auto object = QOR_TRY(convert_boxed(c, *s.value));
      auto index = QOR_TRY(convert_boxed(c, *s.slice));
      return node(c, e, ex::Subscript{std::move(object), std::move(index)});
    }
    case E::Starred:
      // Stars in list, set and tuple displays were already removed by seq_items, so this refuses
      // those met anywhere else that converts through here.
      return refuse(pos, "starred expressions (*expr)");
    case E::Name:
      return node(c, e, ex::Name{c.ident(static_cast<const ast::NameExpr&>(e).id, e.range)});
    case E::Slice: {
      const auto& s = static_cast<const ast::SliceExpr&>(e);
      ex::Slice out;
      // The two arrays run in parallel, so a part and its slot share an index. For `x[1:]` only
      // `lower` is filled, and omitted parts stay unset instead of becoming None constants.
      const ast::Expr* parts[3] = {s.lower, s.upper, s.step};
      std::optional<Box<ExprNode>>* slots[3] = {&out.lower, &out.upper, &out.step};
      for (int i = 0; i < 3; ++i) {
        if (!parts[i]) continue;
        auto p = QOR_TRY(convert_boxed(c, *parts[i]));
        *slots[i] = std::move(p);
      }
      return node(c, e, std::move(out));
    }
  }
  // Reached only when the kind value has no case above, which is a fault in the tree itself and
  // not in the user's program.
  throw qor::InternalFault("expression kind out of range");
}

}  // namespace qor::interp
