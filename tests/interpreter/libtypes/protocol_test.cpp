// The library containers over the shared iteration protocol: itertools objects advanced and
// collected by the protocol, deques filled from ranges and strs and iterated with the deque
// iterator's mutation check, named tuples made from ranges, and program callables reached
// through the container context's call with their labels.

#include "../types/container_fixture.hpp"
#include "qor/interpreter/modules/collections/namedtuple.hpp"
#include "qor/interpreter/modules/itertools/itertools.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/lib_protocol.hpp"

namespace qor::interp::testing {
namespace {

using K = ItertoolsKind;

struct Protocol {
  ContainerWorld w;
  // Has to stay after w, since members are initialized in declaration order and lib is built from
  // w.ccx. Its callback captures this, so a copied or moved Protocol would still call into the old
  // one.
  LibContext lib;
  Protocol()
      : lib(lib_context_over(w.ccx, [this](Value f, std::vector<Value> args, std::string_view l) {
          NativeCallArgs a;
          // Checked before the copy loop, so at most args[0] and args[1] are written.
          if (args.size() > 2) throw std::runtime_error("the test functions take two arguments");
          for (Value v : args) a.args[a.count++] = v;
          return w.ccx.call(f, a, l);
        })) {
    connect_itertools(w.ccx, lib);
  }
  // Throws when construction is refused, so an error text seen through collected() must come from
  // the iteration itself.
  Value it(K kind, std::vector<Value> args) {
    ArgValues pack = args.empty()       ? ArgValues()
                     : args.size() == 1 ? ArgValues::one(args[0])
                     : args.size() == 2 ? ArgValues::two(args[0], args[1])
                                        : ArgValues::args_kwargs(std::move(args), {});
    auto r = itertools_call(lib, kind, std::move(pack));
    if (!r) throw std::runtime_error(std::string(r.error().message()));
    return *r;
  }
  // Hands v to collect_iterable and does not release it. The collected items move into a list, and
  // releasing that list gives them back.
  std::string collected(Value v) {
    auto items = collect_iterable(w.ccx, v);
    if (!items) return std::string(items.error().message());
    Value l = w.list(std::move(*items));
    std::string s = w.repr(l);
    w.heap.release(l);
    return s;
  }
};

TEST(LibProtocol, ItertoolsObjectsRunOnTheSharedProtocol) {
  Protocol p;
  Value chain = p.it(K::Chain, {p.w.range(0, 3), p.w.str("ab"), p.w.list({Value::from_int(9)})});
  // This is a second reference to the same object. It is released separately, and the first one
  // goes to collected().
  Value same = *py_iter(p.w.ccx, chain);
  EXPECT_EQ(same.as_ref(), chain.as_ref());  // an iterator is its own iterator
  p.w.heap.release(same);
  EXPECT_EQ(p.collected(chain), "[0, 1, 2, 'a', 'b', 9]");
  // Count has no end, so this finishes only because Islice stops pulling after three items.
  EXPECT_EQ(
      p.collected(p.it(K::Islice, {p.it(K::Count, {Value::from_int(10)}), Value::from_int(3)})),
      "[10, 11, 12]");
  Value rep = p.it(K::Repeat, {p.w.str("x"), Value::from_int(4)});
  // Asking for the hint must not advance the iterator: all four items are still collected on the
  // next line.
  EXPECT_EQ(length_hint(p.w.ccx, rep), 4u);
  EXPECT_EQ(p.collected(rep), "['x', 'x', 'x', 'x']");
  EXPECT_EQ(p.collected(p.it(K::Pairwise, {p.w.range(0, 4)})), "[(0, 1), (1, 2), (2, 3)]");
  // Chain accepts the 5 when built and fails only on reaching it, after yielding 0. The items
  // gathered so far are dropped and only the message remains.
  EXPECT_EQ(p.collected(p.it(K::Chain, {p.w.range(0, 1), Value::from_int(5)})),
            "'int' object is not iterable");
}

TEST(LibProtocol, ProgramCallablesCarryTheirLabels) {
  Protocol p;
  Value small = p.w.fn([](NativeCallArgs a) -> std::expected<Value, RunError> {
    return Value::from_bool(a.args[0].as_int() < 2);
  });
  Value add = p.w.fn([](NativeCallArgs a) -> std::expected<Value, RunError> {
    return Value::from_int(a.args[0].as_int() + a.args[1].as_int());
  });
  EXPECT_EQ(p.collected(p.it(K::TakeWhile, {small, p.w.range(0, 5)})), "[0, 1]");
  EXPECT_EQ(p.collected(p.it(K::FilterFalse, {small, p.w.range(0, 4)})), "[2, 3]");
  Value pairs = p.w.list({p.w.tuple({Value::from_int(1), Value::from_int(2)}),
                          p.w.tuple({Value::from_int(3), Value::from_int(4)})});
  EXPECT_EQ(p.collected(p.it(K::StarMap, {add, pairs})), "[3, 7]");
  // One label per call: takewhile tests 0, 1 and 2 and stops at the first refusal, filterfalse
  // tests all four items, and starmap calls once per pair.
  EXPECT_EQ(p.w.labels, (std::vector<std::string>{"takewhile()", "takewhile()", "takewhile()",
                                                  "filterfalse()", "filterfalse()", "filterfalse()",
                                                  "filterfalse()", "starmap()", "starmap()"}));
}

TEST(LibProtocol, DequesAndNamedTuplesFromTheProtocol) {
  Protocol p;
  // With a maximum length of 3, range(0, 5) leaves [2, 3, 4].
  auto d = deque_construct(p.lib, ArgValues::two(p.w.range(0, 5), Value::from_int(3)));
  ASSERT_TRUE(d);
  // Extending on the left pushes x, then y, each dropping an item from the right: [x, 2, 3], then
  // [y, x, 2].
  ASSERT_TRUE(deque_extend_from(p.lib, d->as_ref(), p.w.str("xy"), true));
  Value iter = *py_iter(p.w.ccx, *d);
  auto first = py_next(p.w.ccx, iter);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(p.w.repr(**first), "'y'");
  // The deque is full, so pushing 7 drops y and the length stays 3. The iterator therefore has to
  // notice the change by something other than length.
  ASSERT_TRUE(deque_push_back(p.w.heap, d->as_ref(), Value::from_int(7)));
  auto after = py_next(p.w.ccx, iter);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "deque mutated during iteration");
  p.w.heap.release(iter);
  Value again = *py_iter(p.w.ccx, *d);
  EXPECT_EQ(p.collected(again), "['x', 2, 7]");  // as python3 has it
  p.w.heap.release(*d);

  Value cls = *namedtuple_class_new(p.w.heap, p.w.interns, "P", {"a", "b"}, {}, Value::none());
  // The range supplies the fields in order, a=5 and b=6.
  auto v = namedtuple_class_call_attr(p.lib, cls.as_ref(), sid(StaticString::UnderMake),
                                      ArgValues::one(p.w.range(5, 7)));
  ASSERT_TRUE(v);
  Value b = must(namedtuple_getattr(p.lib, v->as_ref(), "b"));
  EXPECT_EQ(p.w.repr(b), "6");
  auto wrong = namedtuple_class_call_attr(p.lib, cls.as_ref(), sid(StaticString::UnderMake),
                                          ArgValues::one(p.w.range(0, 3)));
  EXPECT_EQ(wrong.error().message(), "Expected 2 arguments, got 3");
  p.w.heap.release(*v);
  p.w.heap.release(cls);
}

}  // namespace
}  // namespace qor::interp::testing
