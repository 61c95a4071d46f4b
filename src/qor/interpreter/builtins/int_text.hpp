#pragma once
// Text of integers: decimal under the 4300-digit limit (str(), repr(), json), and the prefixed
// binary, octal and hexadecimal forms of bin(), oct() and hex(), which have no digit limit.

#include <cstddef>
#include <expected>
#include <string>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

// The most decimal digits an integer may have when it is turned into text or read from text.
inline constexpr std::size_t kIntMaxStrDigits = 4300;

// 10**4300, the smallest integer with too many digits: built once per process on first use and
// shared read-only by every run and thread.
const BigInt& int_str_limit_value();

// ValueError "Exceeds the limit (4300 digits) for integer string conversion; use
// sys.set_int_max_str_digits() to increase the limit".
RunError int_str_limit_error();

// Appends the decimal text of `v` ("-" for negative values, no separators) to `out`, or fails
// with `int_str_limit_error` when |v| has more than 4300 digits; `out` is then unchanged.
std::expected<void, RunError> long_int_to_decimal(const BigInt& v, std::string& out);

// The decimal text of an int value (bool, int, interned or heap big integer); internal failure
// for any other value.
std::expected<std::string, RunError> int_decimal_text(const Heap& heap, const Interns& interns,
                                                      const Value& v);

// The text of an int value in base 2, 8 or 16 with its prefix ("0b", "0o", "0x"), the sign in
// front ("-0xff"); the result size is checked against the memory limits first. Internal failure
// for a value that is not an int.
std::expected<std::string, RunError> int_radix_text(const Heap& heap, const Interns& interns,
                                                    const Value& v, int base);

}  // namespace qor::interp
