// Date, datetime and timedelta arithmetic against CPython: every operator over a table of
// temporal operands is evaluated here and by python3 and the reprs (or error texts) must match;
// the rows where this interpreter deliberately differs have their own table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interpreter/value/python_oracle.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/containers.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"

namespace qor::interp {
namespace {

// Builds operands on its own heap and turns operator results into text that can be compared with
// Python's. Heap values go through keep, and the destructor releases each of them once. The
// destructor body runs before the members are destroyed, so heap is still alive for those
// releases.
struct TemporalWorld {
  Heap heap;
  Interns interns;
  ProtocolHooks hooks;
  std::vector<Value> owned;

  ~TemporalWorld() {
    for (Value v : owned) heap.release(v);
  }
  // Takes over one reference: each call with a heap value leads to one release at the end, so a
  // reference must not be kept twice. Immediates such as small ints own nothing and pass straight
  // through.
  Value keep(Value v) {
    if (v.is_ref()) owned.push_back(v);
    return v;
  }
  Value date(int y, int m, int d) {
    return keep(Value::ref(
        *heap.alloc(DateData{CivilDate{y, static_cast<uint8_t>(m), static_cast<uint8_t>(d)}})));
  }
  // The offset is in seconds, so hours=2 is 7200. An offset of 0 still gives an aware UTC value;
  // only a missing one leaves the datetime naive.
  Value datetime(int y, int m, int d, int hh, int mm, std::optional<int32_t> offset = {}) {
    DateTimeData t;
    t.date = CivilDate{y, static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
    t.hour = static_cast<uint8_t>(hh);
    t.minute = static_cast<uint8_t>(mm);
    // The timezone is not passed to keep: its reference is stored in the datetime, and only the
    // datetime is listed in owned.
    if (offset) t.tz = *heap.alloc(TimeZoneData{*offset, nullptr});
    return keep(Value::ref(*heap.alloc(std::move(t))));
  }
  // The result is dereferenced without a check, so micros must lie within the timedelta range. The
  // table goes exactly to both ends of it.
  Value delta(__int128 micros) { return keep(*timedelta_from_micros(heap, micros)); }

  OperatorContext context() {
    KeyContext keys{heap, interns, nullptr, nullptr, nullptr};
    return OperatorContext{ContainerContext{keys, {}, {}, {}, {}, {}, {}}, {}, {}, {}};
  }
  std::string render(const OpResult& r) {
    // An error becomes "Kind: message", the same shape as the script's "%s: %s", so failures and
    // values are compared as plain strings.
    if (!r)
      return fmt::format("{}: {}", exception_kind_name(r.error().exc_type()), r.error().message());
    // Kept before the repr is taken, so the result is released with the world even when repr
    // fails.
    keep(*r);
    ValueContext vcx{heap, interns, hooks};
    auto text = repr_plain(vcx, *r);
    return text ? *text : "repr failed";
  }
};

// Microseconds in a day. The 128-bit type matters: 999'999'999 days are about 8.6e19 microseconds,
// more than an int64_t can hold.
constexpr __int128 kDay = 86'400'000'000LL;

// One operand in two forms: the source text python3 evaluates and the value built here. Both must
// mean the same thing, or rows differ for reasons unrelated to the operators.
struct Operand {
  const char* python;
  Value value;
};

// The order fixes the row order on both sides. The two aware datetimes, 12:00 at +02:00 and 10:00
// UTC, are the same instant, so their difference is zero. The dates in years 1 and 9999 and
// timedelta.min and max push results out of range. The values belong to w and must not outlive it.
std::vector<Operand> operands(TemporalWorld& w) {
  return {
      {"date(2024, 3, 1)", w.date(2024, 3, 1)},
      {"date(1, 1, 1)", w.date(1, 1, 1)},
      {"date(9999, 12, 31)", w.date(9999, 12, 31)},
      {"datetime(2024, 1, 1, 12, 30)", w.datetime(2024, 1, 1, 12, 30)},
      {"datetime(2024, 1, 1, 12, 0, tzinfo=timezone(timedelta(hours=2)))",
       w.datetime(2024, 1, 1, 12, 0, 7200)},
      {"datetime(2024, 1, 1, 10, 0, tzinfo=timezone.utc)", w.datetime(2024, 1, 1, 10, 0, 0)},
      {"datetime(9999, 12, 31, 23, 59)", w.datetime(9999, 12, 31, 23, 59)},
      {"timedelta(days=1)", w.delta(kDay)},
      {"timedelta(hours=23)", w.delta(kDay / 24 * 23)},
      {"timedelta(hours=-1)", w.delta(-kDay / 24)},
      {"timedelta(microseconds=5)", w.delta(5)},
      {"timedelta(seconds=-1, microseconds=7)", w.delta(-1'000'000 + 7)},
      {"timedelta.max", w.delta(999'999'999 * kDay + kDay - 1)},
      {"timedelta.min", w.delta(-999'999'999 * kDay)},
      {"0", Value::from_int(0)},
      {"2", Value::from_int(2)},
      {"-3", Value::from_int(-3)},
      {"True", Value::from_bool(true)},
  };
}

// Prints one line per row, in the same loop order as the test below. Where wording or support
// differs on purpose, expected rewrites CPython's answer. For timedelta.max * 2 it rebuilds the
// product, 2,000,000,000 days less 2 microseconds, and floors it to days=1999999999. The 2**127
// bound mirrors the signed 128-bit range.
constexpr const char* kReference = R"PY(
import sys
from datetime import date, datetime, timedelta, timezone
def text(f):
    try:
        return repr(f())
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
def expected(sym, a, b):
    aware = lambda x: isinstance(x, datetime) and x.tzinfo is not None
    # These pairs have no body here: the TypeError names both operand types.
    if sym == "-" and isinstance(a, datetime) and isinstance(b, datetime) and aware(a) != aware(b):
        return None
    if sym in ("/", "//") and isinstance(a, timedelta) and isinstance(b, timedelta):
        return None
    r = text(lambda: eval("a %s b" % sym, {"a": a, "b": b}))
    if r.startswith("ZeroDivisionError"):
        return "ZeroDivisionError: division by zero"
    if r.startswith("OverflowError") and sym == "*":
        # The product's day count is named in the range error.
        t, n = (a, b) if isinstance(a, timedelta) else (b, a)
        us = ((t.days * 86400 + t.seconds) * 10**6 + t.microseconds) * n
        if abs(us) < 2**127:
            return "OverflowError: days=%d; must have magnitude <= 999999999" % (us // 86400000000)
        return "OverflowError: timedelta multiplication overflow"
    return r
operands = [eval(line) for line in sys.stdin.read().splitlines()]
for sym in ["+", "-", "*", "/", "//"]:
    for a in operands:
        for b in operands:
            if isinstance(a, int) and isinstance(b, int):
                continue
            r = expected(sym, a, b)
            if r is None:
                r = "TypeError: unsupported operand type(s) for %s: '%s.%s' and '%s.%s'" % (
                    sym, type(a).__module__, type(a).__name__, type(b).__module__, type(b).__name__)
            print(r)
for sym in ["-", "+"]:
    for a in operands:
        if isinstance(a, timedelta):
            print(text(lambda: eval(sym + "a", {"a": a})))
)PY";

// Rows are matched by position alone, so the loops here must visit operators and operands exactly
// as the script does. 18 operands, 4 of them immediates, give 324 - 16 = 308 pairs for each of
// five operators, plus 14 unary rows.
TEST(TemporalOperators, TableMatchesCPython) {
  TemporalWorld w;
  auto ops = operands(w);
  std::string input;
  for (const auto& o : ops) input += std::string(o.python) + "\n";
  auto want = testing::python_lines(kReference, input);
  OperatorContext ocx = w.context();
  std::vector<std::string> got;
  std::vector<std::string> labels;
  // Same order as the script's list of symbols; a new operator has to be added in both places.
  const std::pair<BinaryOp, const char*> binary[] = {{BinaryOp::Add, "+"},
                                                     {BinaryOp::Sub, "-"},
                                                     {BinaryOp::Mul, "*"},
                                                     {BinaryOp::TrueDiv, "/"},
                                                     {BinaryOp::FloorDiv, "//"}};
  for (auto [op, sym] : binary) {
    for (const auto& a : ops) {
      for (const auto& b : ops) {
        // Mirrors the script's skip of int pairs. True is skipped as well, since bool is a
        // subclass of int in Python.
        if (!a.value.is_ref() && !b.value.is_ref()) continue;
        got.push_back(w.render(binary_operator(ocx, op, a.value, b.value, false)));
        labels.push_back(fmt::format("{} {} {}", a.python, sym, b.python));
      }
    }
  }
  // Negation first, then plus, as in the script's last loop.
  for (UnaryOp op : {UnaryOp::Neg, UnaryOp::Pos}) {
    for (const auto& a : ops) {
      // is_ref is tested first because as_ref is only meaningful for a heap value.
      if (!a.value.is_ref() || !std::holds_alternative<TimeDeltaData>(w.heap.get(a.value.as_ref())))
        continue;
      got.push_back(w.render(unary_operator(ocx, op, a.value)));
      labels.push_back(fmt::format("{}({})", op == UnaryOp::Neg ? "-" : "+", a.python));
    }
  }
  // Must be an ASSERT: the loop below indexes want by the size of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << labels[i];
}

// The rows where CPython accepts the pair (or words the error otherwise) and this interpreter
// gives the unsupported-operand TypeError, and the day-only rule of date arithmetic.
TEST(TemporalOperators, OwnRows) {
  TemporalWorld w;
  OperatorContext ocx = w.context();
  Value hour = w.delta(kDay / 24);
  Value aware = w.datetime(2024, 1, 1, 12, 0, 7200);
  Value naive = w.datetime(2024, 1, 1, 12, 0);
  // Only whole days count for a date, so adding 23 hours changes nothing. Minus one hour is stored
  // as days=-1 plus 82800 seconds, so subtracting it moves the date one day forward. Max minus min
  // is 1999999998 days and a remainder just under a day, hence the day count in the error.
  struct Case {
    BinaryOp op;
    Value a, b;
    // For true division the text pins the rounding: 3 / 2 = 1.5 gives 2 microseconds, and -3 / 2
    // gives -2, normalized to days=-1, seconds=86399, microseconds=999998. With the table's 5 / 2
    // = 2.5 giving 2, ties go to the even number.
    const char* want;
  } cases[] = {
      {BinaryOp::Mul, hour, Value::from_float(2.5),
       "TypeError: unsupported operand type(s) for *: 'datetime.timedelta' and 'float'"},
      {BinaryOp::TrueDiv, hour, hour,
       "TypeError: unsupported operand type(s) for /: 'datetime.timedelta' and "
       "'datetime.timedelta'"},
      {BinaryOp::Sub, aware, naive,
       "TypeError: unsupported operand type(s) for -: 'datetime.datetime' and "
       "'datetime.datetime'"},
      {BinaryOp::Add, w.date(2000, 1, 1), w.delta(kDay / 24 * 23), "datetime.date(2000, 1, 1)"},
      {BinaryOp::Sub, w.date(2000, 1, 1), w.delta(-kDay / 24), "datetime.date(2000, 1, 2)"},
      {BinaryOp::Sub, w.delta(999'999'999 * kDay + kDay - 1), w.delta(-999'999'999 * kDay),
       "OverflowError: days=1999999998; must have magnitude <= 999999999"},
      {BinaryOp::Mul, w.delta(999'999'999 * kDay), Value::from_int(2),
       "OverflowError: days=1999999998; must have magnitude <= 999999999"},
      {BinaryOp::Mul, w.delta(999'999'999 * kDay), Value::from_int(INT64_MAX),
       "OverflowError: timedelta multiplication overflow"},
      {BinaryOp::TrueDiv, w.delta(3), Value::from_int(2), "datetime.timedelta(microseconds=2)"},
      {BinaryOp::TrueDiv, w.delta(-3), Value::from_int(2),
       "datetime.timedelta(days=-1, seconds=86399, microseconds=999998)"},
      {BinaryOp::FloorDiv, w.delta(kDay), Value::from_bool(false),
       "ZeroDivisionError: division by zero"},
  };
  // The expected text doubles as the failure label, since the cases carry no names.
  for (const auto& c : cases)
    EXPECT_EQ(w.render(binary_operator(ocx, c.op, c.a, c.b, false)), c.want) << c.want;
}

}  // namespace
}  // namespace qor::interp
