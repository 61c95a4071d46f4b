#pragma once
// The code builder: the part of the compiler that writes one `Code`. Every instruction goes
// through `emit`, which books its stack effect, its location row and whether the code after it
// can be reached. Code that cannot be reached ("dead") is never written: emission is dropped
// until a patched forward jump or a handler entry makes the code live again, at the depth the
// jump or the handler records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/bytecode/op.hpp"

namespace qor::interp {

// A forward jump that still needs its target.
struct PendingJump {
  bool live = false;      // clear when the jump was not emitted because the code was dead
  uint32_t position = 0;  // of the jump's opcode byte
  CodeRange span;         // current when it was emitted (zero when none was)
  uint16_t target_depth = 0;
};

// The target of a backward jump (a loop start).
struct LoopStart {
  bool live = false;
  uint32_t position = 0;
};

inline constexpr uint64_t kMaxBytecode = uint64_t{1} << 32;
inline constexpr std::size_t kMaxConstants = 65536;

class CodeBuilder {
 public:
  using Result = std::expected<void, CompileError>;

  CodeBuilder() = default;

  // Appends one instruction (dropped in dead code).
  Result emit(Opcode op, const Operand& operand = Operand::none());

  // Makes the span current for the following instructions.
  void set_location(const CodeRange& span) { location_ = span; }
  const std::optional<CodeRange>& location() const { return location_; }

  // Emits a jump with a placeholder distance. The depth at its target is the depth before it,
  // one less for JumpIfTrue, JumpIfFalse and ForIter. In dead code nothing is emitted and the
  // result is not live.
  std::expected<PendingJump, CompileError> emit_forward_jump(Opcode op);
  // Points the jump at the current end of the bytecode; dead code becomes live at the jump's
  // target depth.
  Result patch_jump(const PendingJump& jump);
  // The current position as a backward-jump target.
  LoopStart loop_start() const { return LoopStart{live(), static_cast<uint32_t>(code_.size())}; }
  // Emits a backward Jump to the target (nothing in dead code).
  Result emit_jump_to(const LoopStart& target);
  // Starts the live code of a handler, which nothing falls into, at the given depth.
  void enter_region(uint16_t depth);

  // Appends a constant (no merging of equal values); the 65537th fails.
  std::expected<uint16_t, CompileError> add_constant(Value v);
  // Records the name of a namespace slot; the first name recorded for a slot wins.
  void record_local_name(uint16_t slot, StringId name);
  // Appends an exception-table row; offsets of 2^32 or more fail.
  Result add_exception_row(uint64_t start, uint64_t end, uint64_t handler, uint16_t stack_depth,
                           uint16_t exception_depth, uint8_t cleanup);

  bool live() const { return depth_.has_value(); }
  std::optional<uint16_t> depth() const { return depth_; }
  uint16_t max_depth() const { return max_depth_; }
  uint64_t position() const { return code_.size(); }
  const std::vector<uint8_t>& bytecode() const { return code_; }

  // A SyntaxError at the current location (all zero when none is set).
  CompileError error_here(std::string message) const;

  // Moves the tables into a `Code`; a slot without a recorded name gets 0.
  Code finish(uint16_t namespace_size) &&;

 private:
  void raise_max(uint16_t d) {
    if (d > max_depth_) max_depth_ = d;
  }

  std::vector<uint8_t> code_;
  std::vector<Value> constants_;
  std::vector<LocationEntry> locations_;
  std::vector<ExceptionTableEntry> exceptions_;
  std::vector<std::optional<StringId>> local_names_;
  std::optional<CodeRange> location_;
  std::optional<uint16_t> depth_{0};
  uint16_t max_depth_ = 0;
};

// Message texts of the builder's limits.
std::string bytecode_too_large_message();
inline constexpr const char* kStackTooDeepMessage =
    "function too large: required stack exceeds u16::MAX";
inline constexpr const char* kJumpTooFarMessage =
    "function too large: jump offset exceeds i16 range";

}  // namespace qor::interp
