// Dataclasses: fields read from the annotations in order, ClassVar and InitVar recognised in
// annotation texts, defaults hashed (the mutable-default text), the non-default-after-default
// and __post_init__ refusals, the options of dataclass() with their refusals, the configured
// decorator, the Field and _DataclassParams attributes, and assignment on frozen instances.

#include "qor/interpreter/modules/dataclasses/dataclass.hpp"

#include "lib_world.hpp"
#include "oracle.hpp"
#include "qor/interpreter/protocol/attribute.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"

namespace qor::interp::testing {
namespace {

using S = StaticString;

// Builds class objects directly on a test heap, passes them to the dataclass functions and
// compares the resulting fields, flags or error texts with expected ones. make_class turns a list
// of Field descriptions into a class with annotations and defaults, and process or dataclass_call
// then works on that class. Processing takes over the caller's class reference whether it succeeds
// or fails, and on success hands one back, so tests that need the class afterwards add a reference
// first. Each LibWorld owns its own heap and interned names, so values kept in tables outside a
// world are either immediate or made by a function called later.
Value i(int64_t x) { return Value::from_int(x); }

struct Field {
  std::string name;
  std::string annotation;  // a str annotation
  // A function, because the tables are written before the world that will own the default exists.
  // An empty optional means the field has no default, which differs from a default of None.
  std::optional<std::function<Value(LibWorld&)>> default_value;
};

// A class whose body annotates the fields (and assigns the defaults given) plus `extra` names.
Value make_class(LibWorld& w, const std::vector<Field>& fields,
                 std::vector<std::string> extra = {}) {
  HeapId cls = class_named(w.heap, w.name("C"));
  DictData ann;
  for (const Field& f : fields) {
    // Set before the first append, since the annotation texts stored as values are heap strings.
    ann.dict.holds_refs = true;
    // The hash must come from str_stored_hash, the same function whose result the lookups in these
    // tests pass to dict_find_str.
    dict_append(ann.dict, Value::intern_string(w.name(f.name)), w.str(f.annotation),
                str_stored_hash(f.name));
  }
  // Bound even when there are no fields, so the "no annotations" row tests an empty annotations
  // dict and not an absent one.
  bind_name(class_ns(w.heap, cls), w.interns, "__annotations__",
            Value::ref(ok(w.heap.alloc(std::move(ann)))));
  for (const Field& f : fields) {
    if (f.default_value) bind_name(class_ns(w.heap, cls), w.interns, f.name, (*f.default_value)(w));
  }
  // Only the presence of these names matters, so all of them get the integer 0. That is enough for
  // __post_init__ to be refused.
  for (const std::string& n : extra) bind_name(class_ns(w.heap, cls), w.interns, n, i(0));
  // Set whatever the defaults are, because the annotations dict itself is a heap reference in this
  // namespace.
  class_ns(w.heap, cls).holds_refs = true;
  return Value::ref(cls);
}

// The world argument is ignored because an integer is held in the Value itself and needs no heap.
std::function<Value(LibWorld&)> int_default(int64_t x) {
  return [x](LibWorld&) { return i(x); };
}

// The field names recorded on a processed class, in order, with their defaults.
std::string fields_of(LibWorld& w, Value cls) {
  auto fields = dataclass_fields_of(w.heap, cls.as_ref(), w.interns);
  // Distinguishes a class with no field record from one whose record is empty, which yields an
  // empty string.
  if (!fields) return "no fields";
  std::string out;
  for (auto [name, has_default] : dataclass_field_list(w.heap, *fields)) {
    // A trailing "=" marks a field with a default, so b without one followed by a with one reads
    // "b a=".
    out += std::string(out.empty() ? "" : " ") + std::string(w.interns.get_str(name)) +
           (has_default ? "=" : "");
  }
  return out;
}

// Folds both outcomes into one string: the error text, or the field list of the processed class.
// The caller's reference to cls is used up either way, since the returned one is released here.
std::string process(LibWorld& w, Value cls, bool eq = true, bool frozen = false) {
  auto r = dataclass_process_class(w.cx, cls, eq, frozen);
  if (!r) return error_text(r);
  std::string s = fields_of(w, *r);
  w.heap.release(*r);
  return s;
}

TEST(Dataclass, FieldsAndRefusals) {
  struct Row {
    const char* what;
    std::vector<Field> fields;
    std::vector<std::string> extra;
    const char* want;
  };
  auto list_default = [](LibWorld& w) { return w.list({}); };
  auto tuple_default = [](LibWorld& w) { return w.tuple({}); };
  // In the ClassVar row, x has a default and k has none. The result "k" therefore shows that class
  // variables are left out of the ordering check as well as the field list; otherwise k would be
  // refused for following x. The accepted spellings cover surrounding spaces, either kind of
  // quote, a dotted prefix and a subscript, while "ClassVars" and "Class Var" stay ordinary
  // fields.
  std::vector<Row> rows = {
      {"default then no default",
       {{"a", "int", int_default(1)}, {"b", "str", {}}},
       {},
       "TypeError: non-default argument 'b' follows default argument 'a'"},
      {"no default then default", {{"b", "str", {}}, {"a", "int", int_default(1)}}, {}, "b a="},
      {"ClassVar spellings",
       {{"x", "ClassVar[int]", int_default(0)},
        {"y", " 'typing.ClassVar' ", {}},
        {"z", "\"ClassVar\"", {}},
        {"v", "t.ClassVar[x.y]", {}},
        {"k", "int", {}}},
       {},
       "k"},
      {"not quite ClassVar", {{"x", "ClassVars", {}}, {"y", "Class Var", {}}}, {}, "x y"},
      {"InitVar",
       {{"k", "int", {}}, {"x", "dataclasses.InitVar[int]", {}}},
       {},
       "NotImplementedError: dataclass() does not yet support InitVar (field x), which would "
       "become an ordinary field"},
      {"mutable default",
       {{"x", "list", list_default}},
       {},
       "ValueError: mutable default <class 'list'> for field x is not allowed: use "
       "default_factory"},
      {"immutable default", {{"x", "tuple", tuple_default}}, {}, "x="},
      {"__post_init__",
       {{"x", "int", {}}},
       {"__post_init__"},
       "NotImplementedError: dataclass() does not yet support __post_init__ in a class body, "
       "which would be silently skipped"},
      {"no annotations", {}, {}, ""},
  };
  for (const Row& r : rows) {
    LibWorld w;
    Value cls = make_class(w, r.fields, r.extra);
    // Processing uses up one reference, so a second one keeps the class alive for the count below.
    // A count of 1 afterwards proves that refusals release their reference just as successes do.
    w.heap.inc_ref(cls.as_ref());
    EXPECT_EQ(process(w, cls), r.want) << r.what;
    EXPECT_EQ(w.heap.refcount(cls.as_ref()), 1u) << r.what;
    w.heap.release(cls);
  }
}

TEST(Dataclass, MutableDefaultAndFrozenTextsMatchCPython) {
  // The script prints only str(e), so the messages alone are compared here and the exception type
  // needs its own check further down.
  auto py = python_lines(
      "from dataclasses import dataclass, FrozenInstanceError\n"
      "try:\n"
      "    @dataclass\n"
      "    class A:\n"
      "        x: list = []\n"
      "except ValueError as e: print(e)\n"
      "@dataclass(frozen=True)\n"
      "class B:\n"
      "    x: int = 1\n"
      "try: B().x = 2\n"
      "except FrozenInstanceError as e: print(e)\n"
      "try: B().other = 2\n"
      "except FrozenInstanceError as e: print(e)\n",
      "");
  LibWorld w;
  Value a = make_class(w, {{"x", "list", [](LibWorld& w) { return w.list({}); }}});
  Value b = make_class(w, {{"x", "int", int_default(1)}});
  // The arguments are eq and then frozen. The reference held in b is handed over and replaced by
  // the one returned.
  b = must(dataclass_process_class(w.cx, b, true, true));
  HeapId inst = instance_of(w.heap, b.as_ref());
  // The name "other" is not a field, which shows that a frozen instance refuses every assignment
  // tried and not just those to declared fields. The reference in a is used up by the failing
  // call, so it is not released later.
  std::vector<std::string> got = {
      std::string(dataclass_process_class(w.cx, a, true, false).error().message()),
      std::string(instance_setattr(w.cx, inst, "x", i(2)).error().message()),
      std::string(instance_setattr(w.cx, inst, "other", i(2)).error().message()),
  };
  EXPECT_EQ(got, py);
  auto e = instance_setattr(w.cx, inst, "x", i(2));
  EXPECT_EQ(e.error().exc_type(), ExcType::FrozenInstanceError);
  w.heap.release(Value::ref(inst));
  w.heap.release(b);
}

// Covers replacement of a heap string under an existing name, a name that is not a field, and the
// empty name.
TEST(Dataclass, PlainInstancesStoreAnyName) {
  LibWorld w;
  Value cls = make_class(w, {{"x", "int", {}}});
  cls = must(dataclass_process_class(w.cx, cls, true, false));
  HeapId inst = instance_of(w.heap, cls.as_ref());
  must(instance_setattr(w.cx, inst, "x", w.str("one")));
  must(instance_setattr(w.cx, inst, "x", w.str("two")));
  must(instance_setattr(w.cx, inst, "a_longer_name", i(3)));
  must(instance_setattr(w.cx, inst, "", i(4)));
  // Tells a missing attribute from a stored one by returning "absent", which no rendered value
  // here equals.
  auto get = [&](std::string_view n) {
    auto v = ok(instance_getattr(w.heap, inst, n, w.interns));
    return v ? w.take(*v) : std::string("absent");
  };
  EXPECT_EQ(get("x"), "'two'");
  EXPECT_EQ(get("a_longer_name"), "3");
  EXPECT_EQ(get(""), "4");
  // Four stores leave three entries, because the second store to "x" replaces the first.
  EXPECT_EQ(dict_len(attrs_of(w.heap, inst)), 3u);
  w.heap.release(Value::ref(inst));
  w.heap.release(cls);
}

TEST(Dataclass, OptionsOfTheDecorator) {
  struct Row {
    // These values are shared by no world, so they must be immediate ones such as booleans,
    // integers and NotImplemented.
    std::vector<std::pair<const char*, Value>> options;
    // Chooses between passing the class at once and calling with options alone, which returns a
    // configured decorator.
    bool with_class;
    const char* want;
  };
  Value T = Value::from_bool(true), F = Value::from_bool(false);
  // Refusals follow a fixed order and not the order of the call: order=True followed by init=False
  // reports init. Options are read by truth value, so repr=0 is refused like repr=False, and an
  // unsupported option given its default, such as order=False, is accepted.
  std::vector<Row> rows = {
      {{{"order", T}},
       true,
       "NotImplementedError: dataclass() does not yet support the order option"},
      {{{"order", T}, {"init", F}},
       true,
       "NotImplementedError: dataclass() does not yet support the init option"},
      {{{"init", F}, {"repr", F}},
       false,
       "NotImplementedError: dataclass() does not yet support the init option"},
      {{{"repr", i(0)}},
       true,
       "NotImplementedError: dataclass() does not yet support the repr option"},
      {{{"match_args", F}},
       true,
       "NotImplementedError: dataclass() does not yet support the match_args option"},
      {{{"slots", T}},
       false,
       "NotImplementedError: dataclass() does not yet support the slots option"},
      {{{"weakref_slot", i(1)}},
       true,
       "NotImplementedError: dataclass() does not yet support the weakref_slot option"},
      {{{"order", F}, {"eq", F}}, true, "eq=False frozen=False"},
      {{{"eq", F}, {"frozen", T}}, true, "eq=False frozen=True"},
      {{{"frozen", T}}, false, "configured eq=True frozen=True"},
      {{}, false, "configured eq=True frozen=False"},
      {{{"eq", Value::not_implemented()}},
       true,
       "TypeError: NotImplemented should not be used in a boolean context"},
      {{{"cls", i(1)}},
       false,
       "TypeError: dataclass() got some positional-only arguments passed as keyword arguments: "
       "'cls'"},
      {{{"sort", T}}, true, "TypeError: dataclass() got an unexpected keyword argument 'sort'"},
  };
  for (const Row& r : rows) {
    LibWorld w;
    std::vector<std::pair<StringId, Value>> kw;
    // Names are interned here because a StringId belongs to the world of this row.
    for (auto [n, v] : r.options) kw.emplace_back(w.name(n), v);
    std::vector<Value> pos;
    // Made for every row, even those that do not pass it, since the configured branch applies the
    // decorator to it and the final count checks it.
    Value cls = make_class(w, {{"x", "int", {}}});
    if (r.with_class) {
      // The call takes over the references in its arguments, so this extra one leaves the test
      // with its own.
      w.heap.inc_ref(cls.as_ref());
      pos.push_back(cls);
    }
    auto got = dataclass_call(w.cx, pack(std::move(pos), std::move(kw)));
    std::string text;
    if (!got) {
      text = error_text(got);
    } else if (got->is(ValueKind::ModuleFunction)) {
      // The decorator carries its options inside the value, so they can be copied out and compared
      // without a heap lookup.
      DataclassOptions o = got->as_module_function().options;
      text = fmt::format("configured eq={} frozen={}", o.eq ? "True" : "False",
                         o.frozen ? "True" : "False");
      // The configured decorator processes the class with its options.
      w.heap.inc_ref(cls.as_ref());
      Value done = must(dataclass_wrap_call(w.cx, o, pack({cls})));
      auto flags = class_dataclass_flags(w.heap, done.as_ref(), w.interns);
      EXPECT_EQ(flags, (std::pair<bool, bool>{o.eq, o.frozen}));
      w.heap.release(done);
    } else {
      auto flags = *class_dataclass_flags(w.heap, got->as_ref(), w.interns);
      text = fmt::format("eq={} frozen={}", flags.first ? "True" : "False",
                         flags.second ? "True" : "False");
      // The parameters object reports the same.
      const DictRecord& ns = class_ns(w.heap, got->as_ref());
      // The lookup gives a position in the entries, not a value. The parameters object found there
      // is borrowed from the class namespace, so it must be used before the class is released and
      // is not released itself.
      auto pos2 = dict_find_str(ns, "__dataclass_params__", str_stored_hash("__dataclass_params__"),
                                w.heap, w.interns);
      HeapId params = ns.entries[*pos2].value.as_ref();
      EXPECT_EQ(w.take(must(dataclass_params_getattr(w.cx, params, "eq"))),
                flags.first ? "True" : "False");
      EXPECT_EQ(w.take(must(dataclass_params_getattr(w.cx, params, "frozen"))),
                flags.second ? "True" : "False");
      w.heap.release(*got);
    }
    EXPECT_EQ(text, r.want);
    // Holds for all three outcomes: a refusal, a configured decorator applied to the class, and a
    // class processed directly.
    EXPECT_EQ(w.heap.refcount(cls.as_ref()), 1u) << r.want;
    w.heap.release(cls);
  }
  // A separate world for errors about the shape of the call, where no option is involved.
  LibWorld w;
  EXPECT_EQ(error_text(dataclass_call(w.cx, pack({i(5)}))),
            "TypeError: dataclass() should be called on a class, not 'int'");
  EXPECT_EQ(error_text(dataclass_call(w.cx, pack({i(5), i(6)}))),
            "TypeError: dataclass() takes from 0 to 1 positional arguments but 2 were given");
  EXPECT_EQ(error_text(dataclass_wrap_call(w.cx, {}, pack({}))),
            "TypeError: dataclass.<locals>.wrap() missing 1 required positional argument: 'cls'");
  Value c = make_class(w, {});
  // The inner wrapper accepts cls by keyword, although dataclass() itself refuses it. The class
  // has no fields, so an empty string, and not "no fields", shows that processing still left a
  // record.
  Value done = must(dataclass_wrap_call(w.cx, {}, pack({}, {{sid(S::Cls), c}})));
  EXPECT_EQ(fields_of(w, done), "");
  w.heap.release(done);
}

TEST(Dataclass, FieldAndParamsAttributes) {
  LibWorld w;
  // Field b is annotated "str" but defaults to the integer 5, so processing must not compare
  // defaults with annotations.
  Value cls = make_class(w, {{"a", "int", {}}, {"b", "str", int_default(5)}});
  cls = must(dataclass_process_class(w.cx, cls, false, true));
  auto fields = *dataclass_fields_of(w.heap, cls.as_ref(), w.interns);
  const DictRecord& fd = std::get<DictData>(w.heap.get(fields)).dict;
  // Entries follow the order of the annotations, so 0 is a and 1 is b. Both ids are borrowed from
  // the field dict and last only as long as the class keeps that record.
  HeapId a = fd.entries[0].value.as_ref(), b = fd.entries[1].value.as_ref();
  struct Row {
    HeapId field;
    const char* attr;
    const char* want;
  };
  // The same attribute can succeed or fail depending on the field: default gives 5 for b, but for
  // a the answer would be MISSING, so it is refused. The type of a is the annotation text 'int',
  // not the int class. Attributes that exist in Python but are unsupported raise
  // NotImplementedError, while an unknown name raises AttributeError.
  std::vector<Row> rows = {
      {a, "name", "'a'"},
      {a, "type", "'int'"},
      {b, "default", "5"},
      {a, "default",
       "NotImplementedError: Field.default is not yet supported, dataclasses.MISSING is not "
       "implemented"},
      {b, "default_factory",
       "NotImplementedError: Field.default_factory is not yet supported, dataclasses.MISSING is "
       "not implemented"},
      {b, "metadata",
       "NotImplementedError: Field.metadata is not yet supported, types.MappingProxyType is not "
       "implemented"},
      {b, "_field_type",
       "NotImplementedError: Field._field_type is not yet supported, dataclasses._FIELD is not "
       "implemented"},
      {b, "init", "True"},
      {b, "compare", "True"},
      {b, "hash", "None"},
      {b, "kw_only", "False"},
      {b, "nope", "AttributeError: 'Field' object has no attribute 'nope'"},
  };
  for (const Row& r : rows) {
    auto got = dataclass_field_getattr(w.cx, r.field, r.attr);
    EXPECT_EQ(got ? w.take(*got) : error_text(got), r.want) << r.attr;
  }
  const DictRecord& ns = class_ns(w.heap, cls.as_ref());
  auto pos = dict_find_str(ns, "__dataclass_params__", str_stored_hash("__dataclass_params__"),
                           w.heap, w.interns);
  HeapId params = ns.entries[*pos].value.as_ref();
  std::string all;
  // The first two answers come from the call, which passed eq=False and frozen=True. The other
  // eight are the defaults of dataclass(), the only values those options can have here.
  for (const char* n : {"eq", "frozen", "init", "repr", "match_args", "order", "slots", "kw_only",
                        "unsafe_hash", "weakref_slot"}) {
    all += w.take(must(dataclass_params_getattr(w.cx, params, n))) + " ";
  }
  EXPECT_EQ(all, "False True True True True False False False False False ");
  EXPECT_EQ(error_text(dataclass_params_getattr(w.cx, params, "x")),
            "AttributeError: '_DataclassParams' object has no attribute 'x'");
  // Processing again replaces the recorded fields and parameters.
  cls = must(dataclass_process_class(w.cx, cls, true, false));
  EXPECT_EQ(class_dataclass_flags(w.heap, cls.as_ref(), w.interns),
            (std::pair<bool, bool>{true, false}));
  w.heap.release(cls);
}

}  // namespace
}  // namespace qor::interp::testing
