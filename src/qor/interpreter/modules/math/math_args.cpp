// What the math routines share: arity, argument conversion, the shared domain checks, the
// float text of messages and the unsigned int results of gcd and lcm.

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/math/math_routines.hpp"

namespace qor::interp {

namespace {

RunError type_error(std::string message) {
  return RunError::exc(ExcType::TypeError, std::move(message));
}

RunError value_error(std::string message) {
  return RunError::exc(ExcType::ValueError, std::move(message));
}

// The pack's positional values pass to holders; the pack has no keywords left to release.
std::vector<OwnedValue> hold_positional(MathContext& cx, ArgValues&& args) {
  std::vector<OwnedValue> held;
  std::size_t n = args.positional_count();
  // Room for every holder is reserved first, so none is moved while the values are being handed
  // over.
  held.reserve(n);
  for (std::size_t i = 0; i < n; ++i) held.emplace_back(cx.heap, args.positional(i));
  // The counts now belong to the holders: drop the pack without releasing.
  args = ArgValues();
  return held;
}

}  // namespace

// A refused pack still owns its values and is released here; an accepted one passes its count to
// the returned holder, which releases it when it goes out of scope. The routines can therefore
// return early on a later error without any cleanup of their own.
std::expected<OwnedValue, RunError> math_one_arg(MathContext& cx, ArgValues&& args,
                                                 std::string_view name) {
  std::size_t n = args.positional_count();
  if (n != 1 || args.keyword_count() != 0) {
    args.release(cx.heap);
    return std::unexpected(
        type_error(fmt::format("{}() takes exactly one argument ({} given)", name, n)));
  }
  auto held = hold_positional(cx, std::move(args));
  return std::move(held[0]);
}

// Same ownership rule as math_one_arg. The pair keeps call order, so routines can convert and
// report the first argument before the second.
std::expected<std::pair<OwnedValue, OwnedValue>, RunError> math_two_args(MathContext& cx,
                                                                         ArgValues&& args,
                                                                         std::string_view name) {
  std::size_t n = args.positional_count();
  if (n != 2 || args.keyword_count() != 0) {
    args.release(cx.heap);
    return std::unexpected(type_error(fmt::format("{} expected 2 arguments, got {}", name, n)));
  }
  auto held = hold_positional(cx, std::move(args));
  return std::pair{std::move(held[0]), std::move(held[1])};
}

// A missing second argument comes back as a default OwnedValue, which math_log recognises by its
// Undefined value.
std::expected<std::pair<OwnedValue, OwnedValue>, RunError> math_one_or_two_args(
    MathContext& cx, ArgValues&& args, std::string_view name) {
  std::size_t n = args.positional_count();
  // Tested before keywords, so a call with one keyword and nothing else reports "expected at least
  // 1 argument, got 0".
  if (n == 0) {
    args.release(cx.heap);
    return std::unexpected(type_error(fmt::format("{} expected at least 1 argument, got 0", name)));
  }
  if (n > 2 || args.keyword_count() != 0) {
    args.release(cx.heap);
    return std::unexpected(
        type_error(fmt::format("{} expected at most 2 arguments, got {}", name, n)));
  }
  auto held = hold_positional(cx, std::move(args));
  if (held.size() == 1) return std::pair{std::move(held[0]), OwnedValue()};
  return std::pair{std::move(held[0]), std::move(held[1])};
}

// Any number of positional values is accepted; none at all gives an empty vector, which the
// routine must be ready for.
std::expected<std::vector<OwnedValue>, RunError> math_positional_args(MathContext& cx,
                                                                      ArgValues&& args,
                                                                      std::string_view name) {
  if (args.keyword_count() != 0) {
    args.release(cx.heap);
    return std::unexpected(type_error(fmt::format("{}() takes no keyword arguments", name)));
  }
  return hold_positional(cx, std::move(args));
}

// Reads the value without taking its count, so the holder still releases it. Large ints can lose
// low bits: 2^53 + 1 becomes 2^53. Kinds other than these three are a TypeError naming the type.
std::expected<double, RunError> math_float_arg(Value v, const Heap& heap, const Interns& interns) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case ValueKind::Int:
      return static_cast<double>(v.as_int());  // round to nearest, ties to even
    case ValueKind::Float:
      return v.as_float();
    default:
      return std::unexpected(
          type_error(fmt::format("must be real number, not {}", v.type_name(heap, interns))));
  }
}

// Floats are refused even when whole, so 2.0 is a TypeError, while True counts as 1.
std::expected<int64_t, RunError> math_int_arg(Value v, const Heap& heap, const Interns& interns) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return v.as_bool() ? 1 : 0;
    case ValueKind::Int:
      return v.as_int();
    default:
      return std::unexpected(type_error(fmt::format(
          "'{}' object cannot be interpreted as an integer", v.type_name(heap, interns))));
  }
}

std::string message_float_text(double x) { return float_repr(x); }

// Refuses zero of either sign and the negative integers: -2.0 equals its floor and fails, -2.5 has
// floor -3.0 and passes. The isfinite test lets negative infinity through, which would otherwise
// equal its own floor; NaN passes too.
std::expected<void, RunError> check_gamma_pole(double x) {
  // Every finite double of magnitude 2^52 or more is an integer, so floor() is exact here.
  if (std::isfinite(x) && x <= 0.0 && std::floor(x) == x) {
    return std::unexpected(value_error(
        fmt::format("expected a noninteger or positive integer, got {}", message_float_text(x))));
  }
  return {};
}

// Both ends are accepted, infinities are refused, and NaN passes because its comparison is false.
std::expected<void, RunError> check_unit_range(double x) {
  if (std::fabs(x) > 1.0) {
    return std::unexpected(value_error(
        fmt::format("expected a number in range from -1 up to 1, got {}", message_float_text(x))));
  }
  return {};
}

// Refuses the two infinities only; NaN passes and is left to the computation.
std::expected<void, RunError> check_finite_input(double x) {
  if (std::isinf(x)) {
    return std::unexpected(
        value_error(fmt::format("expected a finite input, got {}", message_float_text(x))));
  }
  return {};
}

RunError lcm_overflow_error() {
  return RunError::exc(ExcType::OverflowError, "integer overflow in lcm");
}

// For domain errors whose message does not quote the argument, as in fmod, remainder and pow.
RunError math_domain_error() { return value_error("math domain error"); }

RunError math_range_error() { return RunError::exc(ExcType::OverflowError, "math range error"); }

// Values up to 2^63 - 1 become a plain int; from 2^63 upwards they need a heap big int, so this
// can fail on allocation.
MathResult math_uint_value(Heap& heap, uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Value::from_int(static_cast<int64_t>(v));
  }
  // The 128-bit type holds every uint64_t as a positive number, where int64_t would turn 2^63
  // negative.
  auto big = BigInt::from_int128(static_cast<__int128>(v));
  if (!big) return std::unexpected(RunError::uncatchable(ExcType::MemoryError, "out of memory"));
  auto id = heap.alloc(LongIntData{std::move(*big)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

}  // namespace qor::interp
