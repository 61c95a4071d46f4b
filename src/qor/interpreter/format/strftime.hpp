#pragma once
// strftime-style formatting of date, datetime and time values, written here so that the
// directives and what they write do not depend on a C library or its locale (month and
// weekday names are English).
//
// Any failure (an unknown directive, a lone '%' at the end, a padding modifier before a
// directive that is not numeric, a directive whose part the value does not carry) gives
// ValueError "Invalid format string" and no partial text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/heap/heap_data.hpp"

namespace qor::interp {

class ResourceTracker;

// The parts a value hands to the formatting.
struct StrftimeParts {
  struct Clock {
    uint8_t hour = 0, minute = 0, second = 0;
    uint32_t nanosecond = 0;
  };
  std::optional<CivilDate> date;
  std::optional<Clock> time;
};

// `tracker`, when given, bounds the text as it grows.
std::expected<std::string, RunError> strftime_parts(const StrftimeParts& parts,
                                                    std::string_view format,
                                                    const ResourceTracker* tracker = nullptr);

// date.strftime: the date only.
std::expected<std::string, RunError> date_strftime(const DateData& d, std::string_view format,
                                                   const ResourceTracker* tracker = nullptr);
// datetime.strftime: date and time, the fraction in nanoseconds; never an offset or zone name.
std::expected<std::string, RunError> datetime_strftime(const DateTimeData& dt,
                                                       std::string_view format,
                                                       const ResourceTracker* tracker = nullptr);
// time.strftime: the time on 1900-01-01; never an offset or zone name.
std::expected<std::string, RunError> time_strftime(const TimeData& t, std::string_view format,
                                                   const ResourceTracker* tracker = nullptr);

}  // namespace qor::interp
