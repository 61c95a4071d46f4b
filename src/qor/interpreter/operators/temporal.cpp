// The arithmetic of date, datetime and timedelta: sums and differences with timedeltas,
// differences of two dates or two datetimes, timedelta scaled by an integer, divided by an
// integer, and negated. Everything is exact in microseconds (128-bit).

#include <fmt/format.h>

#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/containers.hpp"
#include "qor/interpreter/protocol/ordering.hpp"

namespace qor::interp {

namespace {

constexpr __int128 kMicrosPerSecond = 1'000'000;
constexpr __int128 kMicrosPerDay = 86'400'000'000LL;
constexpr int64_t kMaxDays = 999'999'999;
// Days since 1970-01-01 of 0001-01-01 and 9999-12-31.
constexpr int64_t kFirstDay = -719'162;
constexpr int64_t kLastDay = 2'932'896;

// C++ division cuts toward zero, so the quotient is lowered by one when there is a remainder and
// the signs differ: -1 / 86,400,000,000 gives 0 and becomes -1. `b` must not be zero.
__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

RunError date_range_error() {
  return RunError::exc(ExcType::OverflowError, "date value out of range");
}

int64_t day_number(const CivilDate& d) { return days_from_civil(d.year, d.month, d.day); }

// Microseconds since 1970-01-01T00:00 of a datetime's wall time.
__int128 wall_micros(const DateTimeData& t) {
  // Times before 1970 come out negative: 1969-12-31T23:59:59 is -1 * 86,400 + 86,399 = -1 second.
  __int128 secs =
      static_cast<__int128>(day_number(t.date)) * 86'400 + t.hour * 3600 + t.minute * 60 + t.second;
  return secs * kMicrosPerSecond + t.microsecond;
}

OpResult new_date(Heap& heap, __int128 day) {
  // The range is tested on the 128-bit value, before the cast to 64 bits could wrap a far-off day
  // into a valid one.
  if (day < kFirstDay || day > kLastDay) return std::unexpected(date_range_error());
  auto id = heap.alloc(DateData{civil_from_days(static_cast<int64_t>(day))});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// A datetime at `micros` of wall time, carrying the zone of `like`.
OpResult new_datetime(Heap& heap, __int128 micros, const DateTimeData& like) {
  // Rounding down keeps `rest` between 0 and one day less a microsecond, also before 1970: -1
  // gives day -1 and rest 86,399,999,999, which is 23:59:59.999999 of the day before.
  __int128 day = floor_div(micros, kMicrosPerDay);
  if (day < kFirstDay || day > kLastDay) return std::unexpected(date_range_error());
  __int128 rest = micros - day * kMicrosPerDay;
  auto secs = static_cast<int64_t>(rest / kMicrosPerSecond);
  DateTimeData out;
  out.date = civil_from_days(static_cast<int64_t>(day));
  out.hour = static_cast<uint8_t>(secs / 3600);
  out.minute = static_cast<uint8_t>(secs / 60 % 60);
  out.second = static_cast<uint8_t>(secs % 60);
  out.microsecond = static_cast<uint32_t>(rest % kMicrosPerSecond);
  out.tz = like.tz;
  // The new datetime needs its own reference to the zone. The call is made for its effect on the
  // count; the value it returns is the same handle that `out.tz` already holds.
  if (out.tz) (void)heap.clone_value(Value::ref(*out.tz));
  auto id = heap.alloc(std::move(out));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

const TimeDeltaData* timedelta_of(const Heap& heap, const Value& v) {
  return v.is_ref() ? std::get_if<TimeDeltaData>(&heap.get(v.as_ref())) : nullptr;
}
const DateData* date_of(const Heap& heap, const Value& v) {
  return v.is_ref() ? std::get_if<DateData>(&heap.get(v.as_ref())) : nullptr;
}
const DateTimeData* datetime_of(const Heap& heap, const Value& v) {
  return v.is_ref() ? std::get_if<DateTimeData>(&heap.get(v.as_ref())) : nullptr;
}

// The integer operand of a timedelta product or quotient: bools and ints only.
std::optional<int64_t> small_int(const Value& v) {
  if (v.is(ValueKind::Bool)) return v.as_bool() ? 1 : 0;
  if (v.is(ValueKind::Int)) return v.as_int();
  return std::nullopt;
}

BodyResult date_shift(Heap& heap, const DateData& d, const TimeDeltaData& t, bool subtract) {
  // A date moves by whole days only, and the timedelta is rounded down before the sign is applied.
  // With 36 hours the date moves by 1 day either way; with -1 hour the day count is -1, so adding
  // goes back one day and subtracting goes forward one.
  __int128 days = floor_div(timedelta_total_micros(t), kMicrosPerDay);
  return new_date(heap, day_number(d.date) + (subtract ? -days : days));
}

BodyResult datetime_shift(Heap& heap, const DateTimeData& d, const TimeDeltaData& t,
                          bool subtract) {
  // A fixed offset moves the UTC instant and the wall time alike.
  __int128 delta = timedelta_total_micros(t);
  return new_datetime(heap, wall_micros(d) + (subtract ? -delta : delta), d);
}

// The timedelta may stand on either side. An empty result means that this pair of operands is not
// handled here, as with the sum of two dates.
BodyResult add(Heap& heap, const Value& left, const Value& right) {
  const TimeDeltaData* rt = timedelta_of(heap, right);
  if (const TimeDeltaData* lt = timedelta_of(heap, left)) {
    if (rt)
      return timedelta_from_micros(heap, timedelta_total_micros(*lt) + timedelta_total_micros(*rt));
    if (const DateTimeData* dt = datetime_of(heap, right))
      return datetime_shift(heap, *dt, *lt, false);
    if (const DateData* d = date_of(heap, right)) return date_shift(heap, *d, *lt, false);
    return std::nullopt;
  }
  if (!rt) return std::nullopt;
  if (const DateTimeData* dt = datetime_of(heap, left))
    return datetime_shift(heap, *dt, *rt, false);
  if (const DateData* d = date_of(heap, left)) return date_shift(heap, *d, *rt, false);
  return std::nullopt;
}

// Unlike a sum, a difference depends on the order: a timedelta on the left accepts only another
// timedelta on the right, so timedelta minus date has no result.
BodyResult sub(Heap& heap, const Value& left, const Value& right) {
  const TimeDeltaData* rt = timedelta_of(heap, right);
  if (const TimeDeltaData* lt = timedelta_of(heap, left)) {
    if (!rt) return std::nullopt;
    return timedelta_from_micros(heap, timedelta_total_micros(*lt) - timedelta_total_micros(*rt));
  }
  if (const DateData* d = date_of(heap, left)) {
    if (rt) return date_shift(heap, *d, *rt, true);
    if (const DateData* e = date_of(heap, right))
      return timedelta_from_micros(heap,
                                   (day_number(d->date) - day_number(e->date)) * kMicrosPerDay);
    return std::nullopt;
  }
  if (const DateTimeData* dt = datetime_of(heap, left)) {
    if (rt) return datetime_shift(heap, *dt, *rt, true);
    const DateTimeData* other = datetime_of(heap, right);
    if (!other) return std::nullopt;
    auto a = zone_offset_seconds(heap, dt->tz), b = zone_offset_seconds(heap, other->tz);
    // A datetime with an offset and one without cannot be compared, so their difference is left
    // unhandled.
    if (a.has_value() != b.has_value()) return std::nullopt;
    __int128 diff = wall_micros(*dt) - wall_micros(*other);
    // Removing the offset difference turns wall time into UTC time. 12:00 at +02:00 minus 12:00 at
    // +00:00 has a wall difference of 0, less 7,200 seconds, so the result is -2 hours (10:00 UTC
    // minus 12:00 UTC).
    if (a) diff -= static_cast<__int128>(*a - *b) * kMicrosPerSecond;
    return timedelta_from_micros(heap, diff);
  }
  return std::nullopt;
}

BodyResult mul(Heap& heap, const Value& left, const Value& right) {
  const TimeDeltaData* t = timedelta_of(heap, left);
  std::optional<int64_t> n = small_int(right);
  // With no timedelta on the left the roles are swapped, and the integer must be read again from
  // the left operand.
  if (!t) {
    t = timedelta_of(heap, right);
    n = small_int(left);
  }
  if (!t || !n) return std::nullopt;
  __int128 product = 0;
  // The largest timedelta times a 64-bit integer can exceed 128 bits, which is caught here. A
  // product that fits but has too many days is refused by timedelta_from_micros with its own
  // message.
  if (__builtin_mul_overflow(timedelta_total_micros(*t), static_cast<__int128>(*n), &product))
    return std::unexpected(
        RunError::exc(ExcType::OverflowError, "timedelta multiplication overflow"));
  return timedelta_from_micros(heap, product);
}

BodyResult divide(Heap& heap, BinaryOp op, const Value& left, const Value& right) {
  const TimeDeltaData* t = timedelta_of(heap, left);
  std::optional<int64_t> n = small_int(right);
  if (!t || !n) return std::nullopt;
  if (*n == 0) return std::unexpected(division_by_zero_error());
  __int128 micros = timedelta_total_micros(*t), d = *n;
  if (op == BinaryOp::FloorDiv) return timedelta_from_micros(heap, floor_div(micros, d));
  // Rounded half to even.
  __int128 q = micros / d, r = micros % d;
  __int128 twice = (r < 0 ? -r : r) * 2, mag = d < 0 ? -d : d;
  // Doubling the remainder compares it with one half without fractions. 5 / 2 has q = 2 and a tie,
  // and stays at the even 2; 7 / 2 has q = 3 and goes to 4. The direction comes from the operands'
  // signs, because q itself may be 0: -3 / 4 has q = 0 and must become -1.
  if (twice > mag || (twice == mag && (q % 2 != 0))) q += ((micros < 0) != (d < 0)) ? -1 : 1;
  return timedelta_from_micros(heap, q);
}

}  // namespace

// Days are recounted from 0000-03-01, so that the leap day falls at the end of a year, and split
// into eras of 400 years or 146,097 days. Day 0 becomes 719,468: era 4, day 135,080 of the era,
// year 369 of the era, day 306 of the year, month index 10, which is 1 January 1970.
CivilDate civil_from_days(int64_t z) {
  z += 719'468;
  // The shift by 146,096 makes the division round down for negative values, so `doe` stays within
  // 0 to 146,096.
  int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  int64_t doe = z - era * 146'097;
  // Leap days are taken out before dividing by 365. On the last day of an era this gives (146,096
  // - 100 + 4 - 1) / 365 = 399; without the corrections it would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a year that began in March, so they belong to the next calendar year.
  if (m <= 2) ++y;
  return CivilDate{static_cast<int32_t>(y), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

__int128 timedelta_total_micros(const TimeDeltaData& t) {
  // The seconds carry the sign and the fraction counts upward from them: -1 microsecond is stored
  // as -1 second and 999,999,000 nanoseconds, and gives -1,000,000 + 999,999 = -1 here.
  return static_cast<__int128>(t.seconds) * kMicrosPerSecond + t.nanoseconds / 1000;
}

OpResult timedelta_from_micros(Heap& heap, __int128 micros) {
  __int128 days = floor_div(micros, kMicrosPerDay);
  if (days < -kMaxDays || days > kMaxDays) {
    // The day count is written in full, also beyond 64 bits.
    bool negative = days < 0;
    // The negation is done on the unsigned type, where it is defined for every value, including
    // the lowest 128-bit one.
    unsigned __int128 mag =
        negative ? -static_cast<unsigned __int128>(days) : static_cast<unsigned __int128>(days);
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
      mag /= 10;
    } while (mag != 0);
    return std::unexpected(RunError::exc(
        ExcType::OverflowError,
        fmt::format("days={}{}; must have magnitude <= 999999999", negative ? "-" : "", digits)));
  }
  // Rounding down keeps `us` within 0 to 999,999, so the nanoseconds are at most 999,999,000 and
  // fit in 32 bits.
  __int128 secs = floor_div(micros, kMicrosPerSecond);
  __int128 us = micros - secs * kMicrosPerSecond;
  auto id = heap.alloc(TimeDeltaData{static_cast<int64_t>(secs), static_cast<int32_t>(us * 1000)});
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

BodyResult temporal_binary(Heap& heap, BinaryOp op, const Value& left, const Value& right) {
  // One operand may be a plain integer, as in 3 * timedelta, so the pair is turned away only when
  // neither side is a heap object.
  if (!left.is_ref() && !right.is_ref()) return std::nullopt;
  switch (op) {
    case BinaryOp::Add:
      return add(heap, left, right);
    case BinaryOp::Sub:
      return sub(heap, left, right);
    case BinaryOp::Mul:
      return mul(heap, left, right);
    case BinaryOp::TrueDiv:
    case BinaryOp::FloorDiv:
      return divide(heap, op, left, right);
    default:
      return std::nullopt;
  }
}

}  // namespace qor::interp
