#pragma once
// Float presentation: the types e, E, f, F, g, G, n, % and the absent type. Digits are the
// exact decimal value of the double, correctly rounded with ties to the even digit
// (std::to_chars); requests beyond what a double can hold are completed with zeros.

#include <cstdint>
#include <string>
#include <string_view>

#include "qor/interpreter/front/prepare/format_spec.hpp"

namespace qor::interp {

// Fraction digits produced by the digit generator at most; further ones are '0'.
inline constexpr uint64_t kMaxFixedDigits = 65'535;
inline constexpr uint64_t kMaxExpDigits = 65'534;

// |m| with exactly `n` digits after the point (no point when `n` is 0).
std::string fixed_digits(double m, uint64_t n);
// d.ddd…e±xx with `n` digits after the mantissa's point; 'E' when `upper`.
std::string exp_digits(double m, uint64_t n, bool upper);
// The exponent after the first 'e' or 'E' signed and at least two digits long.
std::string normalize_exponent(std::string_view text);
// Trailing fractional zeros and then a bare point removed; unchanged without a point.
std::string strip_trailing_zeros(std::string_view text);
// With `alternate` and a finite `x`, a point after the mantissa when it has none.
std::string apply_alternate_point(std::string text, bool alternate, double x);

std::string format_float_exp(double x, const FormatSpec& spec, bool upper);
std::string format_float_fixed(double x, const FormatSpec& spec);
std::string format_float_general(double x, const FormatSpec& spec);
std::string format_float_percent(double x, const FormatSpec& spec);
std::string format_float_plain(double x, const FormatSpec& spec);

}  // namespace qor::interp
