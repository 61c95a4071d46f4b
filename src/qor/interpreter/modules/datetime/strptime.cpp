// The strptime-style parser. The format is walked once against the text: a directive reads its
// field greedily (the longest digit run in range, the longest name), a run of white space in
// the format matches one or more white-space characters, and every other character matches
// itself without regard to ASCII case. A composite directive (%c, %D, %F, %T, ...) is read as
// its expansion, which holds no composite itself, so the walk nests one level at most.
//
// The fields then combine as strptime does: missing ones default to 1900-01-01 00:00:00, a day
// of the year or a week with a weekday fixes the date, %I reads the hour with %p.

#include <fmt/format.h>

#include <array>
#include <optional>

#include "qor/interpreter/builtins/ctor_dates.hpp"
#include "qor/interpreter/modules/datetime/parse.hpp"
#include "qor/interpreter/modules/datetime/temporal_values.hpp"
#include "qor/interpreter/operators/containers.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/try.hpp"

namespace qor::interp::dt {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
// Days since 1970-01-01 of 0001-01-01 and 9999-12-31.
constexpr int64_t kFirstDay = -719'162;
constexpr int64_t kLastDay = 2'932'896;

// What the directives have read so far. An optional stays empty until its directive matches, and a
// repeated directive overwrites the earlier value. Weekdays count from Monday as 0, whichever
// directive gave them. `pm` means something only when `ampm` is set, and `week_starts_monday` only
// when `week` is.
struct Fields {
  std::optional<int32_t> year, century, short_year, month, day, hour24, hour12, minute, second;
  std::optional<int32_t> nanosecond, julian, weekday, week, iso_year, iso_week;
  bool week_starts_monday = false;
  bool pm = false, ampm = false;
  std::optional<int64_t> offset, timestamp;
  std::optional<std::string> zone_name;
};

// Only ASCII white space counts: the space and the codes from tab to carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Holds a cursor into the text and the fields read so far. There is no backtracking between
// directives: "%H%M" on "123" reads 12 and then 3. A failed directive may leave the cursor moved,
// so a false from walk is final and the matcher cannot be used again. The text is only viewed and
// must outlive the matcher.
class Matcher {
 public:
  explicit Matcher(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Walks `pattern`; false on the first mismatch or unknown directive.
  bool walk(std::string_view pattern, bool composites_allowed) {
    std::size_t i = 0, n = pattern.size();
    while (i < n) {
      char c = pattern[i];
      if (is_space(c)) {
        while (i < n && is_space(pattern[i])) ++i;
        // A whole run of white space in the format needs at least one such character in the text,
        // and takes as many as there are.
        if (!spaces()) return false;
        continue;
      }
      if (c != '%') {
        if (pos_ >= text_.size() || lower(text_[pos_]) != lower(c)) return false;
        ++pos_;
        ++i;
        continue;
      }
      ++i;
      // A padding modifier changes nothing when reading.
      if (i < n &&
          (pattern[i] == '-' || pattern[i] == '_' || pattern[i] == '0' || pattern[i] == '#'))
        ++i;
      // A format that ends in a lone "%", or in "%" and a modifier, matches nothing.
      if (i >= n) return false;
      std::size_t used = 0;
      // The directive gets the rest of the pattern because some are longer than one character,
      // such as ".3f" or "::z". `used` reports how many to skip.
      if (!directive(pattern.substr(i), composites_allowed, used)) return false;
      i += used;
    }
    return true;
  }

  Fields fields;

 private:
  // One or more white-space characters.
  bool spaces() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  // The longest run of `min`..`max` digits whose value lies in [lo, hi].
  std::optional<int64_t> number(std::size_t min, std::size_t max, int64_t lo, int64_t hi) {
    std::size_t avail = 0;
    while (avail < max && pos_ + avail < text_.size() && is_digit(text_[pos_ + avail])) ++avail;
    // Tries the longest run first and drops a digit while the value is out of range. For "%m" on
    // "131", 13 is above 12, so 1 is taken and "31" is left for the next directive.
    for (std::size_t len = avail; len >= min && len > 0; --len) {
      int64_t v = 0;
      for (std::size_t k = 0; k < len; ++k) v = v * 10 + (text_[pos_ + k] - '0');
      if (v >= lo && v <= hi) {
        pos_ += len;
        return v;
      }
    }
    return std::nullopt;
  }

  // A number that may stand after one space ("%e" writes " 5").
  std::optional<int64_t> padded(std::size_t max, int64_t lo, int64_t hi) {
    if (pos_ < text_.size() && text_[pos_] == ' ') {
      std::size_t keep = pos_++;
      // The space fills the place of the tens digit, so just one digit may follow: " 5" gives 5,
      // while " 12" gives 1 and leaves "2" unread.
      if (auto v = number(1, 1, lo, hi)) return v;
      pos_ = keep;
      return std::nullopt;
    }
    return number(1, max, lo, hi);
  }

  // Stores a number if there is one, and leaves the slot as it was on failure. The ranges passed
  // by the callers all fit int32_t.
  bool set(std::optional<int32_t>& slot, std::optional<int64_t> v) {
    if (!v) return false;
    slot = static_cast<int32_t>(*v);
    return true;
  }

  // The index of the longest name (or its first three letters) at the cursor.
  template <std::size_t N>
  std::optional<int32_t> name(const std::array<std::string_view, N>& names, bool full) {
    std::optional<int32_t> best;
    std::size_t best_len = 0;
    for (std::size_t k = 0; k < N; ++k) {
      std::string_view want = full ? names[k] : names[k].substr(0, 3);
      // Skips names no longer than the best so far, and names longer than the text that is left,
      // which keeps the comparison below inside the text.
      if (want.size() <= best_len || text_.size() - pos_ < want.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < want.size() && same; ++j)
        same = lower(text_[pos_ + j]) == want[j];
      if (same) {
        best = static_cast<int32_t>(k);
        best_len = want.size();
      }
    }
    if (best) pos_ += best_len;
    return best;
  }

  // "am" or "pm" in any case.
  bool am_pm() {
    // pos_ never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - pos_ < 2) return false;
    char a = lower(text_[pos_]), m = lower(text_[pos_ + 1]);
    if ((a != 'a' && a != 'p') || m != 'm') return false;
    pos_ += 2;
    fields.ampm = true;
    fields.pm = a == 'p';
    return true;
  }

  // "Z", or a sign, two digits of hours, an optional ":", two of minutes and optionally (after
  // another optional ":") two of seconds.
  bool utc_offset() {
    // Only the capital letter is taken as a zero offset, unlike the literal characters of a
    // format, which ignore case.
    if (pos_ < text_.size() && text_[pos_] == 'Z') {
      ++pos_;
      fields.offset = 0;
      return true;
    }
    if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-')) return false;
    int sign = text_[pos_++] == '-' ? -1 : 1;
    // Hours up to 99 are read here. The limit of 24 hours is left to the caller, which runs
    // validate_utc_offset on the result.
    auto h = number(2, 2, 0, 99);
    if (!h) return false;
    if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
    auto m = number(2, 2, 0, 59);
    if (!m) return false;
    int64_t secs = 0;
    // The seconds are optional. If two digits do not follow, the cursor returns to just after the
    // minutes, so a ":" tried on the way is still there for the rest of the format.
    std::size_t keep = pos_;
    if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
    if (auto s = number(2, 2, 0, 59)) {
      secs = *s;
    } else {
      pos_ = keep;
    }
    // The sign covers the whole sum: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    fields.offset = sign * (*h * 3600 + *m * 60 + secs);
    return true;
  }

  // `digits` digits of fraction (0: one to nine), read as nanoseconds.
  bool fraction(std::size_t digits, std::size_t max_digits) {
    std::size_t n = 0;
    int64_t v = 0;
    std::size_t limit = digits ? digits : max_digits;
    while (n < limit && pos_ < text_.size() && is_digit(text_[pos_])) {
      v = v * 10 + (text_[pos_++] - '0');
      ++n;
    }
    // A fixed width needs exactly that many digits, so "%3f" refuses "12". The free form needs at
    // least one.
    if (n == 0 || (digits && n != digits)) return false;
    // Pads to nine digits, as the digits count from the left of the fraction: "5" becomes
    // 500000000 nanoseconds. Nine digits at most still fit int32_t.
    for (; n < 9; ++n) v *= 10;
    fields.nanosecond = static_cast<int32_t>(v);
    return true;
  }

  // Reads an optional minus and up to 18 digits. Eighteen digits stay below 10^18, so the sum
  // cannot overflow int64_t. Further digits are left in the text and fail the match unless the
  // format takes them.
  bool timestamp() {
    std::size_t start = pos_;
    bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    int64_t v = 0;
    std::size_t n = 0;
    while (n < 18 && pos_ < text_.size() && is_digit(text_[pos_])) {
      v = v * 10 + (text_[pos_++] - '0');
      ++n;
    }
    if (n == 0) {
      pos_ = start;
      return false;
    }
    fields.timestamp = negative ? -v : v;
    return true;
  }

  // One directive at the start of `p` (after "%" and any modifier); `used` is its length.
  bool directive(std::string_view p, bool composites_allowed, std::size_t& used) {
    used = 1;
    char d = p[0];
    // Recognises "3f", "6f" or "9f" at `at` and gives the digit count. Any other width is not a
    // directive.
    auto fraction_form = [&](std::size_t at) -> std::optional<std::size_t> {
      if (at + 1 < p.size() && (p[at] == '3' || p[at] == '6' || p[at] == '9') && p[at + 1] == 'f')
        return static_cast<std::size_t>(p[at] - '0');
      return std::nullopt;
    };
    if (d == '.') {
      // The dotted forms take the point from the text themselves, so "%S%.f" needs a "." after the
      // seconds, even when no fraction was meant.
      if (pos_ >= text_.size() || text_[pos_] != '.') return false;
      if (p.size() > 1 && p[1] == 'f') {
        used = 2;
        ++pos_;
        return fraction(0, 9);
      }
      if (auto k = fraction_form(1)) {
        used = 3;
        ++pos_;
        return fraction(*k, *k);
      }
      return false;
    }
    // Without the dot in the directive the point is not consumed: the format has to spell it, as
    // in "%S.%3f".
    if (auto k = fraction_form(0)) {
      used = 2;
      return fraction(*k, *k);
    }
    if (d == ':') {
      // %:z, %::z and %:::z read an offset as %z does.
      std::size_t colons = 0;
      while (colons < p.size() && p[colons] == ':') ++colons;
      if (colons > 3 || colons >= p.size() || p[colons] != 'z') return false;
      used = colons + 1;
      return utc_offset();
    }
    // The expansion is walked with composites switched off, which bounds the recursion. An
    // expansion that names another composite would fail to match, so new ones must be spelled out
    // in simple directives.
    auto composite = [&](std::string_view expansion) {
      return composites_allowed && walk(expansion, false);
    };
    switch (d) {
      case 'Y':
        return set(fields.year, number(4, 4, 0, 9999));
      case 'C':
        return set(fields.century, number(2, 2, 0, 99));
      case 'y':
        return set(fields.short_year, number(2, 2, 0, 99));
      case 'G':
        return set(fields.iso_year, number(4, 4, 0, 9999));
      case 'g':
        return set(fields.short_year, number(2, 2, 0, 99));
      case 'q':
        // The quarter must be a digit from 1 to 4, but it is not stored and has no effect on the
        // date.
        return number(1, 1, 1, 4).has_value();
      case 'm':
        return set(fields.month, number(1, 2, 1, 12));
      case 'd':
      case 'e':
        return set(fields.day, padded(2, 1, 31));
      case 'H':
        return set(fields.hour24, number(1, 2, 0, 23));
      case 'k':
        return set(fields.hour24, padded(2, 0, 23));
      case 'I':
        return set(fields.hour12, number(1, 2, 1, 12));
      case 'l':
        return set(fields.hour12, padded(2, 1, 12));
      case 'M':
        return set(fields.minute, number(1, 2, 0, 59));
      case 'S':
        // Seconds of 60 and 61 are read here, and the caller has to check the clock fields
        // afterwards.
        return set(fields.second, number(1, 2, 0, 61));
      case 'f':
        // At most six digits are taken. A seventh stays in the text and must be matched by the
        // rest of the format.
        return fraction(0, 6);
      case 'j':
        // 366 is accepted before the year is known. In a year of 365 days it lands on January 1 of
        // the next one, because the date is found by counting days.
        return set(fields.julian, number(1, 3, 1, 366));
      case 'U':
      case 'W':
        fields.week_starts_monday = d == 'W';
        return set(fields.week, number(1, 2, 0, 53));
      case 'V':
        return set(fields.iso_week, number(1, 2, 1, 53));
      case 'w': {
        auto w = number(1, 1, 0, 6);
        // "%w" counts from Sunday as 0, so it is shifted to Monday as 0: Sunday gives (0 + 6) % 7
        // = 6 and Monday gives 7 % 7 = 0.
        if (w) fields.weekday = static_cast<int32_t>((*w + 6) % 7);
        return w.has_value();
      }
      case 'u': {
        auto u = number(1, 1, 1, 7);
        if (u) fields.weekday = static_cast<int32_t>(*u - 1);
        return u.has_value();
      }
      case 'a':
      case 'A':
        // "%A" takes only the full name and "%a" only its first three letters, so "%a" on "Monday"
        // leaves "day" in the text.
        return set(fields.weekday, name(kWeekdays, d == 'A'));
      case 'b':
      case 'h':
      case 'B': {
        auto m = name(kMonths, d == 'B');
        if (m) fields.month = *m + 1;
        return m.has_value();
      }
      case 'p':
      case 'P':
        return am_pm();
      case 'z':
        return utc_offset();
      case 'Z': {
        std::size_t start = pos_;
        // A zone name is a run of ASCII letters. It is not looked up anywhere, so it gives a name
        // but no offset.
        while (pos_ < text_.size() && ((text_[pos_] >= 'A' && text_[pos_] <= 'Z') ||
                                       (text_[pos_] >= 'a' && text_[pos_] <= 'z')))
          ++pos_;
        if (pos_ == start) return false;
        fields.zone_name = std::string(text_.substr(start, pos_ - start));
        return true;
      }
      case 's':
        return timestamp();
      case 'n':
      case 't':
        return spaces();
      case '%':
        if (pos_ >= text_.size() || text_[pos_] != '%') return false;
        ++pos_;
        return true;
      case 'c':
        // With "Jan  5" the space in the format takes both spaces and "%e" then reads a plain 5,
        // so padded days work here too.
        return composite("%a %b %e %H:%M:%S %Y");
      case 'D':
      case 'x':
        return composite("%m/%d/%y");
      case 'F':
        return composite("%Y-%m-%d");
      case 'T':
      case 'X':
        return composite("%H:%M:%S");
      case 'R':
        return composite("%H:%M");
      case 'r':
        return composite("%I:%M:%S %p");
      case 'v':
        return composite("%e-%b-%Y");
      case '+':
        return composite("%Y-%m-%dT%H:%M:%S%.f%:z");
      default:
        return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

RunError year_range_error() { return value_error("year is out of range"); }

RunError value_error_text(const char* text) { return RunError::exc(ExcType::ValueError, text); }

int64_t day_number(int32_t year, int32_t month, int32_t day) {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// Monday is 0. Day 0, 1970-01-01, was a Thursday, hence the 3. Days before 1970 can leave a
// negative remainder, which is moved up by 7.
int32_t weekday_of(int32_t year, int32_t month, int32_t day) {
  int64_t w = (day_number(year, month, day) + 3) % 7;
  return static_cast<int32_t>(w < 0 ? w + 7 : w);
}

// The day of the year of a week number (0-based weekday, Monday 0).
int64_t julian_from_week(int32_t year, int32_t week, int32_t weekday, bool starts_monday) {
  int32_t first = weekday_of(year, 1, 1);
  // For weeks that start on Sunday, both weekdays are renumbered with Sunday as 0, and the same
  // arithmetic then serves both kinds.
  if (!starts_monday) {
    first = (first + 1) % 7;
    weekday = (weekday + 1) % 7;
  }
  // Week 0 holds the days before the first full week. January 1, 2023 was a Sunday, so with Monday
  // weeks `first` is 6 and week 0 has one day. Monday of week 1 is then 1 + 1 + 0 + 0 = 2, January
  // 2.
  int32_t week0_length = (7 - first) % 7;
  // The result may be zero or negative, meaning a day of the year before: Monday of week 0 in 2023
  // gives 1 + 0 - 6 = -5. The caller moves it back a year.
  if (week == 0) return 1 + weekday - first;
  return 1 + week0_length + 7 * (week - 1) + weekday;
}

}  // namespace

std::expected<ParsedDateTime, RunError> strptime_fields(std::string_view text,
                                                        std::string_view format) {
  Matcher m(text);
  // Text left over after the format is used up is a mismatch too.
  if (!m.walk(format, true) || !m.at_end()) {
    return std::unexpected(
        value_error(fmt::format("time data '{}' does not match format '{}'", text, format)));
  }
  const Fields& f = m.fields;
  ParsedDateTime out;
  std::optional<int32_t> year = f.year;
  if (!year && f.short_year) {
    int32_t y = *f.short_year;
    // With a century the two parts join, as 19 and 85 give 1985. Alone, 00 to 68 mean 2000 to 2068
    // and 69 to 99 mean 1969 to 1999.
    year = f.century ? *f.century * 100 + y : y + (y < 69 ? 2000 : 1900);
  } else if (!year && f.century) {
    year = *f.century * 100;
  }
  // An ISO year alone does not fix a date, so it is accepted only with an ISO week and a weekday.
  // An ISO week without an ISO year, or next to an ordinary year, ends in one of the errors below.
  if (!year && f.iso_year) {
    if (!f.iso_week || !f.weekday) {
      return std::unexpected(value_error_text(
          "ISO year directive '%G' must be used with the ISO week directive '%V' and a weekday "
          "directive ('%A', '%a', '%w', or '%u')."));
    }
    if (f.julian) {
      return std::unexpected(value_error_text(
          "Day of the year directive '%j' is not compatible with ISO year directive '%G'. Use "
          "'%Y' instead."));
    }
  } else if (!f.week && f.iso_week) {
    if (!f.weekday) {
      return std::unexpected(value_error_text(
          "ISO week directive '%V' must be used with the ISO year directive '%G' and a weekday "
          "directive ('%A', '%a', '%w', or '%u')."));
    }
    return std::unexpected(value_error_text(
        "ISO week directive '%V' is incompatible with the year directive '%Y'. Use the ISO year "
        "'%G' instead."));
  }
  int32_t month = f.month.value_or(1), day = f.day.value_or(1);
  // February 29 without a year is looked up in a leap year and then refused in 1900.
  bool leap_fix = !year && !f.iso_year && month == 2 && day == 29;
  int32_t y = year.value_or(leap_fix ? 1904 : 1900);
  if (y < 1 || y > 9999) return std::unexpected(year_range_error());
  std::optional<int64_t> julian = f.julian;
  // A weekday matters only together with a week. Otherwise it is read and ignored: "Mon
  // 2024-01-02" under "%a %Y-%m-%d" parses although that day was a Tuesday. A day of the year
  // takes precedence over any week.
  if (!julian && f.weekday) {
    if (f.week) {
      julian = julian_from_week(y, *f.week, *f.weekday, f.week_starts_monday);
    } else if (f.iso_year && f.iso_week) {
      if (*f.iso_year < 1 || *f.iso_year > 9999) return std::unexpected(year_range_error());
      // January 4 always lies in ISO week 1, which anchors the count. In 2020 it was a Saturday,
      // so the correction is 5 + 1 + 3 = 9, and Monday of week 1 is 7 + 1 - 9 = -1.
      int32_t correction = weekday_of(*f.iso_year, 1, 4) + 1 + 3;
      int64_t ordinal = *f.iso_week * 7 + (*f.weekday + 1) - correction;
      y = *f.iso_year;
      if (ordinal < 1) {
        if (y == 1) return std::unexpected(year_range_error());
        // Adds the length of the previous year. The -1 from 2020 becomes 364 in 2019, which is
        // December 30.
        ordinal += day_number(y, 1, 1) - day_number(y - 1, 1, 1);
        y -= 1;
      }
      julian = ordinal;
    }
    // Moves a day from week 0 back into the previous year: -5 in 2023 becomes 360 in 2022,
    // December 26. Year 1 has no earlier year to move to.
    if (julian && *julian <= 0) {
      if (y == 1) return std::unexpected(year_range_error());
      y -= 1;
      *julian += is_leap(y) ? 366 : 365;
    }
  }
  if (julian) {
    // Day 1 is January 1, hence the -1. The result replaces any month and day that were parsed,
    // and the bounds are checked before the conversion back to a date.
    int64_t n = day_number(y, 1, 1) + *julian - 1;
    if (n < kFirstDay || n > kLastDay) return std::unexpected(year_range_error());
    CivilDate c = civil_from_days(n);
    y = c.year;
    month = c.month;
    day = c.day;
  }
  if (leap_fix) y = 1900;
  int32_t hour = f.hour24.value_or(0);
  // The 12-hour field wins over a 24-hour one. Without "%p" the hour counts as morning, so 12
  // becomes 0. With "pm", 12 stays 12 and 1 becomes 13.
  if (f.hour12) {
    hour = *f.hour12;
    if (!f.ampm || !f.pm) {
      if (hour == 12) hour = 0;
    } else if (hour != 12) {
      hour += 12;
    }
  }
  int32_t minute = f.minute.value_or(0), second = f.second.value_or(0);
  if (f.timestamp) {
    // Seconds since 1970-01-01 UTC fix the date and the clock; fields also given must agree.
    int64_t ts = *f.timestamp;
    // Division rounds toward zero, so a negative remainder needs one day less. For -1 this gives
    // day -1 and 86399 seconds: 1969-12-31 23:59:59.
    int64_t days = ts / 86'400 - (ts % 86'400 < 0 ? 1 : 0);
    int64_t secs = ts - days * 86'400;
    if (days < kFirstDay || days > kLastDay) return std::unexpected(year_range_error());
    CivilDate c = civil_from_days(days);
    auto agrees = [](std::optional<int32_t> given, int64_t v) { return !given || *given == v; };
    // Fields that were not given agree with anything. A day of the year or a 12-hour field is
    // refused outright next to a timestamp, and a weekday is not compared.
    bool same = agrees(year, c.year) && agrees(f.month, c.month) && agrees(f.day, c.day) &&
                agrees(f.hour24, secs / 3600) && agrees(f.minute, secs / 60 % 60) &&
                agrees(f.second, secs % 60) && !f.julian && !f.hour12;
    if (!same) {
      return std::unexpected(
          value_error(fmt::format("time data '{}' does not match format '{}'", text, format)));
    }
    y = c.year;
    month = c.month;
    day = c.day;
    hour = static_cast<int32_t>(secs / 3600);
    minute = static_cast<int32_t>(secs / 60 % 60);
    second = static_cast<int32_t>(secs % 60);
  }
  // The month and day are checked together here for the first time, so a day 30 in February fails
  // at this point.
  out.date = QOR_TRY(date_new(y, month, day));
  out.hour = hour;
  out.minute = minute;
  out.second = second;
  // Digits below a microsecond are cut off, not rounded: 123456789 nanoseconds give 123456.
  out.microsecond = f.nanosecond.value_or(0) / 1000;
  out.offset_seconds = f.offset;
  out.zone_name = f.zone_name;
  return out;
}

}  // namespace qor::interp::dt
