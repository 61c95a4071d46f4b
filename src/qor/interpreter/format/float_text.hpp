#pragma once
// Float presentation: the types e, E, f, F, g, G, n, % and the absent type. Digits are the
// exact decimal value of the double, correctly rounded with ties to the even digit
// (std::to_chars); requests beyond what a double can hold are completed with zeros.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/front/prepare/format_spec.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp {

// Fraction digits produced by the digit generator at most; further ones are '0'.
inline constexpr uint64_t kMaxFixedDigits = 65'535;
inline constexpr uint64_t kMaxExpDigits = 65'534;

// The run's clock while a long text of zeros is written: a precision can ask for hundreds of
// megabytes of them, so they go in slices with a reading of the clock before each; once the
// time limit has passed nothing more is written and the Time error is kept for the caller.
// Without a tracker it only writes.
class ZeroFill {
 public:
  explicit ZeroFill(const ResourceTracker* tracker = nullptr) : tracker_(tracker) {}
  // Appends `count` '0' characters (fewer once the deadline has passed).
  void append(std::string& out, std::size_t count);
  const std::optional<ResourceError>& expired() const { return expired_; }

 private:
  const ResourceTracker* tracker_;
  std::optional<ResourceError> expired_;
};

// The text of a finite `x` with |x| < 1e15 and exactly `n` <= 15 digits after the point (no
// point when `n` is 0), a '-' before it when its sign bit is set, written at `out` (room for 33
// bytes); the end of the text. The digits are `fixed_digits`' (the exact value, correctly
// rounded, ties to even), found with integer arithmetic alone.
char* write_small_fixed(char* out, double x, unsigned n);
// |m| with exactly `n` digits after the point (no point when `n` is 0).
std::string fixed_digits(double m, uint64_t n, ZeroFill& zeros);
// d.ddd…e±xx with `n` digits after the mantissa's point; 'E' when `upper`.
std::string exp_digits(double m, uint64_t n, bool upper, ZeroFill& zeros);
// The exponent after the first 'e' or 'E' signed and at least two digits long.
std::string normalize_exponent(std::string text);
// Trailing fractional zeros and then a bare point removed; unchanged without a point.
std::string strip_trailing_zeros(std::string_view text);
// With `alternate` and a finite `x`, a point after the mantissa when it has none.
std::string apply_alternate_point(std::string text, bool alternate, double x);

std::string format_float_exp(double x, const FormatSpec& spec, bool upper, ZeroFill& zeros);
std::string format_float_fixed(double x, const FormatSpec& spec, ZeroFill& zeros);
std::string format_float_general(double x, const FormatSpec& spec, ZeroFill& zeros);
std::string format_float_percent(double x, const FormatSpec& spec, ZeroFill& zeros);
std::string format_float_plain(double x, const FormatSpec& spec);

// The text of `x` under presentation type `type` (a float type or none) under the run's time
// limit: a long run of zeros stops at the deadline, and the text is then dropped for the Time
// error.
std::expected<std::string, RunError> present_float(double x, char type, const FormatSpec& spec,
                                                   const ResourceTracker& tracker);

}  // namespace qor::interp
