#pragma once
// The builtin a name denotes: a builtin function, builtin type or exception class.

#include <string_view>

#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

// The builtin value of that exact name, or `Undefined` when the name is no builtin.
Value builtin_from_name(std::string_view name);

}  // namespace qor::interp
