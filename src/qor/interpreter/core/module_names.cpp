// The Python names of the module functions, from core/module_functions.def.

#include "qor/interpreter/core/module_names.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "qor/fault.hpp"

namespace qor::interp {

namespace {

enum class Binding : bool { Unbound, Bound };

// Pairs a function's Python name with whether `import` binds it; a function's position in its
// module's array is its code.
struct FunctionNames {
  std::string_view name;
  Binding binding;
};

// Each module's functions, in code order.
// clang-format off
#define QOR_BUILTIN_MODULE(module, import_name) constexpr FunctionNames k##module##Functions[] = {
// The row's fourth argument must be spelled `Unbound` or `Bound`, since it is pasted after
// `Binding::`; `function` and `arm` are dropped here.
#define QOR_MODULE_FUNCTION(module, function, name, import, arm) {name, Binding::import},
#define QOR_BUILTIN_MODULE_END(module) };
#include "qor/interpreter/core/module_functions.def"
// clang-format on

struct ModuleNames {
  std::string_view module;
  std::span<const FunctionNames> functions;
};

// Indexed by the `BuiltinModule` value, so the list's module order must match that enum.
constexpr std::array<ModuleNames, kBuiltinModuleCount> kNameTables = {{
#define QOR_BUILTIN_MODULE(module, import_name) {import_name, k##module##Functions},
#include "qor/interpreter/core/module_functions.def"
}};

// The lookup behind the three function accessors below. The function code is checked, the module
// value is not: it must be a real enumerator. With three functions listed, codes 0 to 2 pass and 3
// throws.
const FunctionNames& function_names(ModuleFunction f) {
  const auto& fns = kNameTables[static_cast<std::size_t>(f.module)].functions;
  if (f.function >= fns.size()) throw InternalFault("ModuleFunction: function code out of range");
  return fns[f.function];
}

}  // namespace

std::string_view module_function_display_name(ModuleFunction f) { return function_names(f).name; }

bool module_function_bound_on_import(ModuleFunction f) {
  return function_names(f).binding == Binding::Bound;
}

std::string_view builtin_module_name(BuiltinModule m) {
  return kNameTables[static_cast<std::size_t>(m)].module;
}

std::string module_function_qualified_name(ModuleFunction f) {
  return fmt::format("{}.{}", builtin_module_name(f.module), module_function_display_name(f));
}

}  // namespace qor::interp
