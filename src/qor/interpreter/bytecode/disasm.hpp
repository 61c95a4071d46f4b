#pragma once
// Text forms of compiled code for tests and debugging: one line per instruction with its offset,
// operands, jump targets and (given the program's interned strings) the names and constants it
// refers to, followed by the constants, the exception table and the local names.

#include <cstdint>
#include <span>
#include <string>

#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/bytecode/op.hpp"
#include "qor/interpreter/core/intern.hpp"

namespace qor::interp {

// The whole code object:
//   namespace 2, stack 3
//      0 LoadSmallInt 1
//      2 StoreGlobal 0 (x)
//      5 JumpIfFalse to 12
//   constants: 0 Int(300)
//   exceptions: 3..9 -> 12 depth 1 exc 0 push
// Names are shown when `interns` is given; module slots (LoadGlobal, ...) when `module_names`
// is given too, local slots from the code's own local names. Bytes that do not decode end the
// listing with a
// "<bad bytes at N>" line, so corrupt code can be looked at too.
std::string disassemble(const Code& code, const Interns* interns = nullptr,
                        std::span<const StringId> module_names = {});

// The instructions alone, one "Name operands" item per instruction joined by "; ", jump
// targets as absolute offsets ("JumpIfFalse to 12"): the compact form of test goldens.
std::string listing(const Code& code, const Interns* interns = nullptr,
                    std::span<const StringId> module_names = {});

// One instruction as `listing` writes it.
std::string instruction_text(const Instruction& ins, const Code* code = nullptr,
                             const Interns* interns = nullptr,
                             std::span<const StringId> module_names = {});

// The bytes as upper-case hex pairs separated by spaces ("05 65").
std::string hex_bytes(std::span<const uint8_t> bytes);

// The exception table rows as "start..end -> handler depth d exc e push|cleanup", one per line.
std::string exception_rows(const Code& code);

}  // namespace qor::interp
