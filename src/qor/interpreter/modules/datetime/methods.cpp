// The methods of date, datetime, time and timedelta objects. Each reads what it needs of the
// receiver into locals before it converts any argument: a conversion may run program code
// (`__index__`), and no reference into a heap payload is kept across it.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/builtins/ctor_dates.hpp"
#include "qor/interpreter/builtins/ctor_numbers.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/format/strftime.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/modules/datetime/datetime_methods.hpp"
#include "qor/interpreter/modules/datetime/temporal_values.hpp"
#include "qor/interpreter/operators/containers.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/protocol/repr/render.hpp"
#include "qor/interpreter/types/lib_context.hpp"
#include "qor/try.hpp"

namespace qor::interp {

namespace {

using dt::Clock;
using dt::Result;

// datetime_replace addresses these parameters by slot number: 0 to 2 are the date, 3 to 6 the
// clock and 7 the zone. Reordering the list means changing those indexes and the layout of its
// field array too.
inline constexpr FromArgsSpec kDatetimeReplace = make_spec(
    "replace", "*, [year], [month], [day], [hour], [minute], [second], [microsecond], [tzinfo]",
    ArgStyle::Keywords);
// The slot numbers are used directly in time_replace: 0 to 3 are the clock, 4 is the zone and 5 is
// fold.
inline constexpr FromArgsSpec kTimeReplace =
    make_spec("replace", "*, [hour], [minute], [second], [microsecond], [tzinfo], [fold]",
              ArgStyle::Keywords);

// The arguments are consumed and checked first, and `body` runs only if there were none, so a call
// with stray arguments fails before any result is built. The body is called before this returns,
// which is why callers can hand in lambdas that capture their locals by reference.
CallOutcome no_args_then(Vm& vm, ArgValues& args, std::string_view display,
                         const std::function<Result()>& body) {
  if (auto ok = check_no_args(std::move(args), display, vm.heap); !ok) {
    return CallOutcome::err(std::move(ok.error()));
  }
  return CallOutcome::from(body());
}

// The integer fields of slots [first, last) that are set, read over `__index__`; unset fields
// keep the value in `out`. The first failure is returned.
template <std::size_t N>
std::expected<void, RunError> read_set_fields(dt::MethodArgs& m, BoundArgs<N>& bound,
                                              std::size_t first, std::size_t last, int32_t* out) {
  for (std::size_t i = first; i < last; ++i) {
    // Skipping an unset slot is what makes replace() partial: the caller fills `out` with the
    // receiver's values first. On a failure, fields read earlier have already been overwritten, so
    // `out` must not be used then.
    if (!bound.is_set(i)) continue;
    out[i - first] = QOR_TRY(int_arg_as_i32(bound.slots[i], ArgLocator{}, m.cx));
  }
  return {};
}

// The zone named by a tzinfo slot that was given: nothing for None, TypeError for anything but
// a timezone. The zone stays borrowed from the slot.
std::expected<std::optional<HeapId>, RunError> given_zone(Vm& vm, const Value& v) {
  auto tz = QOR_TRY(tzinfo_arg(v, vm.heap, vm.interns));
  // An empty result means the slot held None. Callers ask only when the slot is set, which keeps
  // tzinfo=None, which removes the zone, apart from an omitted tzinfo, which keeps it.
  if (!tz) return std::nullopt;
  return std::optional<HeapId>(tz->zone);
}

Result strftime_call(
    Vm& vm, ArgValues& args,
    const std::function<std::expected<std::string, RunError>(std::string_view)>& format_with) {
  // The format value is owned from here on. It is released only after format_with has finished
  // reading its text, and before the outcome is looked at, so a failed formatting releases it as
  // well.
  auto format = QOR_TRY(dt::strftime_format_arg(vm, std::move(args)));
  auto text = format_with(format.text(vm.heap, vm.interns));
  vm.heap.release(format.value);
  return dt::text_result(vm, std::move(text));
}

// ---- date ----

Result date_replace(Vm& vm, const CivilDate& d, ArgValues& args) {
  // The three slots line up with the year, month and day of the array below, so slot i overwrites
  // f[i].
  BoundArgs<3> bound(sig::kDateReplace);
  QOR_TRY(bind_native_args(bound, std::move(args), vm.heap, vm.interns));
  dt::MethodArgs m(vm);
  int32_t f[3] = {d.year, d.month, d.day};
  auto ok = read_set_fields(m, bound, 0, 3, f);
  // A binding error that was held back is asked for only once the conversions have succeeded, so a
  // failing conversion is the error reported.
  if (ok) ok = take_binding_error(bound);
  if (!ok) return std::unexpected(std::move(ok.error()));
  // The date is built from the merged fields, not from each argument alone: January 31 with
  // month=2 arrives here as day 31 of month 2.
  auto date = QOR_TRY(date_new(f[0], f[1], f[2]));
  return dt::date_value(vm, date);
}

CallOutcome date_call(Vm& vm, HeapId id, StringId name, ArgValues& args) {
  // The payload is copied, so the lambdas below can use it without holding a reference into the
  // heap.
  const DateData d = std::get<DateData>(vm.heap.get(id));
  // A name that is not static becomes kFirstMinusOne, which has no case here, and so falls to the
  // default branch with the unknown names.
  switch (dt::static_name(name).value_or(StaticString::kFirstMinusOne)) {
    case StaticString::Replace:
      return CallOutcome::from(date_replace(vm, d.date, args));
    case StaticString::Isoformat:
      return no_args_then(vm, args, "date.isoformat", [&]() -> Result {
        return dt::text_result(vm, temporal_str(vm.heap, vm.heap.get(id)));
      });
    case StaticString::Strftime:
      return CallOutcome::from(strftime_call(
          vm, args, [&](std::string_view f) { return date_strftime(d, f, &vm.heap.tracker()); }));
    case StaticString::Weekday:
      return no_args_then(vm, args, "date.weekday",
                          [&]() -> Result { return Value::from_int(dt::weekday(d.date)); });
    case StaticString::Isoweekday:
      // ISO numbering starts the week at Monday = 1 where weekday() starts at 0, so a Sunday is 6
      // there and 7 here.
      return no_args_then(vm, args, "date.isoweekday",
                          [&]() -> Result { return Value::from_int(dt::weekday(d.date) + 1); });
    default:
      return dt::method_not_found(vm, "datetime.date", name, args);
  }
}

// ---- datetime ----

// A datetime payload's fields, copied out of the heap.
struct DateTimeFields {
  CivilDate date;
  Clock clock;
  std::optional<HeapId> tz;  // borrowed from the receiver, which the caller keeps alive
};

// Copies the numbers by value, but `tz` is only the zone's id and takes no ownership of it.
DateTimeFields datetime_fields(const DateTimeData& d) {
  return {d.date, Clock{d.hour, d.minute, d.second, static_cast<int32_t>(d.microsecond)}, d.tz};
}

// Starts from the receiver's fields, overwrites those given, and builds a new value. The integers
// are converted first, then the binding error, the zone, the clock range and the date are checked
// in that order, so with several bad arguments the earliest of these steps decides the error.
Result datetime_replace(Vm& vm, const DateTimeFields& x, ArgValues& args) {
  BoundArgs<8> bound(kDatetimeReplace);
  QOR_TRY(bind_native_args(bound, std::move(args), vm.heap, vm.interns));
  // `bound` is declared outside the lambda and outlives it. A zone taken from its slot is only
  // borrowed, so the slot has to stay alive until datetime_value has built the result.
  auto body = [&]() -> Result {
    dt::MethodArgs m(vm);
    int32_t f[7] = {x.date.year,    x.date.month,   x.date.day,         x.clock.hour,
                    x.clock.minute, x.clock.second, x.clock.microsecond};
    QOR_TRY(read_set_fields(m, bound, 0, 7, f));
    QOR_TRY(take_binding_error(bound));
    std::optional<HeapId> tz = x.tz;
    // Without a tzinfo argument the receiver's zone carries over; an explicit None makes the
    // result naive.
    if (bound.is_set(7)) tz = QOR_TRY(given_zone(vm, bound.slots[7]));
    QOR_TRY(validate_time_fields(f[3], f[4], f[5], f[6], 0));
    auto date = QOR_TRY(date_new(f[0], f[1], f[2]));
    return dt::datetime_value(vm, date, Clock{f[3], f[4], f[5], f[6]}, tz);
  };
  Result r = body();
  return r;
}

Result datetime_timestamp(Vm& vm, const DateTimeFields& x) {
  // Seconds since 1970-01-01 of the wall clock reading, before any offset: 1970-01-02 01:00:00
  // gives 86400 + 3600 = 90000. With an offset of +3600 the instant is then 86400.
  int64_t seconds = days_from_civil(x.date.year, x.date.month, x.date.day) * 86'400 +
                    x.clock.hour * 3600 + x.clock.minute * 60 + x.clock.second;
  if (auto offset = zone_offset_seconds(vm.heap, x.tz)) {
    // Exactly the instant: the offset is subtracted in integers, even where the UTC value
    // would leave the years a datetime can hold.
    __int128 micros = static_cast<__int128>(seconds - *offset) * 1'000'000 + x.clock.microsecond;
    // The conversion to floating point comes last, after seconds and microseconds are joined as
    // one integer.
    return Value::from_float(dt::micros_to_seconds(micros));
  }
  // A naive value is taken as UTC.
  return Value::from_float(static_cast<double>(seconds) + x.clock.microsecond / 1e6);
}

std::string datetime_isoformat(Vm& vm, HeapId id) {
  std::string text = temporal_str(vm.heap, vm.heap.get(id));
  // The str() text with "T" between date and time ("<out of range>" stays as it is).
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  return text;
}

CallOutcome datetime_call(Vm& vm, HeapId id, StringId name, ArgValues& args) {
  const DateTimeData& payload = std::get<DateTimeData>(vm.heap.get(id));
  // Everything the argument-converting methods need is copied here; `payload` is not used after
  // this line, since a conversion may run program code.
  const DateTimeFields x = datetime_fields(payload);
  switch (dt::static_name(name).value_or(StaticString::kFirstMinusOne)) {
    case StaticString::Replace:
      return CallOutcome::from(datetime_replace(vm, x, args));
    case StaticString::Date:
      return no_args_then(vm, args, "datetime.date",
                          [&]() -> Result { return dt::date_value(vm, x.date); });
    // time() drops the zone while timetz() below keeps it. Both pass a fold of 0, as
    // DateTimeFields carries none.
    case StaticString::Time:
      return no_args_then(vm, args, "datetime.time",
                          [&]() -> Result { return dt::time_value(vm, x.clock, 0, std::nullopt); });
    case StaticString::Timetz:
      return no_args_then(vm, args, "datetime.timetz",
                          [&]() -> Result { return dt::time_value(vm, x.clock, 0, x.tz); });
    case StaticString::Isoformat:
      return no_args_then(vm, args, "datetime.isoformat", [&]() -> Result {
        return dt::text_result(vm, datetime_isoformat(vm, id));
      });
    case StaticString::Strftime:
      return CallOutcome::from(strftime_call(vm, args, [&](std::string_view f) {
        // The payload is fetched again by id when the formatter runs, which is after the format
        // argument has been processed, instead of reusing the reference taken at the top.
        return datetime_strftime(std::get<DateTimeData>(vm.heap.get(id)), f, &vm.heap.tracker());
      }));
    case StaticString::Weekday:
      return no_args_then(vm, args, "datetime.weekday",
                          [&]() -> Result { return Value::from_int(dt::weekday(x.date)); });
    case StaticString::Isoweekday:
      return no_args_then(vm, args, "datetime.isoweekday",
                          [&]() -> Result { return Value::from_int(dt::weekday(x.date) + 1); });
    case StaticString::Timestamp:
      return no_args_then(vm, args, "datetime.timestamp",
                          [&]() -> Result { return datetime_timestamp(vm, x); });
    default:
      return dt::method_not_found(vm, "datetime.datetime", name, args);
  }
}

// ---- time ----

struct TimeFields {
  Clock clock;
  int32_t fold = 0;
  std::optional<HeapId> tz;  // borrowed from the receiver
};

// Same scheme as datetime_replace, with one difference in order: here the clock and fold ranges
// are checked before the zone. A call with both hour=25 and a wrong tzinfo type therefore reports
// the hour, where the datetime version reports the zone.
Result time_replace(Vm& vm, const TimeFields& x, ArgValues& args) {
  BoundArgs<6> bound(kTimeReplace);
  QOR_TRY(bind_native_args(bound, std::move(args), vm.heap, vm.interns));
  auto body = [&]() -> Result {
    dt::MethodArgs m(vm);
    int32_t f[4] = {x.clock.hour, x.clock.minute, x.clock.second, x.clock.microsecond};
    int32_t fold = x.fold;
    QOR_TRY(read_set_fields(m, bound, 0, 4, f));
    // Fold sits after the zone in the signature, outside the run of slots read above, so it is
    // converted on its own. It is read before the zone so that all integer conversions are
    // finished first.
    if (bound.is_set(5)) fold = QOR_TRY(int_arg_as_i32(bound.slots[5], ArgLocator{}, m.cx));
    QOR_TRY(take_binding_error(bound));
    QOR_TRY(validate_time_fields(f[0], f[1], f[2], f[3], fold));
    std::optional<HeapId> tz = x.tz;
    if (bound.is_set(4)) tz = QOR_TRY(given_zone(vm, bound.slots[4]));
    return dt::time_value(vm, Clock{f[0], f[1], f[2], f[3]}, fold, tz);
  };
  Result r = body();
  return r;
}

// The timespec codes: 0 auto, 1 hours, 2 minutes, 3 seconds, 4 milliseconds, 5 microseconds.
std::optional<int> timespec_code(std::string_view text) {
  // The position in this array is the code itself, and time_isoformat_text tests those numbers, so
  // the order must not change. The match is exact, including case.
  constexpr std::string_view kNames[] = {"auto",    "hours",        "minutes",
                                         "seconds", "milliseconds", "microseconds"};
  for (int i = 0; i < 6; ++i) {
    if (kNames[i] == text) return i;
  }
  return std::nullopt;
}

std::string time_isoformat_text(const Clock& c, std::optional<int32_t> offset, int code) {
  // Auto turns into microseconds when there are any and into seconds otherwise, so code 0 never
  // reaches the tests below. 12:30:00 prints as "12:30:00", and with 5 microseconds as
  // "12:30:00.000005".
  if (code == 0) code = c.microsecond != 0 ? 5 : 3;
  std::string out = fmt::format("{:02}", c.hour);
  if (code != 1) out += fmt::format(":{:02}", c.minute);
  if (code != 1 && code != 2) out += fmt::format(":{:02}", c.second);
  // Integer division cuts off and does not round: 123999 microseconds print as ".123".
  if (code == 4) out += fmt::format(".{:03}", c.microsecond / 1000);
  if (code == 5) out += fmt::format(".{:06}", c.microsecond);
  // The offset follows at every precision, even when only the hour is printed.
  if (offset) out += utc_offset_text(*offset);
  return out;
}

Result time_isoformat(Vm& vm, const TimeFields& x, ArgValues& args) {
  BoundArgs<1> bound(sig::kTimeIsoformat);
  QOR_TRY(bind_native_args(bound, std::move(args), vm.heap, vm.interns));
  auto body = [&]() -> Result {
    int code = 0;
    if (bound.is_set(0)) {
      // take() moves the argument out of its slot, so this block has to release it itself. That
      // happens after the lookup, which reads its text, and before the result is tested, so an
      // unknown name does not leak it. What remains is a plain number.
      auto spec =
          QOR_TRY(StrArg::from_arg(bound.take(0), vm.heap, vm.interns,
                                   ArgLocator{ArgLocator::Kind::ByPosition, "isoformat", 1, {}}));
      auto found = timespec_code(spec.text(vm.heap, vm.interns));
      vm.heap.release(spec.value);
      if (!found) return std::unexpected(dt::value_error("Unknown timespec value"));
      code = *found;
    }
    // Checked after the timespec, so an unknown timespec is reported ahead of a binding error that
    // was held back.
    QOR_TRY(take_binding_error(bound));
    return dt::text_result(vm,
                           time_isoformat_text(x.clock, zone_offset_seconds(vm.heap, x.tz), code));
  };
  Result r = body();
  return r;
}

CallOutcome time_call(Vm& vm, HeapId id, StringId name, ArgValues& args) {
  // The reference serves only to fill `x` on the next statement; the branches use that copy or
  // look the payload up again by id.
  const TimeData& t = std::get<TimeData>(vm.heap.get(id));
  const TimeFields x{Clock{t.hour, t.minute, t.second, static_cast<int32_t>(t.microsecond)}, t.fold,
                     t.tz};
  switch (dt::static_name(name).value_or(StaticString::kFirstMinusOne)) {
    case StaticString::Replace:
      return CallOutcome::from(time_replace(vm, x, args));
    case StaticString::Isoformat:
      return CallOutcome::from(time_isoformat(vm, x, args));
    case StaticString::Strftime:
      return CallOutcome::from(strftime_call(vm, args, [&](std::string_view f) {
        return time_strftime(std::get<TimeData>(vm.heap.get(id)), f, &vm.heap.tracker());
      }));
    case StaticString::Utcoffset:
      return no_args_then(vm, args, "time.utcoffset", [&]() -> Result {
        auto offset = zone_offset_seconds(vm.heap, x.tz);
        if (!offset) return Value::none();
        // The offset is widened before it is multiplied: 19800 seconds are 19,800,000,000
        // microseconds, too many for 32 bits.
        return timedelta_from_micros(vm.heap, static_cast<__int128>(*offset) * 1'000'000);
      });
    case StaticString::Dst:
      // The answer is None with or without a zone, but arguments are still refused.
      return no_args_then(vm, args, "time.dst", [&]() -> Result { return Value::none(); });
    case StaticString::Tzname:
      return no_args_then(vm, args, "time.tzname", [&]() -> Result {
        if (!x.tz) return Value::none();
        // The name is the str() text of the zone object itself.
        return dt::text_result(vm, temporal_str(vm.heap, vm.heap.get(*x.tz)));
      });
    default:
      return dt::method_not_found(vm, "datetime.time", name, args);
  }
}

// ---- timedelta ----

CallOutcome timedelta_call(Vm& vm, HeapId id, StringId name, ArgValues& args) {
  const TimeDeltaData t = std::get<TimeDeltaData>(vm.heap.get(id));
  // A name that is not static gives an empty optional, which compares unequal, so it ends in the
  // AttributeError below.
  if (dt::static_name(name) == StaticString::TotalSeconds) {
    return no_args_then(vm, args, "timedelta.total_seconds", [&]() -> Result {
      return Value::from_float(dt::micros_to_seconds(timedelta_total_micros(t)));
    });
  }
  return dt::method_not_found(vm, "datetime.timedelta", name, args);
}

}  // namespace

// Picks the handler by the kind of the payload, which is what lets each handler use std::get for
// its own type without a test. The arguments are owned here and passed on by reference; each
// handler's branches move them into a binder or checker, or hand them to method_not_found.
CallOutcome datetime_call_attr(Vm& vm, HeapId id, StringId name, ArgValues args) {
  switch (heap_kind(vm.heap.get(id))) {
    case HeapKind::Date:
      return date_call(vm, id, name, args);
    case HeapKind::DateTime:
      return datetime_call(vm, id, name, args);
    case HeapKind::Time:
      return time_call(vm, id, name, args);
    case HeapKind::TimeDelta:
      return timedelta_call(vm, id, name, args);
    // Every kind not listed above lands here and is named as a timezone in the error, so callers
    // must pass only the five date and time kinds.
    default:
      // A timezone has no methods, whatever the name.
      return dt::method_not_found(vm, "datetime.timezone", name, args);
  }
}

}  // namespace qor::interp
