#pragma once
// The bytecode compiler's entry: one pass over the prepared tree of a module, producing the
// module's `Code` and appending one `FunctionDef` per def, async def, lambda and class body to
// the program's function table. Comprehensions are compiled inline into the code that holds
// them. Every format limit is checked; an overflow is a `CompileError`, never a truncation.

#include <expected>
#include <span>

#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/front/prepare/tree.hpp"

namespace qor::interp {

// Compiles the prepared module body. `slot_names` are the module's names in slot order (the
// namespace size is their count; more than 65535 is refused). On error the function table is
// cut back to its length at entry.
std::expected<Code, CompileError> compile_module(const Block& body,
                                                 std::span<const StringId> slot_names,
                                                 const Interns& interns, FunctionTable& functions);

}  // namespace qor::interp
