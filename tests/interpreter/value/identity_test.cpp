// Object identity: the id() numbers of immediates and heap objects.

#include "qor/interpreter/protocol/identity.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qor::interp {
namespace {

TEST(Identity, SmallValues) {
  struct Case {
    Value v;
    uint64_t id;
  } cases[] = {
      {Value::none(), 3},
      {Value::from_bool(false), 4},
      {Value::from_bool(true), 36},
      {Value::from_int(0), 5},
      {Value::from_int(1), 69},
      {Value::from_int(-1), 37},
      {Value::ref(HeapId{0}), 16},
      {Value::ref(HeapId{5}), 176},
      {Value::from_float(0.0), 6},
      {Value::from_float(-0.0), 65542},
      {Value::from_float(1.0), 32742},
      {Value::property(PropertyKind::OsGetEnviron), 2'097'167},
      // Builtin len: bytes 0, 14 -> payload 0x1000e.
      {Value::builtin(Builtins::of_function(BuiltinFunction::Len)), 0x1000eull * 32 + 10},
      // Marker "stdout" (index 84): one LEB128 byte -> payload 0x154.
      {Value::marker(StringId{1084}), 0x154ull * 32 + 14},
      // Marker "NoReturn" (index 131): two LEB128 bytes 0x83, 0x01.
      {Value::marker(StringId{1131}), 0x18301ull * 32 + 14},
      // Functools.Reduce writes the module then 0.
      {Value::module_function({BuiltinModule::Functools, 0, {}}), 0x10900ull * 32 + 11},
  };
  for (const Case& c : cases) {
    Identity id = value_identity(c.v);
    EXPECT_EQ(id.high, 0u) << c.v.fmt_debug();
    EXPECT_EQ(id.low, c.id) << c.v.fmt_debug();
  }
}

TEST(Identity, PyIdIsNeverNegativeAndBigWhenNeeded) {
  Heap heap;
  auto is_big = [&](Value v) {
    Value id = *value_py_id(v, heap);
    bool big = id.is_ref();
    if (big) {
      EXPECT_GT(std::get<LongIntData>(heap.get(id.as_ref())).value.sign(), 0);
      heap.release(id);
    } else {
      EXPECT_GE(id.as_int(), 0);
    }
    return big;
  };
  EXPECT_TRUE(is_big(Value::from_int(int64_t{1} << 57)));
  EXPECT_FALSE(is_big(Value::from_int((int64_t{1} << 57) - 1)));
  EXPECT_TRUE(is_big(Value::from_float(1.5)));
  EXPECT_TRUE(is_big(Value::ref(HeapId{uint64_t{1} << 58})));
  EXPECT_FALSE(is_big(Value::ref(HeapId{(uint64_t{1} << 58) - 1})));
  EXPECT_TRUE(is_big(Value::from_int(INT64_MIN)));
  // A user-class type appends its class id in LEB128: the longest sequence fits.
  Identity t =
      value_identity(Value::builtin(Builtins::of_type(Type::instance(HeapId{~uint64_t{0}}))));
  EXPECT_NE(t.high, 0u);
  Value id = *value_py_id(Value::from_int(INT64_MIN), heap);
  // zigzag(-2^63) = 2^64 - 1; × 32 + 5.
  EXPECT_EQ(std::get<LongIntData>(heap.get(id.as_ref())).value.to_decimal(),
            "590295810358705651685");
}

TEST(Identity, DistinctIntsNeverShare) {
  for (int64_t a = -300; a <= 300; ++a) {
    EXPECT_NE(value_identity(Value::from_int(a)), value_identity(Value::from_int(a + 1)));
  }
  EXPECT_NE(value_identity(Value::from_float(0.0)), value_identity(Value::from_float(-0.0)));
}

}  // namespace
}  // namespace qor::interp
