#pragma once
// The names that denote builtins without any binding in scope (functions, types and exception
// classes), and two error texts of the module-function dispatcher.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

namespace builtins {
// The builtin that `name` denotes (exact, case-sensitive), or nothing. In its own namespace: the
// front end has a `Value`-returning function of the same name and parameters.
std::optional<Builtins> builtin_from_name(std::string_view name);
}  // namespace builtins

// TypeError "Got more default values than field names".
RunError namedtuple_defaults_error();
// Nothing for 2 values; else the ValueError of unpacking `count` values into two names.
std::expected<void, RunError> unpack_two_error(std::size_t count);

}  // namespace qor::interp
