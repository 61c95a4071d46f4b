/*
 * Runs one Compiler over a module body: the slot names are recorded first, then the statements are
 * compiled, then a closing return is emitted, and finish builds the Code. Errors from compiling or
 * emitting go through fail.
 */
#include "qor/interpreter/bytecode/compiler.hpp"

#include <fmt/format.h>

#include "qor/interpreter/bytecode/unit.hpp"

namespace qor::interp {

std::expected<Code, CompileError> compile_module(const Block& body,
                                                 std::span<const StringId> slot_names,
                                                 const Interns& interns, FunctionTable& functions) {
  // Tested before the narrowing cast below, where 65536 names would wrap to a namespace size of 0.
  if (slot_names.size() > 0xFFFF)
    return std::unexpected(CompileError{
        fmt::format("{} uses too many distinct names ({}); the bytecode format supports up to {}",
                    "module", slot_names.size(), 65535),
        CodeRange{}, ExcType::SyntaxError});
  const auto ns = static_cast<uint16_t>(slot_names.size());
  const std::size_t functions_at_entry = functions.size();
  Compiler c(interns, functions, true, ns);
  for (std::size_t i = 0; i < slot_names.size(); ++i)
    c.builder().record_local_name(static_cast<uint16_t>(i), slot_names[i]);
  auto fail = [&](CompileError e) -> std::expected<Code, CompileError> {
    functions.resize(functions_at_entry);
    return std::unexpected(std::move(e));
  };
  if (auto r = c.compile_stmts(body); !r) return fail(std::move(r.error()));
  // A body whose execution runs off its last statement still needs a terminator, so it returns
  // None.
  if (auto r = c.builder().emit(Opcode::LoadNone); !r) return fail(std::move(r.error()));
  if (auto r = c.builder().emit(Opcode::ReturnValue); !r) return fail(std::move(r.error()));
  return std::move(c).finish(ns);
}

}  // namespace qor::interp
