/*
 * Builds the heap values for dates, times, datetimes and zones, and holds helpers that the date
 * and time methods share. The builders check nothing, so field ranges and offsets must be
 * validated first. A zone passed to a builder is borrowed: the new object adds a count of its own,
 * and the caller still releases the reference it holds. The remaining helpers compute weekdays and
 * float seconds, bind the strftime argument, and turn texts and unknown methods into results.
 */
#include "qor/interpreter/modules/datetime/temporal_values.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "qor/interpreter/builtins/args/bind_native.hpp"
#include "qor/interpreter/builtins/args/signatures.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/vm/handlers.hpp"
#include "qor/interpreter/vm/object_protocol.hpp"
#include "qor/interpreter/vm/vm_util.hpp"
#include "qor/try.hpp"

namespace qor::interp::dt {

namespace {

Result alloc_value(Vm& vm, HeapData d) {
  auto id = vm.heap.alloc(std::move(d));
  if (!id) return std::unexpected(id.error().to_run_error());
  return Value::ref(*id);
}

// The zone reference a new object holds: one more count on the borrowed zone.
std::optional<HeapId> take_zone(Vm& vm, std::optional<HeapId> tz) {
  if (tz) vm.heap.inc_ref(*tz);
  return tz;
}

}  // namespace

RunError value_error(std::string text) {
  return RunError::exc(ExcType::ValueError, std::move(text));
}

// Both limits are excluded: 86399 passes, 86400 and -86400 do not. The strptime parser can deliver
// more, as "+99:59" gives 359940 seconds, so a parsed offset must come through here.
std::expected<void, RunError> validate_utc_offset(int64_t offset_seconds) {
  if (offset_seconds <= -86'400 || offset_seconds >= 86'400) {
    return std::unexpected(value_error(
        fmt::format("offset must be a timedelta strictly between -timedelta(hours=24) and "
                    "timedelta(hours=24), not datetime.timedelta(seconds={})",
                    offset_seconds)));
  }
  return {};
}

Result date_value(Vm& vm, const CivilDate& date) { return alloc_value(vm, DateData{date}); }

Result datetime_value(Vm& vm, const CivilDate& date, const Clock& clock, std::optional<HeapId> tz) {
  DateTimeData d;
  d.date = date;
  // The clock fields are narrowed without a check. A value outside its range, such as an hour of
  // 256, would wrap silently, so callers have to validate first.
  d.hour = static_cast<uint8_t>(clock.hour);
  d.minute = static_cast<uint8_t>(clock.minute);
  d.second = static_cast<uint8_t>(clock.second);
  d.microsecond = static_cast<uint32_t>(clock.microsecond);
  d.tz = take_zone(vm, tz);
  return alloc_value(vm, std::move(d));  // a failed allocation releases the zone
}

Result time_value(Vm& vm, const Clock& clock, int32_t fold, std::optional<HeapId> tz) {
  TimeData t;
  t.hour = static_cast<uint8_t>(clock.hour);
  t.minute = static_cast<uint8_t>(clock.minute);
  t.second = static_cast<uint8_t>(clock.second);
  t.microsecond = static_cast<uint32_t>(clock.microsecond);
  t.fold = static_cast<uint8_t>(fold);
  t.tz = take_zone(vm, tz);
  return alloc_value(vm, std::move(t));  // a failed allocation releases the zone
}

Result timezone_value(Vm& vm, int32_t offset_seconds, std::optional<std::string> name) {
  // A zero offset without a name uses the interpreter's UTC value. A named zero offset gets an
  // object of its own, so that the name is kept. Callers release the result the same way in both
  // cases.
  if (offset_seconds == 0 && !name) return vm_timezone_utc(vm);
  std::unique_ptr<std::string> owned;
  if (name) owned = std::make_unique<std::string>(std::move(*name));
  return alloc_value(vm, TimeZoneData{offset_seconds, std::move(owned)});
}

int weekday(const CivilDate& date) {
  // 1970-01-01 was a Thursday (3).
  int64_t w = (days_from_civil(date.year, date.month, date.day) + 3) % 7;
  // The remainder keeps the sign of the day number. For 1969-12-28 it is (-4 + 3) % 7 = -1, which
  // becomes 6, a Sunday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// Divides by a million in integers and rounds once, to the nearest double with ties to even.
// Converting to double before dividing could round twice.
double micros_to_seconds(__int128 micros) {
  // Zero must leave early, because no shift would ever bring its quotient up to 2^53 and the loop
  // below would not end.
  if (micros == 0) return 0.0;
  bool negative = micros < 0;
  auto u = static_cast<unsigned __int128>(negative ? -micros : micros);
  constexpr unsigned __int128 kDen = 1'000'000;
  // Scale so that the quotient has 54 bits: 53 for the float and one rounding bit. |micros| is
  // below 2^67 and the quotient below 2^47, so the shift stays within 128 bits.
  int shift = 0;
  while ((u << shift) / kDen < (static_cast<unsigned __int128>(1) << 53)) ++shift;
  unsigned __int128 scaled = u << shift;
  unsigned __int128 q = scaled / kDen;
  bool sticky = scaled % kDen != 0;
  bool half = (q & 1) != 0;
  q >>= 1;
  // The bit shifted out says the rest is at least one half. It rounds up if anything lies beyond
  // that bit, or on an exact tie if q is odd.
  if (half && (sticky || (q & 1) != 0)) ++q;
  // The exponent undoes the shift, less the one bit dropped above. One million microseconds give
  // shift 53 and q = 2^52, so the result is 2^52 * 2^-52 = 1.0.
  double r = std::ldexp(static_cast<double>(static_cast<uint64_t>(q)), 1 - shift);
  return negative ? -r : r;
}

MethodArgs::MethodArgs(Vm& v) : vm(v), call(vm_util::native_call(v)), cx{v.heap, v.interns, call} {}

// On success the caller owns the returned string value and must release it. The checks run in a
// fixed order: binding, missing format, wrong type, then any error the binding put off.
std::expected<StrArg, RunError> strftime_format_arg(Vm& vm, ArgValues&& args) {
  BoundArgs<1> bound(sig::kStrftime);
  QOR_TRY(bind_native_args(bound, std::move(args), vm.heap, vm.interns));
  if (!bound.is_set(0)) {
    RunError e = arg_binding_error_for_param(bound.spec(), 0);
    return std::unexpected(std::move(e));
  }
  auto format = StrArg::from_arg(bound.take(0), vm.heap, vm.interns,
                                 ArgLocator{ArgLocator::Kind::ByPosition, "strftime", 1, {}});
  if (!format) {
    return std::unexpected(std::move(format.error()));
  }
  auto deferred = take_binding_error(bound);
  if (!deferred) {
    // The format was already taken out of `bound`, so this error path has to release it itself.
    vm.heap.release(format->value);
    return std::unexpected(std::move(deferred.error()));
  }
  return *format;
}

Result text_result(Vm& vm, std::expected<std::string, RunError> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return vm_text_value(vm, *text);
}

CallOutcome method_not_found(Vm& vm, std::string_view type_name, StringId name, ArgValues& args) {
  // The method was not run, so nothing else has consumed the arguments.
  args.release(vm.heap);
  return CallOutcome::err(no_attribute_error_owned(std::string(type_name), vm.str_text(name)));
}

}  // namespace qor::interp::dt
