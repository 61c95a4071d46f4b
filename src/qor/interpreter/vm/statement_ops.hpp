#pragma once
// The handlers of the import, assert, with and await opcodes, and the call of module functions.
// Each pops its operands, pushes its result and returns success or the error to raise; the
// popped values are released on every path.

#include <cstdint>

#include "qor/interpreter/vm/object_protocol.hpp"

namespace qor::interp {

// ---- imports ----
// A new module object of the built-in module `id` (the compiler's module numbering).
VmStatus op_load_module(Vm& vm, uint8_t id);
// ModuleNotFoundError "No module named '{}'" for the name in constant `index`.
RunError import_error_for_constant(Vm& vm, uint16_t index);

// ---- assertions ----
VmStatus op_assert(Vm& vm, uint8_t flags);
// The assertion already failed: [x m] or [a b m]; the AssertionError to raise.
RunError op_assert_failed(Vm& vm, uint8_t flags);

// ---- context managers ----
// [cm] -> [cm r]: r is what `__enter__` returns (a pushed frame delivers it later).
CallOutcome op_before_with(Vm& vm);
// [cm] -> [r]: `__exit__(None, None, None)`.
CallOutcome op_with_exit(Vm& vm);
// [cm e] -> [cm e r]: `__exit__(type(e), e, None)`.
CallOutcome op_with_except_start(Vm& vm);

// ---- module functions ----
CallOutcome vm_call_module_function(Vm& vm, ModuleFunction f, ArgValues args);

}  // namespace qor::interp
