/*
 * Decodes a code object front to back once, marking where each instruction starts and setting its
 * jumps aside, then tests the jump targets and exception handlers against those marks. The second
 * pass has to wait for the first to end, because a forward jump names an offset not yet decoded.
 * The first fault found throws, so a normal return means that every test passed. A whole program
 * is checked as its module code followed by each function's code.
 */
#include "qor/interpreter/bytecode/verify.hpp"

#include <fmt/format.h>

#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/op.hpp"

namespace qor::interp {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw InternalFault(what); }

}  // namespace

void verify_bytecode(const Code& code) {
  const std::vector<uint8_t>& bc = code.bytecode;
  if (bc.empty()) refuse("bytecode refused: empty code object");
  // starts[p]: an instruction starts at offset p.
  std::vector<bool> starts(bc.size(), false);
  std::vector<Instruction> jumps;
  Opcode last = Opcode::Nop;
  for (std::size_t at = 0; at < bc.size();) {
    if (bc[at] >= kOpcodeCount) refuse("invalid opcode in bytecode");
    std::optional<Instruction> i = decode_instruction(bc, at);
    // The opcode is valid: only its operand can reach past the end.
    if (!i) {
      refuse(
          "internal error: entered unreachable code: instruction IP is out of bounds of the "
          "bytecode");
    }
    starts[at] = true;
    last = i->op;
    if (i->op == Opcode::LoadConst && i->operand.a >= code.constants.size()) {
      refuse(fmt::format("bytecode refused: the LoadConst at {} names constant {} of {}", at,
                         i->operand.a, code.constants.size()));
    }
    if (is_jump(i->op)) jumps.push_back(std::move(*i));
    at += i->length;
  }
  // After the loop `last` holds the final instruction, the one place where falling through would
  // run off the end.
  if (!is_terminator(last)) {
    refuse(fmt::format("bytecode refused: the code ends in {}, which falls through",
                       opcode_name(last)));
  }
  for (const Instruction& j : jumps) {
    // The target is signed, so a backward jump past the start shows up as a negative number and
    // not as a huge offset.
    int64_t t = j.jump_target();
    if (t < 0 || t >= static_cast<int64_t>(bc.size()))
      refuse("jump resulted in negative or overflowing IP");
    if (!starts[static_cast<std::size_t>(t)]) {
      refuse(fmt::format("bytecode refused: the jump at {} lands inside an instruction, at {}",
                         j.offset, t));
    }
  }
  for (const ExceptionTableEntry& e : code.exceptions) {
    // The size test comes first because it guards the index into `starts`.
    if (e.handler >= bc.size() || !starts[e.handler]) {
      refuse(fmt::format("bytecode refused: the handler at {} of the row {}..{} is no instruction",
                         e.handler, e.start, e.end));
    }
  }
}

void verify_program_code(const Code& module_code, const FunctionTable& functions) {
  verify_bytecode(module_code);
  for (const FunctionDef& f : functions) {
    if (!f.code) refuse("bytecode refused: a function without code");
    verify_bytecode(*f.code);
  }
}

}  // namespace qor::interp
