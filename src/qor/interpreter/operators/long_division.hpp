#pragma once
// Floor division of big integers whose quotient is long, in pieces with a deadline test before
// each: one `//`, `%` or divmod() of a hundred-million-bit dividend is a single library call of
// seconds, which the dispatch loop cannot interrupt. Every piece is exact, so the results are
// those of the single call.

#include <expected>
#include <optional>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/exceptions.hpp"

namespace qor::interp {

class ResourceTracker;

struct FloorDivMod {
  BigInt quotient;   // rounded toward minus infinity
  BigInt remainder;  // with the divisor's sign
};

// a // b and a % b (b not zero) in pieces when the quotient is long enough to need them;
// nothing when one library call is short (the caller makes it). Fails with the Time error when
// the deadline passes between two pieces.
std::expected<std::optional<FloorDivMod>, RunError> floor_divmod_stepped(
    const ResourceTracker& tracker, const BigInt& a, const BigInt& b);

}  // namespace qor::interp
