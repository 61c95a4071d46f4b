#pragma once
// int() and float(): the conversions of text, bytes and numbers into Python ints and floats,
// with the integer literal grammar of every base from 2 to 36 (and the automatic base 0), the
// 4300-digit limit of integer text, and the float literal grammar. Nothing here runs user code:
// instances are refused, whatever special methods they define.
//
// Arguments are borrowed; results are new values owned by the caller. An integer result is an
// Int when it fits 64 signed bits, else a new heap big integer.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

// int(x, base): `x` and `base` are Undefined when not given.
std::expected<Value, RunError> construct_int(Heap& heap, const Interns& interns, const Value& x,
                                             const Value& base);
// float(x): `x` is Undefined when not given.
std::expected<Value, RunError> construct_float(Heap& heap, const Interns& interns, const Value& x);

// The text of a str (UTF-8) in `base` (0 or 2..36); ValueError for invalid text.
std::expected<Value, RunError> int_from_str(Heap& heap, std::string_view text, int base);
// The content of a bytes value in `base` (0 or 2..36); ValueError for invalid content.
std::expected<Value, RunError> int_from_bytes_text(Heap& heap, std::span<const uint8_t> content,
                                                   int base);
// The integer part of a float (truncated toward zero); OverflowError for infinities, ValueError
// for NaN.
std::expected<Value, RunError> float_to_int(Heap& heap, double f);
// The float a text spells; ValueError for invalid text.
std::expected<double, RunError> float_from_str(std::string_view text);

// ValueError "invalid literal for int() with base {base}: {shown}" (`shown` is a repr text).
RunError invalid_int_literal_error(int base, std::string_view shown);
// ValueError of an integer text with more than 4300 digits (`digits` counted).
RunError int_str_digits_limit_error(std::size_t digits);
RunError float_nan_to_int_error();
RunError float_infinity_to_int_error();
RunError int_explicit_base_error();
RunError float_arg_type_error(std::string_view type_name);

}  // namespace qor::interp
