#pragma once
// Binding the arguments of one call to the parameters of a function written in the program:
// the parameter values are appended to the namespace vector in slot order (positional-only,
// positional, *args, keyword-only, **kwargs), with CPython's TypeError texts when they do not
// fit.

#include <expected>
#include <span>
#include <vector>

#include "qor/interpreter/args/arg_values.hpp"
#include "qor/interpreter/prepare/tree.hpp"

namespace qor::interp {

class Vm;

// Consumes `args`. On error the values already appended to `ns` stay there for the caller to
// release; everything not yet placed has been released.
std::expected<void, RunError> bind_python_args(Vm& vm, StringId function_name, const Signature& sig,
                                               ArgValues&& args, std::span<const Value> defaults,
                                               std::vector<Value>& ns);

}  // namespace qor::interp
