// Values and types: layout, the two value-to-type mappings, type names in messages, builtin
// function names and the diagnostic renderings.

#include "qor/interpreter/core/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "interpreter/heap/heap_fixtures.hpp"
#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"

namespace qor::interp {
namespace {

using testing::ok;
using K = TypeKind;

// Checks the value model from its memory layout up to its texts: payload round trips, the mappings
// from value to type, type and function names, and debug output. Most tests are tables of a value
// with its expected answer. Rows that need heap objects get them from a shared fixture holding a
// heap and an intern table, and the ids inside those values mean something only together with that
// same fixture. The name and count tables are walked by enum number, so a table out of step with
// its enum fails.
TEST(Value, IsTwoMachineWordsAndTriviallyCopyable) {
  EXPECT_EQ(sizeof(Value), 16u);
  EXPECT_TRUE(std::is_trivially_copyable_v<Value>);
  EXPECT_TRUE(Value().is_undefined());
}

TEST(Value, PayloadsRoundTrip) {
  // The smallest 64-bit integer needs the full payload width, so a representation that borrowed
  // bits for a tag would fail here.
  EXPECT_EQ(Value::from_int(INT64_MIN).as_int(), INT64_MIN);
  // Negative zero compares equal to zero, so only the sign bit can show that it survived.
  EXPECT_TRUE(std::signbit(Value::from_float(-0.0).as_float()));
  EXPECT_EQ(Value::intern_string(StringId{10042}).as_string_id(), StringId{10042});
  // This id does not fit in 32 bits, so a truncated heap id would be caught.
  EXPECT_EQ(Value::ref(HeapId{1ull << 40}).as_ref(), HeapId{1ull << 40});
  // The options travel inside the value together with the module and function index, and equality
  // covers them too.
  ModuleFunction configured{BuiltinModule::Dataclasses, 2, DataclassOptions{false, true}};
  EXPECT_EQ(Value::module_function(configured).as_module_function(), configured);
  Builtins user_type = Builtins::of_type(Type::instance(HeapId{77}));
  EXPECT_EQ(Value::builtin(user_type).as_builtin(), user_type);
  EXPECT_EQ(Value::builtin(Builtins::of_exc_type(ExcType::BinasciiError)).as_builtin().exc_type,
            ExcType::BinasciiError);
}

// Builds one heap object of each interesting kind and returns its value.
struct Objects {
  Heap heap;
  Interns interns;

  // Moves the data into the heap and wraps the new id. The fixture releases nothing itself, and
  // the tests using it do not check the live count.
  Value add(HeapData d) { return Value::ref(ok(heap.alloc(std::move(d)))); }
  // The slot alone decides what kind of dict this is. No slot gives a plain dict, the counter mark
  // gives a Counter, and another value, even undefined or None, gives a defaultdict. An absent
  // argument and an undefined Value are therefore different inputs.
  Value dict_with_slot(std::optional<Value> slot) {
    DictData d;
    if (slot) d.dict.kind_slot = std::make_unique<Value>(*slot);
    return add(std::move(d));
  }
  Value file(FileModeKind kind, bool binary) {
    auto rec = std::make_unique<OpenFileRecord>();
    // Only the mode is filled in, since the reported type depends on it: text mode gives
    // TextIOWrapper, while binary mode goes by kind to a reader, writer or random-access type.
    rec->mode = FileMode{kind, binary};
    return add(OpenFileData{std::move(rec)});
  }
  Value itertools(ItertoolsKind kind) {
    auto rec = std::make_unique<ItertoolsRecord>();
    rec->kind = kind;
    return add(ItertoolsIterData{std::move(rec)});
  }
  Value named_tuple(std::string name) {
    auto rec = std::make_unique<NamedTupleRecord>();
    rec->type_name = std::move(name);
    return add(NamedTupleData{std::move(rec)});
  }
};

// The two mappings agree for most values and differ where a value has a special representation. A
// Counter is a Counter to py_type but a Dict to arg_type, a named tuple becomes a Tuple, the
// builtin int goes from Type to BuiltinFunction, and a module function from BuiltinFunction to
// Function.
TEST(Value, PyTypeAndArgType) {
  Objects o;
  // The class has to exist first: an instance's type is identified by the heap id of its class,
  // which the last row compares.
  Value cls = Value::ref(testing::class_named(o.heap, o.interns.intern("Point")));
  Value inst = Value::ref(testing::instance_of(o.heap, cls.as_ref()));
  struct Case {
    Value v;
    Type py;
    Type arg;
  } cases[] = {
      {Value::ellipsis(), Type::of(K::Ellipsis), Type::of(K::Ellipsis)},
      {Value::not_implemented(), Type::of(K::NotImplementedType), Type::of(K::NotImplementedType)},
      {Value::none(), Type::of(K::NoneType), Type::of(K::NoneType)},
      {Value::from_bool(true), Type::of(K::Bool), Type::of(K::Bool)},
      {Value::intern_long_int(LongIntId{0}), Type::of(K::Int), Type::of(K::Int)},
      {o.add(LongIntData{BigInt(5)}), Type::of(K::Int), Type::of(K::Int)},
      {Value::from_float(1.5), Type::of(K::Float), Type::of(K::Float)},
      {Value::intern_string(StringId{97}), Type::of(K::Str), Type::of(K::Str)},
      {Value::intern_bytes(BytesId{0}), Type::of(K::Bytes), Type::of(K::Bytes)},
      {Value::builtin(Builtins::of_function(BuiltinFunction::Len)), Type::of(K::BuiltinFunction),
       Type::of(K::BuiltinFunction)},
      {Value::builtin(Builtins::of_type(Type::of(K::Int))), Type::of(K::Type),
       Type::of(K::BuiltinFunction)},
      {Value::builtin(Builtins::of_exc_type(ExcType::ValueError)), Type::of(K::Type),
       Type::of(K::BuiltinFunction)},
      {Value::module_function({BuiltinModule::Math, 3, {}}), Type::of(K::BuiltinFunction),
       Type::of(K::Function)},
      {Value::def_function(FunctionId{0}), Type::of(K::Function), Type::of(K::Function)},
      {Value::marker(kStdoutMarker), Type::of(K::TextIOWrapper), Type::of(K::SpecialForm)},
      {Value::marker(kStderrMarker), Type::of(K::TextIOWrapper), Type::of(K::SpecialForm)},
      {Value::marker(kUnionMarker), Type::of(K::Type), Type::of(K::SpecialForm)},
      {Value::marker(StringId{1107}), Type::of(K::SpecialForm), Type::of(K::SpecialForm)},
      {Value::property(PropertyKind::OsGetEnviron), Type::of(K::Property), Type::of(K::Property)},
      {o.dict_with_slot(std::nullopt), Type::of(K::Dict), Type::of(K::Dict)},
      {o.dict_with_slot(kCounterMark), Type::of(K::Counter), Type::of(K::Dict)},
      {o.dict_with_slot(Value()), Type::of(K::DefaultDict), Type::of(K::Dict)},
      {o.named_tuple("Point"), Type::of(K::NamedTuple), Type::of(K::Tuple)},
      {o.add(StrIteratorData{std::nullopt, StringId{0}, 0, true}), Type::of(K::StrAsciiIterator),
       Type::of(K::StrAsciiIterator)},
      {o.add(StrIteratorData{std::nullopt, StringId{0}, 0, false}), Type::of(K::StrIterator),
       Type::of(K::StrIterator)},
      {o.file(FileModeKind::R, false), Type::of(K::TextIOWrapper), Type::of(K::TextIOWrapper)},
      {o.file(FileModeKind::R, true), Type::of(K::BufferedReader), Type::of(K::BufferedReader)},
      {o.file(FileModeKind::W, true), Type::of(K::BufferedWriter), Type::of(K::BufferedWriter)},
      {o.file(FileModeKind::A, true), Type::of(K::BufferedWriter), Type::of(K::BufferedWriter)},
      {o.file(FileModeKind::RPlus, true), Type::of(K::BufferedRandom), Type::of(K::BufferedRandom)},
      {o.file(FileModeKind::APlus, true), Type::of(K::BufferedRandom), Type::of(K::BufferedRandom)},
      {o.itertools(ItertoolsKind::Islice), Type::of(K::ItertoolsIslice),
       Type::of(K::ItertoolsIslice)},
      {o.itertools(ItertoolsKind::StarMap), Type::of(K::ItertoolsStarMap),
       Type::of(K::ItertoolsStarMap)},
      {o.add(DequeIteratorData{HeapId{0}, 0, 0}), Type::of(K::DequeIterator),
       Type::of(K::DequeIterator)},
      {o.add(ExceptionObjData{SimpleException(ExcType::KeyError, "k")}),
       Type::exception(ExcType::KeyError), Type::exception(ExcType::KeyError)},
      {cls, Type::of(K::Type), Type::of(K::Type)},
      {inst, Type::instance(cls.as_ref()), Type::instance(cls.as_ref())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.py_type(o.heap), c.py) << c.v.fmt_debug();
    EXPECT_EQ(c.v.arg_type(o.heap), c.arg) << c.v.fmt_debug();
  }
  // On an undefined value the two mappings part ways: arg_type answers NoneType, while py_type
  // raises an internal fault.
  EXPECT_EQ(Value().arg_type(o.heap), Type::of(K::NoneType));
  try {
    Value().py_type(o.heap);
    // Reached only if the call returned without throwing. It records a failure without throwing,
    // so the handler below does not run for it.
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "Cannot get type of undefined value");
  }
}

TEST(Value, TypeNamesInMessages) {
  Objects o;
  // This class has an interned name and the next one owns its name as a string; instances of both
  // must report it.
  HeapId cls = testing::class_named(o.heap, o.interns.intern("Point"));
  auto owned_cls = std::make_unique<ClassRecord>();
  owned_cls->name = std::string("Owned");
  HeapId cls2 = ok(o.heap.alloc(ClassData{std::move(owned_cls)}));
  auto host_type = std::make_unique<HostClassTypeRecord>();
  host_type->name = std::string("HostThing");
  HeapId ht = ok(o.heap.alloc(HostClassTypeData{std::move(host_type)}));
  auto host = std::make_unique<HostClassRecord>();
  host->class_type = ht;
  // The host record stores the id of its type object, and copying an id does not touch the count,
  // so the extra reference is taken by hand.
  o.heap.inc_ref(ht);
  Value host_obj = o.add(HostClassData{std::move(host)});
  // Some names carry their module, such as json.JSONDecodeError and collections.deque, while
  // Counter does not. Named tuples and host objects report the name stored in their own or their
  // type's record. A defaultdict is recognised even when its factory slot holds None.
  struct Case {
    Value v;
    std::string name;
  } cases[] = {
      {Value::from_bool(true), "bool"},
      {Value::ref(testing::instance_of(o.heap, cls)), "Point"},
      {Value::ref(testing::instance_of(o.heap, cls2)), "Owned"},
      {o.named_tuple("Pair"), "Pair"},
      {host_obj, "HostThing"},
      {o.add(ExceptionObjData{SimpleException(ExcType::JsonDecodeError, std::nullopt)}),
       "json.JSONDecodeError"},
      {o.add(ExceptionObjData{SimpleException(ExcType::UnsupportedOperation, std::nullopt)}),
       "io.UnsupportedOperation"},
      {o.dict_with_slot(kCounterMark), "Counter"},
      {o.dict_with_slot(Value::none()), "collections.defaultdict"},
      {o.add(DequeData{}), "collections.deque"},
      {Value::module_function({BuiltinModule::Math, 3, {}}), "builtin_function_or_method"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.type_name(o.heap, o.interns), c.name);
  // An instance type holds just a class id, and name() is given no heap to look it up in, so it
  // throws instead of returning a placeholder.
  EXPECT_THROW(Type::instance(cls).name(), InternalFault);
  EXPECT_EQ(Type::of(K::Iterator).name(), "iterator");
  EXPECT_EQ(Type::of(K::Partial).name(), "functools.partial");
  try {
    // The id of the empty tuple names a real object of the wrong kind, so this tests the kind
    // check and not a failed lookup.
    class_name(o.heap, kEmptyTupleId, o.interns);
    ADD_FAILURE();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "class_name called with a non-class heap id");
  }
}

TEST(Value, BuiltinFunctionNames) {
  EXPECT_EQ(builtin_function_from_name("object.__setattr__"), BuiltinFunction::ObjectSetattr);
  EXPECT_EQ(builtin_function_from_name("zip"), BuiltinFunction::Zip);
  // Lookup is exact: case matters, spaces are not trimmed, and "object" does not match as a prefix
  // of "object.__setattr__".
  for (std::string_view bad : {"Abs", "abs ", "", "object"}) {
    EXPECT_EQ(builtin_function_from_name(bad), std::nullopt) << bad;
  }
  // Going from enum to name and back also proves the names distinct, since two functions sharing a
  // name could not both map back to themselves.
  for (int i = 0; i < kBuiltinFunctionCount; ++i) {
    auto f = static_cast<BuiltinFunction>(i);
    EXPECT_EQ(builtin_function_from_name(builtin_name(f)), f);
  }
}

// Debug text is made without a heap or intern table, so strings and references appear as bare ids,
// while enum members and module functions appear by name: Math function 3 prints as Sqrt.
TEST(Value, DiagnosticRenderings) {
  struct Case {
    Value v;
    std::string text;
  } cases[] = {
      {Value(), "Undefined"},
      {Value::from_int(5), "Int(5)"},
      {Value::intern_string(StringId{1002}), "InternString(StringId(1002))"},
      {Value::builtin(Builtins::of_type(Type::of(K::Int))), "Builtin(Type(Int))"},
      {Value::builtin(Builtins::of_function(BuiltinFunction::Abs)), "Builtin(Function(Abs))"},
      {Value::builtin(Builtins::of_exc_type(ExcType::ValueError)), "Builtin(ExcType(ValueError))"},
      {Value::ref(HeapId{12}), "Ref(HeapId(12))"},
      {Value::marker(kStdoutMarker), "Marker(Marker(Stdout))"},
      {Value::module_function({BuiltinModule::Math, 3, {}}), "ModuleFunction(Math(Sqrt))"},
      {Value::module_function({BuiltinModule::Functools, 0, {}}),
       "ModuleFunction(Functools(Reduce))"},
      {Value::module_function({BuiltinModule::Dataclasses, 2, {true, false}}),
       "ModuleFunction(Dataclasses(Configured(DataclassOptions { eq: true, frozen: false })))"},
      {Value::property(PropertyKind::OsGetEnviron), "Property(Os(GetEnviron))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.fmt_debug(), c.text);
  EXPECT_EQ(Type::instance(HeapId{7}).fmt_debug(), "Instance(HeapId(7))");
  EXPECT_EQ(Type::exception(ExcType::RePatternError).fmt_debug(), "Exception(RePatternError)");
}

TEST(Value, ModuleFunctionTables) {
  // One count per module, in enum order. A new module needs its entry at the matching position,
  // because the loop indexes this array by module number.
  int counts[] = {2, 1, 2, 51, 11, 9, 6, 11, 3, 1, 20, 7};
  for (int m = 0; m < kBuiltinModuleCount; ++m) {
    EXPECT_EQ(ModuleFunction::function_count(static_cast<BuiltinModule>(m)), counts[m]) << m;
  }
  // Index 50 is the last of the 51 functions counted for this module, so a function inserted or
  // removed earlier in its table shifts this name.
  EXPECT_EQ(ModuleFunction::function_variant_name(BuiltinModule::Math, 50), "Erfc");
  EXPECT_EQ(ModuleFunction::function_variant_name(BuiltinModule::Binascii, 6), "Crc32");
}

}  // namespace
}  // namespace qor::interp
