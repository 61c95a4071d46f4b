#pragma once
// The numeric builtin functions abs, bin, oct, hex, chr, ord, round, divmod and pow, as bodies
// over already bound argument values. They work on bools, ints, big integers and floats (abs
// also on timedeltas), never run user code, and refuse other kinds with CPython's texts.
//
// Arguments are borrowed (the caller releases its bound slots); results are new values owned by
// the caller. An optional argument that was not given is passed as Undefined.

#include <expected>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

class Heap;
class Interns;

using BuiltinResult = std::expected<Value, RunError>;

BuiltinResult builtin_abs(Heap& heap, const Interns& interns, const Value& x);
BuiltinResult builtin_bin(Heap& heap, const Interns& interns, const Value& x);
BuiltinResult builtin_oct(Heap& heap, const Interns& interns, const Value& x);
BuiltinResult builtin_hex(Heap& heap, const Interns& interns, const Value& x);
BuiltinResult builtin_chr(Heap& heap, const Interns& interns, const Value& i);
BuiltinResult builtin_ord(Heap& heap, const Interns& interns, const Value& c);
// round(number, ndigits): `ndigits` Undefined or None rounds to an int.
BuiltinResult builtin_round(Heap& heap, const Interns& interns, const Value& number,
                            const Value& ndigits);
BuiltinResult builtin_divmod(Heap& heap, const Interns& interns, const Value& a, const Value& b);
// pow(base, exp, modulus): `modulus` Undefined or None is the two-argument power.
BuiltinResult builtin_pow(Heap& heap, const Interns& interns, const Value& base, const Value& exp,
                          const Value& modulus);

// round() of a finite float to `ndigits` decimal places, correctly rounded half to even on the
// exact binary value; OverflowError when the rounded value is beyond the float range.
std::expected<double, RunError> round_float_digits(double x, int64_t ndigits);

}  // namespace qor::interp
