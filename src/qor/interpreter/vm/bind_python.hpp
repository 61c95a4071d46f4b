#pragma once
// Binding the arguments of one call to the parameters of a function written in the program:
// the parameter values are appended to the namespace vector in slot order (positional-only,
// positional, *args, keyword-only, **kwargs), with CPython's TypeError texts when they do not
// fit.

#include <expected>
#include <span>
#include <string_view>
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

// Binds a call to a fixed list of fields, positionally or by keyword, as a Python function
// taking `self` first and then the fields would: keyword errors first, then a surplus of
// positional values, then the fields still missing. `defaults` holds one borrowed value per
// field (Undefined: none); `count_min` is the least positional count of the surplus text, self
// included. The result holds the field values in field order.
std::expected<std::vector<Value>, RunError> bind_fields(Vm& vm, std::string_view fname,
                                                        std::span<const std::string_view> names,
                                                        std::span<const Value> defaults,
                                                        std::size_t count_min, ArgValues args);

}  // namespace qor::interp
