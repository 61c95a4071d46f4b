/*
 * Writes dates and times as text by expanding the % directives of a format string. The entry
 * points for date, datetime and time values fill a StrftimeParts and pass it to strftime_parts,
 * which scans the format once, copies literal runs and hands directives to a Writer. The Writer
 * derives its calendar fields once and appends to a single output string; a directive whose date
 * or time is absent returns false, which becomes a ValueError. Date fields have to be checked
 * before the Writer is built, since they feed the calendar and index the name tables.
 */
#include "qor/interpreter/format/strftime.hpp"

#include <charconv>

#include "qor/fault.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp {

namespace {

constexpr std::string_view kMonthNames[12] = {"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};
// Starts at Sunday to match Calendar::weekday, which indexes it.
constexpr std::string_view kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};

// C++ division truncates toward zero; one is subtracted when there is a remainder and the signs
// differ, so floor_div(-1, 400) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February are counted with the previous year, which puts the leap day at the end of
  // the shifted year.
  y -= m <= 2;
  int64_t era = floor_div(y, 400);
  auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within a year that starts on 1 March: March becomes month 0 and February month 11. The -3
  // is added in unsigned arithmetic, where the wraparound cancels out for m > 2.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the constant moves day 0 to 1970-01-01. That date
  // gives era 4, year 369 and day 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// 52 or 53: the ISO weeks of a year.
int iso_weeks_in_year(int64_t y) {
  // The weekday of 31 December of year v, with Sunday as 0.
  auto p = [](int64_t v) {
    int64_t r = (v + floor_div(v, 4) - floor_div(v, 100) + floor_div(v, 400)) % 7;
    return r < 0 ? r + 7 : r;
  };
  // A year has 53 weeks when it ends on a Thursday, or when the year before ended on a Wednesday
  // so that it starts on a Thursday. For 2020, p is 2510 % 7 = 4, hence 53.
  return p(y) == 4 || p(y - 1) == 3 ? 53 : 52;
}

// The calendar fields derived from one date. The defaults stand when there is no date; they are
// not printed then, because the date directives test for a date first.
struct Calendar {
  int64_t year = 1900;
  unsigned month = 1, day = 1;
  int64_t epoch_days = 0;
  int weekday = 1;  // Sunday 0
  int yday = 0;     // 0-based
  int64_t iso_year = 1900;
  int iso_week = 1;
};

Calendar calendar_of(const CivilDate& d) {
  Calendar c;
  c.year = d.year;
  c.month = d.month;
  c.day = d.day;
  c.epoch_days = days_from_civil(c.year, c.month, c.day);
  // Day 0, 1970-01-01, was a Thursday, hence the 4. The remainder is negative for earlier dates
  // and is shifted into 0 to 6 below.
  int64_t w = (c.epoch_days + 4) % 7;
  c.weekday = static_cast<int>(w < 0 ? w + 7 : w);
  c.yday = static_cast<int>(c.epoch_days - days_from_civil(c.year, 1, 1));
  int iso_wday = c.weekday == 0 ? 7 : c.weekday;
  // ISO weeks start on Monday and belong to the year that holds their Thursday. For Friday
  // 2021-01-01 this is (1 - 5 + 10) / 7 = 0, so the date falls in week 53 of 2020.
  int week = (c.yday + 1 - iso_wday + 10) / 7;
  c.iso_year = c.year;
  if (week < 1) {
    c.iso_year = c.year - 1;
    // The week count here must be that of the earlier year, not of the date's own year.
    week = iso_weeks_in_year(c.iso_year);
  } else if (week > iso_weeks_in_year(c.year)) {
    // Monday 2024-12-30 computes as week 53, but 2024 has 52, so it is week 1 of 2025.
    c.iso_year = c.year + 1;
    week = 1;
  }
  c.iso_week = week;
  return c;
}

// The directives that accept a padding modifier. The list mirrors the cases of Writer::directive
// that call num; a new numeric directive has to be added in both places, or its modifiers are
// rejected.
bool is_numeric(char d) {
  switch (d) {
    case 'Y':
    case 'C':
    case 'y':
    case 'q':
    case 'm':
    case 'd':
    case 'e':
    case 'w':
    case 'u':
    case 'U':
    case 'W':
    case 'G':
    case 'g':
    case 'V':
    case 'j':
    case 'H':
    case 'k':
    case 'I':
    case 'l':
    case 'M':
    case 'S':
    case 'f':
    case 's':
      return true;
    default:
      return false;
  }
}

// Builds the text for one call. It keeps a reference to the parts, so they must outlive it. After
// a failed directive the output may hold a partial expansion, and strftime_parts then discards it.
class Writer {
 public:
  Writer(const StrftimeParts& parts, const ResourceTracker* tracker)
      : parts_(parts), tracker_(tracker) {
    if (parts.date) cal_ = calendar_of(*parts.date);
  }

  std::string& out() { return out_; }

  // The text is checked against the memory limit each time it has grown by another step, and
  // once more when it is complete, so it never passes the limit by more than a step.
  bool room_checked(bool final = false) {
    // The final call skips the step test, so a text shorter than one step is still measured once.
    if (!tracker_ || (!final && out_.size() < next_check_)) return true;
    next_check_ = out_.size() + kStep;
    if (auto ok = tracker_->check_result_size(out_.size()); !ok) {
      memory_error_ = ok.error();
      return false;
    }
    return true;
  }
  const std::optional<ResourceError>& memory_error() const { return memory_error_; }

  // One directive with its padding modifier (0 for none); false when it cannot be written.
  bool directive(char d, char mod) {
    const bool has_date = parts_.date.has_value();
    const bool has_time = parts_.time.has_value();
    // Without a time a default clock stands in so that hour12 can be computed; the has_time tests
    // keep it out of the text.
    const StrftimeParts::Clock clk = parts_.time.value_or(StrftimeParts::Clock{});
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int hour12 = clk.hour % 12 == 0 ? 12 : clk.hour % 12;
    switch (d) {
      case 'Y':
        return has_date && num(cal_.year, 4, '0', mod);
      case 'C':
        return has_date && num(cal_.year / 100, 2, '0', mod);
      case 'y':
        return has_date && num(cal_.year % 100, 2, '0', mod);
      case 'q':
        return has_date && num((cal_.month - 1) / 3 + 1, 1, '0', mod);
      case 'm':
        return has_date && num(cal_.month, 2, '0', mod);
      case 'd':
        return has_date && num(cal_.day, 2, '0', mod);
      case 'e':
        return has_date && num(cal_.day, 2, ' ', mod);
      case 'w':
        return has_date && num(cal_.weekday, 1, '0', mod);
      case 'u':
        return has_date && num(cal_.weekday == 0 ? 7 : cal_.weekday, 1, '0', mod);
      case 'U':
        // Weeks start on Sunday, and days before the first Sunday are week 0: 1 January gives 7 /
        // 7 = 1 on a Sunday and 1 / 7 = 0 on a Saturday.
        return has_date && num((cal_.yday + 7 - cal_.weekday) / 7, 2, '0', mod);
      case 'W':
        // The same count with weeks starting on Monday; (weekday + 6) % 7 renumbers Monday as 0
        // and Sunday as 6.
        return has_date && num((cal_.yday + 7 - (cal_.weekday + 6) % 7) / 7, 2, '0', mod);
      case 'G':
        return has_date && num(cal_.iso_year, 4, '0', mod);
      case 'g':
        return has_date && num(cal_.iso_year % 100, 2, '0', mod);
      case 'V':
        return has_date && num(cal_.iso_week, 2, '0', mod);
      case 'j':
        return has_date && num(cal_.yday + 1, 3, '0', mod);
      case 'b':
      case 'h':
        return has_date && text(kMonthNames[cal_.month - 1].substr(0, 3));
      case 'B':
        return has_date && text(kMonthNames[cal_.month - 1]);
      case 'a':
        return has_date && text(kDayNames[cal_.weekday].substr(0, 3));
      case 'A':
        return has_date && text(kDayNames[cal_.weekday]);
      case 'D':
      case 'x':
        return sequence("m/d/y");
      case 'F':
        return sequence("Y-m-d");
      case 'v':
        return sequence("e-b-Y");
      case 'H':
        return has_time && num(clk.hour, 2, '0', mod);
      case 'k':
        return has_time && num(clk.hour, 2, ' ', mod);
      case 'I':
        return has_time && num(hour12, 2, '0', mod);
      case 'l':
        return has_time && num(hour12, 2, ' ', mod);
      case 'P':
        return has_time && text(clk.hour < 12 ? "am" : "pm");
      case 'p':
        return has_time && text(clk.hour < 12 ? "AM" : "PM");
      case 'M':
        return has_time && num(clk.minute, 2, '0', mod);
      case 'S':
        return has_time && num(clk.second, 2, '0', mod);
      case 'f':
        return has_time && num(clk.nanosecond / 1000, 6, '0', mod);
      case 'R':
        return sequence("H:M");
      case 'T':
      case 'X':
        return sequence("H:M:S");
      case 'r':
        return sequence("I:M:S p");
      case 'c':
        return sequence("a b e H:M:S Y");
      case 's':
        // Seconds since 1970-01-01 00:00 with no zone offset applied. The last second of 1969
        // gives -86400 + 86399 = -1.
        return has_date && has_time &&
               num(cal_.epoch_days * 86400 + clk.hour * 3600 + clk.minute * 60 + clk.second, 1, '0',
                   mod);
      case 't':
        return text("\t");
      case 'n':
        return text("\n");
      case '%':
        return text("%");
      default:
        return false;
    }
  }

  // The fraction with `digits` of its nine digits (3, 6 or 9), or as few of them as represent it
  // exactly (0 when `digits` is 0); `dot` puts a point before a non-empty fraction.
  bool fraction(int digits, bool dot) {
    if (!parts_.time) return false;
    uint32_t ns = parts_.time->nanosecond;
    if (digits == 0) {
      // A zero fraction writes nothing, not even the point, and still counts as success.
      if (ns == 0) return true;
      // 500,000,000 ns needs 3 digits, 120,000 ns needs 6 ("000120") and 1,500 ns needs 9.
      digits = ns % 1'000'000 == 0 ? 3 : ns % 1000 == 0 ? 6 : 9;
    }
    // Surplus digits are cut off, not rounded, so a fraction cannot carry into the seconds.
    uint32_t v = digits == 3 ? ns / 1'000'000 : digits == 6 ? ns / 1000 : ns;
    if (dot) out_.push_back('.');
    return num(v, digits, '0', 0);
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;

  bool text(std::string_view t) {
    out_ += t;
    return true;
  }

  // A composite directive: letters are directives, anything else is copied.
  bool sequence(std::string_view pattern) {
    for (char c : pattern) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter) {
        out_.push_back(c);
      } else if (!directive(c, 0)) {
        // The parts of a composite run without a modifier, and one that cannot be written fails
        // the whole composite.
        return false;
      }
    }
    return true;
  }

  // Writes v padded on the left to `width`; a longer number is not cut. The modifier overrides the
  // directive's own padding: day 5 is "05" under %d, "5" under %-d and " 5" under %_d. It returns
  // true so that callers can chain it after their has_date or has_time test.
  bool num(int64_t v, int width, char pad, char mod) {
    if (mod == '-') width = 0;
    if (mod == '_') pad = ' ';
    if (mod == '0') pad = '0';
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    auto len = static_cast<int>(r.ptr - buf);
    if (len < width) out_.append(static_cast<std::size_t>(width - len), pad);
    out_.append(buf, r.ptr);
    return true;
  }

  const StrftimeParts& parts_;
  const ResourceTracker* tracker_;
  Calendar cal_;
  std::string out_;
  std::size_t next_check_ = kStep;
  std::optional<ResourceError> memory_error_;
};

RunError invalid_format() { return RunError::exc(ExcType::ValueError, "Invalid format string"); }

// Out-of-range fields raise an internal fault, not a ValueError, as they do not come from the
// format string. The microsecond bound also lets the later multiplication by 1000 fit in 32 bits.
void check_clock(uint8_t hour, uint8_t minute, uint8_t second, uint32_t microsecond) {
  if (hour > 23 || minute > 59 || second > 59 || microsecond > 999'999)
    throw InternalFault("strftime: time fields out of range");
}

// The month range matters most: month - 1 indexes kMonthNames.
void check_date(const CivilDate& d) {
  if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31)
    throw InternalFault("strftime: date fields out of range");
}

}  // namespace

std::expected<std::string, RunError> strftime_parts(const StrftimeParts& parts,
                                                    std::string_view format,
                                                    const ResourceTracker* tracker) {
  // Must come before the Writer, whose constructor already computes the calendar.
  if (parts.date) check_date(*parts.date);
  Writer w(parts, tracker);
  std::size_t n = format.size();
  for (std::size_t i = 0; i < n;) {
    if (!w.room_checked()) return std::unexpected(w.memory_error()->to_run_error());
    if (format[i] != '%') {
      std::size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = n;
      // Copied in bounded runs so that the growth check sees every step.
      next = std::min(next, i + 4096);
      w.out().append(format.substr(i, next - i));
      i = next;
      continue;
    }
    std::size_t j = i + 1;
    char mod = 0;
    if (j < n && (format[j] == '-' || format[j] == '_' || format[j] == '0')) mod = format[j++];
    // The format ended after '%' or after its modifier.
    if (j >= n) return std::unexpected(invalid_format());
    char d = format[j];
    // True when "3f", "6f" or "9f" starts at `at`; the length test comes first so that nothing
    // past the end is read.
    auto digits_f = [&](std::size_t at) {
      return at + 1 < n && (format[at] == '3' || format[at] == '6' || format[at] == '9') &&
             format[at + 1] == 'f';
    };
    // Stays false when no branch applies, as for a modifier on a text directive such as %-B.
    // Fractions refuse modifiers too.
    bool ok = false;
    if (d == '.' && j + 1 < n && format[j + 1] == 'f') {
      ok = mod == 0 && w.fraction(0, true);
      // Each branch leaves j on the directive's last character, because the scan resumes at j + 1.
      j += 1;
    } else if (d == '.' && digits_f(j + 1)) {
      ok = mod == 0 && w.fraction(format[j + 1] - '0', true);
      j += 2;
    } else if (digits_f(j)) {
      ok = mod == 0 && w.fraction(d - '0', false);
      j += 1;
    } else if (mod == 0 || is_numeric(d)) {
      ok = w.directive(d, mod);
    }
    if (!ok) return std::unexpected(invalid_format());
    i = j + 1;
  }
  if (!w.room_checked(true)) return std::unexpected(w.memory_error()->to_run_error());
  // out() returns a reference, so without the move the finished text would be copied.
  return std::move(w.out());
}

std::expected<std::string, RunError> date_strftime(const DateData& d, std::string_view format,
                                                   const ResourceTracker* tracker) {
  StrftimeParts parts;
  // The time stays empty, so a time directive such as %H ends in the ValueError.
  parts.date = d.date;
  return strftime_parts(parts, format, tracker);
}

std::expected<std::string, RunError> datetime_strftime(const DateTimeData& dt,
                                                       std::string_view format,
                                                       const ResourceTracker* tracker) {
  // Checked first, since the nanoseconds below are computed from the microsecond.
  check_clock(dt.hour, dt.minute, dt.second, dt.microsecond);
  StrftimeParts parts;
  parts.date = dt.date;
  parts.time = StrftimeParts::Clock{dt.hour, dt.minute, dt.second, dt.microsecond * 1000};
  return strftime_parts(parts, format, tracker);
}

std::expected<std::string, RunError> time_strftime(const TimeData& t, std::string_view format,
                                                   const ResourceTracker* tracker) {
  check_clock(t.hour, t.minute, t.second, t.microsecond);
  StrftimeParts parts;
  // A bare time borrows 1900-01-01, so date directives work and %Y gives "1900".
  parts.date = CivilDate{1900, 1, 1};
  parts.time = StrftimeParts::Clock{t.hour, t.minute, t.second, t.microsecond * 1000};
  return strftime_parts(parts, format, tracker);
}

}  // namespace qor::interp
