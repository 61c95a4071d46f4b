#pragma once
// The integer arguments of the builtin type constructors: 32-bit fields of date, datetime and
// time, 128-bit components of timedelta, and the count of bytes(n), which is checked against
// the memory limits before anything is allocated.
//
// Arguments are borrowed; results are plain integers or new values owned by the caller.

#include <cstdint>
#include <expected>

#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

// A bool, an int or an instance's __index__ result within the signed 32-bit range; OverflowError
// beyond it ("signed integer is greater than maximum", "signed integer is less than minimum",
// "Python int too large to convert to C long" for a big integer); TypeError naming the argument
// by `where` for any other kind.
std::expected<int32_t, RunError> int_arg_as_i32(const Value& v, const ArgLocator& where,
                                                const ArgConvertContext& cx);
// A bool or an int sign-extended to 128 bits; OverflowError "Python int too large to convert to
// C int" for a big integer; the TypeError of `int_arg_as_i32` for any other kind, floats
// included.
std::expected<__int128, RunError> int_arg_as_i128(const Value& v, const ArgLocator& where,
                                                  const Heap& heap, const Interns& interns);

// OverflowError "timedelta argument overflow while normalizing".
RunError timedelta_overflow_error();
// ValueError "negative count".
RunError negative_count_error();

// bytes(n): a new bytes value of n zero bytes. A negative n gives `negative_count_error`; the
// size is checked against the max memory (above 100,000 bytes) and the heap's absolute cap
// before allocating, whether or not a max memory is configured.
std::expected<Value, RunError> zeroed_bytes(Heap& heap, int64_t n);

}  // namespace qor::interp
