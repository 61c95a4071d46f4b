// Integer arguments of the type constructors and the size check of bytes(n).
#include "qor/interpreter/builtins/ctor_numbers.hpp"

#include <gtest/gtest.h>

#include "interpreter/numbers/number_fixture.hpp"

namespace qor::interp {
namespace {

using testing::NumberWorld;

// These tests drive the helpers that turn constructor arguments into fixed-width integers and that
// allocate zero-filled bytes. Each conversion table pairs an input Value with one expected string,
// and a success is printed as a decimal number while a failure goes through text() as "Kind:
// message". One column therefore covers both outcomes, and the wording of an error is checked as
// strictly as its type. Argument values belong to a NumberWorld, which releases them when the test
// ends, whereas results made on a separate heap are released by hand.
std::string text(const RunError& e) {
  return fmt::format("{}: {}", exception_kind_name(e.exc_type()), e.message());
}

TEST(CtorNumbers, ThirtyTwoBitFields) {
  NumberWorld w;
  CallFromNative call = [](Value, NativeCallArgs,
                           std::string_view) -> std::expected<Value, RunError> {
    return std::unexpected(RunError::internal("no user code in this test"));
  };
  ArgConvertContext cx{w.heap, w.interns, call};
  ArgLocator pos{ArgLocator::Kind::ByPosition, "date", 2, ""};
  ArgLocator named{ArgLocator::Kind::ByName, "time", 0, "hour"};
  // Without a position or name, the type error falls back to the general "cannot be interpreted as
  // an integer" wording.
  ArgLocator none;
  struct Row {
    Value v;
    const ArgLocator* where;
    std::string want;
  };
  Row rows[] = {
      {w.b(true), &pos, "1"},
      {w.i(2147483647), &pos, "2147483647"},
      {w.i(-2147483648LL), &pos, "-2147483648"},
      {w.i(2147483648LL), &pos, "OverflowError: signed integer is greater than maximum"},
      {w.i(-2147483649LL), &pos, "OverflowError: signed integer is less than minimum"},
      {w.big("1180591620717411303424"), &pos,
       "OverflowError: Python int too large to convert to C long"},
      {w.interned_big("-1180591620717411303424"), &named,
       "OverflowError: Python int too large to convert to C long"},
      {w.f(1.0), &pos, "TypeError: date() argument 2 must be int, not float"},
      {w.none(), &named, "TypeError: time() argument 'hour' must be int, not None"},
      {w.str("1"), &none, "TypeError: 'str' object cannot be interpreted as an integer"},
  };
  for (auto& row : rows) {
    auto r = int_arg_as_i32(row.v, *row.where, cx);
    EXPECT_EQ(r ? std::to_string(*r) : text(r.error()), row.want);
  }
  Value big = w.big("1180591620717411303424");
  (void)int_arg_as_i32(big, pos, cx);
  // The count is still the one reference the world holds, so the failed conversion neither kept
  // nor dropped a reference to its argument.
  EXPECT_EQ(w.heap.refcount(big.as_ref()), 1u);
}

TEST(CtorNumbers, TimedeltaComponents) {
  NumberWorld w;
  ArgLocator named{ArgLocator::Kind::ByName, "timedelta", 0, "hours"};
  struct Row {
    Value v;
    std::string want;
  };
  Row rows[] = {
      {w.b(true), "1"},
      {w.i(INT64_MIN), "-9223372036854775808"},
      {w.big("1180591620717411303424"), "OverflowError: Python int too large to convert to C int"},
      {w.f(1.5), "TypeError: timedelta() argument 'hours' must be int, not float"},
  };
  for (auto& row : rows) {
    auto r = int_arg_as_i128(row.v, named, w.heap, w.interns);
    // The 128-bit result is narrowed for std::to_string; the accepted rows, 1 and INT64_MIN, both
    // fit in 64 bits.
    EXPECT_EQ(r ? std::to_string(static_cast<int64_t>(*r)) : text(r.error()), row.want);
  }
  EXPECT_EQ(text(timedelta_overflow_error()),
            "OverflowError: timedelta argument overflow while normalizing");
}

TEST(CtorNumbers, ZeroedBytesAreSizeCheckedBeforeAllocating) {
  NumberWorld w;
  auto three = zeroed_bytes(w.heap, 3);
  ASSERT_TRUE(three);
  w.keep(*three);
  EXPECT_EQ(std::get<BytesData>(w.heap.get(three->as_ref())).bytes, std::vector<uint8_t>(3, 0));
  auto negative = zeroed_bytes(w.heap, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(text(negative.error()), "ValueError: negative count");
  // Over the max memory (50,000,000 bytes in this world).
  auto over = zeroed_bytes(w.heap, 1'000'000'000);
  ASSERT_FALSE(over);
  EXPECT_FALSE(over.error().is_catchable());
  EXPECT_EQ(over.error().exc_type(), ExcType::MemoryError);
  // No max memory configured: the absolute cap still bounds the request.
  ResourceLimits no_limit;
  no_limit.heap_cap = 1'000'000;
  Heap capped(no_limit);
  auto beyond_cap = zeroed_bytes(capped, 2'000'000);
  ASSERT_FALSE(beyond_cap);
  EXPECT_EQ(beyond_cap.error().exc_type(), ExcType::MemoryError);
  auto within = zeroed_bytes(capped, 500'000);
  ASSERT_TRUE(within);
  capped.release(*within);
  // The largest possible count must end in the same MemoryError; a size sum that wrapped to a
  // negative number would slip under a cap of 1,000,000.
  auto huge = zeroed_bytes(capped, INT64_MAX);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().exc_type(), ExcType::MemoryError);
}

}  // namespace
}  // namespace qor::interp
