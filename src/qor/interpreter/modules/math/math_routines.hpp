#pragma once
// The routines behind the math module's functions, one per kind, and what they share: the
// arity rules and their texts, the float and integer argument conversions, the shared domain
// checks and the text of a float inside a message.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/owned.hpp"

namespace qor::interp {

class Interns;

// What a routine needs of the run: the heap for releasing arguments and allocating results,
// the interned strings for type names.
struct MathContext {
  Heap& heap;
  const Interns& interns;
};

using MathResult = std::expected<Value, RunError>;

#define QOR_MATH_FUNCTION(kind, name) MathResult math_##name(MathContext& cx, ArgValues&& args);
#include "qor/interpreter/modules/math/math_functions.def"
#undef QOR_MATH_FUNCTION

// ---- arity (each consumes the pack; on error every value is released first) ----

// Exactly one positional argument and no keywords; else
// "{}() takes exactly one argument ({} given)" with the positional count.
std::expected<OwnedValue, RunError> math_one_arg(MathContext& cx, ArgValues&& args,
                                                 std::string_view name);
// Exactly two positional arguments and no keywords; else "{} expected 2 arguments, got {}".
std::expected<std::pair<OwnedValue, OwnedValue>, RunError> math_two_args(MathContext& cx,
                                                                         ArgValues&& args,
                                                                         std::string_view name);
// One or two positional arguments and no keywords: the second holder is empty (Undefined) when
// absent. None given: "{} expected at least 1 argument, got 0"; keywords or more than two:
// "{} expected at most 2 arguments, got {}".
std::expected<std::pair<OwnedValue, OwnedValue>, RunError> math_one_or_two_args(
    MathContext& cx, ArgValues&& args, std::string_view name);
// Any number of positional arguments; a keyword gives "{}() takes no keyword arguments".
std::expected<std::vector<OwnedValue>, RunError> math_positional_args(MathContext& cx,
                                                                      ArgValues&& args,
                                                                      std::string_view name);

// ---- conversions (read the value without taking it) ----

// Bool, Int (nearest double) and Float; TypeError "must be real number, not {}" otherwise, big
// integers and instances included.
std::expected<double, RunError> math_float_arg(Value v, const Heap& heap, const Interns& interns);
// Bool and Int; TypeError "'{}' object cannot be interpreted as an integer" otherwise.
std::expected<int64_t, RunError> math_int_arg(Value v, const Heap& heap, const Interns& interns);

// ---- shared checks and texts ----

// The text of a float inside a message: its repr ("-1e+20", "-1e-05", "-2.0", "-inf").
std::string message_float_text(double x);
// 0.0, -0.0 and negative finite integers: ValueError
// "expected a noninteger or positive integer, got {}".
std::expected<void, RunError> check_gamma_pole(double x);
// |x| > 1: ValueError "expected a number in range from -1 up to 1, got {}".
std::expected<void, RunError> check_unit_range(double x);
// An infinity: ValueError "expected a finite input, got {}".
std::expected<void, RunError> check_finite_input(double x);
RunError lcm_overflow_error();
RunError math_domain_error();
RunError math_range_error();

// A new int value of an unsigned magnitude: an Int below 2^63, else a heap big integer.
MathResult math_uint_value(Heap& heap, uint64_t v);

}  // namespace qor::interp
