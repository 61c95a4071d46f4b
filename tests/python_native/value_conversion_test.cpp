// Interpreter values to host objects: one row per behaviour, each row a value and a Python
// expression over the converted `v` that the embedded CPython must find true (or the exact error
// the conversion must raise).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "embedded_python.hpp"

namespace qor::python::testing {
namespace {

namespace plumo = interp::plumo;
using interp::PlumoObject;
using interp::PlumoPair;

PlumoObject integer(int64_t v) { return plumo::Int{v}; }
PlumoObject text(std::string s) { return plumo::Str{std::move(s)}; }

// Builds the vector by push_back because a braced initializer list would copy its elements;
// forwarding moves temporaries in, and the comma fold keeps the arguments in order.
template <class... T>
std::vector<PlumoObject> items(T&&... xs) {
  std::vector<PlumoObject> out;
  (out.push_back(std::forward<T>(xs)), ...);
  return out;
}

PlumoObject list(std::vector<PlumoObject> xs) { return plumo::List{std::move(xs)}; }

// The date and time are fixed at 2024-02-29 23:59:58.999999, so rows differ only in offset and
// name. A name without an offset can be built on purpose: an error row needs it.
PlumoObject date_time(std::optional<int32_t> offset, std::optional<std::string> name) {
  plumo::DateTime d;
  d.year = 2024, d.month = 2, d.day = 29, d.hour = 23, d.minute = 59, d.second = 58;
  d.microsecond = 999999;
  d.offset_seconds = offset;
  d.timezone_name = std::move(name);
  return d;
}

// Limbs are 64 bits wide with the least significant first: {1, 1} means 1 + 1 * 2**64.
PlumoObject big(plumo::Sign sign, std::vector<uint64_t> limbs) {
  return plumo::BigInt{sign, std::move(limbs)};
}

PlumoObject named(std::string type_name, std::vector<std::string> fields,
                  std::vector<PlumoObject> values) {
  return plumo::NamedTuple{std::move(type_name), std::move(fields), std::move(values)};
}

// The value is built by a function when its row runs, so the table holds only recipes.
struct Row {
  const char* what;
  std::function<PlumoObject()> make;
  const char* expect;  // a Python expression that must be True, or the exact error
};

// EXPECT rather than ASSERT, so one bad row does not hide the ones after it; `what` names the row
// that failed.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(convert_and_check(row.make(), row.expect), "True") << row.what;
  }
}

// Rows whose conversion must fail with exactly this error.
struct ErrorRow {
  const char* what;
  std::function<PlumoObject()> make;
  // The full "Class: message" text as `take_error` gives it.
  const char* error;
};

void run_error_rows(const std::vector<ErrorRow>& rows) {
  for (const ErrorRow& row : rows) {
    // A failed conversion gives an empty reference and leaves the Python exception pending, which
    // is read before the next row converts.
    PyRef v = convert(row.make());
    EXPECT_FALSE(v) << row.what;
    EXPECT_EQ(take_error(), row.error) << row.what;
  }
}

// Some rows need more than `==`. Negative zero equals zero, so its sign is read with copysign, and
// 0.1 is compared by its hex form to pin every bit. The bytes ED A0 80 stand for the lone
// surrogate U+D800, which strict UTF-8 decoding rejects.
TEST(ValueConversion, Scalars) {
  run_rows({
      {"Ellipsis", [] { return plumo::Ellipsis{}; }, "v is ..."},
      {"NotImplemented", [] { return plumo::NotImplemented{}; }, "v is NotImplemented"},
      {"None", [] { return plumo::None{}; }, "v is None"},
      {"True", [] { return plumo::Bool{true}; }, "v is True"},
      {"int64 min", [] { return integer(INT64_MIN); }, "type(v) is int and v == -2**63"},
      {"big int",
       [] {
         return big(plumo::Sign::Plus, {1, 1});
       },
       "v == 2**64 + 1"},
      {"negative big int",
       [] {
         // The two full low limbs make 2**128 - 1 and the third adds 5 * 2**128; the sign is held
         // apart from the limbs.
         return big(plumo::Sign::Minus, {~0ull, ~0ull, 5});
       },
       "v == -(5 * 2**128 + 2**128 - 1)"},
      {"zero big int", [] { return big(plumo::Sign::Zero, {}); }, "type(v) is int and v == 0"},
      {"negative zero", [] { return plumo::Float{-0.0}; }, "math.copysign(1, v) == -1"},
      {"float bits", [] { return plumo::Float{0.1}; }, "v.hex() == (0.1).hex()"},
      {"str", [] { return text("\xc3\xa9t\xc3\xa9"); }, "v == '\\xe9t\\xe9'"},
      {"lone surrogate", [] { return text("a\xed\xa0\x80"); }, "v == 'a\\ud800'"},
      {"bytes",
       [] {
         return plumo::Bytes{{0, 255, 'a'}};
       },
       "v == b'\\x00\\xffa'"},
      {"function",
       [] {
         return plumo::Function{"helper", "its doc"};
       },
       "v == 'helper'"},
      {"repr", [] { return plumo::Repr{"<list_iterator object>"}; },
       "v == '<list_iterator object>'"},
      {"cycle",
       [] {
         return plumo::Cycle{"[...]", 7};
       },
       "v == '[...]'"},
      {"path", [] { return plumo::Path{"/workspace/a.txt"}; },
       "type(v) is pathlib.PurePosixPath and str(v) == '/workspace/a.txt'"},
  });
}

TEST(ValueConversion, Containers) {
  run_rows({
      {"list", [] { return list(items(integer(1), text("a"))); }, "v == [1, 'a']"},
      {"tuple", [] { return plumo::Tuple{items(integer(1))}; }, "type(v) is tuple and v == (1,)"},
      {"empty tuple", [] { return plumo::Tuple{}; }, "v == ()"},
      {"dict keeps the later value of keys equal on the host",
       [] {
         std::vector<PlumoPair> p;
         p.push_back({integer(1), text("a")});
         // 1 and 1.0 are equal and hash alike in Python, so the second insertion replaces the
         // value but keeps the first key object: {1: 'b'} with an int key.
         p.push_back({plumo::Float{1.0}, text("b")});
         return plumo::Dict{std::move(p)};
       },
       "v == {1: 'b'} and type(list(v)[0]) is int"},
      {"set", [] { return plumo::Set{items(integer(2), integer(1))}; },
       "type(v) is set and v == {1, 2}"},
      {"frozenset", [] { return plumo::FrozenSet{items(integer(1), integer(1))}; },
       "type(v) is frozenset and v == frozenset({1})"},
  });
}

TEST(ValueConversion, NamedTuples) {
  run_rows({
      {"dotted type name gives a module",
       [] {
         // The split is at the last dot: "pkg.mod" becomes the module and "Point" the class name.
         return named("pkg.mod.Point", {"x", "y"}, items(integer(1), integer(2)));
       },
       "type(v).__name__ == 'Point' and type(v).__module__ == 'pkg.mod' and v.x == 1 and "
       "v == (1, 2)"},
      {"a leading dot gives no module", [] { return named(".Point", {"x"}, items(integer(1))); },
       "type(v).__name__ == 'Point' and type(v).__module__ not in ('', '.') and v.x == 1"},
      {"two values of one type get two host classes",
       [] {
         // The classes differ although name and fields match, so the values are equal only because
         // named tuples compare as tuples.
         return list(
             items(named("P", {"a"}, items(integer(1))), named("P", {"a"}, items(integer(1)))));
       },
       "v[0] == v[1] and type(v[0]) is not type(v[1])"},
  });
  // The message is the one Python's own namedtuple factory gives, so field names are checked by
  // the host.
  run_error_rows({
      {"invalid field name", [] { return named("P", {"1x"}, items(integer(1))); },
       "ValueError: Type names and field names must be valid identifiers: '1x'"},
  });
}

TEST(ValueConversion, DatesAndTimes) {
  run_rows({
      {"date",
       [] {
         return plumo::Date{2024, 2, 29};
       },
       "v == datetime.date(2024, 2, 29)"},
      {"naive datetime", [] { return date_time(std::nullopt, std::nullopt); },
       "v == datetime.datetime(2024, 2, 29, 23, 59, 58, 999999) and v.tzinfo is None"},
      {"offset 0 unnamed is timezone.utc itself", [] { return date_time(0, std::nullopt); },
       "v.tzinfo is datetime.timezone.utc"},
      {"offset 0 named UTC is a named zone", [] { return date_time(0, "UTC"); },
       "v.tzinfo is not datetime.timezone.utc and v.tzinfo.tzname(None) == 'UTC' and "
       "v.utcoffset() == datetime.timedelta(0)"},
      {"offset 3600 unnamed", [] { return date_time(3600, std::nullopt); },
       "v.utcoffset() == datetime.timedelta(hours=1) and v.tzname() == 'UTC+01:00'"},
      {"a datetime has fold 0", [] { return date_time(-1800, "X"); },
       "v.fold == 0 and v.tzname() == 'X' and v.utcoffset() == datetime.timedelta(minutes=-30)"},
      {"time keeps fold 1",
       [] {
         // Equality of Python times ignores fold, so the row checks it separately.
         plumo::Time t;
         t.hour = 1, t.minute = 2, t.second = 3, t.microsecond = 4, t.fold = 1;
         return t;
       },
       "v == datetime.time(1, 2, 3, 4) and v.fold == 1"},
      {"timedelta is normalised by the host",
       [] {
         // Minus one second becomes -1 day plus 86399 seconds, because Python keeps seconds
         // between 0 and 86399.
         return plumo::TimeDelta{0, -1, 0};
       },
       "(v.days, v.seconds, v.microseconds) == (-1, 86399, 0)"},
      {"time zone offset 0 unnamed",
       [] {
         return plumo::TimeZone{0, std::nullopt};
       },
       "v is datetime.timezone.utc"},
      {"named time zone",
       [] {
         return plumo::TimeZone{-3600, "W"};
       },
       "v.tzname(None) == 'W' and v.utcoffset(None) == datetime.timedelta(hours=-1)"},
  });
  // The first two rows are refused with a message that names the Plumo value; the last two pass on
  // Python's own range errors.
  run_error_rows({
      {"datetime name without offset", [] { return date_time(std::nullopt, "UTC"); },
       "TypeError: invalid Plumo datetime: timezone name without offset"},
      {"time name without offset",
       [] {
         plumo::Time t;
         t.timezone_name = "UTC";
         return t;
       },
       "TypeError: invalid Plumo time: timezone name without offset"},
      {"year 0",
       [] {
         return plumo::Date{0, 1, 1};
       },
       "ValueError: year 0 is out of range"},
      {"offset of a whole day",
       [] {
         // 86400 seconds is exactly 24 hours, the first positive offset that Python refuses, since
         // the bound is exclusive.
         return plumo::TimeZone{86400, std::nullopt};
       },
       "ValueError: offset must be a timedelta strictly between -timedelta(hours=24) and "
       "timedelta(hours=24), not datetime.timedelta(days=1)."},
  });
}

// The depth counter: the outermost value is level 1 and level 200 is the deepest that converts.
PlumoObject nested_lists(int levels) {
  // The empty list is level 1 and the loop wraps it `levels - 1` times, so `nested_lists(3)` is
  // [[[]]].
  PlumoObject v = list({});
  for (int i = 1; i < levels; ++i) v = list(items(std::move(v)));
  return v;
}

// Tests both sides of the limit, 200 and 201 levels, then the same limit with a scalar at the
// bottom.
TEST(ValueConversion, DepthLimit) {
  PyRef deepest = convert(nested_lists(200));
  ASSERT_TRUE(deepest) << take_error();
  // Starts at 1 for the outermost list and adds one per step inward; the innermost list is empty,
  // hence false, and ends the loop at 200.
  EXPECT_EQ(execute(deepest.get(),
                    "n = 1\n"
                    "while v:\n"
                    "    v = v[0]; n += 1\n"
                    "assert n == 200, n\n"),
            "");
  EXPECT_FALSE(convert(nested_lists(201)));
  EXPECT_EQ(take_error(), "RuntimeError: Max output depth exceeded");
  // A scalar counts as a level of its own.
  PlumoObject v = integer(1);
  // The loop wraps the integer in 200 tuples, and with the integer itself that makes 201 levels,
  // one too many.
  for (int i = 1; i < 201; ++i) v = plumo::Tuple{items(std::move(v))};
  EXPECT_FALSE(convert(v));
  EXPECT_EQ(take_error(), "RuntimeError: Max output depth exceeded");
}

// Checks identity, not equality, and walks the whole enumeration by count, so a function added to
// it is tested without a new row.
TEST(ValueConversion, BuiltinFunctionsAreTheHostsOwn) {
  for (int i = 0; i < interp::kBuiltinFunctionCount; ++i) {
    auto f = static_cast<interp::BuiltinFunction>(i);
    std::string name(interp::builtin_name(f));
    EXPECT_EQ(convert_and_check(plumo::Builtin{f}, "v is " + name), "True") << name;
  }
}

}  // namespace
}  // namespace qor::python::testing
