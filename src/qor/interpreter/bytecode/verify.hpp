#pragma once
// The check every code object passes before a machine may run it. The dispatch loop reads
// opcodes, operands and jump targets without bounds tests of its own; that is sound only
// because every code object was checked here once, when it was made:
//   - the bytes decode front to back into whole instructions (each byte at an instruction start
//     names an opcode, each operand lies inside the bytecode);
//   - the last instruction never falls through (its flow in opcodes.def is Stop), so the
//     instruction after any other one lies inside the bytecode;
//   - every jump target and every exception handler is the start of an instruction;
//   - every constant a LoadConst names is one of the code object's constants.
// A code object that fails is refused with an InternalFault: a compiler fault stays an error,
// never a read outside the bytecode.

#include "qor/interpreter/bytecode/code.hpp"

namespace qor::interp {

// Throws InternalFault naming the first fault found; returns when the code may run.
void verify_bytecode(const Code& code);

// `verify_bytecode` of every code object of a program: its module code and each function's.
void verify_program_code(const Code& module_code, const FunctionTable& functions);

}  // namespace qor::interp
