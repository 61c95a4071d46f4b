// The date and time parsers and methods through the whole machine. Each row runs as its own
// program, so that the heap's live count is checked after every one, value and error alike:
// accepted ISO forms and strptime rows against python3, the rows where this interpreter keeps
// its own rule (the ISO subset, the one strptime mismatch text, the newer range texts) against
// their own text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../vm/harness.hpp"

namespace qor::interp {
namespace {

using testing::python_oracle;
using testing::run_program;

// Runs each row as a small program behind this import line and checks two things: what the program
// printed or how it ended, and whether the heap's live count returned to its starting value.
// Parser rows compare the full output with the row's own text or, where it has none, with python3
// running the same source. Method error rows check only that the run ended in an error, and the
// last test keeps many values alive until the program ends. Nothing is shared between runs except
// the constant tables, so a leak is reported against the row that caused it.
constexpr const char* kPrelude = "from datetime import date, datetime, time, timedelta, timezone\n";

// One program and the source of its expected output. An empty second member, written {} in the
// table, means python3 decides.
struct Row {
  // Python source placed after the prelude, possibly several lines joined by \n. Rows that expect
  // an exception need no print, because the uncaught exception's type and text are themselves the
  // output being compared.
  std::string statement;
  // The expected output where this interpreter deliberately differs from CPython 3.11.
  std::optional<std::string> own;
};

// Builds the whole expected output, final newline included, because the comparison is on the
// complete text: invalid("0") gives ValueError: Invalid isoformat string: '0' and a line end. The
// text goes between single quotes as it stands, with no escaping, so a row containing a quote or a
// backslash should have its output written out instead.
std::string invalid(std::string_view text) {
  return "ValueError: Invalid isoformat string: '" + std::string(text) + "'\n";
}

const std::vector<Row> kParseRows = {
    // date.fromisoformat
    {"print(repr(date.fromisoformat('2024-02-29')))", {}},
    {"print(repr(date.fromisoformat('0001-01-01')), repr(date.fromisoformat('9999-12-31')))", {}},
    {"date.fromisoformat('2023-02-29')", invalid("2023-02-29")},
    {"date.fromisoformat('2024-01-01T00:00')", {}},
    {"date.fromisoformat('0000-01-01')", invalid("0000-01-01")},
    {"date.fromisoformat('2024-13-01')", invalid("2024-13-01")},
    {"date.fromisoformat('20240101')", invalid("20240101")},
    {"date.fromisoformat('2024-W01-1')", invalid("2024-W01-1")},
    {"date.fromisoformat('0')", invalid("0")},
    {"date.fromisoformat('86400')", invalid("86400")},
    {"date.fromisoformat('86400000000')", invalid("86400000000")},
    {"date.fromisoformat('')", invalid("")},
    // datetime.fromisoformat: the separators, fraction, offsets
    {"print(repr(datetime.fromisoformat('2024-01-01 12:30')))", {}},
    {"print(repr(datetime.fromisoformat('2024-01-01t12:30')))", {}},
    {"print(repr(datetime.fromisoformat('2024-01-01_12:30')))",
     "datetime.datetime(2024, 1, 1, 12, 30)\n"},
    {"datetime.fromisoformat('2024-01-01X12:30')", invalid("2024-01-01X12:30")},
    {"print(repr(datetime.fromisoformat('2024-01-01')))", {}},
    {"print(repr(datetime.fromisoformat('2024-01-01T12:30:00.5+05:30')))", {}},
    {"print(repr(datetime.fromisoformat('2024-01-01T12:30:00,25')))", {}},
    {"print(repr(datetime.fromisoformat('2024-01-01T12:30:59.999999-0130')))", {}},
    {"x = datetime.fromisoformat('2024-01-01T12:30Z')\nprint(repr(x), x.tzinfo is timezone.utc)",
     {}},
    {"x = datetime.fromisoformat('2024-01-01T12:30+00:00')\nprint(x.tzinfo is timezone.utc)", {}},
    {"x = datetime.fromisoformat('2024-01-01T12:30-00:00')\nprint(x.tzinfo is timezone.utc)", {}},
    {"print(repr(datetime.fromisoformat('2024-01-01T12:30z')))",
     "datetime.datetime(2024, 1, 1, 12, 30, tzinfo=datetime.timezone.utc)\n"},
    {"print(repr(datetime.fromisoformat('2024-01-01T12:30\\u221201:00')))",
     "datetime.datetime(2024, 1, 1, 12, 30, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
     "seconds=82800)))\n"},
    {"datetime.fromisoformat('2024-01-01T12:30:00.1234567')",
     invalid("2024-01-01T12:30:00.1234567")},
    {"datetime.fromisoformat('2024-01-01T12')", invalid("2024-01-01T12")},
    {"datetime.fromisoformat('2024-01-01T1230')", invalid("2024-01-01T1230")},
    {"datetime.fromisoformat('2024-01-01T12:30+05')", invalid("2024-01-01T12:30+05")},
    {"datetime.fromisoformat('2024-01-01T12:30+05:30:15')", invalid("2024-01-01T12:30+05:30:15")},
    {"datetime.fromisoformat('2024-01-01T12:30+24:00')", invalid("2024-01-01T12:30+24:00")},
    {"datetime.fromisoformat('2024-01-01T12:30 ')", invalid("2024-01-01T12:30 ")},
    {"datetime.fromisoformat('2024-01-01T')", invalid("2024-01-01T")},
    {"datetime.fromisoformat('0000-01-01T00:00')", invalid("0000-01-01T00:00")},
    {"datetime.fromisoformat('20240101T123000')", invalid("20240101T123000")},
    {"datetime.fromisoformat('86400')", invalid("86400")},
    // time.fromisoformat
    {"print(repr(time.fromisoformat('23:59:59.999999')))", {}},
    {"print(repr(time.fromisoformat('12:30')), repr(time.fromisoformat('12:30.5')))", {}},
    {"print(repr(time.fromisoformat('12:30:45,25Z')))", {}},
    {"x = time.fromisoformat('00:00+00:00')\nprint(repr(x), x.tzinfo is timezone.utc)", {}},
    {"time.fromisoformat('24:00')", invalid("24:00")},
    {"time.fromisoformat('12')", invalid("12")},
    {"time.fromisoformat('12:60')", invalid("12:60")},
    {"time.fromisoformat('T12:30')", invalid("T12:30")},
    {"time.fromisoformat('2024-01-01T12:30')", invalid("2024-01-01T12:30")},
    // strptime: the values CPython gives
    {"print(repr(datetime.strptime('2024-01-05', '%Y-%m-%d')))", {}},
    {"print(repr(datetime.strptime('12:30', '%H:%M')))", {}},
    {"print(repr(datetime.strptime('2024', '%Y')))", {}},
    {"print(repr(datetime.strptime('  5 jan 24', '%d %b %y')))", {}},
    {"print(repr(datetime.strptime('Friday, January 05 2024 01:04:05.5 pm', "
     "'%A, %B %d %Y %I:%M:%S.%f %p')))",
     {}},
    {"print(repr(datetime.strptime('12 AM', '%I %p')), repr(datetime.strptime('12', '%I')))", {}},
    {"print(repr(datetime.strptime('2024 366', '%Y %j')), repr(datetime.strptime('2023 366', '%Y "
     "%j')))",
     {}},
    {"print(repr(datetime.strptime('2024 10 3', '%Y %U %w')), repr(datetime.strptime('2024 0 "
     "0', '%Y %W %w')))",
     {}},
    {"print(repr(datetime.strptime('2024 01 1', '%G %V %u')), repr(datetime.strptime('2021 53 "
     "7', '%G %V %u')))",
     {}},
    {"print(repr(datetime.strptime('2024-01-05 +05:30', '%Y-%m-%d %z')))", {}},
    {"x = datetime.strptime('Z', '%z')\nprint(repr(x), x.tzinfo is timezone.utc)", {}},
    {"x = datetime.strptime('-0000', '%z')\nprint(x.tzinfo is timezone.utc)", {}},
    {"print(repr(datetime.strptime('+0100 UTC', '%z %Z')), repr(datetime.strptime('UTC', '%Z')))",
     {}},
    {"print(repr(datetime.strptime('Fri Jan  5 13:04:05 2024', '%c')))", {}},
    {"print(repr(datetime.strptime('01/05/24 13:04:05', '%x %X')))", {}},
    {"print(repr(datetime.strptime('2024T05', '%Yt%d')))", {}},
    {"print(repr(datetime.strptime('100%', '%S%%')))", {}},
    // strptime: this interpreter's one mismatch text and its range texts
    {"datetime.strptime('2024-01', '%Y-%m-%d')",
     "ValueError: time data '2024-01' does not match format '%Y-%m-%d'\n"},
    {"datetime.strptime('2024-01-05 x', '%Y-%m-%d')",
     "ValueError: time data '2024-01-05 x' does not match format '%Y-%m-%d'\n"},
    {"datetime.strptime('5', '%Q')", "ValueError: time data '5' does not match format '%Q'\n"},
    {"datetime.strptime('5', '%')", "ValueError: time data '5' does not match format '%'\n"},
    {"datetime.strptime('0000', '%Y')", "ValueError: year is out of range\n"},
    {"datetime.strptime('2023-02-29', '%Y-%m-%d')",
     "ValueError: day 29 must be in range 1..28 for month 2 in year 2023\n"},
    {"datetime.strptime('02-29', '%m-%d')",
     "ValueError: day 29 must be in range 1..28 for month 2 in year 1900\n"},
    {"datetime.strptime('+2400', '%z')",
     "ValueError: offset must be a timedelta strictly between -timedelta(hours=24) and "
     "timedelta(hours=24), not datetime.timedelta(seconds=86400)\n"},
    {"print(repr(datetime.strptime('2024-01-05T13:04:05.123456789+01:00', '%+')))",
     "datetime.datetime(2024, 1, 5, 13, 4, 5, 123456, "
     "tzinfo=datetime.timezone(datetime.timedelta(seconds=3600)))\n"},
    {"print(repr(datetime.strptime('1704459845', '%s')))",
     "datetime.datetime(2024, 1, 5, 13, 4, 5)\n"},
    {"datetime.strptime('1704459845 2023', '%s %Y')",
     "ValueError: time data '1704459845 2023' does not match format '%s %Y'\n"},
    // argument errors
    {"date.fromisoformat('2024-01-01', '2024-01-01')",
     "TypeError: date.fromisoformat() takes exactly one argument (2 given)\n"},
    {"datetime.fromisoformat(s='2024-01-01')",
     "TypeError: datetime.fromisoformat() takes exactly one argument (0 given)\n"},
    {"time.fromisoformat(b'12:30')", "TypeError: fromisoformat: argument must be str\n"},
    {"datetime.strptime('2024')", "TypeError: datetime.strptime expected 2 arguments, got 1\n"},
    {"datetime.strptime('2024', [1])", "TypeError: strptime: argument must be str\n"},
    {"datetime.strptime('2024', '%Y', x=[1])",
     "TypeError: datetime.strptime expected 2 arguments, got 2\n"},
};

// Covers accepted and refused inputs in the same loop, since an error path has to give back its
// strings, lists and zones just as a successful one does.
TEST(DatetimeParsing, RowsGiveCPythonsValueOrTheirOwnTextAndReleaseEveryValue) {
  for (const Row& row : kParseRows) {
    // The same source string goes to both interpreters, so a difference in output cannot come from
    // a difference in the program.
    std::string source = std::string(kPrelude) + row.statement + "\n";
    testing::Outcome got = run_program(source);
    // python3 is asked only when the row has no text of its own. A row with its own text therefore
    // stays fixed whatever the installed python3 prints, while the other rows follow that python3.
    std::string want = row.own ? *row.own : python_oracle(source);
    // EXPECT rather than ASSERT, so one differing row does not hide the rows after it, and the
    // leak check below still runs for this row.
    EXPECT_EQ(got.output, want) << row.statement;
    // Both counts come from the same run, so entries the interpreter holds from the start do not
    // matter. Only a difference made by this program fails the row.
    EXPECT_EQ(got.live_after, got.live_before) << "heap entries leaked: " << row.statement;
  }
}

// The error rows of the methods: every argument value (heap lists, zones, the receiver's zone)
// is released on the error path.
const std::vector<std::string> kMethodErrorRows = {
    "date(2024, 1, 1).replace([1])",
    "date(2024, 1, 1).replace(year=[1])",
    "date(2024, 1, 1).replace(day=32, month=[1])",
    "date(2024, 1, 1).replace(nope=[1])",
    "date(2024, 2, 1).replace(day=30)",
    "datetime(2024, 1, 1, tzinfo=timezone(timedelta(hours=1))).replace(tzinfo=[1])",
    "datetime(2024, 1, 1, tzinfo=timezone(timedelta(hours=1))).replace(hour=[1], "
    "tzinfo=timezone.utc)",
    "datetime(2024, 1, 1, tzinfo=timezone(timedelta(hours=1))).replace(fold=[1])",
    "datetime(2024, 1, 1, tzinfo=timezone(timedelta(hours=1))).replace(hour=24, "
    "tzinfo=timezone(timedelta(hours=2)))",
    "time(1, tzinfo=timezone(timedelta(hours=1), 'x')).replace(fold=2, tzinfo=timezone.utc)",
    "time(1, tzinfo=timezone(timedelta(hours=1), 'x')).replace(tzinfo=[1])",
    "time(1).isoformat([1])",
    "time(1).isoformat('Hours')",
    "time(1).isoformat(timespec='auto', x=[1])",
    "date(2024, 1, 1).strftime([1])",
    "date(2024, 1, 1).strftime('%H')",
    "date(2024, 1, 1).strftime(format='%Y', x=[1])",
    "datetime(2024, 1, 1).strftime()",
    "datetime(2024, 1, 1).timestamp([1])",
    "time(1).utcoffset(x=[1])",
    "timedelta(1).total_seconds([1])",
    "timezone.utc.utcoffset([1])",
    "date(2024, 1, 1).nope([1], k=[2])",
    "date.nope([1])",
    "datetime.strptime([1], '%Y')",
    "datetime.strptime('x', '%Y')",
    "time.fromisoformat('12:30', [1])",
    "datetime.now(zone=[1])",
    "datetime.now([1])",
    "date.today([1])",
};

// The error texts are not compared here, so a change of wording passes, but a row that stops
// raising fails. Most rows carry a list such as [1] because it is a heap entry: a path that
// returns early without releasing its arguments leaves it behind. The tzinfo rows add zones. In
// replace(hour=[1], tzinfo=timezone.utc) on an aware datetime, the receiver's zone, the list and
// the new zone are all in play when the hour is refused.
TEST(DatetimeMethods, ErrorRowsReleaseEveryValue) {
  for (const std::string& row : kMethodErrorRows) {
    std::string source = std::string(kPrelude) + row + "\n";
    testing::Outcome got = run_program(source);
    // The output is added to the failure message because a row that unexpectedly succeeds or ends
    // in another way cannot be understood from its exit kind alone.
    EXPECT_EQ(got.exit_kind, "Error") << row << "\n" << got.output;
    // A count that is too low fails as well, so releasing an argument twice on an error path would
    // show here if it lowered the live count.
    EXPECT_EQ(got.live_after, got.live_before) << "heap entries leaked: " << row;
  }
}

// Values kept across statements come back to the baseline once the program ends.
TEST(DatetimeMethods, ResultsAndZonesAreReleased) {
  // The printed length is 50 replaced datetimes, then 4 derived values, 2 parsed ones and 2 more:
  // 50 + 4 + 2 + 2 = 58. The fifty datetimes and the timetz() result keep the zone z, while
  // date(), time() and replace(tzinfo=None) give values without one, so z's references have to
  // balance across both kinds. items[0] must hold z itself and not an equal copy. items[-2] is the
  // datetime parsed with Z, whose zone must be the one timezone.utc object; the last item is the
  // offset of a time.
  std::string source =
      std::string(kPrelude) +
      "z = timezone(timedelta(hours=1), 'Z1')\n"
      "x = datetime(2024, 1, 5, 12, tzinfo=z)\n"
      "items = [x.replace(minute=i) for i in range(50)]\n"
      "items += [x.timetz(), x.date(), x.time(), x.replace(tzinfo=None)]\n"
      "items += [time.fromisoformat('12:30+01:00'), "
      "datetime.strptime('+0100 CET', '%z %Z')]\n"
      "items += [datetime.fromisoformat('2024-01-01T00:00Z'), "
      "time(1, tzinfo=z).utcoffset()]\n"
      "print(len(items), items[0].tzinfo is z, items[-2].tzinfo is timezone.utc)\n";
  testing::Outcome got = run_program(source);
  // A fixed text is enough here, as the program prints only a count and two identity tests.
  EXPECT_EQ(got.output, "58 True True\n");
  // z, x and items are still bound when the last statement ends, so this also checks that ending
  // the program releases its globals and everything reachable from them.
  EXPECT_EQ(got.live_after, got.live_before);
}

}  // namespace
}  // namespace qor::interp
