#pragma once
// What the methods and the parsers share: making the date and time objects from checked
// fields, the timezone rule (offset 0 without a name is the run's one timezone.utc), the
// argument helpers of the methods, and the exact float of a microsecond count.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap_data.hpp"
#include "qor/interpreter/vm/vm.hpp"

namespace qor::interp::dt {

using Result = std::expected<Value, RunError>;

// The fields of a time of day, each already in range.
struct Clock {
  int32_t hour = 0, minute = 0, second = 0, microsecond = 0;
};

RunError value_error(std::string text);

// The static name of a method; nothing for a name the interpreter does not know statically.
inline std::optional<StaticString> static_name(StringId name) {
  uint32_t id = raw(name);
  if (id < kFirstStaticString || id >= kFirstStaticString + kStaticStringCount) return std::nullopt;
  return static_cast<StaticString>(id);
}

// ValueError "offset must be a timedelta strictly between -timedelta(hours=24) and
// timedelta(hours=24), not datetime.timedelta(seconds={})" outside -86,399..86,399 seconds.
std::expected<void, RunError> validate_utc_offset(int64_t offset_seconds);

// New objects. `tz` is borrowed: the new object takes its own reference.
Result date_value(Vm& vm, const CivilDate& date);
Result datetime_value(Vm& vm, const CivilDate& date, const Clock& clock, std::optional<HeapId> tz);
Result time_value(Vm& vm, const Clock& clock, int32_t fold, std::optional<HeapId> tz);
// A timezone of a checked offset: offset 0 without a name is timezone.utc, every other
// combination a new object.
Result timezone_value(Vm& vm, int32_t offset_seconds, std::optional<std::string> name);

// Monday 0 .. Sunday 6.
int weekday(const CivilDate& date);

// micros / 1,000,000 rounded once, to the nearest float (ties to even), as an exact division of
// the two integers rounds.
double micros_to_seconds(__int128 micros);

// The argument conversions of the methods, over the machine's `__index__` call.
struct MethodArgs {
  explicit MethodArgs(Vm& vm);
  Vm& vm;
  CallFromNative call;
  ArgConvertContext cx;
};

// The one `format` argument of every strftime method: "strftime() missing required argument
// 'format' (pos 1)", "strftime() argument 1 must be str, not {}" and the binder's texts.
std::expected<StrArg, RunError> strftime_format_arg(Vm& vm, ArgValues&& args);

// A str value of owned text.
Result text_result(Vm& vm, std::expected<std::string, RunError> text);

// AttributeError "'{}' object has no attribute '{}'" for a method that a kind does not have,
// after the arguments were released.
CallOutcome method_not_found(Vm& vm, std::string_view type_name, StringId name, ArgValues& args);

}  // namespace qor::interp::dt
