#pragma once
// Applying a parsed format specification to a value: the checks of the specification against
// the value's kind, in a fixed order, then one presentation (integer, big integer, float or
// text). Also the text rules and padding for str values and `ascii_escape`.
//
// Date, datetime and time values do not come here: their specification text goes to strftime.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/front/prepare/format_spec.hpp"

namespace qor::interp {

class Heap;
class Interns;

// What formatting needs of the run: the heap (payloads, type names, the memory limit), the
// interned texts, and str() of values that are neither numbers nor str (it may run user code;
// the caller supplies it).
struct FormatContext {
  const Heap& heap;
  const Interns& interns;
  std::function<std::expected<std::string, RunError>(Value)> str_text;
};

// format(value, spec): the formatted text, or the exception (ValueError for a refused
// specification, OverflowError from a presentation, the memory-limit error for a width or
// precision beyond the memory limit). `value` is borrowed.
std::expected<std::string, RunError> format_with_spec(Value value, const FormatSpec& spec,
                                                      const FormatContext& ctx);
// The same for the packed specification of an f-string field.
std::expected<std::string, RunError> format_with_packed_spec(Value value, uint64_t packed,
                                                             const FormatContext& ctx);

// What `check_grouping_for_type` needs to know of the value.
enum class FormatValueKind : uint8_t { Number, Str, Other };
// The grouping checked against the type: "_" passes with b, o, x, X and "," fails there; both
// fail with c, n and s, and with no type on a value that is not a number.
std::expected<void, RunError> check_grouping_for_type(FormatGrouping grouping, char type,
                                                      FormatValueKind kind);

// (`FormatSpec::check_str`, the rules of a specification for str values, is defined with
// these functions.)
// A text cut to the precision (in characters) and padded to the width; no alignment is left.
std::expected<std::string, RunError> format_str_with_spec(std::string_view text,
                                                          const FormatSpec& spec);

// Every non-ASCII character as \xhh, \uhhhh or \Uhhhhhhhh.
std::string ascii_escape(std::string_view text);

}  // namespace qor::interp
