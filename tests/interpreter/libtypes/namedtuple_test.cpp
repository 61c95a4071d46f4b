// Named tuples: values and classes, their methods and attributes, _make and _replace with their
// texts, and the field-name rules of making a class (splitting, renaming, the identifier,
// keyword, underscore and duplicate checks, defaults). Compared with python3 where CPython 3.11
// agrees.

#include "qor/interpreter/modules/collections/namedtuple.hpp"

#include "lib_world.hpp"
#include "oracle.hpp"

namespace qor::interp::testing {
namespace {

using S = StaticString;

Value i(int64_t x) { return Value::from_int(x); }

// Takes one recursion level, which stays in use for as long as the returned guard lives.
RecursionGuard must_guard(LibWorld& w) {
  auto g = RecursionGuard::enter(w.heap.tracker());
  if (!g) throw std::runtime_error("recursion limit reached");
  return std::move(*g);
}

// A class made the way collections.namedtuple makes it.
std::expected<Value, RunError> make_class(LibWorld& w, std::string_view type_name,
                                          std::vector<std::string> fields, bool rename = false,
                                          std::vector<Value> defaults = {},
                                          Value module = Value::none()) {
  auto checked = namedtuple_check_names(type_name, std::move(fields), rename);
  if (!checked) {
    // A failed name check means the class is never built, so the defaults and the module are
    // released here. The caller gives up both whether or not a class results.
    for (Value v : defaults) w.heap.release(v);
    w.heap.release(module);
    return std::unexpected(std::move(checked.error()));
  }
  return namedtuple_class_new(w.heap, w.interns, type_name, std::move(*checked),
                              std::move(defaults), module);
}

// Calling the class with positional values.
Value instance(LibWorld& w, Value cls, std::vector<Value> items) {
  // The type and field names come from the class itself, and the class id goes along so that the
  // value refers back to it. The caller keeps its own reference to cls.
  const auto& c = *std::get<NamedTupleClassData>(w.heap.get(cls.as_ref())).rec;
  return must(
      namedtuple_from_items(w.heap, c.type_name, c.field_names, std::move(items), cls.as_ref()));
}

// A fresh world with the class Point(x, y) and the value Point(1, 2), matching the p and Point
// that the Python prelude defines.
struct Point {
  LibWorld w;
  Value cls, p;
  Point() {
    w.interns.intern("Point");
    w.interns.intern("x");
    cls = must(make_class(w, "Point", namedtuple_split_field_names("x y")));
    p = instance(w, cls, {i(1), i(2)});
  }
  ~Point() {
    // This body runs before the member w is destroyed, so the heap is still there to take back
    // both references.
    w.heap.release(p);
    w.heap.release(cls);
  }
  std::string attr(std::string_view name) {
    // Success and failure both become text, in the form the Python side prints: the repr, or the
    // exception type and message. One string comparison then covers either outcome.
    auto r = namedtuple_getattr(w.cx, p.as_ref(), name);
    return r ? w.take(*r) : error_text(r);
  }
  std::string class_attr(std::string_view name) {
    auto r = namedtuple_class_getattr(w.cx, cls.as_ref(), name);
    return r ? w.take(*r) : error_text(r);
  }
  std::string call(S name, ArgValues args) {
    auto r = namedtuple_call_attr(w.cx, p.as_ref(), sid(name), std::move(args));
    return r ? w.take(*r) : error_text(r);
  }
  std::string class_call(StringId name, ArgValues args) {
    auto r = namedtuple_class_call_attr(w.cx, cls.as_ref(), name, std::move(args));
    return r ? w.take(*r) : error_text(r);
  }
};

// One check, written twice: as a Python line that sets r, and as C++ that produces the text
// expected for it.
struct Case {
  std::string python;
  std::function<std::string(Point&)> run;
  std::string text = {};  // this system's answer where it deliberately differs from 3.11
};

// Each case runs against its own Point, and its text is compared with CPython's answer or with the
// case's own text where one is given.
TEST(NamedTuple, ValuesAndClassesAgreeWithCPython) {
  std::vector<Case> cases = {
      {"r = p.x", [](Point& t) { return t.attr("x"); }},
      {"r = (p._fields, Point._fields)",
       [](Point& t) { return "(" + t.attr("_fields") + ", " + t.class_attr("_fields") + ")"; }},
      {"r = (Point.__doc__, p.__doc__, Point.__name__, Point.__qualname__, Point.__module__)",
       [](Point& t) {
         // The tuple's text is put together by hand because each part comes back already rendered,
         // with quotes around strings.
         return "(" + t.class_attr("__doc__") + ", " + t.attr("__doc__") + ", " +
                t.class_attr("__name__") + ", " + t.class_attr("__qualname__") + ", " +
                t.class_attr("__module__") + ")";
       }},
      {"r = p._asdict()", [](Point& t) { return t.call(S::UnderAsdict, pack({})); }},
      {"r = p._asdict(1)", [](Point& t) { return t.call(S::UnderAsdict, pack({i(1)})); },
       "TypeError: _asdict() takes no arguments (1 given)"},
      {"r = p._replace(y=5)",
       [](Point& t) {
         // The field not named keeps its value, so Point(1, 2) becomes Point(x=1, y=5).
         return t.call(S::UnderReplace, pack({}, {{t.w.name("y"), i(5)}}));
       }},
      {"r = (p._replace(), p._replace() is p)",
       [](Point& t) {
         // Even with nothing to replace, the result must be a new value, so the identity test
         // expects False. The ids are compared before take releases q.
         Value q = must(namedtuple_call_attr(t.w.cx, t.p.as_ref(), sid(S::UnderReplace), pack({})));
         std::string same = q.as_ref() == t.p.as_ref() ? "True" : "False";
         return "(" + t.w.take(q) + ", " + same + ")";
       }},
      {"r = p._replace(z=1, y=3, w=2)",
       [](Point& t) {
         // The valid y is left out of the message, and the two unknown names appear in the order
         // they were passed.
         return t.call(
             S::UnderReplace,
             pack({}, {{t.w.name("z"), i(1)}, {t.w.name("y"), i(3)}, {t.w.name("w"), i(2)}}));
       },
       "TypeError: Got unexpected field names: ['z', 'w']"},
      {"r = p._replace(1)", [](Point& t) { return t.call(S::UnderReplace, pack({i(1)})); },
       "TypeError: _replace() takes 1 positional argument but 2 were given"},
      {"r = Point._make([1, 2])",
       [](Point& t) {
         return t.class_call(sid(S::UnderMake), pack({t.w.ints({1, 2})}));
       }},
      {"r = Point._make([1])",
       [](Point& t) { return t.class_call(sid(S::UnderMake), pack({t.w.ints({1})})); }},
      {"r = Point._make([1, 2, 3])",
       [](Point& t) {
         return t.class_call(sid(S::UnderMake), pack({t.w.ints({1, 2, 3})}));
       }},
      {"r = Point._make(5)",
       [](Point& t) { return t.class_call(sid(S::UnderMake), pack({i(5)})); }},
      {"r = p._make((3, 4))",
       [](Point& t) {
         // _make reached through a value builds a new one from the argument alone; p's own 1 and 2
         // play no part, giving Point(x=3, y=4).
         return t.call(S::UnderMake, pack({t.w.tuple({i(3), i(4)})}));
       }},
      {"r = p._make()", [](Point& t) { return t.call(S::UnderMake, pack({})); },
       "TypeError: _make() takes exactly one argument (0 given)"},
      {"r = p.__getnewargs__()", [](Point& t) { return t.call(S::DunderGetnewargs, pack({})); }},
      {"r = (p.index(2), p.count(1), p.index(1, -2), p.index(2, 0, 10**100))",
       [](Point& t) {
         // Start -2 counts from the end, and 2 - 2 = 0 makes the search begin at the first item.
         // The stop 10**100 does not fit in 64 bits and must act as the end. The four results are
         // 1, 1, 0 and 1.
         return "(" + t.call(S::Index, pack({i(2)})) + ", " + t.call(S::Count, pack({i(1)})) +
                ", " + t.call(S::Index, pack({i(1), i(-2)})) + ", " +
                t.call(S::Index, pack({i(2), i(0), t.w.big("1" + std::string(100, '0'))})) + ")";
       }},
      {"r = p.index(3)", [](Point& t) { return t.call(S::Index, pack({i(3)})); }},
      {"r = p.index(2, 2, 1)",
       [](Point& t) {
         // Start 2 lies past stop 1, so the range is empty and 2 is not found, although it is in
         // the tuple.
         return t.call(S::Index, pack({i(2), i(2), i(1)}));
       }},
      {"r = p.index()", [](Point& t) { return t.call(S::Index, pack({})); },
       "TypeError: tuple.index expected at least 1 argument, got 0"},
      {"r = p.index(1, 0, 1, 2)",
       [](Point& t) {
         return t.call(S::Index, pack({i(1), i(0), i(1), i(2)}));
       },
       "TypeError: tuple.index expected at most 3 arguments, got 4"},
      {"r = p.index(1, start=0)",
       [](Point& t) {
         return t.call(S::Index, pack({i(1)}, {{sid(S::Start), i(0)}}));
       }},
      {"r = p.index(1, None)",
       [](Point& t) {
         return t.call(S::Index, pack({i(1), Value::none()}));
       }},
      {"r = p.count()", [](Point& t) { return t.call(S::Count, pack({})); }},
      {"r = p.z", [](Point& t) { return t.attr("z"); }},
      {"r = Point.z", [](Point& t) { return t.class_attr("z"); }},
      {"r = p.append(1)", [](Point& t) { return t.call(S::Append, pack({i(1)})); }},
      {"r = Point.count(p, 1)", [](Point& t) { return t.class_call(sid(S::Count), pack({i(1)})); },
       "AttributeError: type object 'Point' has no attribute 'count'"},
      {"r = Point._make", [](Point& t) { return t.class_attr("_make"); },
       "AttributeError: type object 'Point' has no attribute '_make'"},
  };
  std::vector<std::string> programs;
  // Cases with their own text are sent to Python as well, so that position k in the answers still
  // belongs to case k.
  for (const Case& c : cases) programs.push_back(c.python);
  auto expected = python_results(
      programs,
      "from collections import namedtuple\nPoint = namedtuple('Point', 'x y')\np = Point(1, 2)");
  // Must hold before the loop: with a line missing or extra, the answers would be paired with the
  // wrong cases or read out of bounds.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // Built anew for each case, so values and interned names left by one case cannot affect the
    // next.
    Point t;
    const std::string& want = cases[k].text.empty() ? expected[k] : cases[k].text;
    EXPECT_EQ(cases[k].run(t), want) << cases[k].python;
  }
}

// Builds a class from each row's arguments and compares its fields and defaults, or the error
// text, with CPython.
TEST(NamedTuple, MakingClassesAgreesWithCPython) {
  struct Row {
    std::string python;  // the arguments of namedtuple()
    std::string type_name;
    // A string goes through the splitter first, as a str argument does in Python; a vector reaches
    // the name checks as it is, so entries such as '' and 'a-b' arrive whole.
    std::variant<std::string, std::vector<std::string>> fields;
    bool rename = false;
    // How many defaults to pass; the values are 1, 2 and so on, and must match the list written
    // out in python.
    int defaults = 0;
  };
  using V = std::vector<std::string>;
  // With rename, a bad name becomes an underscore and its position: x, x, 1x and an empty name
  // give x, _1, _2 and _3. Without it the same kinds of name are errors. The words match, case and
  // type are no reserved keywords in Python, so they stay valid fields.
  std::vector<Row> rows = {
      {"'P', 'x, y'", "P", std::string("x, y")},
      {"'P', 'x,,y'", "P", std::string("x,,y")},
      {"'P', ' x\\u2003y\\t'", "P", std::string(" x\u2003y\t")},
      {"'P', ''", "P", std::string("")},
      {"'P', []", "P", V{}},
      {"'P', ['1', '2']", "P", V{"1", "2"}},
      {"'class', 'x'", "class", std::string("x")},
      {"'P', 'match case type'", "P", std::string("match case type")},
      {"'P', 'x _y'", "P", std::string("x _y")},
      {"'P', 'x _y', rename=True", "P", std::string("x _y"), true},
      {"'P', 'abc def ghi abc', rename=True", "P", std::string("abc def ghi abc"), true},
      {"'P', 'abc def ghi abc'", "P", std::string("abc def ghi abc")},
      {"'P', ['_a', 'b', 'b', 'class'], rename=True", "P", V{"_a", "b", "b", "class"}, true},
      {"'P', ['x', 'x', '1x', ''], rename=True", "P", V{"x", "x", "1x", ""}, true},
      {"'P', 'x x'", "P", std::string("x x")},
      {"'123', 'x'", "123", std::string("x")},
      {"'', 'x'", "", std::string("x")},
      {"'P', ['a-b']", "P", V{"a-b"}},
      {"'Pé', 'é ü'", "Pé", std::string("é ü")},
      {"'P', 'x y z', defaults=[1, 2]", "P", std::string("x y z"), false, 2},
      {"'P', 'x y z', defaults=[1, 2, 3, 4]", "P", std::string("x y z"), false, 4},
  };
  std::vector<std::string> programs;
  for (const Row& r : rows) {
    // Class and result share one line because each line is run on its own in a fresh namespace.
    programs.push_back("c = namedtuple(" + r.python + "); r = (c._fields, c._field_defaults)");
  }
  auto expected = python_results(programs, "from collections import namedtuple");
  ASSERT_EQ(expected.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    LibWorld w;
    const Row& r = rows[k];
    V fields = std::holds_alternative<std::string>(r.fields)
                   ? namedtuple_split_field_names(std::get<std::string>(r.fields))
                   : std::get<V>(r.fields);
    std::vector<Value> defaults;
    // Defaults belong to the rightmost fields: two of them for x y z give y = 1 and z = 2. Four
    // for three fields is an error.
    for (int d = 1; d <= r.defaults; ++d) defaults.push_back(i(d));
    auto cls = make_class(w, r.type_name, std::move(fields), r.rename, std::move(defaults));
    std::string got;
    if (!cls) {
      // Nothing is left to release on this path, since make_class has already dropped the
      // defaults.
      got = error_text(cls);
    } else {
      got = "(" + w.take(must(namedtuple_class_getattr(w.cx, cls->as_ref(), "_fields"))) + ", " +
            w.take(must(namedtuple_class_getattr(w.cx, cls->as_ref(), "_field_defaults"))) + ")";
      w.heap.release(*cls);
    }
    EXPECT_EQ(got, expected[k]) << r.python;
  }
}

TEST(NamedTuple, DocTexts) {
  LibWorld w;
  struct Row {
    const char* name;
    const char* fields;
    const char* doc;
  };
  // The text follows the shape of a tuple: one field keeps its trailing comma, two are separated
  // by a comma and a space, and none leaves empty parentheses.
  for (Row r : {Row{"P", "x", "P(x,)"}, Row{"E", "", "E()"}, Row{"Point", "x y", "Point(x, y)"}}) {
    Value c = must(make_class(w, r.name, namedtuple_split_field_names(r.fields)));
    // The doc is a str value, so its rendering carries the quotes that the expected text adds.
    EXPECT_EQ(w.take(must(namedtuple_class_getattr(w.cx, c.as_ref(), "__doc__"))),
              "'" + std::string(r.doc) + "'");
    w.heap.release(c);
  }
}

TEST(NamedTuple, ModuleAndDefaultsAreStoredAsGiven) {
  LibWorld w;
  Value m = w.str("mod");
  // The module and the defaults are handed over to the class, so m and the string are not released
  // separately below.
  Value c = must(make_class(w, "P", {"a", "b", "c"}, false, {i(2), w.str("three")}, m));
  EXPECT_EQ(w.take(must(namedtuple_class_getattr(w.cx, c.as_ref(), "__module__"))), "'mod'");
  EXPECT_EQ(w.take(must(namedtuple_class_getattr(w.cx, c.as_ref(), "_field_defaults"))),
            "{'b': 2, 'c': 'three'}");
  Value v = instance(w, c, {i(1), i(2), i(3)});
  EXPECT_EQ(w.take(must(namedtuple_getattr(w.cx, v.as_ref(), "_field_defaults"))),
            "{'b': 2, 'c': 'three'}");
  EXPECT_EQ(w.take(must(namedtuple_getattr(w.cx, v.as_ref(), "__module__"))), "'mod'");
  // The class outlives its values: each holds one reference.
  EXPECT_EQ(w.heap.refcount(c.as_ref()), 2u);
  w.heap.release(v);
  EXPECT_EQ(w.heap.refcount(c.as_ref()), 1u);
  w.heap.release(c);
}

// A value built with no class id still has its fields and the plain tuple methods, but nothing
// that needs a class to answer.
TEST(NamedTuple, ValuesWithoutAClassHaveOnlyTheirFields) {
  LibWorld w;
  Value v = must(namedtuple_from_items(w.heap, std::string("sys.version_info"),
                                       {std::string("major"), std::string("minor")}, {i(3), i(14)},
                                       std::nullopt));
  HeapId id = v.as_ref();
  EXPECT_EQ(w.take(must(namedtuple_getattr(w.cx, id, "minor"))), "14");
  // These attributes would come from the class, so without one they must fail as unknown, with the
  // type name given at construction in the message.
  for (const char* a : {"_fields", "_field_defaults", "__doc__"}) {
    EXPECT_EQ(error_text(namedtuple_getattr(w.cx, id, a)),
              fmt::format("AttributeError: 'sys.version_info' object has no attribute '{}'", a));
  }
  // The methods that build on the class are missing in the same way, even though they are called
  // and not just read.
  for (S m : {S::UnderAsdict, S::UnderMake, S::UnderReplace}) {
    EXPECT_EQ(error_text(namedtuple_call_attr(w.cx, id, sid(m), pack({}))),
              fmt::format("AttributeError: 'sys.version_info' object has no attribute '{}'",
                          w.interns.get_str(sid(m))));
  }
  // The result is a one-item tuple holding the plain tuple of values, hence the double parentheses
  // and the comma.
  EXPECT_EQ(w.take(must(namedtuple_call_attr(w.cx, id, sid(S::DunderGetnewargs), pack({})))),
            "((3, 14),)");
  EXPECT_EQ(w.take(must(namedtuple_call_attr(w.cx, id, sid(S::Count), pack({i(3)})))), "1");
  w.heap.release(v);
}

TEST(NamedTuple, SearchesCompareIdentityFirstAndTakeARecursionLevel) {
  ResourceLimits limits;
  // Three levels leave room for the count below, and the three guards taken later use them up
  // exactly.
  limits.recursion_limit = 3;
  LibWorld w(limits);
  Value cls = must(make_class(w, "P", {"a", "b"}));
  double nan = std::nan("");
  Value v = instance(w, cls, {Value::from_float(nan), i(1)});
  // NaN is not equal to itself, so a count of 1 can only come from the identity check that
  // precedes equality.
  EXPECT_EQ(w.take(must(namedtuple_call_attr(w.cx, v.as_ref(), sid(S::Count),
                                             pack({Value::from_float(nan)})))),
            "1");
  // The guards hold all three levels, so the search below needs a fourth and fails, although 1 is
  // in the tuple. Being declared after w, they are destroyed before it and give their levels back
  // while its tracker still exists.
  auto g1 = must_guard(w);
  auto g2 = must_guard(w);
  auto g3 = must_guard(w);
  EXPECT_EQ(error_text(namedtuple_call_attr(w.cx, v.as_ref(), sid(S::Index), pack({i(1)}))),
            "RecursionError: maximum recursion depth exceeded");
  w.heap.release(v);
  w.heap.release(cls);
}

}  // namespace
}  // namespace qor::interp::testing
