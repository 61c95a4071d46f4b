#pragma once
// Binding the arguments of one call to the parameters of a function written in the program:
// the parameter values are appended to the namespace vector in slot order (positional-only,
// positional, *args, keyword-only, **kwargs), with CPython's TypeError texts when they do not
// fit.

#include <expected>
#include <span>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/front/prepare/tree.hpp"
#include "qor/interpreter/vm/value_stack.hpp"

namespace qor::interp {

class Vm;

// How `sig` binds: computed on its first use and kept in the signature, so that plain
// positional calls skip the keyword and name handling without re-examining the parameters.
BindingShape binding_shape(const Signature& sig);

// Consumes `args`. On error the values already appended to `ns` stay there for the caller to
// release; everything not yet placed has been released. `ns` is a coroutine's own namespace or
// the machine's value stack.
std::expected<void, RunError> bind_python_args(Vm& vm, StringId function_name, const Signature& sig,
                                               ArgValues&& args, std::span<const Value> defaults,
                                               std::vector<Value>& ns);
std::expected<void, RunError> bind_python_args(Vm& vm, StringId function_name, const Signature& sig,
                                               ArgValues&& args, std::span<const Value> defaults,
                                               ValueStack& ns);

}  // namespace qor::interp
