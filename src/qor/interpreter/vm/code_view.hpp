#pragma once
// What the machine reads of the compiler's output: opcodes, code objects and the function table.

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/bytecode/op.hpp"

namespace qor::interp {

inline const FunctionDef& function_def(const FunctionTable& t, FunctionId id) {
  if (raw(id) >= t.size()) throw InternalFault("Function not found");
  return t[raw(id)];
}

}  // namespace qor::interp
