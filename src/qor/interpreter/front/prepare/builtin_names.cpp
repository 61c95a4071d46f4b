#include "qor/interpreter/front/prepare/builtin_names.hpp"

#include "qor/interpreter/core/name_table.hpp"

namespace qor::interp {

// The front end and the machine share one table of builtin names.
Value builtin_from_name(std::string_view name) {
  if (auto b = builtins::builtin_from_name(name)) return Value::builtin(*b);
  return Value::undefined();
}

}  // namespace qor::interp
