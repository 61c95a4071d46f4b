// The iteration builtin functions as the machine calls them.

#include "qor/interpreter/bytecode/vm/handlers.hpp"

namespace qor::interp {

std::optional<CallOutcome> vm_call_iteration_builtin(Vm&, BuiltinFunction, ArgValues&) {
  return std::nullopt;
}

}  // namespace qor::interp
