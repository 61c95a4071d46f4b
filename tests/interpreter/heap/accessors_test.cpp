// Heap object accessors: attribute lookup and method binding, special-method calls through the
// native-call seam, dataclass fields and equality, dict-view lengths, range and timedelta truth.

#include "qor/interpreter/heap/accessors.hpp"

#include <gtest/gtest.h>

#include "interpreter/heap/heap_fixtures.hpp"
#include "qor/fault.hpp"

namespace qor::interp {
namespace {

using testing::bind_name;
using testing::class_named;
using testing::class_ns;
using testing::instance_of;
using testing::ok;

// Member order matters: cls is built from heap and interns, and inst from cls, so those must be
// declared first. Each test makes its own World, which is why exact reference counts can be
// asserted.
struct World {
  Heap heap;
  Interns interns;
  HeapId cls = class_named(heap, interns.intern("Thing"));
  HeapId inst = instance_of(heap, cls);

  DictRecord& attrs() { return testing::attrs_of(heap, inst); }
  // Each call allocates a new closure and hands its one reference to the caller, usually to be
  // given on to a namespace.
  Value closure() { return Value::ref(ok(heap.alloc(ClosureData{FunctionId{3}, {}, {}}))); }
  // Separates a failed lookup from an absent name: an error fails the test, while an absent name
  // comes back as the undefined value. A heap result carries a reference of its own, which the
  // count checks below include.
  Value got(HeapId obj, std::string_view name) {
    auto r = instance_getattr(heap, obj, name, interns);
    EXPECT_TRUE(r);
    return r->value_or(Value::undefined());
  }
};

// The same name is bound on both instance and class. Getting the identical closure back shows that
// the instance was searched first and that no bound method was wrapped around it.
TEST(Accessors, InstanceAttributesShadowTheClassAndAreNotBound) {
  World w;
  Value own = w.closure();
  bind_name(w.attrs(), w.interns, "method", own);
  bind_name(class_ns(w.heap, w.cls), w.interns, "method", Value::def_function(FunctionId{1}));
  Value v = w.got(w.inst, "method");
  EXPECT_TRUE(v.bits_equal(own));
  // One count belongs to the attribute dictionary and one to the returned value.
  EXPECT_EQ(w.heap.refcount(own.as_ref()), 2u);
}

TEST(Accessors, ClassFunctionsBindAsNewMethodsEachTime) {
  World w;
  bind_name(class_ns(w.heap, w.cls), w.interns, "method", Value::def_function(FunctionId{1}));
  // Taken after the setup, so that only allocations made by the two lookups are measured.
  uint32_t allocs = w.heap.container_allocations();
  Value m1 = w.got(w.inst, "method");
  Value m2 = w.got(w.inst, "method");
  ASSERT_TRUE(m1.is_ref());
  EXPECT_NE(m1.as_ref(), m2.as_ref());
  const auto& bm = std::get<BoundMethodData>(w.heap.get(m1.as_ref()));
  EXPECT_EQ(bm.receiver.as_ref(), w.inst);
  EXPECT_TRUE(bm.function.bits_equal(Value::def_function(FunctionId{1})));
  // The World's own reference plus one receiver reference in each of the two bound methods.
  EXPECT_EQ(w.heap.refcount(w.inst), 3u);
  EXPECT_EQ(w.heap.container_allocations(), allocs + 2) << "bound methods are containers";
}

// Checks is_def_function and the real lookup against the same table, so the predicate and the
// binding cannot drift apart.
TEST(Accessors, WhatBindsAsAMethod) {
  World w;
  auto partial_rec = std::make_unique<PartialRecord>();
  Value partial = Value::ref(ok(w.heap.alloc(PartialData{std::move(partial_rec)})));
  Value defaults = Value::ref(ok(w.heap.alloc(FunctionDefaultsData{FunctionId{2}, {}})));
  struct Case {
    Value v;
    bool binds;
  } cases[] = {
      {Value::def_function(FunctionId{0}), true},
      {w.closure(), true},
      {defaults, true},
      {partial, true},
      {Value::builtin(Builtins::of_function(BuiltinFunction::Len)), false},
      {Value::module_function({BuiltinModule::Math, 3, {}}), false},
      {Value::from_int(1), false},
      {Value::ref(w.inst), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_def_function(c.v, w.heap), c.binds) << c.v.fmt_debug();
    DictRecord& ns = class_ns(w.heap, w.cls);
    // Clears the previous case's entry, so each lookup can find only the value under test.
    ns = DictRecord{};
    // The namespace takes over the reference it is given, and c.v is still read afterwards, so the
    // namespace gets a reference of its own.
    bind_name(ns, w.interns, "attr", w.heap.clone_value(c.v));
    Value got = w.got(w.inst, "attr");
    // The is_ref test must come first, since an integer or a module function has no heap id to
    // inspect. The instance case is a reference too, and only its kind tells it from a bound
    // method.
    bool is_bound = got.is_ref() && heap_kind(w.heap.get(got.as_ref())) == HeapKind::BoundMethod;
    EXPECT_EQ(is_bound, c.binds) << c.v.fmt_debug();
  }
}

// With no entry of that name, __class__ is answered from the instance's own class. An explicit
// entry in the class namespace takes precedence.
TEST(Accessors, DunderClassAndMissingNames) {
  World w;
  Value c = w.got(w.inst, "__class__");
  EXPECT_EQ(c.as_ref(), w.cls);
  EXPECT_TRUE(w.got(w.inst, "missing").is_undefined());
  bind_name(class_ns(w.heap, w.cls), w.interns, "__class__", Value::from_int(7));
  EXPECT_EQ(w.got(w.inst, "__class__").as_int(), 7) << "a defined __class__ wins";
  // A lookup on something that is not a class finds nothing, whereas instance_class below treats a
  // non-instance as an internal fault and throws.
  EXPECT_EQ(class_lookup_str(w.heap, kEmptyTupleId, "x", w.interns), std::nullopt);
  try {
    instance_class(w.heap, w.cls);
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "instance_class called on non-instance heap value");
  }
}

TEST(Accessors, NamesAreFoundByTextWhateverTheKeyKind) {
  World w;
  // A heap Str key and an interned key with the same text are the same name.
  Value heap_key = ok(w.heap.str_value_from_text("spam"));
  // dict_append relies on the caller's hash. It has to be the hash of the text, the same one an
  // interned key uses, or the lookup would search in the wrong place.
  dict_append(w.attrs(), heap_key, Value::from_int(1), str_stored_hash("spam"));
  EXPECT_EQ(w.got(w.inst, "spam").as_int(), 1);
  // Many names: lookups keep working as the index grows.
  for (int i = 0; i < 200; ++i) {
    bind_name(w.attrs(), w.interns, "name" + std::to_string(i), Value::from_int(i));
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(w.got(w.inst, "name" + std::to_string(i)).as_int(), i);
  EXPECT_TRUE(w.got(w.inst, "name200").is_undefined());
}

TEST(Accessors, GetAttrSlotCallsThroughTheNativeSeam) {
  World w;
  std::vector<std::pair<std::string, int>> calls;
  // Stands in for the interpreter's call path. The callee owns its arguments and so releases each
  // of them; the result tells a heap function (1) from an immediate value (2).
  CallFromNative call = [&](Value fn, NativeCallArgs args, std::string_view name) {
    calls.emplace_back(std::string(name), args.count);
    for (int i = 0; i < args.count; ++i) w.heap.release(args.args[i]);
    return std::expected<Value, RunError>(fn.is_ref() ? Value::from_int(1) : Value::from_int(2));
  };
  // Absent: the argument is released and nothing is called.
  Value arg = ok(w.heap.str_value_from_text("argument"));
  auto none = instance_get_attr_slot(w.heap, w.inst, "__eq__", arg, w.interns, call);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The slot call consumes its argument even when the method does not exist, so the caller must
  // not release it again.
  EXPECT_FALSE(w.heap.is_live(arg.as_ref()));
  // A function is called with the instance first; a builtin without it.
  bind_name(class_ns(w.heap, w.cls), w.interns, "__eq__", w.closure());
  bind_name(class_ns(w.heap, w.cls), w.interns, "__index__",
            Value::builtin(Builtins::of_function(BuiltinFunction::Abs)));
  auto r1 = instance_get_attr_slot(w.heap, w.inst, "__eq__", Value::from_int(5), w.interns, call);
  auto r2 = instance_get_attr_slot(w.heap, w.inst, "__index__", std::nullopt, w.interns, call);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ((*r1)->as_int(), 1);
  EXPECT_EQ((*r2)->as_int(), 2);
  // The closure receives the instance and the 5, so two arguments. The builtin gets no receiver
  // and no argument was supplied, so its count is zero.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, int>>{{"__eq__", 2}, {"__index__", 0}}));
  EXPECT_EQ(w.heap.refcount(w.inst), 1u) << "the receiver's count went with the call";
}

// A dataclass with the given fields; each instance gets attributes from `values`.
struct Dataclass {
  // Only a reference is kept, so the World must outlive the helper.
  World& w;
  HeapId cls;
  std::vector<StringId> names;

  // Makes an ordinary class into a dataclass by storing a __dataclass_fields__ dictionary in its
  // namespace. The names are kept in the same order, which make relies on to pair values with
  // fields.
  Dataclass(World& world, std::vector<std::string_view> fields, bool eq = true) : w(world) {
    cls = class_named(w.heap, w.interns.intern("DC"));
    DictData fd;
    for (auto f : fields) {
      StringId id = w.interns.intern(f);
      names.push_back(id);
      Value field = Value::ref(ok(w.heap.alloc(DataclassFieldData{Value::none(), Value(), id})));
      dict_append(fd.dict, Value::intern_string(id), field, str_stored_hash(f));
    }
    bind_name(class_ns(w.heap, cls), w.interns, "__dataclass_fields__",
              Value::ref(ok(w.heap.alloc(std::move(fd)))));
    auto& rec = *std::get<ClassData>(w.heap.get_mut(cls)).rec;
    rec.dataclass_eq = eq;
  }
  // Values pair with names by position. Passing fewer leaves the later fields unset, which the
  // missing-field case uses; passing more would index past names.
  HeapId make(std::vector<Value> values) {
    HeapId i = instance_of(w.heap, cls);
    for (std::size_t k = 0; k < values.size(); ++k) {
      bind_name(testing::attrs_of(w.heap, i), w.interns, w.interns.get_str(names[k]), values[k]);
    }
    return i;
  }
};

// Comparing bits is enough because the fields here hold only small integers kept directly in the
// Value. It never reports an error, so any error seen comes from dataclass_eq itself.
EqForKey int_eq = [](Value a, Value b) -> std::expected<bool, RunError> { return a.bits_equal(b); };

TEST(Accessors, DataclassFlagsAndFields) {
  World w;
  Dataclass dc(w, {"x", "y"}, /*eq=*/false);
  EXPECT_EQ(class_dataclass_flags(w.heap, dc.cls, w.interns), (std::pair{false, false}));
  // A class without the fields dictionary gives no value at all, which differs from a dataclass
  // whose flags are both false.
  EXPECT_EQ(class_dataclass_flags(w.heap, w.cls, w.interns), std::nullopt);
  EXPECT_EQ(dataclass_field_names(w.heap, dc.cls, w.interns), dc.names);
  EXPECT_EQ(dataclass_field_names(w.heap, w.cls, w.interns), std::nullopt);
}

TEST(Accessors, DataclassEquality) {
  World w;
  Dataclass dc(w, {"x", "y"});
  // Same name and same fields but a separate class, so equal contents must still give
  // NotImplemented.
  Dataclass other(w, {"x", "y"});
  HeapId a = dc.make({Value::from_int(1), Value::from_int(2)});
  struct Case {
    Value right;
    std::string expect;  // "True", "False", "NotImplemented"
  } cases[] = {
      {Value::ref(dc.make({Value::from_int(1), Value::from_int(2)})), "True"},
      {Value::ref(dc.make({Value::from_int(1), Value::from_int(3)})), "False"},
      {Value::ref(other.make({Value::from_int(1), Value::from_int(2)})), "NotImplemented"},
      {Value::from_int(1), "NotImplemented"},
  };
  for (const Case& c : cases) {
    auto r = dataclass_eq(w.heap, a, dc.names, c.right, w.interns, int_eq);
    ASSERT_TRUE(r);
    // The kind is tested first because NotImplemented is not a boolean and as_bool applies only to
    // the other results.
    std::string got =
        r->is(ValueKind::NotImplemented) ? "NotImplemented" : (r->as_bool() ? "True" : "False");
    EXPECT_EQ(got, c.expect);
  }
  // A missing field names self's class and the field.
  HeapId partial = dc.make({Value::from_int(1)});
  auto missing = dataclass_eq(w.heap, a, dc.names, Value::ref(partial), w.interns, int_eq);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().exc_type(), ExcType::AttributeError);
  EXPECT_EQ(missing.error().message(), "'DC' object has no attribute 'y'");
  // The error leaves the comparison early, and the recursion depth it took must still be given
  // back.
  EXPECT_EQ(w.heap.tracker().depth(), 0u);
}

TEST(Accessors, DataclassEqualityWithoutFieldsStillChecksDepth) {
  World w;
  ResourceLimits limits;
  Dataclass dc(w, {});
  HeapId a = dc.make({});
  HeapId b = dc.make({});
  auto eq = dataclass_eq(w.heap, a, {}, Value::ref(b), w.interns, int_eq);
  ASSERT_TRUE(eq);
  EXPECT_TRUE(eq->as_bool());
  // With no depth allowed, even a comparison that has no fields to visit must fail, which shows
  // the check comes before the field loop.
  w.heap.tracker().set_recursion_override(0);
  auto deep = dataclass_eq(w.heap, a, {}, Value::ref(b), w.interns, int_eq);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().exc_type(), ExcType::RecursionError);
  EXPECT_TRUE(deep.error().is_catchable());
}

TEST(Accessors, RangeAndTimedeltaTruth) {
  // The extreme rows guard against overflow: INT64_MAX - INT64_MIN does not fit in 64 bits, and
  // neither does the negation of INT64_MIN, so the answer cannot rest on plain signed subtraction
  // or on negating the step.
  struct R {
    int64_t start, stop, step;
    bool nonempty;
  } ranges[] = {
      {5, 5, 1, false},
      {0, 10, -1, false},
      {10, 0, -3, true},
      {0, 1, 1, true},
      {INT64_MIN, INT64_MAX, 1, true},
      {INT64_MAX, INT64_MIN, 1, false},
      {0, -1, INT64_MIN, true},
  };
  for (const R& r : ranges) {
    EXPECT_EQ(range_is_nonempty(r.start, r.stop, r.step), r.nonempty) << r.start << " " << r.stop;
  }
  // Parts below a microsecond count as zero. The pair (-1, 999'999'500) is -500 ns and so false,
  // while (-1, 999'999'000) is exactly -1 microsecond and so true.
  struct T {
    int64_t s;
    int32_t ns;
    bool nonzero;
  } deltas[] = {
      {0, 0, false},           {0, 1000, true}, {0, 999, false}, {-1, 999'999'500, false},
      {-1, 999'999'000, true}, {1, 0, true},
  };
  for (const T& t : deltas)
    EXPECT_EQ(timedelta_is_nonzero(t.s, t.ns), t.nonzero) << t.s << " " << t.ns;
}

TEST(Accessors, DictViewLength) {
  World w;
  DictData d;
  // The last argument is the key's hash, given by hand; the length does not depend on it being the
  // real one.
  dict_append(d.dict, Value::from_int(1), Value::none(), 1);
  dict_append(d.dict, Value::from_int(2), Value::none(), 2);
  HeapId dict = ok(w.heap.alloc(std::move(d)));
  EXPECT_EQ(dict_view_len(w.heap, dict), 2u);
  EXPECT_THROW(dict_view_len(w.heap, w.inst), InternalFault);
}

}  // namespace
}  // namespace qor::interp
