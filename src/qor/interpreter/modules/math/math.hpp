#pragma once
// The math module: 51 functions over bools, 64-bit ints and floats, and the entry point the
// module-function dispatch calls with the function index a math function value carries.
//
// Every routine consumes its argument pack: each argument is released exactly once before the
// routine returns, on success and on every error path. Nothing here runs program code, calls the
// host or loops more than a bounded number of times, so no routine tests the time limit.

#include <cstdint>
#include <expected>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

enum class MathFunction : uint8_t {
#define QOR_MATH_FUNCTION(kind, name) kind,
#include "qor/interpreter/modules/math/math_functions.def"
#undef QOR_MATH_FUNCTION
};
inline constexpr int kMathFunctionCount = 51;

// Calls math function `function` (its index in the module's order) with the call's arguments;
// the result is a new value owned by the caller, or the exception the call raises.
std::expected<Value, RunError> call_math_function(Heap& heap, const Interns& interns,
                                                  uint8_t function, ArgValues&& args);

}  // namespace qor::interp
