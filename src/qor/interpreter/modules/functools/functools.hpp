#pragma once
// The functions of the functools module that are module-function values (partial is a type
// value): functools.reduce.

#include <cstdint>
#include <expected>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Vm;

// Function 0: reduce(function, iterable, /, initial=<none>), the left fold; each application
// of the function runs to completion inside the call. The arguments are consumed.
std::expected<Value, RunError> functools_call(Vm& vm, uint8_t function, ArgValues&& args);

}  // namespace qor::interp
