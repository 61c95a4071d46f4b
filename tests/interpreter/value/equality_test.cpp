// Identity and truthiness of values.

#include "qor/interpreter/protocol/equality.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "interpreter/heap/heap_fixtures.hpp"

namespace qor::interp {
namespace {

using testing::ok;

// Checks two predicates with tables of cases: is_identical, which compares kind and payload, and
// py_bool, which may also fail with an error. Identity is stricter than Python equality, as 1,
// True and 1.0 are all distinct and 0.0 differs from -0.0, yet a NaN is identical to itself. The
// truth table needs a heap and an intern table, since strings, containers and big integers are
// reached through ids.
TEST(IsIdentical, ComparesVariantAndPayload) {
  double nan = std::nan("");
  struct Case {
    Value a, b;
    bool same;
  } cases[] = {
      {Value::from_float(nan), Value::from_float(nan), true},
      {Value::from_float(0.0), Value::from_float(-0.0), false},
      {Value::from_int(1), Value::from_bool(true), false},
      {Value::from_int(1), Value::from_float(1.0), false},
      {Value::none(), Value::none(), true},
      {Value::intern_string(StringId{97}), Value::intern_string(StringId{97}), true},
      {Value::builtin(Builtins::of_type(Type::instance(HeapId{3}))),
       Value::builtin(Builtins::of_type(Type::instance(HeapId{4}))), false},
      {Value::builtin(Builtins::of_exc_type(ExcType::KeyError)),
       Value::builtin(Builtins::of_exc_type(ExcType::KeyError)), true},
      {Value::module_function({BuiltinModule::Math, 3, {}}),
       Value::module_function({BuiltinModule::Math, 3, {false, false}}), true},
      {Value::module_function({BuiltinModule::Dataclasses, 2, {true, false}}),
       Value::module_function({BuiltinModule::Dataclasses, 2, {true, true}}), false},
      {Value::ref(HeapId{5}), Value::ref(HeapId{5}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_identical(c.a, c.b), c.same) << c.a.fmt_debug();
}

TEST(Truthiness, Table) {
  Heap heap;
  Interns interns;
  auto add = [&](HeapData d) { return Value::ref(ok(heap.alloc(std::move(d)))); };
  // The dictionary gets its entry before the table is built, because the keys view there holds
  // only this id and takes its truth from the dictionary.
  HeapId dict_with_one = ok(heap.alloc(DictData{}));
  dict_append(std::get<DictData>(heap.get_mut(dict_with_one)).dict, Value::from_int(1),
              Value::none(), 1);
  // Truth follows content, not the id or the kind: string id 0 is the one-character NUL text and
  // so is true, and range(10, 0, -3) yields 10, 7, 4, 1 while range(5, 5, 1) yields nothing.
  struct Case {
    Value v;
    bool truth;
  } cases[] = {
      {Value::none(), false},
      {Value(), false},
      {Value::from_bool(false), false},
      {Value::from_int(0), false},
      {Value::from_int(-3), true},
      {Value::from_float(-0.0), false},
      {Value::from_float(std::nan("")), true},
      {Value::intern_string(StringId{1000}), false},
      {Value::intern_string(StringId{0}), true},
      {Value::intern_bytes(interns.add_bytes({})), false},
      {Value::intern_long_int(LongIntId{0}), true},
      {Value::ellipsis(), true},
      {Value::builtin(Builtins::of_function(BuiltinFunction::Len)), true},
      {add(StrData{"", 0}), false},
      {add(ListData{{Value::from_int(0)}, false}), true},
      {Value::ref(kEmptyTupleId), false},
      {add(DictData{}), false},
      {add(DictKeysData{dict_with_one}), true},
      {add(RangeData{5, 5, 1}), false},
      {add(RangeData{10, 0, -3}), true},
      {add(LongIntData{BigInt(0)}), false},
      {add(TimeDeltaData{0, 999}), false},
      {add(TimeDeltaData{0, 1000}), true},
      {add(DateData{}), true},
  };
  heap.inc_ref(dict_with_one);
  for (const Case& c : cases) {
    auto r = py_bool(c.v, heap, interns);
    // An error must end the test here, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.v.fmt_debug();
    EXPECT_EQ(*r, c.truth) << c.v.fmt_debug();
  }
  // NotImplemented has no truth value, so it stays out of the table, whose loop demands success.
  auto ni = py_bool(Value::not_implemented(), heap, interns);
  ASSERT_FALSE(ni);
  EXPECT_EQ(ni.error().exc_type(), ExcType::TypeError);
  EXPECT_EQ(ni.error().message(), "NotImplemented should not be used in a boolean context");
}

}  // namespace
}  // namespace qor::interp
