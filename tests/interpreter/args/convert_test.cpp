// Argument conversion helpers: index extraction with its overflow edge, str arguments and their
// type errors, tzinfo arguments, and the one-or-two positional unpacking.

#include "qor/interpreter/builtins/args/convert.hpp"

#include <gtest/gtest.h>

#include "qor/interpreter/builtins/args/messages.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {
namespace {

// Feeds hand-built values to the argument converters and checks the result, the exact error text
// and, where a heap value is involved, who holds its reference afterwards. Each test gets a fresh
// heap and intern table from the fixture, and the integer conversions take them bundled in one
// context. The fixture's callback only returns an error, so these tests need no running
// interpreter. Heap values carry counts that are managed by hand, which is why the tests release
// what a converter leaves with them and hand over what a converter consumes.
class Convert : public ::testing::Test {
 protected:
  Heap heap;
  Interns interns;
  CallFromNative no_call = [](Value, NativeCallArgs,
                              std::string_view) -> std::expected<Value, RunError> {
    return std::unexpected(RunError::internal("no vm"));
  };
  // Must stay declared after heap, interns and no_call, because members are initialised in
  // declaration order and this one is built from those three.
  ArgConvertContext cx{heap, interns, no_call};

  // Allocates a LongIntData entry even for a small number, so the "0" row also goes through a heap
  // integer rather than an inline one. The caller owns the one reference returned.
  Value big(const char* decimal) {
    HeapData d = LongIntData{*BigInt::from_decimal(decimal)};
    return Value::ref(*heap.alloc(std::move(d)));
  }
};

TEST_F(Convert, IndexToIsizeAcrossTheSigned64BitEdge) {
  struct Row {
    const char* decimal;
    std::optional<int64_t> expected;
  };
  // The first two rows are the last values that fit, 2^63 - 1 and -2^63; the next two lie one step
  // outside on each side and must fail instead of wrapping.
  const Row rows[] = {{"9223372036854775807", INT64_MAX},
                      {"-9223372036854775808", INT64_MIN},
                      {"9223372036854775808", std::nullopt},
                      {"-9223372036854775809", std::nullopt},
                      {"0", 0}};
  for (const Row& r : rows) {
    Value v = big(r.decimal);
    auto got = index_to_isize(v, cx, ssize_overflow_error);
    if (r.expected) {
      ASSERT_TRUE(got.has_value()) << r.decimal;
      EXPECT_EQ(*got, *r.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << r.decimal;
      EXPECT_EQ(got.error().exc_type(), ExcType::OverflowError);
      EXPECT_EQ(got.error().message(), "Python int too large to convert to C ssize_t");
    }
    // The conversion only borrows its argument: whether it succeeds or fails, the count is still 1
    // and the test has to release it.
    EXPECT_EQ(heap.refcount(v.as_ref()), 1u) << r.decimal;
    heap.release(v);
  }
  EXPECT_EQ(*index_to_isize(Value::from_bool(true), cx, ssize_overflow_error), 1);
  EXPECT_EQ(*index_to_isize(Value::from_int(-7), cx, ssize_overflow_error), -7);
  auto f = index_to_isize(Value::from_float(1.5), cx, ssize_overflow_error);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "'float' object cannot be interpreted as an integer");
  auto n = index_to_isize(Value::none(), cx, ssize_overflow_error);
  EXPECT_EQ(n.error().message(), "'NoneType' object cannot be interpreted as an integer");
}

TEST_F(Convert, StrArgTakesStrsAndNamesTheOthers) {
  Value s = *heap.str_value_from_text("a heap str argument");
  auto ok = StrArg::from_arg(s, heap, interns, {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text(heap, interns), "a heap str argument");
  // The string's single reference travels with the result, so it is released through ok->value and
  // not a second time through s.
  heap.release(ok->value);

  struct Row {
    Value value;
    ArgLocator where;
    const char* text;
  };
  const Row rows[] = {
      {Value::none(),
       {ArgLocator::Kind::ByName, "bytes", 0, "encoding"},
       "bytes() argument 'encoding' must be str, not None"},
      {Value::from_int(2),
       {ArgLocator::Kind::ByName, "bytes", 0, "encoding"},
       "bytes() argument 'encoding' must be str, not int"},
      {Value::from_float(1.0),
       {ArgLocator::Kind::ByPosition, "f", 2, ""},
       "f() argument 2 must be str, not float"},
      {Value::from_bool(true), {}, "expected str, not bool"},
  };
  for (const Row& r : rows) {
    auto e = StrArg::from_arg(r.value, heap, interns, r.where);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), r.text);
  }
  Value held = *heap.str_value_from_text("not consumed twice");
  Value lst = Value::ref(*heap.alloc(HeapData(ListData{})));
  auto e = StrArg::from_arg(lst, heap, interns, {});
  EXPECT_EQ(e.error().message(), "expected str, not list");
  EXPECT_EQ(heap.refcount(held.as_ref()), 1u);
  heap.release(held);
}

TEST_F(Convert, TzinfoArgument) {
  // Two levels of result: the outer one says the argument was acceptable, the inner one whether a
  // zone was given. None succeeds with an empty inner value.
  EXPECT_FALSE(tzinfo_arg(Value::none(), heap, interns)->has_value());
  TimeZoneData tz;
  tz.offset_seconds = 3600;
  tz.name = std::make_unique<std::string>("CET");
  Value zone = Value::ref(*heap.alloc(HeapData(std::move(tz))));
  auto a = tzinfo_arg(zone, heap, interns);
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->offset_seconds, 3600);
  EXPECT_EQ((*a)->name, "CET");
  // Released only after the fields have been read, so the checks hold even if the result refers to
  // the heap entry.
  heap.release(zone);
  auto e = tzinfo_arg(Value::from_int(1), heap, interns);
  EXPECT_EQ(e.error().message(),
            "tzinfo argument must be None or of a tzinfo subclass, not type 'int'");
}

TEST_F(Convert, OneOrTwo) {
  auto one = ArgValues::one_or_two(ArgValues::one(Value::from_int(1)), "get", heap);
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(one->second.has_value());
  auto two =
      ArgValues::one_or_two(ArgValues::two(Value::from_int(1), Value::from_int(2)), "get", heap);
  EXPECT_EQ(two->second->as_int(), 2);

  Value s = *heap.str_value_from_text("released by the failing unpack");
  heap.inc_ref(s.as_ref());  // two rows below each consume one count
  heap.inc_ref(s.as_ref());
  struct Row {
    ArgValues args;
    const char* text;
  };
  // Order of the checks: a keyword without any positional still reports the missing argument, and
  // the keyword is refused only once a positional is present.
  Row rows[] = {
      {ArgValues(), "get expected at least 1 argument, got 0"},
      {ArgValues::kwargs(KwargsValues::from_names({{StringId{'x'}, s}})),
       "get expected at least 1 argument, got 0"},
      {ArgValues::args_kwargs({s}, KwargsValues::from_names({{StringId{'x'}, Value::none()}})),
       "get() takes no keyword arguments"},
      {ArgValues::args_kwargs({Value::none(), Value::none(), Value::none()}, {}),
       "get expected at most 2 arguments, got 3"},
  };
  for (Row& r : rows) {
    auto e = ArgValues::one_or_two(std::move(r.args), "get", heap);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), r.text);
  }
  // The count was 1 plus two increments, 3 in all; the keyword value in the second row and the
  // positional in the third each gave one back, which leaves 1.
  EXPECT_EQ(heap.refcount(s.as_ref()), 1u);
  heap.release(s);
}

}  // namespace
}  // namespace qor::interp
