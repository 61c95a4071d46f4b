#pragma once
// The two text parsers of the date and time types, free of the heap: the ISO 8601 subset of
// fromisoformat and the strptime-style parser. Both read the text once, left to right, and
// allocate nothing but the fields they return.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor/interpreter/core/exceptions.hpp"
#include "qor/interpreter/heap/heap_data.hpp"

namespace qor::interp::dt {

// ---- ISO 8601 ----

// The fields of exactly "YYYY-MM-DD" (digits only; the ranges are not checked here).
struct IsoDate {
  int32_t year = 0, month = 0, day = 0;
};
std::optional<IsoDate> iso_date_fields(std::string_view text);

// "HH:MM", then optionally ":SS", then optionally "." or "," and 1 to 6 digits of fraction,
// then optionally "Z", "z" or a sign ("+", "-", U+2212) with "HH[:]MM" below 24 hours; nothing
// may follow. Hours 00..23, minutes and seconds 00..59.
struct IsoTime {
  int32_t hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int32_t> offset_seconds;
};
std::optional<IsoTime> iso_time_fields(std::string_view text);

// ---- strptime ----

// A parsed datetime: the date checked, the clock fields as parsed (the caller checks them), the
// offset and zone name when the format parsed them.
struct ParsedDateTime {
  CivilDate date;
  int32_t hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int64_t> offset_seconds;
  std::optional<std::string> zone_name;
};

// Parses `text` under `format`. Fields the format does not give default to 1900-01-01
// 00:00:00. A text that does not match gives ValueError "time data '{}' does not match format
// '{}'"; a year outside 1..9999 "year is out of range"; a day outside its month the date's own
// range error.
std::expected<ParsedDateTime, RunError> strptime_fields(std::string_view text,
                                                        std::string_view format);

}  // namespace qor::interp::dt
