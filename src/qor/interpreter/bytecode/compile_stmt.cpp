// Statements: the block loop that stops at unreachable code, and the opcode sequence of every
// statement kind except try, with and definitions (compile_try.cpp, compile_def.cpp).

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/unit.hpp"
#include "qor/interpreter/front/deadline.hpp"
#include "qor/try.hpp"

namespace qor::interp {
namespace {

// Callers run matmul_refused before reaching this mapping, so a user's `@=` has already become a
// SyntaxError. The throws are left for trees that break that order.
Opcode inplace_opcode(Operator op) {
  switch (op) {
    case Operator::Add:
      return Opcode::InplaceAdd;
    case Operator::Sub:
      return Opcode::InplaceSub;
    case Operator::Mult:
      return Opcode::InplaceMul;
    case Operator::Div:
      return Opcode::InplaceDiv;
    case Operator::Mod:
      return Opcode::InplaceMod;
    case Operator::Pow:
      return Opcode::InplacePow;
    case Operator::LShift:
      return Opcode::InplaceLShift;
    case Operator::RShift:
      return Opcode::InplaceRShift;
    case Operator::BitOr:
      return Opcode::InplaceOr;
    case Operator::BitXor:
      return Opcode::InplaceXor;
    case Operator::BitAnd:
      return Opcode::InplaceAnd;
    case Operator::FloorDiv:
      return Opcode::InplaceFloorDiv;
    case Operator::MatMult:
      // Leaves the switch and ends in the final throw, because there is no in-place opcode for
      // this operator.
      break;
    case Operator::And:
    case Operator::Or:
      throw InternalFault(
          "internal error: entered unreachable code: And/Or operators cannot be used in augmented "
          "assignment");
  }
  throw InternalFault("inplace_opcode called with @");
}

// Returns an empty Status for every other operator. Each augmented assignment calls it before
// emitting anything, so a refused statement leaves no half-built opcode sequence behind.
Status matmul_refused(Operator op, const CodeRange& at) {
  if (op != Operator::MatMult) return {};
  return std::unexpected(
      CompileError{"matrix multiplication augmented assignment (@=) is not yet supported", at,
                   ExcType::SyntaxError});
}

// Whether a returned expression ends in a call or an await.
bool ends_in_call(const ExprNode& e) {
  // compile_return uses the answer to decide whether a Nop has to separate the call from the
  // unwind code that follows it.
  if (std::holds_alternative<ex::Call>(e.expr) || std::holds_alternative<ex::CallAttr>(e.expr) ||
      std::holds_alternative<ex::CallIndirect>(e.expr) || std::holds_alternative<ex::Await>(e.expr))
    return true;
  // Only the right operand is followed: `a and f()` counts, while `f() and a` does not.
  if (const auto* op = std::get_if<ex::BinOp>(&e.expr))
    return (op->op == Operator::And || op->op == Operator::Or) && ends_in_call(*op->right);
  // Only the else arm is followed: `x if c else f()` counts, while `f() if c else x` does not.
  if (const auto* ife = std::get_if<ex::IfExp>(&e.expr)) return ends_in_call(*ife->orelse);
  return false;
}

}  // namespace

// Liveness is tested before each statement, not once per block, since any statement may end the
// flow. In `return 1; x = 2` the second statement is never compiled, so errors this pass would
// find in it are not reported either.
Status Compiler::compile_stmts(const Block& block) {
  for (const Stmt& s : block) {
    if (!b_.live()) break;
    preparation_checkpoint();
    QOR_TRY(compile_stmt(s));
  }
  return {};
}

// Scans from the top of the block stack down and gives an index, not a reference. The index still
// names the same loop after emit_unwind has popped blocks and resume has put them back.
std::optional<std::size_t> Compiler::innermost_loop() const {
  // The decrement sits in the condition because the index is unsigned: size 2 visits 1, then 0,
  // and an empty stack visits nothing.
  for (std::size_t i = blocks_.size(); i-- > 0;)
    if (blocks_[i].kind == BlockKind::WhileLoop || blocks_[i].kind == BlockKind::ForLoop) return i;
  return std::nullopt;
}

// Dispatches on the statement variant. Simple statements are emitted in place and the rest go to
// their own methods. A statement must leave the operand stack at the depth it found, so each value
// pushed here is stored, popped or consumed.
Status Compiler::compile_stmt(const Stmt& stmt) {
  return std::visit(
      [&](const auto& s) -> Status {
        using T = std::decay_t<decltype(s)>;
        // These need no code: by this point every Identifier carries its scope, which
        // compile_store reads.
        if constexpr (std::is_same_v<T, st::Pass> || std::is_same_v<T, st::Global> ||
                      std::is_same_v<T, st::Nonlocal>) {
          return {};
        } else if constexpr (std::is_same_v<T, st::Expr>) {
          QOR_TRY(compile_expr(s.value));
          // An expression statement leaves its value on the stack, and nothing else would remove
          // it.
          return b_.emit(Opcode::Pop);
        } else if constexpr (std::is_same_v<T, st::Return>) {
          return compile_return(s);
        } else if constexpr (std::is_same_v<T, st::Raise>) {
          if (!s.exc) return b_.emit(Opcode::Reraise);
          QOR_TRY(compile_expr(**s.exc));
          return b_.emit(Opcode::Raise);
        } else if constexpr (std::is_same_v<T, st::Assert>) {
          return compile_assert(s);
        } else if constexpr (std::is_same_v<T, st::Assign>) {
          QOR_TRY(compile_expr(s.value));
          return compile_store(s.target);
        } else if constexpr (std::is_same_v<T, st::AssignUnpack>) {
          QOR_TRY(compile_expr(s.value));
          return compile_unpack_assign(s.targets, s.position);
        } else if constexpr (std::is_same_v<T, st::AugAssign>) {
          QOR_TRY(matmul_refused(s.op, s.target.position));
          // The old value is loaded before the right side runs, so in `x += f()` a rebinding of x
          // inside f does not affect the left operand.
          QOR_TRY(load_name(s.target));
          QOR_TRY(compile_expr(s.value));
          QOR_TRY(b_.emit(inplace_opcode(s.op)));
          return compile_store(s.target);
        } else if constexpr (std::is_same_v<T, st::AugAssignSubscript>) {
          QOR_TRY(matmul_refused(s.op, s.position));
          // Object and index are evaluated once and reused for the read and the write. The stack
          // goes obj idx, then obj idx obj idx after Dup2, obj idx old after the read, obj idx new
          // after the operation, and new obj idx after Rot3, which is the order StoreSubscr gets
          // from a plain assignment too.
          QOR_TRY(compile_expr(s.object));
          QOR_TRY(compile_expr(s.index));
          QOR_TRY(b_.emit(Opcode::Dup2));
          b_.set_location(s.position);
          QOR_TRY(b_.emit(Opcode::BinarySubscr));
          QOR_TRY(compile_expr(s.value));
          QOR_TRY(b_.emit(inplace_opcode(s.op)));
          QOR_TRY(b_.emit(Opcode::Rot3));
          // Set again because compiling the right side may have moved the current location, and a
          // failing store should point at the target.
          b_.set_location(s.position);
          return b_.emit(Opcode::StoreSubscr);
        } else if constexpr (std::is_same_v<T, st::AssignSubscript>) {
          // The value comes first, then object and index, so `d[k()] = v()` calls v before k.
          // StoreSubscr relies on this stack order.
          QOR_TRY(compile_expr(s.value));
          QOR_TRY(compile_expr(s.object));
          QOR_TRY(compile_expr(s.index));
          b_.set_location(s.position);
          return b_.emit(Opcode::StoreSubscr);
        } else if constexpr (std::is_same_v<T, st::AugAssignAttr>) {
          QOR_TRY(matmul_refused(s.op, s.position));
          // The name operand is resolved once, before any emission, and serves both LoadAttr and
          // StoreAttr.
          auto name =
              QOR_TRY(attr_operand(s.attr, s.position, "LoadAttr requires interned attr name"));
          QOR_TRY(compile_expr(s.object));
          // Keeps a second copy of the object for the store. The stack goes obj obj, obj old, obj
          // new, and Rot2 turns that into new obj, the order StoreAttr expects.
          QOR_TRY(b_.emit(Opcode::Dup));
          b_.set_location(s.position);
          QOR_TRY(b_.emit(Opcode::LoadAttr, Operand::u16(name)));
          QOR_TRY(compile_expr(s.value));
          QOR_TRY(b_.emit(inplace_opcode(s.op)));
          QOR_TRY(b_.emit(Opcode::Rot2));
          b_.set_location(s.position);
          return b_.emit(Opcode::StoreAttr, Operand::u16(name));
        } else if constexpr (std::is_same_v<T, st::AssignAttr>) {
          // The attribute must hold a StringId here, as StoreAttr takes its name through
          // name_operand. Any other form is reported as a compile error at this position.
          const StringId* id = std::get_if<StringId>(&s.attr);
          if (!id)
            return std::unexpected(
                error_at("internal error: attribute name in AST must be interned", s.position));
          auto name = QOR_TRY(name_operand(*id, s.position));
          QOR_TRY(compile_expr(s.value));
          QOR_TRY(compile_expr(s.object));
          b_.set_location(s.position);
          return b_.emit(Opcode::StoreAttr, Operand::u16(name));
        } else if constexpr (std::is_same_v<T, st::AssignChain>) {
          QOR_TRY(compile_expr(s.value));
          // With no target to consume it, the value has to be dropped to keep the stack balanced.
          if (s.targets.empty()) return b_.emit(Opcode::Pop);
          // Every target but the last gets its own copy, and the last takes the original. `a = b =
          // f()` calls f once, emits one Dup, stores a and then stores b.
          for (std::size_t i = 0; i + 1 < s.targets.size(); ++i) {
            QOR_TRY(b_.emit(Opcode::Dup));
            QOR_TRY(compile_assign_target(s.targets[i]));
          }
          return compile_assign_target(s.targets.back());
        } else if constexpr (std::is_same_v<T, st::For>) {
          return compile_for(s);
        } else if constexpr (std::is_same_v<T, st::While>) {
          return compile_while(s);
        } else if constexpr (std::is_same_v<T, st::Break>) {
          return compile_break(s.position);
        } else if constexpr (std::is_same_v<T, st::Continue>) {
          return compile_continue(s.position);
        } else if constexpr (std::is_same_v<T, st::If>) {
          return compile_if(s);
        } else if constexpr (std::is_same_v<T, st::FunctionDef>) {
          return compile_function_def(s);
        } else if constexpr (std::is_same_v<T, st::ClassDef>) {
          return compile_class_def(s);
        } else if constexpr (std::is_same_v<T, st::Try>) {
          return compile_try(s);
        } else if constexpr (std::is_same_v<T, st::With>) {
          return compile_with(s);
        } else if constexpr (std::is_same_v<T, st::Import>) {
          return compile_import(s);
        } else {
          // Stops the build when a new statement kind is added to the variant without a branch
          // above.
          static_assert(std::is_same_v<T, st::ImportFrom>);
          return compile_import_from(s);
        }
      },
      stmt.v);
}

// Without an else there is a single jump, patched to the end. With one, the true path needs a
// second jump that skips the else body.
Status Compiler::compile_if(const st::If& s) {
  QOR_TRY(compile_expr(s.test));
  auto to_else = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfFalse));
  QOR_TRY(compile_stmts(s.body));
  if (s.orelse.empty()) return b_.patch_jump(to_else);
  auto to_end = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
  // Must come after the Jump above is emitted, so that a false test lands on the first else
  // instruction and not on the jump that skips it.
  QOR_TRY(b_.patch_jump(to_else));
  QOR_TRY(compile_stmts(s.orelse));
  return b_.patch_jump(to_end);
}

// The frame block is on blocks_ while test and body are compiled, which is how a nested break or
// continue finds this loop. Breaks gather in the block and are patched at the very end.
Status Compiler::compile_while(const st::While& s) {
  FrameBlock loop;
  loop.kind = BlockKind::WhileLoop;
  // Taken before the test, so both the back jump and `continue` evaluate the condition again.
  loop.loop = b_.loop_start();
  loop.loop_depth = b_.depth().value_or(0);
  blocks_.push_back(std::move(loop));
  QOR_TRY(compile_expr(s.test));
  auto exit = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfFalse));
  QOR_TRY(compile_stmts(s.body));
  // Body compilation must leave the block stack as it found it. A failure here means some nested
  // construct, or an emit_unwind without its resume, lost or left a block.
  if (blocks_.empty()) throw InternalFault("while-loop compilation should retain its frame block");
  if (blocks_.back().kind != BlockKind::WhileLoop)
    throw InternalFault("expected a while-loop frame block");
  QOR_TRY(b_.emit_jump_to(blocks_.back().loop));
  // A false test lands here, ahead of the else body, so the else runs when the loop ends by its
  // condition.
  QOR_TRY(b_.patch_jump(exit));
  // The block is removed before the else body is compiled, so a `break` written there belongs to
  // the enclosing loop.
  FrameBlock done = std::move(blocks_.back());
  blocks_.pop_back();
  QOR_TRY(compile_stmts(s.orelse));
  // Breaks land after the else body and so skip it, unlike the exit jump.
  for (const PendingJump& j : done.breaks) QOR_TRY(b_.patch_jump(j));
  return {};
}

// Same shape as compile_while, but an iterator stays on the operand stack for as long as the loop
// runs. Any exit that leaves the loop early has to remove it, which emit_unwind does for ForLoop
// blocks.
Status Compiler::compile_for(const st::For& s) {
  QOR_TRY(compile_expr(s.iter));
  QOR_TRY(b_.emit(Opcode::GetIter));
  FrameBlock loop;
  loop.kind = BlockKind::ForLoop;
  // Taken after GetIter, so each round advances the same iterator instead of creating a new one.
  loop.loop = b_.loop_start();
  loop.loop_depth = b_.depth().value_or(0);
  blocks_.push_back(std::move(loop));
  // When the iterator is exhausted, control leaves through this jump. No Pop follows its landing
  // point, so it must arrive without the iterator, at the same depth as a break that popped it.
  auto exit = QOR_TRY(b_.emit_forward_jump(Opcode::ForIter));
  // The target is stored inside the loop block, through the same routine as nested unpacking, so
  // `for a, (b, c) in x` works and the next item is on top of the stack.
  QOR_TRY(store_unpack_target(s.target));
  QOR_TRY(compile_stmts(s.body));
  if (blocks_.empty()) throw InternalFault("for-loop compilation should retain its frame block");
  if (blocks_.back().kind != BlockKind::ForLoop)
    throw InternalFault("expected a for-loop frame block");
  QOR_TRY(b_.emit_jump_to(blocks_.back().loop));
  QOR_TRY(b_.patch_jump(exit));
  FrameBlock done = std::move(blocks_.back());
  blocks_.pop_back();
  QOR_TRY(compile_stmts(s.orelse));
  for (const PendingJump& j : done.breaks) QOR_TRY(b_.patch_jump(j));
  return {};
}

// Emits the cleanup of every block between here and the loop, then a jump that the loop patches
// later. The blocks are then restored, because code after the break in the source still sits
// inside them.
Status Compiler::compile_break(const CodeRange& at) {
  auto loop = innermost_loop();
  if (!loop) return std::unexpected(error_at("'break' outside loop", at));
  // The count includes the loop itself, so a for loop's iterator is popped too. With blocks For,
  // TryFinally the loop index is 0 and the count is 2.
  auto saved = QOR_TRY(emit_unwind(blocks_.size() - *loop, false));
  auto jump = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
  resume(std::move(saved));
  // Looked up only after resume, since emit_unwind had moved this block off the stack.
  FrameBlock& target = blocks_[*loop];
  if (target.kind != BlockKind::WhileLoop && target.kind != BlockKind::ForLoop)
    throw InternalFault(
        "internal error: entered unreachable code: innermost_loop_idx returned a non-loop block");
  // An inlined finally body may itself end the flow, for example with a `return`. The jump is then
  // not live and there is nothing to patch.
  if (jump.live) target.breaks.push_back(jump);
  return {};
}

// Unlike break, the target position is already known, so the jump is emitted directly and nothing
// is recorded in the loop.
Status Compiler::compile_continue(const CodeRange& at) {
  auto loop = innermost_loop();
  if (!loop) return std::unexpected(error_at("'continue' not properly in loop", at));
  const LoopStart start = blocks_[*loop].loop;
  // One less than for break: the loop block stays, and with it the iterator that the next round
  // needs. With blocks For, TryFinally the count is 1.
  auto saved = QOR_TRY(emit_unwind(blocks_.size() - *loop - 1, false));
  QOR_TRY(b_.emit_jump_to(start));
  resume(std::move(saved));
  return {};
}

// The result is pushed first and stays on the stack while the enclosing blocks are unwound, so
// finally bodies run after the return expression has been evaluated.
Status Compiler::compile_return(const st::Return& s) {
  if (s.value)
    QOR_TRY(compile_expr(**s.value));
  else
    QOR_TRY(b_.emit(Opcode::LoadNone));
  if (s.value && ends_in_call(**s.value)) {
    bool guarded = false;
    // Only block kinds that carry a protected region matter here; loops alone do not need the Nop.
    for (const FrameBlock& fb : blocks_)
      guarded = guarded || fb.kind == BlockKind::TryExcept || fb.kind == BlockKind::TryFinally ||
                fb.kind == BlockKind::ExceptHandler || fb.kind == BlockKind::With;
    // emit_unwind closes a region at the current position. With the Nop in between, the position
    // just after the call still falls inside the region, so an error coming out of the call is
    // matched to the right handler.
    if (guarded) QOR_TRY(b_.emit(Opcode::Nop));
  }
  // Unwinds every block of this code unit. True tells emit_unwind that the return value is on top
  // and must survive each cleanup.
  auto saved = QOR_TRY(emit_unwind(blocks_.size(), true));
  QOR_TRY(b_.emit(Opcode::ReturnValue));
  resume(std::move(saved));
  return {};
}

// A comparison is taken apart so that both operands are still on the stack when the assertion
// fails. Other tests only keep their own value.
Status Compiler::compile_assert(const st::Assert& s) {
  const auto* cmp = std::get_if<ex::Compare>(&s.test.expr);
  if (cmp) {
    const auto code = static_cast<uint8_t>(cmp->op);
    // Packs the comparison marker and the operator code in one byte; plain tests pass 0 instead.
    const uint8_t flags = kAssertCompare | code;
    QOR_TRY(compile_expr(*cmp->left));
    QOR_TRY(compile_expr(*cmp->right));
    b_.set_location(s.test.position);
    if (!s.msg) return b_.emit(Opcode::Assert, Operand::u8(flags));
    // The comparison consumes the copies, and the originals stay for AssertFailed. The message is
    // compiled on the failing path only, so it is not evaluated when the assertion holds.
    QOR_TRY(b_.emit(Opcode::Dup2));
    QOR_TRY(b_.emit(compare_opcode(code)));
    auto holds = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfTrue));
    QOR_TRY(compile_expr(**s.msg));
    b_.set_location(s.test.position);
    QOR_TRY(b_.emit(Opcode::AssertFailed, Operand::u8(flags)));
    QOR_TRY(b_.patch_jump(holds));
    // The passing path arrives with the two original operands still on the stack, and these two
    // Pops discard them.
    QOR_TRY(b_.emit(Opcode::Pop));
    return b_.emit(Opcode::Pop);
  }
  QOR_TRY(compile_expr(s.test));
  b_.set_location(s.test.position);
  if (!s.msg) return b_.emit(Opcode::Assert, Operand::u8(0));
  // A false value stays on the stack for AssertFailed, and a true one is popped, so the passing
  // path has nothing left to clean up.
  auto failed = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfFalseOrPop));
  auto passed = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
  QOR_TRY(b_.patch_jump(failed));
  QOR_TRY(compile_expr(**s.msg));
  b_.set_location(s.test.position);
  QOR_TRY(b_.emit(Opcode::AssertFailed, Operand::u8(0)));
  return b_.patch_jump(passed);
}

// Names are loaded and bound one by one, so in `import known, missing` the first is already bound
// when the second raises.
Status Compiler::compile_import(const st::Import& s) {
  for (const ImportName& alias : s.names) {
    b_.set_location(alias.binding.position);
    if (auto m = module_id_from_name(interns_.get_str(alias.module))) {
      QOR_TRY(b_.emit(Opcode::LoadModule, Operand::u8(static_cast<uint8_t>(*m))));
      QOR_TRY(compile_store(alias.binding));
      continue;
    }
    auto k = QOR_TRY(b_.add_constant(Value::intern_string(alias.module)));
    // The import error is raised at run time; nothing after it can run.
    return b_.emit(Opcode::RaiseImportError, Operand::u16(k));
  }
  return {};
}

// The module is loaded once and shared by all names. If it is unknown, the error is raised before
// any name is bound.
Status Compiler::compile_import_from(const st::ImportFrom& s) {
  b_.set_location(s.position);
  auto m = module_id_from_name(interns_.get_str(s.module));
  if (!m) {
    auto k = QOR_TRY(b_.add_constant(Value::intern_string(s.module)));
    return b_.emit(Opcode::RaiseImportError, Operand::u16(k));
  }
  QOR_TRY(b_.emit(Opcode::LoadModule, Operand::u8(static_cast<uint8_t>(*m))));
  for (std::size_t i = 0; i < s.names.size(); ++i) {
    auto name = QOR_TRY(name_operand(s.names[i].name, s.position));
    // Each name but the last works on a copy, and the last consumes the module itself. Three names
    // give two Dups and leave nothing behind.
    if (i + 1 < s.names.size()) QOR_TRY(b_.emit(Opcode::Dup));
    QOR_TRY(b_.emit(Opcode::LoadAttrImport, Operand::u16(name)));
    QOR_TRY(compile_store(s.names[i].binding));
  }
  return {};
}

}  // namespace qor::interp
