// Attribute loads and stores: builtin types, classes and instances, slices, exceptions, modules
// with the os.environ request, host objects, defaultdict and deque attributes, the refusal texts
// and object.__setattr__.
#include "qor/interpreter/protocol/attribute.hpp"

#include <gtest/gtest.h>

#include "../libtypes/lib_world.hpp"

namespace qor::interp {
namespace {

using testing::LibWorld;
using testing::pack;

// Wraps loads and stores so that every outcome, including an error, becomes one string that a
// table of cases can compare. Neither helper takes over the reference to obj: tests use the same
// object for many calls and release it once at the end.
struct AttrWorld : LibWorld {
  AttrHooks hooks;

  // "value:<render>", "environ", "host:<class>.<name>/<0|1>" or "ExcType: message".
  std::string load(Value obj, std::string_view name, bool import = false) {
    auto r = import ? load_attr_import(cx, hooks, obj, name) : load_attr(cx, hooks, obj, name);
    if (!r) return testing::error_text(r);
    // The error is handled first because a failed result has no value to open. The two request
    // kinds must be ruled out before std::get<Value>, which throws if the variant holds something
    // else.
    if (std::holds_alternative<EnvironRequest>(*r)) return "environ";
    if (auto* h = std::get_if<HostAttrRequest>(&*r)) {
      // The last digit is 1 when the class itself was asked and 0 for an instance, as in
      // "host:Remote.x/0".
      return fmt::format("host:{}.{}/{}", h->class_name, h->name, h->of_class ? 1 : 0);
    }
    return "value:" + take(std::get<Value>(*r));
  }
  // The value v is handed over whether or not the store succeeds, so callers do not release it
  // afterwards.
  std::string store(Value obj, std::string_view name, Value v) {
    auto r = store_attr(cx, obj, name, v);
    return r ? "ok" : testing::error_text(r);
  }
  Value type_value(TypeKind k) { return Value::builtin(Builtins::of_type(Type::of(k))); }
};

// Type objects answer __name__ with the short name, while their error text can use the qualified
// one: date gives 'date' but is refused as 'datetime.date'. An exception class does not answer
// __name__ here and is called 'type' in the error.
TEST(AttributeLoad, BuiltinValuesAndTypes) {
  AttrWorld w;
  Value exc_class = Value::builtin(Builtins::of_exc_type(ExcType::ValueError));
  Value len = Value::builtin(Builtins::of_function(BuiltinFunction::Len));
  struct Case {
    Value obj;
    const char* name;
    const char* want;
  } cases[] = {
      {w.type_value(TypeKind::Int), "__name__", "value:'int'"},
      {w.type_value(TypeKind::Deque), "__name__", "value:'deque'"},
      {w.type_value(TypeKind::Date), "__name__", "value:'date'"},
      {w.type_value(TypeKind::Object), "__name__", "value:'object'"},
      {w.type_value(TypeKind::Int), "real",
       "AttributeError: type object 'int' has no attribute 'real'"},
      {w.type_value(TypeKind::Date), "min",
       "AttributeError: type object 'datetime.date' has no attribute 'min'"},
      {Value::from_int(5), "real", "AttributeError: 'int' object has no attribute 'real'"},
      {Value::intern_string(StringId{'a'}), "upper",
       "AttributeError: 'str' object has no attribute 'upper'"},
      {Value::none(), "x", "AttributeError: 'NoneType' object has no attribute 'x'"},
      {exc_class, "__name__", "AttributeError: 'type' object has no attribute '__name__'"},
      {len, "x", "AttributeError: 'builtin_function_or_method' object has no attribute 'x'"},
  };
  // Streaming the attribute name marks the failing row, since all rows share this one line.
  for (auto& c : cases) EXPECT_EQ(w.load(c.obj, c.name), c.want) << c.name;
  auto setattr = load_attr(w.cx, w.hooks, w.type_value(TypeKind::Object), "__setattr__");
  // Stops the test on an error, because the next line opens the result.
  ASSERT_TRUE(setattr);
  EXPECT_TRUE(std::get<Value>(*setattr).bits_equal(
      Value::builtin(Builtins::of_function(BuiltinFunction::ObjectSetattr))));
}

TEST(AttributeLoad, SlicesAndExceptions) {
  AttrWorld w;
  // The missing stop has to read back as None, while start and step give their ints.
  Value s = Value::ref(*w.heap.alloc(SliceData{1, std::nullopt, 2}));
  Value bad =
      Value::ref(*w.heap.alloc(ExceptionObjData{SimpleException(ExcType::ValueError, "bad")}));
  // With no message the args tuple must be empty, not a tuple holding None or an empty string.
  Value bare = Value::ref(*w.heap.alloc(ExceptionObjData{SimpleException(ExcType::KeyError, {})}));
  EXPECT_EQ(w.load(s, "start"), "value:1");
  EXPECT_EQ(w.load(s, "stop"), "value:None");
  EXPECT_EQ(w.load(s, "step"), "value:2");
  EXPECT_EQ(w.load(s, "other"), "AttributeError: 'slice' object has no attribute 'other'");
  EXPECT_EQ(w.load(bad, "args"), "value:('bad',)");
  EXPECT_EQ(w.load(bare, "args"), "value:()");
  EXPECT_EQ(w.load(bad, "foo"), "AttributeError: 'ValueError' object has no attribute 'foo'");
  // The loads above only borrowed these objects, so one release each is still due.
  for (Value v : {s, bad, bare}) w.heap.release(v);
}

// Lookup order is the point here: an instance's own attributes come first, then its class. The
// name m is a function on the class, and only the second instance also has an m of its own.
TEST(AttributeLoad, ClassesAndInstances) {
  AttrWorld w;
  HeapId cls = testing::class_named(w.heap, w.interns.intern("C"));
  testing::bind_name(testing::class_ns(w.heap, cls), w.interns, "m",
                     Value::def_function(FunctionId{3}));
  testing::bind_name(testing::class_ns(w.heap, cls), w.interns, "k", Value::from_int(1));
  HeapId inst = testing::instance_of(w.heap, cls);
  HeapId shadow = testing::instance_of(w.heap, cls);
  // This m is a plain int in the instance's own attributes, so loading it gives 9 and never
  // reaches the function on the class.
  testing::bind_name(testing::attrs_of(w.heap, shadow), w.interns, "m", Value::from_int(9));
  Value c = Value::ref(cls), i = Value::ref(inst);

  EXPECT_EQ(w.load(c, "__name__"), "value:'C'");
  EXPECT_EQ(w.load(c, "k"), "value:1");
  EXPECT_EQ(w.load(c, "nothing"), "AttributeError: type object 'C' has no attribute 'nothing'");
  EXPECT_EQ(w.load(i, "k"), "value:1");
  EXPECT_EQ(w.load(i, "nothing"), "AttributeError: 'C' object has no attribute 'nothing'");
  EXPECT_EQ(w.load(i, "__dict__"), "AttributeError: 'C' object has no attribute '__dict__'");
  EXPECT_EQ(w.load(Value::ref(shadow), "m"), "value:9");
  // The class gives the plain function, the instance a bound method; __class__ is the class.
  auto plain = load_attr(w.cx, w.hooks, c, "m");
  EXPECT_TRUE(std::get<Value>(*plain).bits_equal(Value::def_function(FunctionId{3})));
  // Loading a class function through an instance allocates a new heap object for the bound method.
  // The direct call hands that reference to the test, which has to release it.
  auto bound = load_attr(w.cx, w.hooks, i, "m");
  ASSERT_TRUE(bound);
  Value b = std::get<Value>(*bound);
  ASSERT_TRUE(b.is_ref());
  EXPECT_TRUE(std::holds_alternative<BoundMethodData>(w.heap.get(b.as_ref())));
  w.heap.release(b);
  // The class comes back with a reference of its own, released below, while c stays valid for the
  // stores that follow.
  auto klass = load_attr(w.cx, w.hooks, i, "__class__");
  EXPECT_TRUE(std::get<Value>(*klass).bits_equal(c));
  w.heap.release(std::get<Value>(*klass));
  // A missing name leaves the caret hidden in the traceback.
  auto missing = load_attr(w.cx, w.hooks, i, "nothing");
  EXPECT_TRUE(missing.error().raise().hide_caret);

  // Stores: a class attribute is seen through instances until an instance shadows it.
  EXPECT_EQ(w.store(c, "k2", Value::from_int(5)), "ok");
  EXPECT_EQ(w.load(i, "k2"), "value:5");
  // The 6 goes into the instance's own attributes, so the class must still answer 5 afterwards.
  EXPECT_EQ(w.store(i, "k2", Value::from_int(6)), "ok");
  EXPECT_EQ(w.load(i, "k2"), "value:6");
  EXPECT_EQ(w.load(c, "k2"), "value:5");
  for (HeapId id : {inst, shadow, cls}) w.heap.dec_ref(id);
}

// A property bound in the module is not returned as a value: loading environ gives a request for
// the caller to answer. An ordinary entry such as sep loads directly.
TEST(AttributeLoad, ModulesAndImports) {
  AttrWorld w;
  auto rec = std::make_unique<ModuleRecord>();
  rec->name = w.interns.intern("os");
  testing::bind_name(rec->ns, w.interns, "environ", Value::property(PropertyKind::OsGetEnviron));
  testing::bind_name(rec->ns, w.interns, "sep", Value::intern_string(StringId{'/'}));
  // The record moves into the heap here, so rec is empty from now on and every name must be bound
  // before this line.
  Value os = Value::ref(*w.heap.alloc(ModuleData{std::move(rec)}));
  EXPECT_EQ(w.load(os, "environ"), "environ");
  EXPECT_EQ(w.load(os, "sep"), "value:'/'");
  EXPECT_EQ(w.load(os, "nothing"), "AttributeError: 'module' object has no attribute 'nothing'");
  // The same missing name fails differently in import mode: the error becomes ImportError and
  // names the module. An object that is not a module is reported as '<unknown>'.
  EXPECT_EQ(w.load(os, "nothing", true),
            "ImportError: cannot import name 'nothing' from 'os' (unknown location)");
  EXPECT_EQ(w.load(Value::from_int(1), "x", true),
            "ImportError: cannot import name 'x' from '<unknown>' (unknown location)");
  // A module holds a namespace, yet stores from this path are refused with the same text as for
  // objects without attributes.
  EXPECT_EQ(w.store(os, "a", Value::from_int(1)),
            "AttributeError: 'module' object has no attribute 'a' and no __dict__ for setting new "
            "attributes");
  w.heap.release(os);
}

// Names without a leading underscore become a request to the host when nothing is stored under
// them, while _x and _y are refused locally. The __name__ of the class is the exception and is
// answered from the record.
TEST(AttributeLoad, HostObjectsAskTheHostForPublicNames) {
  AttrWorld w;
  auto type_rec = std::make_unique<HostClassTypeRecord>();
  type_rec->name = std::string("Remote");
  HeapId type = *w.heap.alloc(HostClassTypeData{std::move(type_rec)});
  auto obj_rec = std::make_unique<HostClassRecord>();
  obj_rec->class_type = type;
  // The marker 7 must come back in the request's identity, which is how the request tells which
  // object is meant.
  obj_rec->instance_id[0] = 7;
  // The type now has two holders, the object's record and this test, so it needs a second
  // reference. Releasing h accounts for one and the dec_ref at the end for the other.
  w.heap.inc_ref(type);
  Value h = Value::ref(*w.heap.alloc(HostClassData{std::move(obj_rec)}));
  EXPECT_EQ(w.load(h, "x"), "host:Remote.x/0");
  auto asked = load_attr(w.cx, w.hooks, h, "x");
  EXPECT_EQ(std::get<HostAttrRequest>(*asked).identity[0], 7);
  EXPECT_EQ(w.load(h, "_x"), "AttributeError: 'Remote' object has no attribute '_x'");
  EXPECT_EQ(w.load(Value::ref(type), "y"), "host:Remote.y/1");
  EXPECT_EQ(w.load(Value::ref(type), "_y"),
            "AttributeError: type object 'Remote' has no attribute '_y'");
  EXPECT_EQ(w.load(Value::ref(type), "__name__"), "value:'Remote'");
  // A stored attribute is answered without asking the host.
  EXPECT_EQ(w.store(h, "x", Value::from_int(1)), "ok");
  EXPECT_EQ(w.load(h, "x"), "value:1");
  // The instance accepted a store but the class does not, and the error calls it 'type' and not
  // 'Remote'.
  EXPECT_EQ(w.store(Value::ref(type), "z", Value::from_int(1)),
            "AttributeError: 'type' object has no attribute 'z' and no __dict__ for setting new "
            "attributes");
  w.heap.release(h);
  w.heap.dec_ref(type);
}

// Covers the error text for each kind of object and also ownership: a refused store must still
// free the value it was given.
TEST(AttributeStore, RefusalsReleaseTheValue) {
  AttrWorld w;
  DictData dd;
  // The kind slot decides what a dict is: a factory value makes it a defaultdict, the counter mark
  // a Counter, and an empty slot a plain dict. Only the first accepts default_factory.
  dd.dict.kind_slot =
      std::make_unique<Value>(Value::builtin(Builtins::of_type(Type::of(TypeKind::List))));
  Value defaultdict = Value::ref(*w.heap.alloc(std::move(dd)));
  DictData cd;
  cd.dict.kind_slot = std::make_unique<Value>(kCounterMark);
  Value counter = Value::ref(*w.heap.alloc(std::move(cd)));
  Value plain = Value::ref(*w.heap.alloc(DictData{}));
  DequeData dq;
  dq.maxlen = 2;
  Value deque = Value::ref(*w.heap.alloc(std::move(dq)));
  Value list = Value::ref(testing::list_of(w.heap, {}));
  Value exc = Value::ref(*w.heap.alloc(ExceptionObjData{SimpleException(ExcType::ValueError, {})}));
  // Shared by the rows where the attribute does not exist. The deque's maxlen does exist but is
  // read-only, so its row has different wording and no tail.
  const std::string tail = " and no __dict__ for setting new attributes";
  struct Case {
    Value obj;
    const char* name;
    std::string want;
  } cases[] = {
      {Value::from_int(5), "a", "AttributeError: 'int' object has no attribute 'a'" + tail},
      {Value::intern_string(StringId{'s'}), "a",
       "AttributeError: 'str' object has no attribute 'a'" + tail},
      {list, "a", "AttributeError: 'list' object has no attribute 'a'" + tail},
      {exc, "a", "AttributeError: 'ValueError' object has no attribute 'a'" + tail},
      {plain, "default_factory",
       "AttributeError: 'dict' object has no attribute 'default_factory'" + tail},
      {counter, "default_factory",
       "AttributeError: 'Counter' object has no attribute 'default_factory'" + tail},
      {defaultdict, "other",
       "AttributeError: 'collections.defaultdict' object has no attribute 'other'" + tail},
      {deque, "maxlen",
       "AttributeError: attribute 'maxlen' of 'collections.deque' objects is not writable"},
      {deque, "other",
       "AttributeError: 'collections.deque' object has no attribute 'other'" + tail},
  };
  for (auto& c : cases) {
    Value v = Value::ref(testing::list_of(w.heap, {}));
    // Taken after the list is allocated, so the only change the store may cause is the list itself
    // going back to the free slots: exactly one more. A leak would leave the count unchanged.
    std::size_t free_before = w.heap.free_count();
    EXPECT_EQ(w.store(c.obj, c.name, v), c.want);
    EXPECT_EQ(w.heap.free_count(), free_before + 1) << c.want;
  }
  // default_factory of a defaultdict is writable; None removes the factory.
  EXPECT_EQ(w.load(defaultdict, "default_factory"), "value:Builtin(Type(List))");
  // Storing None must not turn the object into a plain dict; the later store of int still
  // succeeds, which a plain dict would refuse.
  EXPECT_EQ(w.store(defaultdict, "default_factory", Value::none()), "ok");
  EXPECT_EQ(w.load(defaultdict, "default_factory"), "value:None");
  EXPECT_EQ(w.store(defaultdict, "default_factory", w.type_value(TypeKind::Int)), "ok");
  EXPECT_EQ(w.load(defaultdict, "default_factory"), "value:Builtin(Type(Int))");
  // Reading maxlen works even though writing it was refused above.
  EXPECT_EQ(w.load(deque, "maxlen"), "value:2");
  for (Value v : {defaultdict, counter, plain, deque, list, exc}) w.heap.release(v);
}

TEST(AttributeStore, ObjectSetattr) {
  AttrWorld w;
  HeapId cls = testing::class_named(w.heap, w.interns.intern("F"));
  Value f = Value::ref(testing::instance_of(w.heap, cls));
  Value x = Value::intern_string(StringId{'x'});
  // Packs the arguments, runs the call and turns either outcome into text. The call uses up the
  // references in its arguments, so f gets an extra one before each use and the test's own
  // survives to the end.
  auto call = [&](std::vector<Value> args) {
    auto r = object_setattr(w.cx, pack(std::move(args)));
    return r ? w.take(*r) : testing::error_text(r);
  };
  EXPECT_EQ(call({}), "TypeError: descriptor '__setattr__' of 'object' object needs an argument");
  w.heap.inc_ref(f.as_ref());
  // The object itself is not counted, so passing only f reports 0 arguments out of the 2 expected.
  EXPECT_EQ(call({f}), "TypeError: __setattr__ expected 2 arguments, got 0");
  w.heap.inc_ref(f.as_ref());
  EXPECT_EQ(call({f, Value::from_int(1), Value::from_int(2)}),
            "TypeError: attribute name must be string, not 'int'");
  // No extra reference is needed here, since an int is not a heap object.
  EXPECT_EQ(call({Value::from_int(5), x, Value::from_int(1)}),
            "AttributeError: 'int' object has no attribute 'x' and no __dict__ for setting new "
            "attributes");
  // There are no positional arguments either, so this also fixes the order of checks: keywords are
  // refused before the missing object is noticed.
  auto kw = object_setattr(w.cx, pack({}, {{w.interns.intern("a"), Value::from_int(1)}}));
  EXPECT_EQ(testing::error_text(kw), "TypeError: wrapper __setattr__() takes no keyword arguments");
  w.heap.inc_ref(f.as_ref());
  // Success returns None, and the load that follows proves the value reached the instance.
  EXPECT_EQ(call({f, x, Value::from_int(3)}), "None");
  EXPECT_EQ(w.load(f, "x"), "value:3");
  w.heap.release(f);
  w.heap.dec_ref(cls);
}

}  // namespace
}  // namespace qor::interp
