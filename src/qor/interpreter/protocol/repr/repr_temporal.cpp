// repr and str texts of the date and time kinds.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/core/text_repr.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/protocol/repr/render.hpp"

namespace qor::interp {

namespace {

constexpr int64_t kMicrosPerDay = 86'400'000'000LL;

// Floor division and its non-negative remainder.
std::pair<__int128, __int128> floor_divmod(__int128 a, __int128 b) {
  // C++ division truncates toward zero, so a negative `a` leaves a negative remainder that one
  // step corrects; this holds for a positive `b`. With one day as `b`, -1 gives q = 0 and m = -1,
  // which become -1 and 86'399'999'999.
  __int128 q = a / b, m = a % b;
  if (m < 0) {
    m += b;
    q -= 1;
  }
  return {q, m};
}

// The signed microseconds of a timedelta payload (sub-microsecond nanoseconds cut toward zero).
__int128 timedelta_micros(const TimeDeltaData& t) {
  // The seconds are widened before the multiplication, so the product is formed in 128 bits and
  // cannot overflow 64. With seconds = -1 and nanoseconds = 999'999'500 the sum is -500, and the
  // division below yields 0.
  __int128 ns = static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanoseconds;
  return ns / 1000;
}

// Null means that no zone is set. An id that leads to another kind breaks a heap invariant and
// throws, so callers need only tell null from non-null.
const TimeZoneData* zone_of(const Heap& heap, std::optional<HeapId> tz) {
  if (!tz) return nullptr;
  const auto* z = std::get_if<TimeZoneData>(&heap.get(*tz));
  if (!z) {
    throw InternalFault(
        "internal error: entered unreachable code: a time's tzinfo reference always points at a "
        "timezone");
  }
  return z;
}

std::string timezone_repr(const TimeZoneData& z) {
  // The short form needs both a zero offset and no name. A named zone at offset zero takes the
  // long form, with "datetime.timedelta(0)" followed by the quoted name.
  if (z.offset_seconds == 0 && !z.name) return "datetime.timezone.utc";
  std::string out = "datetime.timezone(" + timedelta_repr_micros(z.offset_seconds * 1'000'000LL);
  if (z.name) out += ", " + str_repr(*z.name);
  return out + ")";
}

std::string tzinfo_part(const Heap& heap, std::optional<HeapId> tz) {
  const TimeZoneData* z = zone_of(heap, tz);
  if (!z) return {};
  return ", tzinfo=" + timezone_repr(*z);
}

// ", {second}" and ", {microsecond}" as the constructor call needs them.
std::string clock_tail(unsigned second, uint32_t microsecond) {
  std::string out;
  // The arguments are positional, so a zero second must still be written when microseconds follow:
  // 0 and 5 give ", 0, 5", while 0 and 0 give nothing.
  if (second != 0 || microsecond != 0) out += fmt::format(", {}", second);
  if (microsecond != 0) out += fmt::format(", {}", microsecond);
  return out;
}

std::string clock_str(unsigned h, unsigned m, unsigned s, uint32_t us) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", h, m, s);
  // The fraction is zero-padded to six digits, since 1500 microseconds must read ".001500" and not
  // ".1500".
  if (us != 0) out += fmt::format(".{:06}", us);
  return out;
}

std::string date_str(const CivilDate& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string timedelta_str(const TimeDeltaData& t) {
  // Flooring puts the whole sign into the days and keeps the clock part non-negative: minus one
  // second becomes -1 day and 86'399 seconds, printed as "-1 day, 23:59:59".
  auto [days, rest] = floor_divmod(timedelta_micros(t), kMicrosPerDay);
  auto us = static_cast<int64_t>(rest % 1'000'000);
  auto secs = static_cast<int64_t>(rest / 1'000'000);
  std::string clock = fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (us != 0) clock += fmt::format(".{:06}", us);
  if (days == 0) return clock;
  auto d = static_cast<int64_t>(days);
  return fmt::format("{} {}, {}", d, d == 1 || d == -1 ? "day" : "days", clock);
}

std::string timezone_str(const TimeZoneData& z) {
  if (z.name) return *z.name;
  if (z.offset_seconds == 0) return "UTC";
  return "UTC" + utc_offset_text(z.offset_seconds);
}

}  // namespace

std::string utc_offset_text(int32_t offset) {
  // The sign is split off first so that hours and minutes come from the magnitude: -19800 gives 5
  // and 30, hence "-05:30". Seconds appear only when they are not zero.
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  std::string out = fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  if (a % 60 != 0) out += fmt::format(":{:02}", a % 60);
  return out;
}

std::string timedelta_repr_micros(__int128 micros) {
  // Days alone can be negative here, so -1 microsecond reads "days=-1, seconds=86399,
  // microseconds=999999". Zero fields are dropped, and a lone "0" stands in when none is left.
  auto [days, rest] = floor_divmod(micros, kMicrosPerDay);
  auto secs = static_cast<int64_t>(rest / 1'000'000);
  auto us = static_cast<int64_t>(rest % 1'000'000);
  std::string fields;
  auto add = [&](std::string_view name, int64_t v) {
    if (v == 0) return;
    if (!fields.empty()) fields += ", ";
    fields += fmt::format("{}={}", name, v);
  };
  add("days", static_cast<int64_t>(days));
  add("seconds", secs);
  add("microseconds", us);
  if (fields.empty()) fields = "0";
  return "datetime.timedelta(" + fields + ")";
}

bool is_temporal_kind(HeapKind k) {
  // This test guards the calls to repr_temporal and temporal_str, whose switches throw for other
  // kinds. A kind added here needs a case in both.
  return k == HeapKind::Date || k == HeapKind::DateTime || k == HeapKind::Time ||
         k == HeapKind::TimeDelta || k == HeapKind::TimeZone;
}

Written repr_temporal(Render& r, const HeapData& d) {
  switch (heap_kind(d)) {
    case HeapKind::Date: {
      const CivilDate& x = std::get<DateData>(d).date;
      return r.putf("datetime.date({}, {}, {})", x.year, x.month, x.day);
    }
    case HeapKind::DateTime: {
      const auto& t = std::get<DateTimeData>(d);
      if (t.date.year < 1 || t.date.year > 9999) return r.put("datetime.datetime(<out of range>)");
      return r.putf("datetime.datetime({}, {}, {}, {}, {}{}{})", t.date.year, t.date.month,
                    t.date.day, t.hour, t.minute, clock_tail(t.second, t.microsecond),
                    tzinfo_part(r.heap, t.tz));
    }
    case HeapKind::Time: {
      const auto& t = std::get<TimeData>(d);
      // Hour and minute are written even when zero; the helpers bring their own leading commas or
      // return nothing. The keyword parts come last, after the positional ones.
      return r.putf("datetime.time({}, {}{}{}{})", t.hour, t.minute,
                    clock_tail(t.second, t.microsecond), tzinfo_part(r.heap, t.tz),
                    t.fold ? ", fold=1" : "");
    }
    case HeapKind::TimeDelta:
      return r.put(timedelta_repr_micros(timedelta_micros(std::get<TimeDeltaData>(d))));
    case HeapKind::TimeZone:
      return r.put(timezone_repr(std::get<TimeZoneData>(d)));
    default:
      throw InternalFault("date writer for a non-date kind");
  }
}

std::string temporal_str(const Heap& heap, const HeapData& d) {
  switch (heap_kind(d)) {
    case HeapKind::Date:
      return date_str(std::get<DateData>(d).date);
    case HeapKind::DateTime: {
      const auto& t = std::get<DateTimeData>(d);
      if (t.date.year < 1 || t.date.year > 9999) return "<out of range>";
      std::string out =
          date_str(t.date) + " " + clock_str(t.hour, t.minute, t.second, t.microsecond);
      // The offset follows the clock with no space, as in "2024-01-02 03:04:05+01:00". A zone's
      // name plays no part here, unlike in timezone_str.
      if (const TimeZoneData* z = zone_of(heap, t.tz)) out += utc_offset_text(z->offset_seconds);
      return out;
    }
    case HeapKind::Time: {
      const auto& t = std::get<TimeData>(d);
      std::string out = clock_str(t.hour, t.minute, t.second, t.microsecond);
      if (const TimeZoneData* z = zone_of(heap, t.tz)) out += utc_offset_text(z->offset_seconds);
      return out;
    }
    case HeapKind::TimeDelta:
      return timedelta_str(std::get<TimeDeltaData>(d));
    case HeapKind::TimeZone:
      return timezone_str(std::get<TimeZoneData>(d));
    default:
      throw InternalFault("date str for a non-date kind");
  }
}

}  // namespace qor::interp
