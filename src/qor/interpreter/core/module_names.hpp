#pragma once
// The Python names of the built-in modules' functions: the name a module-function value shows in
// its repr ("<function sqrt at 0x...>") and in the errors of its calls.

#include <string>
#include <string_view>

#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

// The function's own name, without its module ("sqrt", "b2a_hex", "dataclass").
std::string_view module_function_display_name(ModuleFunction f);
// Whether `import` binds the function in its module under that name (all but the configured
// dataclass decorator, which only calling `dataclass` with options makes).
bool module_function_bound_on_import(ModuleFunction f);
// The module's import name ("math", "asyncio").
std::string_view builtin_module_name(BuiltinModule m);
// "math.sqrt", as the call errors name the function.
std::string module_function_qualified_name(ModuleFunction f);

}  // namespace qor::interp
