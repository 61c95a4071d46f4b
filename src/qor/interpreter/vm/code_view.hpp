#pragma once
// What the machine reads of the compiler's output: opcodes, code objects and the function table.

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/bytecode/op.hpp"

namespace qor::interp {

[[noreturn, gnu::cold, gnu::noinline]] inline void function_not_found() {
  throw InternalFault("Function not found");
}

// Read at every call of a compiled function: inline, its failure out of line.
[[gnu::always_inline]] inline const FunctionDef& function_def(const FunctionTable& t,
                                                              FunctionId id) {
  if (raw(id) >= t.size()) [[unlikely]]
    function_not_found();
  return t[raw(id)];
}

}  // namespace qor::interp
