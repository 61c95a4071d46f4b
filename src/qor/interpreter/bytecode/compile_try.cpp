// Try statements, with statements and the frame blocks behind early exits. A finally body is
// never shared: it is compiled inline on the normal path, on the exception path and at every
// break, continue or return that leaves it. The protected ranges become exception-table rows;
// a construct appends its rows after everything nested in it, so the first matching row is
// always the innermost handler.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/unit.hpp"
#include "qor/try.hpp"

namespace qor::interp {
namespace {

// Bounds code growth, which doubles with each finally nested inside another finally's body. With
// the normal and exception copies both emitted, nine levels make 2 + 4 + ... + 512 = 1022 copies,
// and a tenth goes past the limit.
constexpr uint16_t kMaxFinallyCopies = 1024;

}  // namespace

// Counts the enclosing blocks that are busy handling an exception. They are the same two kinds for
// which emit_unwind emits ClearException.
uint16_t Compiler::exception_nesting() const {
  std::size_t n = 0;
  for (const FrameBlock& fb : blocks_)
    if (fb.kind == BlockKind::ExceptHandler || fb.kind == BlockKind::FinallyEnd) ++n;
  if (n > 0xFFFF) throw InternalFault("except/finally nesting exceeds u16");
  return static_cast<uint16_t>(n);
}

// Opens a protected region at the current position and notes the depths to restore when it catches
// something. Callers fill in the remaining fields through the reference at once, before compiling
// anything that pushes or pops blocks.
FrameBlock& Compiler::push_region_block(BlockKind kind) {
  FrameBlock fb;
  fb.kind = kind;
  fb.region.open = true;
  fb.region.start = b_.position();
  fb.region.stack_depth = b_.depth().value_or(0);
  fb.region.exception_depth = exception_nesting();
  blocks_.push_back(std::move(fb));
  return blocks_.back();
}

// A wrong or absent block is a compiler fault and not a user error, so it throws instead of
// returning a CompileError.
FrameBlock Compiler::pop_block(BlockKind kind, const char* empty_fault, const char* kind_fault) {
  if (blocks_.empty()) throw InternalFault(empty_fault);
  if (blocks_.back().kind != kind) throw InternalFault(kind_fault);
  FrameBlock fb = std::move(blocks_.back());
  blocks_.pop_back();
  return fb;
}

// Ends the current piece so that exit code emitted next is not covered by the handler being left.
// Without it, an error inside an inlined finally body would run that finally again. A region
// opened at 10 and interrupted at 18 keeps the piece 10 to 18; resume later starts another.
void Compiler::interrupt(Region& r) {
  if (!r.open) return;
  if (b_.position() != r.start) r.pieces.emplace_back(r.start, b_.position());
  r.open = false;
}

// Adds one row per piece, all leading to the same handler. The end is passed in because cleanup
// code has usually been emitted since. Callers pass cleanup 1 where the handler starts at
// stack_depth itself, and 0 where it starts one higher, with the exception on the stack.
Status Compiler::close_region(Region& r, uint64_t end, uint64_t handler, uint8_t cleanup) {
  if (r.open && r.start != end) r.pieces.emplace_back(r.start, end);
  r.open = false;
  for (const auto& [s, e] : r.pieces)
    QOR_TRY(b_.add_exception_row(s, e, handler, r.stack_depth, r.exception_depth, cleanup));
  return {};
}

Status Compiler::inline_finally(const Block& body) {
  // Unreachable copies are neither emitted nor counted against the limit.
  if (!b_.live()) return {};
  ++finally_copies_;
  if (finally_copies_ > kMaxFinallyCopies)
    return std::unexpected(b_.error_here(
        fmt::format("too many inline finally copies; maximum is {}", kMaxFinallyCopies)));
  return compile_stmts(body);
}

// Emits the cleanup for the innermost `count` blocks, popping each before its cleanup is compiled,
// so a break or return inside an inlined finally body sees only the blocks outside it. The popped
// blocks are returned innermost first, and the caller must hand them to resume once its jump or
// return is emitted.
std::expected<std::vector<FrameBlock>, CompileError> Compiler::emit_unwind(std::size_t count,
                                                                           bool for_return) {
  std::vector<FrameBlock> saved;
  for (std::size_t i = 0; i < count; ++i) {
    if (blocks_.empty()) throw InternalFault("emit_unwind: fblock stack underflow");
    FrameBlock fb = std::move(blocks_.back());
    blocks_.pop_back();
    switch (fb.kind) {
      case BlockKind::WhileLoop:
        break;
      case BlockKind::ForLoop:
        // The iterator lies under the return value: it v becomes v it, and Pop then removes the
        // iterator.
        if (for_return) QOR_TRY(b_.emit(Opcode::Rot2));
        QOR_TRY(b_.emit(Opcode::Pop));
        break;
      case BlockKind::TryExcept:
        interrupt(fb.region);
        break;
      case BlockKind::TryFinally:
        interrupt(fb.region);
        if (for_return) {
          // Marks the return value that lies under the finally body. If that body leaves through
          // its own `break` or `return`, the nested unwind meets this block and discards the
          // value.
          FrameBlock pending;
          pending.kind = BlockKind::PendingValue;
          blocks_.push_back(std::move(pending));
          QOR_TRY(inline_finally(*fb.finally_body));
          pop_block(BlockKind::PendingValue, "return unwind should retain its pending value block",
                    "expected a pending-value frame block");
        } else {
          QOR_TRY(inline_finally(*fb.finally_body));
        }
        break;
      case BlockKind::ExceptHandler:
        interrupt(fb.region);
        // No Rot2 is needed for a return, since the exception left the operand stack when the
        // handler bound or popped it.
        QOR_TRY(b_.emit(Opcode::ClearException));
        QOR_TRY(clear_name(fb.handler_name));
        break;
      case BlockKind::FinallyEnd:
        QOR_TRY(b_.emit(Opcode::ClearException));
        break;
      case BlockKind::With:
        interrupt(fb.region);
        // Brings the context manager above the return value for WithExit; the Pop below drops that
        // call's result.
        if (for_return) QOR_TRY(b_.emit(Opcode::Rot2));
        QOR_TRY(b_.emit(Opcode::WithExit));
        QOR_TRY(b_.emit(Opcode::Pop));
        break;
      case BlockKind::PendingValue:
        // A `return` inside a finally body replaces the earlier one: the old value is swapped to
        // the top and dropped, and the new one remains.
        if (for_return) QOR_TRY(b_.emit(Opcode::Rot2));
        QOR_TRY(b_.emit(Opcode::Pop));
        break;
    }
    saved.push_back(std::move(fb));
  }
  return saved;
}

// Puts the blocks back outermost first, the reverse of how they were saved. Regions reopen at the
// current position, which leaves the exit code just emitted as an uncovered gap between two
// pieces.
void Compiler::resume(std::vector<FrameBlock> saved) {
  for (std::size_t i = saved.size(); i-- > 0;) {
    FrameBlock& fb = saved[i];
    const bool has_region = fb.kind == BlockKind::TryExcept || fb.kind == BlockKind::TryFinally ||
                            fb.kind == BlockKind::ExceptHandler || fb.kind == BlockKind::With;
    if (has_region) {
      if (fb.region.open) throw InternalFault("Region::resume on a region that is already open");
      fb.region.open = true;
      fb.region.start = b_.position();
    }
    blocks_.push_back(std::move(fb));
  }
}

// With both handlers and a finally, compile_try_finally wraps compile_try_except, so the finally
// also covers the handlers and the else body.
Status Compiler::compile_try(const st::Try& s) {
  // Preparation drops `pass`, so a finally body of only `pass` arrives empty; a try without
  // handlers always has a finally body, however empty.
  if (!s.finalbody.empty() || s.handlers.empty()) return compile_try_finally(s);
  return compile_try_except(s);
}

// Lays out the body, the handlers, a final Reraise and then the else body. The body's block is
// popped before handlers and else are compiled, so errors raised there do not come back to these
// handlers.
Status Compiler::compile_try_except(const st::Try& s) {
  const uint16_t d = b_.depth().value_or(0);
  push_region_block(BlockKind::TryExcept);
  QOR_TRY(compile_stmts(s.body));
  FrameBlock tb =
      pop_block(BlockKind::TryExcept, "try/except compilation should retain its frame block",
                "expected a try/except frame block");
  auto over_handlers = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
  const uint64_t handlers = b_.position();
  // Handlers start one above the try's own depth, because the caught exception is on the stack.
  b_.enter_region(static_cast<uint16_t>(d + 1));
  std::vector<PendingJump> exits;
  for (const ExceptHandler& h : s.handlers) {
    std::optional<PendingJump> no_match;
    if (h.type) {
      QOR_TRY(compile_expr(**h.type));
      QOR_TRY(b_.emit(Opcode::CheckExcMatch));
      auto j = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfFalse));
      // The exception is still on the stack when the match fails, so the next handler starts from
      // the same state.
      no_match = j;
    }
    // Either branch consumes the exception, so the handler body runs at depth d.
    if (h.name)
      QOR_TRY(compile_store(*h.name));
    else
      QOR_TRY(b_.emit(Opcode::Pop));
    FrameBlock& hb = push_region_block(BlockKind::ExceptHandler);
    hb.region.stack_depth = d;
    hb.handler_name = h.name;
    QOR_TRY(compile_stmts(h.body));
    FrameBlock done =
        pop_block(BlockKind::ExceptHandler, "except body should retain its frame block",
                  "expected an except-handler frame block");
    // Noted before the normal cleanup, which keeps that cleanup out of the handler's region.
    const uint64_t body_end = b_.position();
    QOR_TRY(clear_name(h.name));
    QOR_TRY(b_.emit(Opcode::ClearException));
    auto exit = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
    if (exit.live) exits.push_back(exit);
    // Reached when the handler body itself raises: the name is unbound and the new exception
    // passed on.
    const uint64_t cleanup = b_.position();
    b_.enter_region(d);
    QOR_TRY(clear_name(h.name));
    QOR_TRY(b_.emit(Opcode::Reraise));
    QOR_TRY(close_region(done.region, body_end, cleanup, 1));
    if (no_match) QOR_TRY(b_.patch_jump(*no_match));
  }
  // Taken when the last typed handler does not match; after a bare `except:` no jump leads here.
  QOR_TRY(b_.emit(Opcode::Reraise));
  QOR_TRY(b_.patch_jump(over_handlers));
  QOR_TRY(compile_stmts(s.orelse));
  // Handlers finish after the else body and so skip it.
  for (const PendingJump& j : exits) QOR_TRY(b_.patch_jump(j));
  return close_region(tb.region, handlers, handlers, 0);
}

// Emits the finally body once for the exception path and once for the normal path; early exits add
// their own copies through emit_unwind.
Status Compiler::compile_try_finally(const st::Try& s) {
  const uint16_t d = b_.depth().value_or(0);
  FrameBlock& fb = push_region_block(BlockKind::TryFinally);
  fb.finally_body = &s.finalbody;
  if (s.handlers.empty())
    QOR_TRY(compile_stmts(s.body));
  else
    QOR_TRY(compile_try_except(s));
  // Popped before either copy is compiled, so an error inside the finally body does not run it a
  // second time.
  FrameBlock tb =
      pop_block(BlockKind::TryFinally, "try/finally compilation should retain its frame block",
                "expected a try/finally frame block");
  auto normal = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
  const uint64_t handler = b_.position();
  b_.enter_region(d);
  FrameBlock end;
  // Makes an early exit from the exception-path copy clear the exception being handled, and raises
  // the nesting count for regions opened inside.
  end.kind = BlockKind::FinallyEnd;
  blocks_.push_back(std::move(end));
  QOR_TRY(inline_finally(s.finalbody));
  pop_block(BlockKind::FinallyEnd, "exception-path finally should retain its frame block",
            "expected a finally-end frame block");
  QOR_TRY(b_.emit(Opcode::Reraise));
  QOR_TRY(b_.patch_jump(normal));
  QOR_TRY(inline_finally(s.finalbody));
  return close_region(tb.region, handler, handler, 1);
}

// Keeps the context manager on the stack for the whole body, one slot above the starting depth, so
// every way out can call its exit.
Status Compiler::compile_with(const st::With& s) {
  const uint16_t d = b_.depth().value_or(0);
  QOR_TRY(compile_expr(s.context));
  QOR_TRY(b_.emit(Opcode::BeforeWith));
  // Keeps the position right after BeforeWith outside the region, so a failing enter does not
  // reach this statement's own handler.
  QOR_TRY(b_.emit(Opcode::Nop));
  FrameBlock& wb = push_region_block(BlockKind::With);
  // The block was pushed with the entered value still on the stack. An error must restore only the
  // manager, at d + 1.
  wb.region.stack_depth = static_cast<uint16_t>(d + 1);
  // Binding happens inside the region, so a target that fails to unpack still runs the exit.
  if (s.target)
    QOR_TRY(store_unpack_target(*s.target));
  else
    QOR_TRY(b_.emit(Opcode::Pop));
  QOR_TRY(compile_stmts(s.body));
  FrameBlock done = pop_block(BlockKind::With, "with compilation should retain its frame block",
                              "expected a with frame block");
  // The normal WithExit lies past this point, so an error raised by the exit call is not passed to
  // it again.
  const uint64_t body_end = b_.position();
  QOR_TRY(b_.emit(Opcode::WithExit));
  QOR_TRY(b_.emit(Opcode::Pop));
  auto over = QOR_TRY(b_.emit_forward_jump(Opcode::Jump));
  const uint64_t handler = b_.position();
  // Two slots above the start: the manager and the exception.
  b_.enter_region(static_cast<uint16_t>(d + 2));
  QOR_TRY(b_.emit(Opcode::WithExceptStart));
  auto suppressed = QOR_TRY(b_.emit_forward_jump(Opcode::JumpIfTrue));
  // Both outcomes drop the exception and the manager. This one raises again, while the suppressed
  // path clears the exception and joins the normal flow at depth d.
  QOR_TRY(b_.emit(Opcode::Pop));
  QOR_TRY(b_.emit(Opcode::Pop));
  QOR_TRY(b_.emit(Opcode::Reraise));
  QOR_TRY(b_.patch_jump(suppressed));
  QOR_TRY(b_.emit(Opcode::Pop));
  QOR_TRY(b_.emit(Opcode::Pop));
  QOR_TRY(b_.emit(Opcode::ClearException));
  QOR_TRY(b_.patch_jump(over));
  return close_region(done.region, body_end, handler, 0);
}

}  // namespace qor::interp
