#pragma once
// The constructors of the datetime module's types: date, datetime, time, timedelta and
// timezone. Each binds its call, reads the fields as integers, checks the calendar and clock
// ranges and allocates the new value.
//
// The argument pack is consumed on every path; results are new values owned by the caller.

#include <expected>
#include <functional>

#include "qor/interpreter/builtins/args/arg_values.hpp"
#include "qor/interpreter/builtins/args/convert.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/core/value.hpp"
#include "qor/interpreter/heap/heap_data.hpp"

namespace qor::interp {

bool is_leap(int32_t year);
// 28 to 31: the days of a month (1..12) of a year.
int days_in_month(int32_t year, int32_t month);
// The calendar checks of a date: ValueError "year must be in 1..9999, not {}", "month must be
// in 1..12, not {}" or "day {} must be in range 1..{} for month {} in year {}".
std::expected<CivilDate, RunError> date_new(int32_t year, int32_t month, int32_t day);
// The clock checks of a time of day and its fold, in this order: hour, minute, second,
// microsecond, fold (ValueError "hour must be in 0..23, not {}" and its kin).
std::expected<void, RunError> validate_time_fields(int32_t hour, int32_t minute, int32_t second,
                                                   int32_t microsecond, int32_t fold);

std::expected<Value, RunError> construct_date(const ArgConvertContext& cx, ArgValues&& args);
std::expected<Value, RunError> construct_datetime(const ArgConvertContext& cx, ArgValues&& args);
std::expected<Value, RunError> construct_time(const ArgConvertContext& cx, ArgValues&& args);
std::expected<Value, RunError> construct_timedelta(const ArgConvertContext& cx, ArgValues&& args);
// `utc` gives the run's shared timezone.utc object (a new reference): timezone(timedelta(0)) is
// that object.
std::expected<Value, RunError> construct_timezone(
    const ArgConvertContext& cx, ArgValues&& args,
    const std::function<std::expected<Value, RunError>()>& utc);

}  // namespace qor::interp
