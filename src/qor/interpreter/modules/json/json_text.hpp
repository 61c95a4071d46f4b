#pragma once
// The JSON text of scalars: floats as their shortest round-trip repr, the special floats under
// allow_nan, and strings escaped (under ensure_ascii every character from U+007F up as \uXXXX
// in lowercase hex, surrogate pairs above U+FFFF; always the quote, the backslash and the
// controls below U+0020, with \b \t \n \f \r where they exist). Each routine appends to the
// output; the caller has made room for what it writes.

#include <cstddef>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp {

// The text of a finite float, as repr() writes it ("1.0", "1e+16", "-0.0").
void json_write_float(std::string& out, double x);
// "NaN", "Infinity" or "-Infinity" for a float that is not finite.
std::string_view json_special_float(double x);
// ValueError "Out of range float values are not JSON compliant: {}" with nan, inf or -inf.
RunError json_nan_error(double x);

// The escaped string literal, with its quotes.
void json_write_str(std::string& out, std::string_view text, bool ensure_ascii);
// The exact number of bytes `json_write_str` appends for `text`.
std::size_t json_str_size(std::string_view text, bool ensure_ascii);

}  // namespace qor::interp
