/*
 * Turns an expression tree back into Python source text by recursive descent, with every node
 * appending to one shared string. Each call carries the weakest binding strength its position
 * accepts, and a node that binds more loosely puts itself in parentheses, so the tree's grouping
 * survives without storing the original brackets. Tuples write their own parentheses, except
 * directly inside a subscript. Leaves go through the constant and string helpers, which escape
 * line breaks so that string literals stay on one line.
 */
#include "qor/interpreter/front/prepare/unparse.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qor::interp {

namespace {

using E = ast::ExprKind;

// Binding strength, weakest first, as Python's grammar orders it.
enum Prec : int {
  // The numeric order matters: levels are compared with > and stepped with + 1 to mean the next
  // tighter level, so a new level must go at its exact place in the order.
  kTuple = 0,
  kYield,
  kTest,  // lambda, conditional
  kOr,
  kAnd,
  kNot,
  kCmp,
  kBor,
  kBxor,
  kBand,
  kShift,
  kArith,
  kTerm,
  kFactor,
  kPower,
  kAwait,
  kAtom
};

// The default covers the multiplicative group: *, @, /, % and //.
int binop_prec(ast::BinOperator op) {
  using O = ast::BinOperator;
  switch (op) {
    case O::BitOr:
      return kBor;
    case O::BitXor:
      return kBxor;
    case O::BitAnd:
      return kBand;
    case O::LShift:
    case O::RShift:
      return kShift;
    case O::Add:
    case O::Sub:
      return kArith;
    case O::Pow:
      return kPower;
    default:
      return kTerm;
  }
}

// The table is indexed by the enum's value, so its order must match the declaration order of
// BinOperator; an operator added there needs an entry at the same position.
const char* binop_text(ast::BinOperator op) {
  static const char* k[] = {"+", "-", "*", "@", "/", "%", "**", "<<", ">>", "|", "^", "&", "//"};
  return k[static_cast<int>(op)];
}

// Indexed by enum value like binop_text, so it must follow the order of CmpOperator.
const char* cmp_text(ast::CmpOperator op) {
  static const char* k[] = {"==", "!=", "<", "<=", ">", ">=", "is", "is not", "in", "not in"};
  return k[static_cast<int>(op)];
}

std::string str_repr(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one: it's becomes
  // "it's", while text with both kinds stays in single quotes and has its single quotes escaped.
  char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range; where plain char
  // is signed they would be negative and pass the < 0x20 test.
  for (unsigned char ch : s) {
    if (ch == static_cast<unsigned char>(q) || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch < 0x20 || ch == 0x7F) {
      // Remaining control characters take two hex digits, so byte 7 is written as \x07.
      out += fmt::format("\\x{:02x}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += q;
  return out;
}

class Unparser {
 public:
  std::string out;

  // prec is the loosest binding strength the surrounding text accepts at this place. Operator
  // nodes compare it with their own level and add parentheses when prec is higher; kTuple accepts
  // everything bare and kAtom forces parentheses around any operator.
  void expr(const ast::Expr& e, int prec) {
    switch (e.kind) {
      case E::Name:
        out += static_cast<const ast::NameExpr&>(e).id;
        return;
      case E::Constant:
        constant(static_cast<const ast::ConstantExpr&>(e));
        return;
      case E::Attribute: {
        const auto& a = static_cast<const ast::AttributeExpr&>(e);
        expr(*a.value, kAtom);
        out += '.';
        out += a.attr.name;
        return;
      }
      case E::Subscript: {
        const auto& s = static_cast<const ast::SubscriptExpr&>(e);
        expr(*s.value, kAtom);
        out += '[';
        // A non-empty tuple index is written without parentheses because it may contain slices,
        // which are legal in x[1:2, 3] but not inside a parenthesised tuple. An empty tuple has to
        // keep its own, giving x[()].
        if (s.slice->kind == E::Tuple && !static_cast<const ast::SeqExpr*>(s.slice)->elts.empty())
          items(static_cast<const ast::SeqExpr*>(s.slice)->elts, true);
        else
          expr(*s.slice, kTuple);
        out += ']';
        return;
      }
      case E::Tuple: {
        const auto& t = static_cast<const ast::SeqExpr&>(e);
        out += '(';
        items(t.elts, true);
        out += ')';
        return;
      }
      case E::List:
        out += '[';
        items(static_cast<const ast::SeqExpr&>(e).elts, false);
        out += ']';
        return;
      case E::Set:
        out += '{';
        items(static_cast<const ast::SeqExpr&>(e).elts, false);
        out += '}';
        return;
      case E::Dict: {
        const auto& d = static_cast<const ast::DictExpr&>(e);
        out += '{';
        for (uint32_t i = 0; i < d.values.size(); ++i) {
          if (i) out += ", ";
          // A null key marks a ** unpacking entry; keys and values run in parallel, so the index
          // stays the same for both. The grammar allows only a bitwise-or level operand after **,
          // hence kBor.
          if (d.keys[i]) {
            expr(*d.keys[i], kTest);
            out += ": ";
            expr(*d.values[i], kTest);
          } else {
            out += "**";
            expr(*d.values[i], kBor);
          }
        }
        out += '}';
        return;
      }
      case E::BinOp: {
        const auto& b = static_cast<const ast::BinOpExpr&>(e);
        int p = binop_prec(b.op);
        bool right_assoc = b.op == ast::BinOperator::Pow;
        open(prec > p);
        // The side that does not associate is asked for one level tighter. For a - (b - c) the
        // right operand gets kArith + 1, above the inner kArith, so its parentheses are kept,
        // while (a - b) - c prints as a - b - c. Power is mirrored: (a ** b) ** c keeps its
        // parentheses and a ** (b ** c) loses them.
        expr(*b.left, right_assoc ? p + 1 : p);
        out += fmt::format(" {} ", binop_text(b.op));
        expr(*b.right, right_assoc ? p : p + 1);
        close(prec > p);
        return;
      }
      case E::UnaryOp: {
        const auto& u = static_cast<const ast::UnaryOpExpr&>(e);
        int p = u.op == ast::UnaryOperator::Not ? kNot : kFactor;
        // Indexed by UnaryOperator's value; only the word operator needs a trailing space.
        static const char* k[] = {"~", "not ", "+", "-"};
        open(prec > p);
        out += k[static_cast<int>(u.op)];
        // The operand is allowed the same level, so stacked prefixes such as not not x need no
        // parentheses.
        expr(*u.operand, p);
        close(prec > p);
        return;
      }
      case E::BoolOp: {
        const auto& b = static_cast<const ast::BoolOpExpr&>(e);
        int p = b.op == ast::BoolOperator::And ? kAnd : kOr;
        open(prec > p);
        for (uint32_t i = 0; i < b.values.size(); ++i) {
          if (i) out += b.op == ast::BoolOperator::And ? " and " : " or ";
          // Asking for p + 1 parenthesises a nested node of the same operator, so a or (b or c)
          // stays distinct from the flat three-value a or b or c.
          expr(*b.values[i], p + 1);
        }
        close(prec > p);
        return;
      }
      case E::Compare: {
        const auto& k = static_cast<const ast::CompareExpr&>(e);
        open(prec > kCmp);
        // Operands must bind tighter than a comparison: (a < b) < c compares a bool with c, and
        // without the parentheses it would read as the chain a < b < c.
        expr(*k.left, kCmp + 1);
        for (uint32_t i = 0; i < k.ops.size(); ++i) {
          out += fmt::format(" {} ", cmp_text(k.ops[i]));
          expr(*k.comparators[i], kCmp + 1);
        }
        close(prec > kCmp);
        return;
      }
      case E::IfExp: {
        const auto& i = static_cast<const ast::IfExpExpr&>(e);
        open(prec > kTest);
        expr(*i.body, kTest + 1);
        out += " if ";
        expr(*i.test, kTest + 1);
        out += " else ";
        // Only the else branch may hold a bare conditional, since chains group to the right; a
        // conditional in the body or the test is parenthesised.
        expr(*i.orelse, kTest);
        close(prec > kTest);
        return;
      }
      case E::Call: {
        const auto& c = static_cast<const ast::CallExpr&>(e);
        expr(*c.func, kAtom);
        out += '(';
        bool first = true;
        for (const ast::Expr* a : c.args) {
          if (!first) out += ", ";
          first = false;
          expr(*a, kTest);
        }
        for (const ast::Keyword* k : c.keywords) {
          if (!first) out += ", ";
          first = false;
          // A keyword without a name is a ** unpacking of a mapping into the call.
          if (k->arg) {
            out += k->arg->name;
            out += '=';
          } else {
            out += "**";
          }
          expr(*k->value, kTest);
        }
        out += ')';
        return;
      }
      case E::Starred:
        out += '*';
        expr(*static_cast<const ast::UnaryValueExpr&>(e).value, kBor);
        return;
      case E::Await:
        open(prec > kAwait);
        out += "await ";
        expr(*static_cast<const ast::UnaryValueExpr&>(e).value, kAtom);
        close(prec > kAwait);
        return;
      case E::Slice: {
        const auto& s = static_cast<const ast::SliceExpr&>(e);
        if (s.lower) expr(*s.lower, kTest);
        out += ':';
        if (s.upper) expr(*s.upper, kTest);
        if (s.step) {
          out += ':';
          expr(*s.step, kTest);
        }
        return;
      }
      case E::NamedExpr: {
        const auto& n = static_cast<const ast::NamedExpr&>(e);
        // Every position except the outermost expression and a lone subscript index passes a level
        // above kTuple, so a walrus is parenthesised nearly everywhere, including as a call
        // argument.
        open(prec > kTuple);
        expr(*n.target, kAtom);
        out += " := ";
        expr(*n.value, kAtom);
        close(prec > kTuple);
        return;
      }
      default:
        // Comprehensions, lambdas, f-strings and yields in an annotation: their source form is
        // not reconstructed; a placeholder keeps the text one line.
        out += "...";
        return;
    }
  }

 private:
  // open and close must be given the same condition, or the parentheses will not balance.
  void open(bool b) {
    if (b) out += '(';
  }
  void close(bool b) {
    if (b) out += ')';
  }
  void items(const ast::List<ast::Expr*>& elts, bool tuple) {
    for (uint32_t i = 0; i < elts.size(); ++i) {
      if (i) out += ", ";
      expr(*elts[i], kTest);
    }
    // The comma is what makes a one-element tuple: (x,) rather than the merely grouped (x). Lists
    // and sets pass false.
    if (tuple && elts.size() == 1) out += ',';
  }
  void constant(const ast::ConstantExpr& k) {
    using C = ast::ConstantKind;
    switch (k.ckind) {
      case C::None:
        out += "None";
        return;
      case C::True:
        out += "True";
        return;
      case C::False:
        out += "False";
        return;
      case C::Ellipsis:
        out += "...";
        return;
      case C::Int:
        out += std::to_string(k.int_value);
        return;
      case C::BigInt:
        // The value does not go through int_value here; its stored text is written unchanged.
        out += k.text;
        return;
      case C::Float:
      case C::Imaginary: {
        double d = k.float_value;
        // Infinity would format as inf, which Python reads as a name; 1e309 exceeds the double
        // range and so evaluates to infinity again.
        std::string t = std::isinf(d) ? "1e309" : fmt::format("{}", d);
        // The shortest form of 5.0 is "5", which would read back as an int, so it becomes "5.0".
        // Text with a point, an exponent or the n of nan is left alone, and an imaginary needs no
        // point because 5j is already complex.
        if (k.ckind == C::Float && t.find_first_of(".en") == std::string::npos) t += ".0";
        out += t;
        if (k.ckind == C::Imaginary) out += 'j';
        return;
      }
      case C::Str:
        out += str_repr(k.text);
        return;
      case C::Bytes:
        out += 'b';
        out += str_repr(k.text);
        return;
    }
  }
};

}  // namespace

std::string unparse_expr(const ast::Expr& e) {
  Unparser u;
  u.expr(e, kTuple);
  return u.out;
}

}  // namespace qor::interp
