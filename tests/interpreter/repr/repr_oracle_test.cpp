// repr() and str() texts checked against CPython 3.11: texts of random assigned code points,
// and the date and time kinds.

#include <gtest/gtest.h>

#include <random>

#include "interpreter/repr/protocol_fixture.hpp"
#include "interpreter/value/python_oracle.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"
#include "qor/interpreter/unicode/unicode.hpp"

namespace qor::interp {
namespace {

using testing::ProtocolFixture;
using testing::python_lines;

// Python picks the code points and supplies both the input and the expected answer. Each output
// line holds one text's code points in hex, a tab, and CPython's repr of that text. The test
// rebuilds the text from the hex, renders it with repr_plain and compares the bytes. The fixed
// seed makes every run draw the same texts, and the version assertion in the script stops a Python
// with other Unicode tables from giving different answers.
TEST(ReprOracle, RandomAssignedCodePointsMatchCPython) {
  // CPython 3.11 (Unicode 14.0) draws 20,000 assigned code points (no surrogates) with a fixed
  // seed, in texts of 100, and prints each text's code points and its repr as UTF-8.
  auto lines = python_lines(
      "import random, sys, unicodedata\n"
      "assert unicodedata.unidata_version == '14.0.0'\n"
      "cps = [c for c in range(0x110000) if unicodedata.category(chr(c)) not in ('Cn', 'Cs')]\n"
      "rng = random.Random(20240117)\n"
      "pick = [rng.choice(cps) for _ in range(20000)]\n"
      "out = []\n"
      "for i in range(0, 20000, 100):\n"
      "    t = ''.join(map(chr, pick[i:i + 100]))\n"
      "    out.append(' '.join('%x' % c for c in pick[i:i + 100]) + '\\t' + repr(t))\n"
      "sys.stdout.buffer.write('\\n'.join(out).encode('utf-8') + b'\\n')\n",
      "");
  // 20,000 code points in texts of 100 make 200 lines. This holds because repr escapes newlines,
  // so a text that contains one still takes a single line.
  ASSERT_EQ(lines.size(), 200u);
  ProtocolFixture f;
  for (const std::string& line : lines) {
    // The first tab is the separator: the hex part has none, and repr writes a tab in the text as
    // an escape.
    std::size_t tab = line.find('\t');
    std::string text;
    std::size_t pos = 0;
    std::string hex = line.substr(0, tab);
    while (pos < hex.size()) {
      std::size_t end = hex.find(' ', pos);
      if (end == std::string::npos) end = hex.size();
      unicode::append_utf8(
          text, static_cast<char32_t>(std::stoul(hex.substr(pos, end - pos), nullptr, 16)));
      // After the last number `end` is hex.size(), so `pos` goes one past the size and the loop
      // ends.
      pos = end + 1;
    }
    auto r = repr_plain(f.cx, f.str(text));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, line.substr(tab + 1)) << hex;
  }
}

TEST(ReprOracle, DatesAndTimesMatchCPython) {
  ProtocolFixture f;
  // An offset in seconds with an optional name. A null name gives a zone without one, which is how
  // `utc` differs from `named_utc` below: CPython prints the first as timezone.utc and the second
  // with its offset and name.
  auto zone = [&](int32_t offset, const char* name) {
    return f.alloc(TimeZoneData{offset, name ? std::make_unique<std::string>(name) : nullptr});
  };
  // Fills the record field by field with no range check, which lets the last part of the test
  // build the year 10000. The record stores the zone's id without taking a count, so callers pass
  // a zone through `held`.
  auto dt = [&](int32_t y, int mo, int d, int h, int mi, int s, uint32_t us,
                std::optional<Value> tz) {
    DateTimeData x;
    x.date = CivilDate{y, static_cast<uint8_t>(mo), static_cast<uint8_t>(d)};
    x.hour = static_cast<uint8_t>(h);
    x.minute = static_cast<uint8_t>(mi);
    x.second = static_cast<uint8_t>(s);
    x.microsecond = us;
    if (tz) x.tz = tz->as_ref();
    return f.alloc(std::move(x));
  };
  auto tm = [&](int h, int mi, int s, uint32_t us, std::optional<Value> tz) {
    TimeData x;
    x.hour = static_cast<uint8_t>(h);
    x.minute = static_cast<uint8_t>(mi);
    x.second = static_cast<uint8_t>(s);
    x.microsecond = us;
    if (tz) x.tz = tz->as_ref();
    return f.alloc(std::move(x));
  };
  // A timedelta of days, seconds and microseconds, stored as floor seconds and nanoseconds.
  auto td = [&](int64_t days, int64_t secs, int64_t us) {
    // The sum needs 128 bits: 999999999 days are about 8.64e19 microseconds, while int64_t ends
    // near 9.22e18.
    __int128 total = (static_cast<__int128>(days) * 86400 + secs) * 1'000'000 + us;
    __int128 s = total / 1'000'000, rem = total % 1'000'000;
    // C++ division truncates toward zero, so a negative remainder is moved up to get floor
    // seconds. A total of -1 microsecond gives s = 0 and rem = -1, which become s = -1 and rem =
    // 999999, stored as 999999000 nanoseconds.
    if (rem < 0) {
      rem += 1'000'000;
      s -= 1;
    }
    return f.alloc(TimeDeltaData{static_cast<int64_t>(s), static_cast<int32_t>(rem * 1000)});
  };
  // Takes one more count on a zone, as several cases share the same one: `utc` is held by a
  // datetime, by a time and by a case of its own.
  auto held = [&](Value v) {
    f.heap.inc_ref(v.as_ref());
    return v;
  };
  Value utc = zone(0, nullptr);
  Value cet = zone(3600, "CET");
  Value named_utc = zone(0, "UTC");
  Value india = zone(19800, nullptr);
  Value odd = zone(-30, nullptr);
  Value minus5 = zone(-18000, nullptr);
  // Each case pairs a Python expression with the value built here to equal it. The expression is
  // evaluated by CPython and also names the case when a check fails.
  struct Case {
    const char* python;
    Value v;
  } cases[] = {
      {"date(2024, 3, 5)", f.alloc(DateData{{2024, 3, 5}})},
      {"date(1, 1, 1)", f.alloc(DateData{{1, 1, 1}})},
      {"datetime(2024, 1, 2, 3, 4)", dt(2024, 1, 2, 3, 4, 0, 0, std::nullopt)},
      {"datetime(2024, 1, 2, 3, 4, 5)", dt(2024, 1, 2, 3, 4, 5, 0, std::nullopt)},
      {"datetime(2024, 1, 2, 3, 4, 0, 7)", dt(2024, 1, 2, 3, 4, 0, 7, std::nullopt)},
      {"datetime(2024, 3, 5, 14, 7, 9, 250, timezone(timedelta(seconds=19800)))",
       dt(2024, 3, 5, 14, 7, 9, 250, held(india))},
      {"datetime(2024, 1, 2, 3, 4, 5, tzinfo=timezone.utc)", dt(2024, 1, 2, 3, 4, 5, 0, held(utc))},
      {"datetime(2024, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(0), 'UTC'))",
       dt(2024, 1, 2, 3, 4, 5, 0, held(named_utc))},
      {"datetime(2024, 3, 5, tzinfo=timezone(timedelta(seconds=-30)))",
       dt(2024, 3, 5, 0, 0, 0, 0, held(odd))},
      {"datetime(9999, 12, 31, 23, 59, 59, 999999, timezone(timedelta(hours=1), 'CET'))",
       dt(9999, 12, 31, 23, 59, 59, 999999, held(cet))},
      {"time(1, 2)", tm(1, 2, 0, 0, std::nullopt)},
      {"time(0, 0, 0, 1)", tm(0, 0, 0, 1, std::nullopt)},
      {"time(23, 59, 59, tzinfo=timezone(timedelta(hours=-5)))", tm(23, 59, 59, 0, held(minus5))},
      {"time(12, 0, tzinfo=timezone.utc)", tm(12, 0, 0, 0, held(utc))},
      {"timedelta(0)", td(0, 0, 0)},
      {"timedelta(days=1, seconds=5)", td(1, 5, 0)},
      {"timedelta(days=-1)", td(-1, 0, 0)},
      {"timedelta(seconds=-1)", td(0, -1, 0)},
      {"timedelta(days=2, microseconds=1)", td(2, 0, 1)},
      {"timedelta(microseconds=5)", td(0, 0, 5)},
      {"timedelta(days=2, microseconds=500000)", td(2, 0, 500000)},
      {"timedelta(days=999999999, seconds=86399, microseconds=999999)",
       td(999999999, 86399, 999999)},
      {"timedelta(days=-999999999)", td(-999999999, 0, 0)},
      {"timezone.utc", held(utc)},
      {"timezone(timedelta(hours=1), 'CET')", held(cet)},
      {"timezone(timedelta(hours=-5))", held(minus5)},
      {"timezone(timedelta(seconds=19800))", held(india)},
      {"timezone(timedelta(0), 'UTC')", held(named_utc)},
  };
  std::string input;
  // One expression per line. The final newline leaves an empty last piece after the split, which
  // the script drops with [:-1].
  for (const Case& c : cases) input += std::string(c.python) + "\n";
  auto lines = python_lines(
      "import sys\n"
      "from datetime import date, datetime, time, timedelta, timezone\n"
      "for e in sys.stdin.read().split('\\n')[:-1]:\n"
      "    v = eval(e)\n"
      "    print(repr(v))\n"
      "    print(str(v))\n",
      input);
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = repr_plain(f.cx, cases[i].v);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, lines[2 * i]) << cases[i].python;
    auto s = py_str(f.cx, cases[i].v);
    ASSERT_TRUE(s);
    auto text = take_str_text(*s, f.heap, f.interns);
    EXPECT_EQ(*text, lines[2 * i + 1]) << cases[i].python;
  }
  // Years outside 1..9999 (which CPython cannot build) have a text of their own.
  Value far = dt(10000, 1, 1, 0, 0, 0, 0, std::nullopt);
  EXPECT_EQ(*repr_plain(f.cx, far), "datetime.datetime(<out of range>)");
  // str() has the bare marker, while repr() wraps it in the type's name.
  auto s = py_str(f.cx, far);
  EXPECT_EQ(*take_str_text(*s, f.heap, f.interns), "<out of range>");
}

}  // namespace
}  // namespace qor::interp
