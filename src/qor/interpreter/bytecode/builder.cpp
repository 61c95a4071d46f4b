/*
 * Writes one function's bytecode while tracking the operand-stack depth at the point of writing.
 * An empty depth_ marks unreachable code, in which the emit functions write nothing; a terminator
 * empties it, and patch_jump or enter_region fills it again. A forward jump goes out with distance
 * 0 and has to be handed to patch_jump once its target is reached, whereas emit_jump_to knows its
 * distance at once. finish moves the tables out, so it comes last.
 */
#include "qor/interpreter/bytecode/builder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::interp {

std::string bytecode_too_large_message() {
  return fmt::format("function bytecode too large; maximum is {} bytes", kMaxBytecode);
}

CompileError CodeBuilder::error_here(std::string message) const {
  return CompileError{std::move(message), location_.value_or(CodeRange{}), ExcType::SyntaxError};
}

CodeBuilder::Result CodeBuilder::emit(Opcode op, const Operand& operand) {
  if (!depth_) return {};
  const uint64_t offset = code_.size();
  if (location_) {
    if (offset >= kMaxBytecode) return std::unexpected(error_here(bytecode_too_large_message()));
    // The row holds the offset of the opcode byte, taken before encoding. Rows thus come in
    // increasing order, which the binary search in Code::location_at relies on.
    locations_.push_back(LocationEntry{static_cast<uint32_t>(offset), *location_});
  }
  if (encode_instruction(code_, op, operand) == EncodeStatus::TooManyKeywordNames)
    return std::unexpected(error_here(
        fmt::format("call has too many keyword arguments; maximum is {} per call", kMaxKwNames)));
  const int64_t next = int64_t{*depth_} + stack_effect(op, operand);
  // The sum is made in 64 bits so that a depth past 65535 is seen here instead of wrapping in the
  // 16-bit depth_.
  if (next >= 65536) return std::unexpected(error_here(kStackTooDeepMessage));
  depth_ = static_cast<uint16_t>(next < 0 ? 0 : next);
  raise_max(*depth_);
  // Comes after raise_max, so the terminator's own depth still counts towards the stack size.
  if (is_terminator(op)) depth_.reset();
  return {};
}

std::expected<PendingJump, CompileError> CodeBuilder::emit_forward_jump(Opcode op) {
  if (!is_jump(op))
    throw InternalFault(fmt::format("emit_forward_jump: {} is no jump", opcode_name(op)));
  if (!depth_) return PendingJump{};
  PendingJump j;
  j.live = true;
  const bool pops = op == Opcode::JumpIfTrue || op == Opcode::JumpIfFalse || op == Opcode::ForIter;
  if (pops && *depth_ == 0) {
    // Only a loop over an empty stack could get here; there is no depth to give back.
    if (op == Opcode::ForIter) return std::unexpected(error_here(kStackTooDeepMessage));
  }
  // Depth and position are read before emit changes both. A JumpIfFalse at depth 3 records target
  // depth 2, because the condition is gone at the target.
  j.target_depth = pops && *depth_ > 0 ? static_cast<uint16_t>(*depth_ - 1) : *depth_;
  j.position = static_cast<uint32_t>(code_.size());
  j.span = location_.value_or(CodeRange{});
  QOR_TRY(emit(op, Operand::jump(0)));
  return j;
}

CodeBuilder::Result CodeBuilder::patch_jump(const PendingJump& jump) {
  if (!jump.live) return {};
  if (!depth_) {
    depth_ = jump.target_depth;
    raise_max(jump.target_depth);
  }
  // The distance counts from the end of the three-byte jump (opcode and 16-bit operand). A jump at
  // 10 patched when the code is 20 bytes long gets 20 - 13 = 7, stored low byte first as 7, 0.
  const int64_t v = static_cast<int64_t>(code_.size()) - (int64_t{jump.position} + 3);
  if (v < -32768 || v > 32767)
    return std::unexpected(CompileError{kJumpTooFarMessage, jump.span, ExcType::SyntaxError});
  const auto bits = static_cast<uint16_t>(static_cast<int16_t>(v));
  code_[jump.position + 1] = static_cast<uint8_t>(bits & 0xFF);
  code_[jump.position + 2] = static_cast<uint8_t>(bits >> 8);
  return {};
}

CodeBuilder::Result CodeBuilder::emit_jump_to(const LoopStart& target) {
  if (!depth_) return {};
  if (!target.live) throw InternalFault("emit_jump_to: cannot jump from live code to dead code");
  // The jump is not written yet, so its three bytes are added to the current size: from 20 back to
  // 10 the distance is 10 - 23 = -13.
  const int64_t v = int64_t{target.position} - (static_cast<int64_t>(code_.size()) + 3);
  if (v < -32768 || v > 32767) return std::unexpected(error_here(kJumpTooFarMessage));
  return emit(Opcode::Jump, Operand::jump(static_cast<int16_t>(v)));
}

void CodeBuilder::enter_region(uint16_t depth) {
  if (depth_)
    throw InternalFault(fmt::format(
        "enter_region: cannot start new code region at depth {} while currently at live depth {}",
        depth, *depth_));
  depth_ = depth;
  raise_max(depth);
}

std::expected<uint16_t, CompileError> CodeBuilder::add_constant(Value v) {
  if (constants_.size() >= kMaxConstants)
    return std::unexpected(error_here(
        fmt::format("function has too many constants; maximum is {} per function", kMaxConstants)));
  constants_.push_back(v);
  return static_cast<uint16_t>(constants_.size() - 1);
}

void CodeBuilder::record_local_name(uint16_t slot, StringId name) {
  // Slots skipped by the resize stay empty, so a later call can still name them.
  if (local_names_.size() <= slot) local_names_.resize(std::size_t{slot} + 1);
  if (!local_names_[slot]) local_names_[slot] = name;
}

CodeBuilder::Result CodeBuilder::add_exception_row(uint64_t start, uint64_t end, uint64_t handler,
                                                   uint16_t stack_depth, uint16_t exception_depth,
                                                   uint8_t cleanup) {
  if (start >= kMaxBytecode || end >= kMaxBytecode || handler >= kMaxBytecode)
    return std::unexpected(error_here(bytecode_too_large_message()));
  // Rows keep the order of the calls, and Code::handler_for takes the first match, so an inner
  // construct's row must be added before that of the construct around it.
  exceptions_.push_back(
      ExceptionTableEntry{static_cast<uint32_t>(start), static_cast<uint32_t>(end),
                          static_cast<uint32_t>(handler), stack_depth, exception_depth, cleanup});
  return {};
}

Code CodeBuilder::finish(uint16_t namespace_size) && {
  Code c;
  c.bytecode = std::move(code_);
  c.constants = std::move(constants_);
  c.locations = std::move(locations_);
  c.exceptions = std::move(exceptions_);
  // Sized to the larger of the two counts, so the copy below stays in bounds even if a name was
  // recorded for a slot beyond namespace_size.
  c.local_names.assign(std::max<std::size_t>(namespace_size, local_names_.size()), StringId{0});
  for (std::size_t i = 0; i < local_names_.size(); ++i)
    c.local_names[i] = local_names_[i].value_or(StringId{0});
  c.namespace_size = namespace_size;
  c.stack_size = max_depth_;
  return c;
}

}  // namespace qor::interp
