// functools.partial: construction and its refusals, flattening of a partial of a partial with
// the keyword merge, the func, args and keywords attributes (fresh copies, under the memory
// limit), the callable test, and the reduce error mapping.

#include "qor/interpreter/modules/functools/partial.hpp"

#include "lib_world.hpp"
#include "oracle.hpp"

namespace qor::interp::testing {
namespace {

// Builds partial objects with partial_construct, reads them back with partial_getattr, and
// compares the resulting text with python3's answer or with a fixed error text. Values live in a
// LibWorld's counted heap: a pack hands its references to the constructor, and whatever comes back
// belongs to the test, which has to release it. Live bytes and reference counts then show whether
// a path kept or dropped one reference too many. The last test needs no heap, since it only maps
// RunError values.
Value i(int64_t x) { return Value::from_int(x); }
// Carries a bare function id and no heap entry, so one constant can serve every LibWorld.
const Value kF = Value::def_function(FunctionId{3});

struct Attrs {
  std::string func, args, keywords;
};

// Renders the attributes in the form python3 prints for (p.func is f, p.args, p.keywords). The
// caller keeps its reference to p.
Attrs attrs_of(LibWorld& w, Value p) {
  // Two layers come off here: must() takes the success value, and the star at each use takes the
  // optional, which is empty for an unknown name.
  auto get = [&](std::string_view n) { return must(partial_getattr(w.cx, p.as_ref(), n)); };
  Value f = *get("func");
  Attrs a{f.bits_equal(kF) ? "True" : "False", w.take(*get("args")), w.take(*get("keywords"))};
  w.heap.release(f);
  return a;
}

TEST(Partial, FlatteningAndAttributesAgreeWithCPython) {
  struct Case {
    std::string python;
    std::function<Value(LibWorld&)> make;
  };
  std::vector<Case> cases = {
      {"p = partial(f)", [](LibWorld& w) { return must(partial_construct(w.cx, pack({kF}))); }},
      {"p = partial(f, 1, x=2)",
       [](LibWorld& w) {
         return must(partial_construct(w.cx, pack({kF, i(1)}, {{w.name("x"), i(2)}})));
       }},
      {"p = partial(partial(f, 1, a=1), 2, a=3, b=4)",
       [](LibWorld& w) {
         // The reference to inner passes into the outer pack, so it is not released here.
         // Flattening should give args (1, 2) and keywords a=3, b=4.
         Value inner = must(partial_construct(w.cx, pack({kF, i(1)}, {{w.name("a"), i(1)}})));
         return must(partial_construct(
             w.cx, pack({inner, i(2)}, {{w.name("a"), i(3)}, {w.name("b"), i(4)}})));
       }},
      {"p = partial(partial(partial(f, 'x'), b=1), a=2, b=3)",
       [](LibWorld& w) {
         // Three levels collapse into one: args ('x',) and keywords {'b': 3, 'a': 2}, where b
         // keeps its first position but takes the newer value.
         Value a = must(partial_construct(w.cx, pack({kF, w.str("x")})));
         Value b = must(partial_construct(w.cx, pack({a}, {{w.name("b"), i(1)}})));
         return must(
             partial_construct(w.cx, pack({b}, {{w.name("a"), i(2)}, {w.name("b"), i(3)}})));
       }},
      {"p = partial(partial(f, k0=0, k1=1, k2=2, k3=3, k4=4, k5=5, k6=6, k7=7, k8=8, k9=9), k3=33, "
       "k10=10, k9=99)",
       [](LibWorld& w) {
         // Ten keywords, then three more: k3 and k9 are overwritten in place and k10 is appended,
         // which makes eleven in the order k0 to k10.
         std::vector<std::pair<StringId, Value>> kw;
         for (int k = 0; k < 10; ++k) kw.emplace_back(w.name(fmt::format("k{}", k)), i(k));
         Value inner = must(partial_construct(w.cx, pack({kF}, std::move(kw))));
         return must(partial_construct(
             w.cx, pack({inner},
                        {{w.name("k3"), i(33)}, {w.name("k10"), i(10)}, {w.name("k9"), i(99)}})));
       }},
  };
  std::vector<std::string> programs;
  for (const Case& c : cases)
    programs.push_back(c.python + "; r = (p.func is f, p.args, p.keywords)");
  auto expected = python_results(programs, "from functools import partial\ndef f(*a, **k): pass");
  // The loop below indexes expected by case number, so a short answer has to stop the test here.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    LibWorld w;
    Value p = cases[k].make(w);
    Attrs a = attrs_of(w, p);
    EXPECT_EQ("(" + a.func + ", " + a.args + ", " + a.keywords + ")", expected[k])
        << cases[k].python;
    w.heap.release(p);
    // A newly built world is the baseline, so whatever a world holds from the start cancels out.
    EXPECT_EQ(w.heap.live_bytes(), LibWorld().heap.live_bytes()) << "leak: " << cases[k].python;
  }
}

TEST(Partial, RefusalsAndTheCallableTest) {
  LibWorld w;
  EXPECT_EQ(error_text(partial_construct(w.cx, pack({}))),
            "TypeError: type 'partial' takes at least one argument");
  // A keyword alone does not count as the callable.
  EXPECT_EQ(error_text(partial_construct(w.cx, pack({}, {{w.name("x"), i(1)}}))),
            "TypeError: type 'partial' takes at least one argument");
  Value inst = w.item();
  Value s = w.str("held");
  for (Value bad : {i(5), inst}) {
    // The constructor consumes its pack even when it refuses. Each round therefore lends an extra
    // reference: s goes from 1 to 2 and back to 1, twice.
    w.heap.inc_ref(s.as_ref());
    if (bad.is_ref()) w.heap.inc_ref(inst.as_ref());
    EXPECT_EQ(error_text(partial_construct(w.cx, pack({bad, s}))),
              "TypeError: the first argument must be callable");
  }
  EXPECT_EQ(w.heap.refcount(s.as_ref()), 1u);  // the arguments were released
  EXPECT_EQ(w.heap.refcount(inst.as_ref()), 1u);
  // Integer keys need from_pairs, because pack() takes only StringId names.
  std::vector<std::pair<Value, Value>> non_str = {{i(1), i(2)}};
  EXPECT_EQ(error_text(partial_construct(
                w.cx, ArgValues::args_kwargs({kF}, KwargsValues::from_pairs(non_str)))),
            "TypeError: keywords must be strings");

  HeapId cls = class_named(w.heap, w.name("C"));
  EXPECT_TRUE(is_callable_value(w.heap, Value::ref(cls)));
  EXPECT_TRUE(
      is_callable_value(w.heap, Value::builtin(Builtins::of_function(BuiltinFunction::Len))));
  EXPECT_TRUE(is_callable_value(w.heap, Value::module_function(ModuleFunction{})));
  EXPECT_FALSE(is_callable_value(w.heap, inst));
  EXPECT_FALSE(is_callable_value(w.heap, Value::none()));
  w.heap.release(Value::ref(cls));
  w.heap.release(inst);
  w.heap.release(s);
}

TEST(Partial, EachReadIsAFreshCopy) {
  LibWorld w;
  Value p = must(partial_construct(w.cx, pack({kF, i(1)}, {{w.name("x"), i(2)}})));
  Value k1 = *must(partial_getattr(w.cx, p.as_ref(), "keywords"));
  // Both copies are held during the comparison, so unequal ids cannot come from one object being
  // freed and its slot reused.
  Value k2 = *must(partial_getattr(w.cx, p.as_ref(), "keywords"));
  EXPECT_NE(k1.as_ref(), k2.as_ref());
  Value a1 = *must(partial_getattr(w.cx, p.as_ref(), "args"));
  Value a2 = *must(partial_getattr(w.cx, p.as_ref(), "args"));
  EXPECT_NE(a1.as_ref(), a2.as_ref());
  Value empty = must(partial_construct(w.cx, pack({kF})));
  Value e = *must(partial_getattr(w.cx, empty.as_ref(), "args"));
  EXPECT_EQ(raw(e.as_ref()), 0u);  // the shared empty tuple
  // An unknown name is a success with an empty optional, not an error, which leaves the
  // AttributeError to the caller.
  EXPECT_FALSE(must(partial_getattr(w.cx, p.as_ref(), "__name__")));
  for (Value v : {k1, k2, a1, a2, e, p, empty}) w.heap.release(v);
}

TEST(Partial, ReduceErrorMapping) {
  RunError mapped =
      reduce_not_iterable_error(RunError::exc(ExcType::TypeError, "'int' object is not iterable"));
  EXPECT_EQ(mapped.message(), "reduce() arg 2 must support iteration");
  EXPECT_EQ(mapped.exc_type(), ExcType::TypeError);
  // An error raised by the program's own __iter__ has to pass through with its type and text
  // unchanged.
  RunError passed = reduce_not_iterable_error(RunError::exc(ExcType::ValueError, "from __iter__"));
  EXPECT_EQ(passed.exc_type(), ExcType::ValueError);
  EXPECT_EQ(passed.message(), "from __iter__");
  RunError timeout = reduce_not_iterable_error(RunError::uncatchable(ExcType::TimeoutError, "t"));
  EXPECT_FALSE(timeout.is_catchable());
  auto py = python_lines(
      "from functools import reduce\n"
      "class I:\n"
      "    def __iter__(self): raise ValueError('from __iter__')\n"
      "for x in (5, I()):\n"
      "    try: reduce(lambda a, b: a, x)\n"
      "    except Exception as e: print(type(e).__name__ + ': ' + str(e))\n",
      "");
  EXPECT_EQ(py, (std::vector<std::string>{"TypeError: reduce() arg 2 must support iteration",
                                          "ValueError: from __iter__"}));
}

}  // namespace
}  // namespace qor::interp::testing
