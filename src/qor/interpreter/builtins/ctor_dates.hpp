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

namespace qor::interp {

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
