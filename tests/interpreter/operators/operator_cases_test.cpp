// Operator cases with known answers: the mended float and shift behaviours, the memory limits of
// powers and shifts, and the exact TypeError texts of unsupported operand pairs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/operators.hpp"

namespace qor::interp {
namespace {

// The caller owns the reference. The text must parse, as the result is dereferenced unchecked.
Value big(Heap& heap, const char* decimal) {
  auto b = BigInt::from_decimal(decimal);
  return Value::ref(*heap.alloc(HeapData{LongIntData{std::move(*b)}}));
}

// A success becomes the text "no error", so a case that unexpectedly succeeds shows up as a plain
// string mismatch instead of reading an error that is not there.
std::string error_text(const OpResult& r) {
  if (r) return "no error";
  return fmt::format("{}: {}", exception_kind_name(r.error().exc_type()), r.error().message());
}

// The wanted values depend on exact rounding. 2**53 + 3 lies halfway between two doubles and goes
// to the even one, 9007199254740996. The double 0.1 is slightly above a tenth, so 1 // 0.1 is 9
// and leaves 0.09999999999999995. 2.0 ** -1074 is the smallest subnormal, which would be lost by
// inverting 2.0 ** 1074, as that overflows.
TEST(OperatorCases, FloatResultsMatchCPython) {
  Heap heap;
  Interns interns;
  struct Case {
    BinaryOp op;
    Value a, b;
    double want;
  } cases[] = {
      {BinaryOp::Add, Value::from_int((int64_t{1} << 53) + 3), Value::from_float(0.0),
       9007199254740996.0},
      {BinaryOp::FloorDiv, Value::from_int(1), Value::from_float(0.1), 9.0},
      {BinaryOp::Mod, Value::from_int(1), Value::from_float(0.1), 0.09999999999999995},
      {BinaryOp::Pow, Value::from_float(2.0), Value::from_int(-1074), 5e-324},
      {BinaryOp::Pow, Value::from_float(1.1), Value::from_int(100), 13780.61233982238},
      {BinaryOp::Pow, Value::from_int(2), Value::from_int(-1), 0.5},
      {BinaryOp::TrueDiv, Value::from_int(INT64_MAX), Value::from_int(3), 3074457345618258602.0},
      {BinaryOp::Mod, Value::from_float(-0.0), Value::from_float(5.0), 0.0},
  };
  for (auto& c : cases) {
    auto r = binary_op(heap, interns, c.op, c.a, c.b);
    ASSERT_TRUE(r && r->is(ValueKind::Float)) << binary_op_text(c.op);
    EXPECT_EQ(r->as_float(), c.want) << binary_op_text(c.op);
    // 0.0 == -0.0 holds, so the comparison above cannot see a wrong zero. It matters for -0.0 %
    // 5.0, which must give +0.0 because the remainder takes the divisor's sign.
    EXPECT_EQ(std::signbit(r->as_float()), std::signbit(c.want)) << binary_op_text(c.op);
  }
}

// A right shift floors, so a count beyond the operand's width leaves 0 for a non-negative value
// and -1 for a negative one. Zero shifted left stays zero whatever the count. -5 >> 64 is included
// because C++ does not define shifting an int64_t by 64.
TEST(OperatorCases, ZeroAndHugeShiftCountsGiveZeroOrMinusOne) {
  Heap heap;
  auto gmp = heap.bind_gmp();
  Interns interns;
  Value two64 = big(heap, "18446744073709551616");
  Value two70 = big(heap, "1180591620717411303424");
  Value neg70 = big(heap, "-1180591620717411303424");
  struct Case {
    BinaryOp op;
    Value a, b;
    int64_t want;
  } cases[] = {
      {BinaryOp::LShift, Value::from_int(0), two64, 0},
      {BinaryOp::RShift, two70, two64, 0},
      {BinaryOp::RShift, neg70, two64, -1},
      {BinaryOp::RShift, Value::from_int(-5), Value::from_int(64), -1},
      {BinaryOp::RShift, Value::from_int(1), two64, 0},
  };
  for (auto& c : cases) {
    auto r = binary_op(heap, interns, c.op, c.a, c.b);
    // Requires an immediate Int even when the left operand was a big integer, so these results
    // hold no heap reference and need no release.
    ASSERT_TRUE(r && r->is(ValueKind::Int)) << error_text(r);
    EXPECT_EQ(r->as_int(), c.want);
  }
  // The same count that is fine for 0 must fail for 1, as the result could not be built.
  EXPECT_EQ(error_text(binary_op(heap, interns, BinaryOp::LShift, Value::from_int(1), two64)),
            "OverflowError: Python int too large to convert to C ssize_t");
  EXPECT_EQ(error_text(binary_op(heap, interns, BinaryOp::LShift, Value::from_int(1),
                                 Value::from_int(-1))),
            "ValueError: negative shift count");
  // The cases share these operands, so they are released once, after the last use.
  for (Value v : {two64, two70, neg70}) heap.release(v);
}

TEST(OperatorCases, LargePowersAndShiftsMeetTheMemoryLimit) {
  ResourceLimits limits;
  limits.max_memory = 100'000;
  Heap heap(limits);
  auto gmp = heap.bind_gmp();
  Interns interns;
  // The estimate for a power is bit length times exponent, in bytes, times four: 2 has 2 bits, so
  // (2 * 800000 + 7) / 8 = 200000, and 200000 * 4 = 800000. It is an upper estimate, well above
  // the real size of the result.
  EXPECT_EQ(error_text(binary_op(heap, interns, BinaryOp::Pow, Value::from_int(2),
                                 Value::from_int(800000))),
            "MemoryError: memory limit exceeded: 800000 bytes > 100000 bytes");
  // A shift is sized exactly: (1 + 800000 + 7) / 8 = 100001 bytes, one over the limit.
  EXPECT_EQ(error_text(binary_op(heap, interns, BinaryOp::LShift, Value::from_int(1),
                                 Value::from_int(800000))),
            "MemoryError: memory limit exceeded: 100001 bytes > 100000 bytes");
}

TEST(OperatorCases, AShiftOfExactlyTheLimitIsBuilt) {
  // 1 << 799999 needs 100,000 bytes, which the size check lets through; the heap's own entry
  // chunk also counts in the live total, so the limit leaves room for it.
  ResourceLimits limits;
  limits.max_memory = 140'000;
  Heap heap(limits);
  auto gmp = heap.bind_gmp();
  Interns interns;
  auto fits =
      binary_op(heap, interns, BinaryOp::LShift, Value::from_int(1), Value::from_int(799999));
  ASSERT_TRUE(fits) << error_text(fits);
  // One bit for the 1 plus 799999 shifted in below it.
  EXPECT_EQ(std::get<LongIntData>(heap.get(fits->as_ref())).value.bit_length(), 800000u);
  heap.release(*fits);
}

// Only heap_cap is set, not max_memory. 2 ** (2**40) needs 2**40 + 1 bits, about 128 GiB, so both
// operators have to refuse from the operand sizes, without trying to build the number.
TEST(OperatorCases, PowersWithoutALimitStopAtTheAbsoluteCap) {
  ResourceLimits limits;
  limits.heap_cap = 1 << 20;
  Heap heap(limits);
  auto gmp = heap.bind_gmp();
  Interns interns;
  for (BinaryOp op : {BinaryOp::Pow, BinaryOp::LShift}) {
    auto r = binary_op(heap, interns, op, Value::from_int(2), Value::from_int(int64_t{1} << 40));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exc_type(), ExcType::MemoryError);
    // Unlike an ordinary exception, this one must be marked as not catchable.
    EXPECT_FALSE(r.error().is_catchable());
  }
}

// The wording depends on the left operand and on the call: str and list on the left of + get the
// "can only concatenate" texts, and in-place + names "+=", while in-place - still names "-". The
// last rows check arithmetic errors, such as 10.0 ** 400, which exceeds the largest double, about
// 1.8e308.
TEST(OperatorCases, UnsupportedOperandsRaiseTheOperatorTexts) {
  Heap heap;
  Interns interns;
  Value str = Value::intern_string(interns.intern("a"));
  auto list_id = heap.alloc(HeapData{ListData{{Value::from_int(1)}, false}});
  Value list = Value::ref(*list_id);
  auto tuple = heap.alloc_tuple(std::span<const Value>{});
  struct Case {
    bool inplace;
    BinaryOp op;
    Value a, b;
    const char* want;
  } cases[] = {
      {false, BinaryOp::Add, Value::from_int(1), str,
       "TypeError: unsupported operand type(s) for +: 'int' and 'str'"},
      {false, BinaryOp::Add, str, Value::from_int(1),
       "TypeError: can only concatenate str (not \"int\") to str"},
      {false, BinaryOp::Add, list, *tuple,
       "TypeError: can only concatenate list (not \"tuple\") to list"},
      {true, BinaryOp::Add, Value::from_int(1), Value::none(),
       "TypeError: unsupported operand type(s) for +=: 'int' and 'NoneType'"},
      {true, BinaryOp::Sub, Value::from_int(1), str,
       "TypeError: unsupported operand type(s) for -: 'int' and 'str'"},
      {false, BinaryOp::Pow, Value::from_float(1.5), str,
       "TypeError: unsupported operand type(s) for ** or pow(): 'float' and 'str'"},
      {false, BinaryOp::LShift, Value::from_float(1.5), Value::from_int(1),
       "TypeError: unsupported operand type(s) for <<: 'float' and 'int'"},
      {false, BinaryOp::Mod, str, Value::from_int(1),
       "TypeError: unsupported operand type(s) for %: 'str' and 'int'"},
      {false, BinaryOp::TrueDiv, Value::from_int(1), Value::from_float(-0.0),
       "ZeroDivisionError: division by zero"},
      {false, BinaryOp::Pow, Value::from_float(0.0), Value::from_float(-1.0),
       "ZeroDivisionError: zero to a negative power"},
      {false, BinaryOp::Pow, Value::from_float(10.0), Value::from_int(400),
       "OverflowError: (34, 'Numerical result out of range')"},
  };
  for (auto& c : cases) {
    // The flag picks the entry point; both take the same arguments and give a result that
    // error_text can read.
    auto r = c.inplace ? inplace_op(heap, interns, c.op, c.a, c.b)
                       : binary_op(heap, interns, c.op, c.a, c.b);
    EXPECT_EQ(error_text(r), c.want);
  }
  EXPECT_EQ(error_text(unary_op(heap, interns, UnaryOp::Invert, Value::from_float(1.5))),
            "TypeError: bad operand type for unary ~: 'float'");
  EXPECT_EQ(error_text(unary_op(heap, interns, UnaryOp::Neg, str)),
            "TypeError: bad operand type for unary -: 'str'");
  // Takes no operands, so the error is the same whatever stands on either side of @.
  RunError matmul = matmul_error();
  EXPECT_EQ(matmul.exc_type(), ExcType::NotImplementedError);
  EXPECT_EQ(matmul.message(), "matrix multiplication (@) is not supported");
  // The failed operations did not take over the operands, so the test still owns the list and the
  // tuple and gives them back here.
  heap.release(list);
  heap.release(*tuple);
}

}  // namespace
}  // namespace qor::interp
