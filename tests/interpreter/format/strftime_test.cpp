// strftime of dates, datetimes and times: the directives that a C library's strftime also knows
// against CPython 3.11 (C locale, TZ=UTC) over the years 1, 1900, 2024 and 9999; then the
// directives and refusals that are this system's own, with their exact texts.

#include "qor/interpreter/format/strftime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>

#include "../value/python_oracle.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp {
namespace {

// Formats cross to Python as hex because the script splits each row on spaces, which a format may
// contain itself: "%d %b" becomes "2564202562". Reading the bytes as unsigned char keeps a byte
// such as 0xc3 at exactly two digits.
std::string hex_of(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Reverses hex_of for the lines Python prints back. The bound i + 1 < size skips an unpaired last
// digit and lets an empty line give an empty string.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Folds a result or an error into one string, so a single comparison covers both outcomes: a
// refusal reads "ValueError: Invalid format string", exactly as the tables below spell it.
std::string text_of(const std::expected<std::string, RunError>& r) {
  if (r) return *r;
  return std::string(exception_kind_name(r.error().exc_type())) + ": " +
         std::string(r.error().message());
}

// The casts narrow without a range check, so callers must pass real calendar and clock values. The
// zone is not set here; a test that needs an aware value assigns tz afterwards.
DateTimeData datetime_of(int year, int month, int day, int h, int m, int s, int us) {
  DateTimeData dt;
  dt.date = CivilDate{year, static_cast<uint8_t>(month), static_cast<uint8_t>(day)};
  dt.hour = static_cast<uint8_t>(h);
  dt.minute = static_cast<uint8_t>(m);
  dt.second = static_cast<uint8_t>(s);
  dt.microsecond = static_cast<uint32_t>(us);
  return dt;
}

constexpr std::string_view kDateDirectives = "YCymbhBdeaAwuUWGgVjDxF";
// A plain date has no clock, so formats with these letters are compared only on datetime and time
// rows. A letter added here must also go into the needs_time set below.
constexpr std::string_view kTimeDirectives = "HkIlPpMSRTXrf";
// These directives print a number and so accept the padding flags. For d the formats tried are %d,
// %-d, %_d and %0d.
constexpr std::string_view kNumeric = "YCymdewuUWGgVjHkIlMSs";
// glibc writes years below 1000 with fewer digits; these directives show the year in full.
constexpr std::string_view kFullYear = "YGCFc";

// Reads one row per line and prints one hex line per row in the same order, which lets the test
// match answers by index. Hex output matters for %n, whose newline would otherwise split an answer
// in two.
constexpr const char* kScript = R"(import sys
from datetime import date, datetime, time
out = []
for line in sys.stdin:
    kind, y, mo, d, h, mi, s, us, f = line.rstrip('\n').split(' ')
    f = bytes.fromhex(f).decode()
    y, mo, d, h, mi, s, us = map(int, (y, mo, d, h, mi, s, us))
    if kind == 'date':
        v = date(y, mo, d)
    elif kind == 'time':
        v = time(h, mi, s, us)
    else:
        v = datetime(y, mo, d, h, mi, s, us)
    out.append(v.strftime(f).encode().hex())
sys.stdout.write('\n'.join(out) + '\n')
)";

// One shape serves all three kinds. The kind decides which formatter runs, and the fields that
// kind does not use are filled with neutral values.
struct OracleRow {
  std::string kind;
  DateTimeData dt;
  std::string format;
};

// Collects the whole cross product of days, clocks and formats first and sends it to Python as one
// input, then formats each row here and compares.
TEST(Strftime, CommonDirectivesAgreeWithCPython) {
  struct Day {
    int y, m, d;
  };
  std::vector<Day> days;
  for (int y : {1, 1900, 2024, 9999}) {
    // Week numbers and the week-based year change around New Year, so both edges are covered
    // densely. For example 2024-12-30 is a Monday and belongs to ISO week 1 of 2025, so %G and %Y
    // differ there.
    for (int d = 1; d <= 8; ++d) days.push_back({y, 1, d});
    for (int d = 25; d <= 31; ++d) days.push_back({y, 12, d});
    days.push_back({y, 2, 28});
    days.push_back({y, 3, 1});
    days.push_back({y, 3, 5});
    days.push_back({y, 7, 14});
    // Python's date constructor raises on a 29 February that does not exist, which would end the
    // script and lose all answers. The Gregorian rule admits 2024 but not 1900, which divides by
    // 100 and not by 400.
    if (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) days.push_back({y, 2, 29});
  }
  struct Clock {
    int h, m, s, us;
  };
  // Midnight and noon both show as 12 on a 12-hour clock, 5 microseconds needs leading zeros in
  // %f, and the last clock would expose a fraction rounded up into the next second.
  const Clock clocks[] = {{0, 0, 0, 0}, {12, 0, 0, 5}, {13, 5, 9, 123456}, {23, 59, 59, 999999}};

  std::vector<std::string> formats;
  auto add_directive = [&](char c) {
    formats.push_back(std::string("%") + c);
    if (kNumeric.find(c) != std::string_view::npos)
      for (char mod : {'-', '_', '0'}) formats.push_back(fmt::format("%{}{}", mod, c));
  };
  for (char c : kDateDirectives) add_directive(c);
  for (char c : kTimeDirectives) add_directive(c);
  // Of these, c and s read the clock, so date rows leave them out. The s also gets the padding
  // flags through kNumeric.
  for (char c : std::string_view("cstn%")) add_directive(c);
  formats.push_back("%Y-%m-%d %H:%M:%S.%f");
  formats.push_back("week %U/%W/%V of %G, day %j (%a %A %b %B)");
  formats.push_back("plain text, no directives");

  std::vector<OracleRow> rows;
  for (const Day& day : days) {
    for (std::size_t k = 0; k < std::size(clocks); ++k) {
      const Clock& c = clocks[k];
      for (const std::string& f : formats) {
        bool year_shown = f.find_first_of(kFullYear) != std::string::npos;
        // Python's answer for year 1 depends on the C library's short years, so it is no reference
        // here; the next test states those texts itself. The search covers literal letters too,
        // and an extra match merely drops a row.
        if (day.y == 1 && year_shown) continue;
        bool needs_time = f.find_first_of("HkIlPpMSRTXrfcs") != std::string::npos;
        rows.push_back({"datetime", datetime_of(day.y, day.m, day.d, c.h, c.m, c.s, c.us), f});
        // The clock makes no difference to a date, so one row per day is enough; without the k
        // test each would be repeated for every clock.
        if (k == 0 && !needs_time)
          rows.push_back({"date", datetime_of(day.y, day.m, day.d, 0, 0, 0, 0), f});
      }
    }
  }
  // Python formats a bare time as if it were on 1900-01-01. The rows carry that day, though only
  // the clock fields are passed to either side.
  for (const Clock& c : clocks)
    for (const std::string& f : formats)
      rows.push_back({"time", datetime_of(1900, 1, 1, c.h, c.m, c.s, c.us), f});

  std::string input;
  // The field order must match the unpacking in kScript. The hex format comes last and holds no
  // spaces, so each line splits into exactly nine parts.
  for (const OracleRow& r : rows)
    input += fmt::format("{} {} {} {} {} {} {} {} {}\n", r.kind, r.dt.date.year, r.dt.date.month,
                         r.dt.date.day, r.dt.hour, r.dt.minute, r.dt.second, r.dt.microsecond,
                         hex_of(r.format));
  // %s counts seconds in local time, and the day and month names follow the locale, so both are
  // fixed for the child process.
  std::vector<std::string> expected = testing::python_lines(kScript, input, "TZ=UTC LC_ALL=C");
  // Stops here on a mismatch, because the loop below indexes expected by row.
  ASSERT_EQ(expected.size(), rows.size());
  int failures = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OracleRow& r = rows[i];
    std::expected<std::string, RunError> got;
    if (r.kind == "date") {
      got = date_strftime(DateData{r.dt.date}, r.format);
    } else if (r.kind == "time") {
      got = time_strftime(TimeData{r.dt.hour, r.dt.minute, r.dt.second, r.dt.microsecond, {}},
                          r.format);
    } else {
      got = datetime_strftime(r.dt, r.format);
    }
    std::string want = unhex(expected[i]);
    // The counter rises only on a mismatch, and only the first 30 are printed. Later ones are
    // still counted, so the final check reports the true total.
    if (text_of(got) != want && ++failures <= 30)
      ADD_FAILURE() << r.kind << " " << r.dt.date.year << "-" << int(r.dt.date.month) << "-"
                    << int(r.dt.date.day) << " " << int(r.dt.hour) << ":" << int(r.dt.minute)
                    << " '" << r.format << "'\n  got  '" << text_of(got) << "'\n  want '" << want
                    << "'";
  }
  EXPECT_EQ(failures, 0) << "of " << rows.size() << " rows";
}

TEST(Strftime, OwnDirectivesAndRefusals) {
  const std::string invalid = "ValueError: Invalid format string";
  DateData d{CivilDate{2024, 3, 5}};
  DateTimeData dt = datetime_of(2024, 3, 5, 9, 7, 3, 123456);
  DateTimeData aware = datetime_of(2024, 3, 5, 9, 7, 3, 0);
  // No heap is passed to the formatter, so this id is never looked up; having one is what makes
  // the value aware. Its zero microseconds also serve the row where %.f prints nothing.
  aware.tz = HeapId{7};
  TimeData t{13, 5, 0, 0, {}};
  struct Row {
    std::expected<std::string, RunError> got;
    std::string want;
  };
  // Each call runs while the table is built. The %j row is 31 + 29 + 5 = 65 in a leap year, padded
  // to "065". One bad directive refuses the whole format: "abc %d %" yields the error, not "abc 05
  // ". The form %.f takes the shortest of 3, 6 or 9 digits that loses nothing, so 120000
  // microseconds gives ".120" and 5 gives ".000005".
  Row rows[] = {
      {date_strftime(d, "%Y-%m-%d"), "2024-03-05"},
      {date_strftime(d, "%e"), " 5"},
      {date_strftime(d, "%-d"), "5"},
      {date_strftime(d, "%j"), "065"},
      {date_strftime(d, "%q"), "1"},
      {date_strftime(DateData{CivilDate{2024, 12, 31}}, "%q"), "4"},
      {date_strftime(d, "%v"), " 5-Mar-2024"},
      {date_strftime(d, "%_q|%-v"), invalid},
      {date_strftime(d, "%H"), invalid},
      {date_strftime(d, "%s"), invalid},
      {date_strftime(d, "%c"), invalid},
      {date_strftime(d, "%f"), invalid},
      {date_strftime(d, "%T"), invalid},
      {date_strftime(d, "\xc3\xa9 %d \xe2\x82\xac\t"), "\xc3\xa9 05 \xe2\x82\xac\t"},
      {date_strftime(d, "no directives here"), "no directives here"},
      {date_strftime(d, ""), ""},
      {date_strftime(d, "%"), invalid},
      {date_strftime(d, "abc %d %"), invalid},
      {date_strftime(d, "%-"), invalid},
      {date_strftime(d, "%Q"), invalid},
      {date_strftime(d, "%E"), invalid},
      {date_strftime(d, "%-a"), invalid},
      {date_strftime(d, "%_b"), invalid},
      {date_strftime(d, "%0%"), invalid},
      // Fractions of the second: %f is six digits, the point forms choose 3, 6 or 9.
      {datetime_strftime(dt, "%f"), "123456"},
      {datetime_strftime(dt, "%.f"), ".123456"},
      {datetime_strftime(dt, "%.3f"), ".123"},
      {datetime_strftime(dt, "%.6f"), ".123456"},
      {datetime_strftime(dt, "%.9f"), ".123456000"},
      {datetime_strftime(dt, "%3f|%6f|%9f"), "123|123456|123456000"},
      {datetime_strftime(aware, "[%.f]"), "[]"},
      {datetime_strftime(datetime_of(2024, 3, 5, 0, 0, 0, 120000), "%.f"), ".120"},
      {datetime_strftime(datetime_of(2024, 3, 5, 0, 0, 0, 5), "%.f %f"), ".000005 000005"},
      {datetime_strftime(dt, "%-.f"), invalid},
      {datetime_strftime(dt, "%-3f"), invalid},
      {datetime_strftime(dt, "%.4f"), invalid},
      {datetime_strftime(dt, "%4f"), invalid},
      {datetime_strftime(dt, "%."), invalid},
      {datetime_strftime(dt, "%0k|%_H|%-I|%P"), "09| 9|9|am"},
      // An offset or zone name is never handed over, aware or not.
      {datetime_strftime(aware, "%z"), invalid},
      {datetime_strftime(aware, "%:z"), invalid},
      {datetime_strftime(aware, "%::z"), invalid},
      {datetime_strftime(aware, "%:::z"), invalid},
      {datetime_strftime(aware, "%Z"), invalid},
      {datetime_strftime(aware, "%+"), invalid},
      {datetime_strftime(dt, "%z"), invalid},
      {time_strftime(t, "%I:%M %p"), "01:05 PM"},
      {time_strftime(t, "%Y"), "1900"},
      {time_strftime(t, "%d"), "01"},
      {time_strftime(TimeData{13, 5, 0, 0, HeapId{3}}, "%z"), invalid},
      // Years below 1000 keep their four digits (a C library's strftime writes fewer).
      {date_strftime(DateData{CivilDate{1, 1, 1}}, "%Y|%G|%C|%y|%F"), "0001|0001|00|01|0001-01-01"},
      {datetime_strftime(datetime_of(1, 1, 1, 0, 0, 0, 0), "%c"), "Mon Jan  1 00:00:00 0001"},
      {date_strftime(DateData{CivilDate{999, 12, 31}}, "%Y %_Y %-Y"), "0999  999 999"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(text_of(rows[i].got), rows[i].want) << "row " << i;
}

// The growth happens in the output: 50,000 times "Tuesday" is 350,000 bytes against a limit of
// 100,000, while the format itself is just 100,000 bytes.
TEST(Strftime, LongResultsAreBoundedByTheMemoryLimit) {
  ResourceLimits limits;
  limits.max_memory = 100'000;
  ResourceTracker tracker(limits);
  DateData d{CivilDate{2024, 3, 5}};
  std::string format;
  for (int i = 0; i < 50'000; ++i) format += "%A";  // 2 bytes each in, 7 bytes each out
  auto r = date_strftime(d, format, &tracker);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exc_type(), ExcType::MemoryError);
  // An uncatchable error means the interpreted program cannot swallow the limit with an except
  // clause and carry on.
  EXPECT_FALSE(r.error().is_catchable());
  // A long text within the limit is written whole.
  auto ok = date_strftime(d, std::string(90'000, 'x') + "%d", &tracker);
  // Here 90,000 letters plus the two digits of "05" make 90,002 bytes, under the limit on the same
  // tracker.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 90'002u);
}

}  // namespace
}  // namespace qor::interp
