#pragma once
// Ordering of values (`<`, `<=`, `>`, `>=`, sorting, min and max): numbers by exact value across
// bool, int, big int and float; strings and bytes by their bytes; tuples, lists and deques item
// by item; dates and times by the instant they denote. No special method of the program is
// consulted except "__eq__" through the equality protocol that the sequence orderings use to
// skip equal items.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/protocol/protocol_context.hpp"

namespace qor::interp {

struct DateTimeData;

enum class CmpOutcome : int8_t {
  Less = -1,
  Equal = 0,
  Greater = 1,
  Unordered = 2,      // a NaN took part: every ordering operator is false
  NotComparable = 3,  // the pair has no order: the operators raise TypeError
};

std::expected<CmpOutcome, RunError> py_cmp(const ValueContext& cx, const Value& left,
                                           const Value& right);

// Item-by-item order of two item sequences (the items are borrowed from the caller).
std::expected<CmpOutcome, RunError> cmp_item_slices(const ValueContext& cx,
                                                    std::span<const Value> a,
                                                    std::span<const Value> b);

// Multiset inclusion of two Counters for the codes 2..5 (<, <=, >, >=): nothing unless both
// operands are Counters. Every (left count, right count) pair is formed first, a key missing
// on one side counting as the int 0; then the pairs are ordered in turn. Counts without an
// order are the TypeError of "<=" (for < and <=) or ">=" (for > and >=) naming their types.
std::expected<std::optional<bool>, RunError> order_counter(const ValueContext& cx, uint8_t code,
                                                           const Value& left, const Value& right);

CmpOutcome long_int_cmp(const BigInt& a, const BigInt& b);
CmpOutcome long_int_cmp_i64(const BigInt& a, int64_t b);
CmpOutcome long_int_cmp_float(const BigInt& a, double x);
CmpOutcome int_cmp_float(int64_t i, double x);

// Orders two heap objects of one date or time kind (Date, DateTime, Time, TimeDelta);
// NotComparable for an aware value against a naive one.
CmpOutcome temporal_cmp(const Heap& heap, HeapId a, HeapId b);

// Microseconds since 1970-01-01T00:00:00 of the UTC instant of an aware datetime (the local
// value of a naive one); nothing when the instant leaves years 1 to 9999.
std::optional<int64_t> datetime_to_utc(const DateTimeData& dt, const Heap& heap);
// The UTC offset in seconds of a time's or datetime's zone; nothing without one. A zone
// reference to anything but a timezone is an internal failure.
std::optional<int32_t> zone_offset_seconds(const Heap& heap, std::optional<HeapId> tz);
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace qor::interp
