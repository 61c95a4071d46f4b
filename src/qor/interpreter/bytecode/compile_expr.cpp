// Expressions: literals, names, operators, comparisons, displays, f-strings and the forms that
// hand over to calls, comprehensions and lambdas. Every expression leaves exactly one value.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/unit.hpp"
#include "qor/interpreter/front/deadline.hpp"
#include "qor/try.hpp"

namespace qor::interp {

// Depends on preparation having given each identifier its slot. The number is an index into the
// frame, the globals or the comprehension table, depending on the scope of the identifier.
uint16_t require_slot(const Identifier& id) {
  if (!id.namespace_id) throw InternalFault("Identifier not prepared with namespace_id");
  return *id.namespace_id;
}

std::string names_limit_message() {
  return "module has too many distinct names; the bytecode format supports up to 65536 interned "
         "strings";
}

std::string collection_limit_message(std::size_t count) {
  return fmt::format("collection literal has too many elements ({}); maximum is {}", count,
                     kMaxCollection);
}

// String ids are used directly as 16-bit operands, so 65535 is the last id that fits and 65536 is
// an error reported at the given position.
std::expected<uint16_t, CompileError> Compiler::name_operand(StringId id,
                                                             const CodeRange& at) const {
  if (raw(id) > 0xFFFF) return std::unexpected(error_at(names_limit_message(), at));
  return static_cast<uint16_t>(raw(id));
}

// An attribute that is not an interned id is an internal fault, reported with the caller's text;
// an id that is too large is an ordinary compile error.
std::expected<uint16_t, CompileError> Compiler::attr_operand(const AttrName& attr,
                                                             const CodeRange& at,
                                                             const char* not_interned_fault) const {
  const StringId* id = std::get_if<StringId>(&attr);
  if (!id) throw InternalFault(not_interned_fault);
  return name_operand(*id, at);
}

namespace {

// The boolean operators have no opcode here because they must skip their right operand;
// compile_expr turns them into jumps before it gets this far.
Opcode binary_opcode(Operator op) {
  switch (op) {
    case Operator::Add:
      return Opcode::BinaryAdd;
    case Operator::Sub:
      return Opcode::BinarySub;
    case Operator::Mult:
      return Opcode::BinaryMul;
    case Operator::MatMult:
      return Opcode::BinaryMatMul;
    case Operator::Div:
      return Opcode::BinaryDiv;
    case Operator::Mod:
      return Opcode::BinaryMod;
    case Operator::Pow:
      return Opcode::BinaryPow;
    case Operator::LShift:
      return Opcode::BinaryLShift;
    case Operator::RShift:
      return Opcode::BinaryRShift;
    case Operator::BitOr:
      return Opcode::BinaryOr;
    case Operator::BitXor:
      return Opcode::BinaryXor;
    case Operator::BitAnd:
      return Opcode::BinaryAnd;
    case Operator::FloorDiv:
      return Opcode::BinaryFloorDiv;
    case Operator::And:
    case Operator::Or:
      break;
  }
  throw InternalFault("binary_opcode called with a boolean operator");
}

}  // namespace

// Picks the shortest encoding: slots 0 to 3 have their own opcodes, 4 to 255 take a one-byte
// operand and 256 upwards a two-byte one. Comprehension variables and cells on the operand stack
// are read through it as well, with slots past the frame locals.
Status Compiler::load_local(uint16_t slot) {
  static constexpr Opcode kShort[] = {Opcode::LoadLocal0, Opcode::LoadLocal1, Opcode::LoadLocal2,
                                      Opcode::LoadLocal3};
  if (slot < 4) return b_.emit(kShort[slot]);
  if (slot < 256) return b_.emit(Opcode::LoadLocal, Operand::u8(static_cast<uint8_t>(slot)));
  return b_.emit(Opcode::LoadLocalW, Operand::u16(slot));
}

// Emits the read that fits the scope. The name is recorded for slots of this frame as a side
// effect, so the code object can map them back to names.
Status Compiler::load_name(const Identifier& id) {
  const uint16_t slot = require_slot(id);
  switch (id.scope) {
    case NameScope::Local:
      b_.record_local_name(slot, id.name);
      // At module level the locals are the globals, so the same slot is read through LoadGlobal.
      if (is_module_) return b_.emit(Opcode::LoadGlobal, Operand::u16(slot));
      return load_local(slot);
    case NameScope::Global:
      if (is_module_) b_.record_local_name(slot, id.name);
      return b_.emit(Opcode::LoadGlobal, Operand::u16(slot));
    case NameScope::Cell:
      b_.record_local_name(slot, id.name);
      return b_.emit(Opcode::LoadCell, Operand::u16(slot));
    case NameScope::CompVar: {
      // Here the slot is the comprehension id, and the entry supplies the real position: of the
      // value when Plain, of the cell when Captured.
      const CompVarEntry* e = comp_var(slot);
      if (e && e->state == CompVarState::Plain) return load_local(e->value);
      if (e && e->state == CompVarState::Captured)
        return b_.emit(Opcode::LoadCell, Operand::u16(e->value));
      // The variable is not bound at this point: its entry is absent, Inactive or still Reserved.
      // That is a runtime error of the program being compiled, so code that raises is emitted
      // instead of failing the compilation.
      auto name = QOR_TRY(name_operand(id.name, id.position));
      return b_.emit(Opcode::RaiseUnboundLocal, Operand::u16(name));
    }
  }
  throw InternalFault("load_name: unknown name scope");
}

namespace {

// Helper for pushing constants. It holds references to the compiler and its builder, so it must
// not outlive the call that creates it.
struct ExprCompiler {
  Compiler& c;
  CodeBuilder& b;
  const CodeRange& at;

  Status constant(Value v) {
    auto k = QOR_TRY(b.add_constant(v));
    return b.emit(Opcode::LoadConst, Operand::u16(k));
  }

  Status literal(const Literal& lit) {
    return std::visit(
        [&](const auto& l) -> Status {
          using T = std::decay_t<decltype(l)>;
          if constexpr (std::is_same_v<T, lit::None>) {
            return b.emit(Opcode::LoadNone);
          } else if constexpr (std::is_same_v<T, lit::Bool>) {
            return b.emit(l.value ? Opcode::LoadTrue : Opcode::LoadFalse);
          } else if constexpr (std::is_same_v<T, lit::Int>) {
            // The range is that of the signed one-byte operand: 127 is encoded inline, 128 goes to
            // the constant table.
            if (l.value >= -128 && l.value <= 127)
              return b.emit(Opcode::LoadSmallInt, Operand::i8(static_cast<int8_t>(l.value)));
            return constant(Value::from_int(l.value));
          } else if constexpr (std::is_same_v<T, lit::Ellipsis>) {
            return constant(Value::ellipsis());
          } else if constexpr (std::is_same_v<T, lit::Float>) {
            return constant(Value::from_float(l.value));
          } else if constexpr (std::is_same_v<T, lit::Str>) {
            return constant(Value::intern_string(l.id));
          } else if constexpr (std::is_same_v<T, lit::Bytes>) {
            return constant(Value::intern_bytes(l.id));
          } else if constexpr (std::is_same_v<T, lit::LongInt>) {
            return constant(Value::intern_long_int(l.id));
          } else {
            return constant(Value::marker(StringId{l.id}));
          }
        },
        lit);
  }
};

}  // namespace

// Without stars, all items are pushed and collected by one build opcode. With a star the final
// length is unknown at compile time, so an empty collection is built first and grown item by item.
Status Compiler::compile_sequence(const std::vector<SeqItem>& items, Opcode build,
                                  const CodeRange& at) {
  bool starred = false;
  for (const SeqItem& it : items) starred = starred || it.starred;
  if (!starred) {
    // The count is checked first: 65,536 items would overflow the stack depth before it.
    if (items.size() > kMaxCollection)
      return std::unexpected(error_at(collection_limit_message(items.size()), at));
    for (const SeqItem& it : items) QOR_TRY(compile_expr(*it.value));
    return b_.emit(build, Operand::u16(static_cast<uint16_t>(items.size())));
  }
  if (build == Opcode::BuildSet) {
    QOR_TRY(b_.emit(Opcode::BuildSet, Operand::u16(0)));
    for (const SeqItem& it : items) {
      QOR_TRY(compile_expr(*it.value));
      // Operand 0 means that the set lies directly below the item. Comprehensions use the same
      // opcode with a larger distance.
      QOR_TRY(b_.emit(it.starred ? Opcode::SetExtend : Opcode::SetAdd, Operand::u8(0)));
    }
    return {};
  }
  // Starred tuples are grown as lists too, since the converting opcode comes last. For (a, *b) the
  // sequence is BuildList 0, a, ListAppend, b, ListExtend, ListToTuple.
  QOR_TRY(b_.emit(Opcode::BuildList, Operand::u16(0)));
  for (const SeqItem& it : items) {
    QOR_TRY(compile_expr(*it.value));
    if (it.starred)
      QOR_TRY(b_.emit(Opcode::ListExtend));
    else
      QOR_TRY(b_.emit(Opcode::ListAppend, Operand::u8(0)));
  }
  if (build == Opcode::BuildTuple) return b_.emit(Opcode::ListToTuple);
  return {};
}

// An item without a key is a mapping to merge. Without merges, keys and values are pushed in pairs
// for one BuildDict, whose operand counts pairs and not values.
Status Compiler::compile_dict(const ex::Dict& d, const CodeRange& at) {
  bool merges = false;
  for (const DictItem& it : d.items) merges = merges || !it.key;
  if (!merges) {
    if (d.items.size() > kMaxCollection)
      return std::unexpected(error_at(collection_limit_message(d.items.size()), at));
    for (const DictItem& it : d.items) {
      QOR_TRY(compile_expr(**it.key));
      QOR_TRY(compile_expr(*it.value));
    }
    return b_.emit(Opcode::BuildDict, Operand::u16(static_cast<uint16_t>(d.items.size())));
  }
  QOR_TRY(b_.emit(Opcode::BuildDict, Operand::u16(0)));
  // Entries are applied in source order, so explicit keys and merged mappings take effect in the
  // order they were written.
  for (const DictItem& it : d.items) {
    if (it.key) {
      QOR_TRY(compile_expr(**it.key));
      QOR_TRY(compile_expr(*it.value));
      QOR_TRY(b_.emit(Opcode::DictSetItem, Operand::u8(0)));
    } else {
      QOR_TRY(compile_expr(*it.value));
      QOR_TRY(b_.emit(Opcode::DictUpdate, Operand::u8(0)));
    }
  }
  return {};
}

// Evaluates each operand at most once and stops at the first false comparison. For a < b < c the
// stack goes a, b, then with Dup and Rot3 b, a, b, and the comparison leaves b, r. If r is false,
// the jump keeps both; otherwise r is popped, c is pushed and the last comparison leaves its
// result alone.
Status Compiler::compile_chain(const ex::CompareChain& c, const CodeRange& at) {
  QOR_TRY(compile_expr(*c.left));
  std::vector<PendingJump> cleanup;
  const std::size_t n = c.comparisons.size();
  for (std::size_t i = 0; i < n; ++i) {
    QOR_TRY(compile_expr(c.comparisons[i].second));
    const bool more = i + 1 < n;
    if (more) {
      QOR_TRY(b_.emit(Opcode::Dup));
      QOR_TRY(b_.emit(Opcode::Rot3));
    }
    // Compiling the operand changed the location; a failing comparison should point at the chain
    // as a whole.
    b_.set_location(at);
    QOR_TRY(b_.emit(compare_opcode(static_cast<uint8_t>(c.comparisons[i].first))));
    if (more) {
      auto j = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfFalseOrPop));
      cleanup.push_back(j);
    }
  }
  // The completed chain has one value on the stack and must skip the cleanup, which expects two.
  auto end = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
  for (const PendingJump& j : cleanup) QOR_TRY(b_.patch_jump(j));
  // An early exit arrives with the middle operand below the false result. Swapping and popping
  // drops the operand, so both paths end with one value.
  QOR_TRY(b_.emit(Opcode::Rot2));
  QOR_TRY(b_.emit(Opcode::Pop));
  return b_.patch_jump(end);
}

// Leaves the pieces on the stack and adds their number to pieces without resetting it; joining
// them is up to the caller. It calls itself for nested format specs.
Status Compiler::compile_fstring_parts(const std::vector<FStringPart>& parts, std::size_t& pieces) {
  ExprCompiler ec{*this, b_, b_.location() ? *b_.location() : CodeRange{}};
  for (const FStringPart& p : parts) {
    if (p.is_literal) {
      QOR_TRY(ec.constant(Value::intern_string(p.literal)));
      ++pieces;
      continue;
    }
    if (!p.expr) throw InternalFault("f-string replacement field without an expression");
    // The debug text is a piece of its own before the value, so a field such as {x=} counts as
    // two.
    if (p.debug_text) {
      QOR_TRY(ec.constant(Value::intern_string(*p.debug_text)));
      ++pieces;
    }
    QOR_TRY(compile_expr(**p.expr));
    // Masked so that the spec flags can be combined with it without clashing.
    const uint8_t conv = p.conversion & kFormatConversionMask;
    switch (p.spec.kind) {
      case FormatSpecPart::Kind::None:
        // A debug field with neither conversion nor spec gets conversion 2. With a spec, the cases
        // below leave the conversion as written.
        QOR_TRY(b_.emit(Opcode::FormatValue,
                        Operand::u8(p.debug_text && conv == 0 ? uint8_t{2} : conv)));
        break;
      case FormatSpecPart::Kind::Static:
        // The spec is already packed into an integer, so it is pushed as a constant above the
        // value and the flags tell FormatValue how to read it.
        QOR_TRY(ec.constant(Value::from_int(static_cast<int64_t>(p.spec.packed))));
        QOR_TRY(
            b_.emit(Opcode::FormatValue, Operand::u8(conv | kFormatHasSpec | kFormatPackedSpec)));
        break;
      case FormatSpecPart::Kind::Dynamic: {
        if (p.spec.parts.empty())
          throw InternalFault("f-string nested format spec must hold at least one part");
        // The nested spec has its own count, because its pieces are consumed by this field and
        // must not be added to the outer total.
        std::size_t inner = 0;
        QOR_TRY(compile_fstring_parts(p.spec.parts, inner));
        // FormatValue needs exactly one spec value. A spec made of the text > and a field {w} has
        // two pieces and is joined first, while {w} alone is used as it is.
        if (inner >= 2) {
          if (inner > kMaxCollection)
            return std::unexpected(b_.error_here(fmt::format(
                "f-string has too many pieces ({}); maximum is {}", inner, kMaxCollection)));
          QOR_TRY(b_.emit(Opcode::BuildFString, Operand::u16(static_cast<uint16_t>(inner))));
        }
        QOR_TRY(b_.emit(Opcode::FormatValue, Operand::u8(conv | kFormatHasSpec)));
        break;
      }
    }
    // Value and spec have been merged into one formatted string, hence one piece.
    ++pieces;
  }
  return {};
}

// Dispatches on the node type. Children are compiled by recursion and set the location to their
// own, so cases that emit an opcode after them restore it first; otherwise a runtime error would
// point at the last operand.
Status Compiler::compile_expr(const ExprNode& node) {
  preparation_checkpoint();
  b_.set_location(node.position);
  const CodeRange& at = node.position;
  ExprCompiler ec{*this, b_, at};
  return std::visit(
      [&](const auto& e) -> Status {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ex::Constant>) {
          return ec.literal(e.value);
        } else if constexpr (std::is_same_v<T, ex::Builtin>) {
          return ec.constant(e.value);
        } else if constexpr (std::is_same_v<T, ex::Name>) {
          return load_name(e.ident);
        } else if constexpr (std::is_same_v<T, ex::Call>) {
          return compile_name_call(e.callee, *e.args, at);
        } else if constexpr (std::is_same_v<T, ex::CallAttr>) {
          // The object is pushed before the arguments are compiled, which fixes the evaluation
          // order.
          QOR_TRY(compile_expr(*e.object));
          return compile_method_call(e.attr, *e.args, at);
        } else if constexpr (std::is_same_v<T, ex::CallIndirect>) {
          QOR_TRY(compile_expr(*e.callee));
          return compile_indirect_call(*e.args, at);
        } else if constexpr (std::is_same_v<T, ex::Attribute>) {
          QOR_TRY(compile_expr(*e.object));
          b_.set_location(at);
          auto name = QOR_TRY(attr_operand(e.attr, at, "LoadAttr requires interned attr name"));
          return b_.emit(Opcode::LoadAttr, Operand::u16(name));
        } else if constexpr (std::is_same_v<T, ex::BinOp>) {
          QOR_TRY(compile_expr(*e.left));
          if (e.op == Operator::And || e.op == Operator::Or) {
            // If the left value decides the result, it stays on the stack and the right side is
            // skipped. Otherwise it is popped and the right value takes its place, so one value is
            // left either way.
            auto j = QOR_TRY(b_.emit_forward_jump(e.op == Operator::And ? Opcode::JumpIfFalseOrPop
                                                                        : Opcode::JumpIfTrueOrPop));
            QOR_TRY(compile_expr(*e.right));
            return b_.patch_jump(j);
          }
          QOR_TRY(compile_expr(*e.right));
          b_.set_location(at);
          return b_.emit(binary_opcode(e.op));
        } else if constexpr (std::is_same_v<T, ex::Compare>) {
          QOR_TRY(compile_expr(*e.left));
          QOR_TRY(compile_expr(*e.right));
          b_.set_location(at);
          return b_.emit(compare_opcode(static_cast<uint8_t>(e.op)));
        } else if constexpr (std::is_same_v<T, ex::CompareChain>) {
          return compile_chain(e, at);
        } else if constexpr (std::is_same_v<T, ex::List>) {
          return compile_sequence(e.items, Opcode::BuildList, at);
        } else if constexpr (std::is_same_v<T, ex::Tuple>) {
          return compile_sequence(e.items, Opcode::BuildTuple, at);
        } else if constexpr (std::is_same_v<T, ex::Set>) {
          return compile_sequence(e.items, Opcode::BuildSet, at);
        } else if constexpr (std::is_same_v<T, ex::Subscript>) {
          QOR_TRY(compile_expr(*e.object));
          QOR_TRY(compile_expr(*e.index));
          b_.set_location(at);
          return b_.emit(Opcode::BinarySubscr);
        } else if constexpr (std::is_same_v<T, ex::Slice>) {
          // A missing bound becomes None, so BuildSlice finds three values whatever was written:
          // for [1:] they are 1, None, None.
          for (const auto* part : {&e.lower, &e.upper, &e.step}) {
            if (*part)
              QOR_TRY(compile_expr(***part));
            else
              QOR_TRY(b_.emit(Opcode::LoadNone));
          }
          return b_.emit(Opcode::BuildSlice);
        } else if constexpr (std::is_same_v<T, ex::Dict>) {
          return compile_dict(e, at);
        } else if constexpr (std::is_same_v<T, ex::Not> || std::is_same_v<T, ex::USub> ||
                             std::is_same_v<T, ex::UAdd> || std::is_same_v<T, ex::Invert> ||
                             std::is_same_v<T, ex::Await>) {
          QOR_TRY(compile_expr(*e.operand));
          b_.set_location(at);
          Opcode op = std::is_same_v<T, ex::Not>      ? Opcode::UnaryNot
                      : std::is_same_v<T, ex::USub>   ? Opcode::UnaryNeg
                      : std::is_same_v<T, ex::UAdd>   ? Opcode::UnaryPos
                      : std::is_same_v<T, ex::Invert> ? Opcode::UnaryInvert
                                                      : Opcode::Await;
          return b_.emit(op);
        } else if constexpr (std::is_same_v<T, ex::JoinedStr>) {
          std::size_t pieces = 0;
          QOR_TRY(compile_fstring_parts(e.parts, pieces));
          // The limit is tested before the count is narrowed to the 16-bit operand. A string
          // without parts gives BuildFString 0.
          if (pieces > kMaxCollection)
            return std::unexpected(
                error_at(fmt::format("f-string has too many pieces ({}); maximum is {}", pieces,
                                     kMaxCollection),
                         at));
          return b_.emit(Opcode::BuildFString, Operand::u16(static_cast<uint16_t>(pieces)));
        } else if constexpr (std::is_same_v<T, ex::IfExp>) {
          QOR_TRY(compile_expr(*e.test));
          auto skip = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfFalse));
          QOR_TRY(compile_expr(*e.body));
          // Jumps over the other branch. The two branches are alternatives, and each leaves one
          // value, so the depths agree at the end.
          auto end = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
          QOR_TRY(b_.patch_jump(skip));
          QOR_TRY(compile_expr(*e.orelse));
          return b_.patch_jump(end);
        } else if constexpr (std::is_same_v<T, ex::ListComp>) {
          return compile_list_comp(e);
        } else if constexpr (std::is_same_v<T, ex::SetComp>) {
          return compile_set_comp(e);
        } else if constexpr (std::is_same_v<T, ex::DictComp>) {
          return compile_dict_comp(e);
        } else if constexpr (std::is_same_v<T, ex::LambdaRaw>) {
          throw InternalFault("Expr::LambdaRaw should not exist after prepare phase");
        } else if constexpr (std::is_same_v<T, ex::Lambda>) {
          // The lambda's body goes through the same path as a def; it just has no store after it,
          // so the function object remains as the value.
          return make_function(*e.function, "lambda");
        } else {
          // The last case is asserted, so adding a node type without handling it here stops the
          // build.
          static_assert(std::is_same_v<T, ex::NamedExpr>);
          QOR_TRY(compile_expr(*e.value));
          // The store consumes one copy and the other remains as the value of the expression.
          QOR_TRY(b_.emit(Opcode::Dup));
          return compile_store(e.target);
        }
      },
      node.expr);
}

}  // namespace qor::interp
