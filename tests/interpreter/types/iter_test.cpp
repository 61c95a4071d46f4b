// The iteration protocol and the builtin iterator kinds: what each source yields (against
// python3), the not-iterable and not-an-iterator texts, the mutation checks, the callable and
// instance iterators, and the time and memory rules of collecting.

#include "qor/interpreter/types/iter.hpp"

#include "../value/python_oracle.hpp"
#include "container_fixture.hpp"

namespace qor::interp::testing {
namespace {

// Puts a ready-made interpreter world (heap, interns, contexts) under each test and adds helpers
// that turn iteration results and errors into text, so that a whole walk or failure is compared as
// one string. Most tests build a source value, get an iterator from py_iter, and step it with
// py_next, an IterCursor or collect. Values are reference counted by hand: what a test makes or is
// handed it releases through the heap, except where a call such as collect takes the reference
// over.
struct IterTest : ::testing::Test, ContainerWorld {
  // The items of iter(v) rendered as a list, through a cursor.
  std::string drain(Value v) {
    // py_iter leaves v with the caller, while collect takes over the reference to the iterator, so
    // only the collected items are released here. Passing an iterator as v also works, because
    // py_iter then returns the same iterator with a reference of its own.
    auto it = must(py_iter(ccx, v));
    std::vector<Value> items = must(collect(ccx, it));
    std::string out = repr_list(items);
    for (Value& x : items) heap.release(x);
    return out;
  }
  // Has to match Python's list repr character for character, since drain's result is compared with
  // real python3 output. An empty vector gives "[]". The items are only read; the caller still
  // releases them.
  std::string repr_list(const std::vector<Value>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + repr(items[i]);
    return out + "]";
  }
  std::string error_text(const RunError& e) {
    return std::string(exception_kind_name(e.exc_type())) + ": " + std::string(e.message());
  }
  template <class T>
  std::string fails(std::expected<T, RunError> r) {
    // error() may not be read on an expected that holds a value, so success becomes a text of its
    // own and shows up as a plain mismatch.
    if (r) return "no error";
    return error_text(r.error());
  }
};

TEST_F(IterTest, SourcesYieldWhatPythonYields) {
  const int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  struct Case {
    // The same source written twice: as a Python expression for the oracle and as a factory for
    // the interpreter's value, which the loop below builds and releases case by case.
    std::string python;
    std::function<Value()> make;
  };
  // The string mixes UTF-8 characters of one to four bytes, so stepping by bytes would split them.
  // The ranges near the int64 limits check that stepping doesn't overflow: the one with step
  // -9223372036854775807 yields 9223372036854775806 and then -1, and the next value would be
  // exactly the excluded stop.
  std::vector<Case> cases = {
      {"'abc\\u00e9\\u20ac\\U0001F600x'",
       [&] { return str("abc\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x"); }},
      {"''", [&] { return str(""); }},
      {"'q'", [&] { return Value::intern_string(StringId{'q'}); }},
      {"b'AB'", [&] { return bytes("AB"); }},
      {"range(0, 10, 3)", [&] { return range(0, 10, 3); }},
      {"range(10, 0, -3)", [&] { return range(10, 0, -3); }},
      {"range(5, 5)", [&] { return range(5, 5); }},
      {"range(0, 10, -1)", [&] { return range(0, 10, -1); }},
      {"range(-9223372036854775808, -9223372036854775806)", [&] { return range(kMin, kMin + 2); }},
      {"range(9223372036854775806, 9223372036854775807)", [&] { return range(kMax - 1, kMax); }},
      {"range(9223372036854775806, -9223372036854775808, -9223372036854775807)",
       [&] { return range(kMax - 1, kMin, -kMax); }},
      {"[1, 'a', (2, 3)]",
       [&] {
         return list(
             {Value::from_int(1), str("a"), tuple({Value::from_int(2), Value::from_int(3)})});
       }},
      {"(4, 5, 6)",
       [&] {
         return tuple({Value::from_int(4), Value::from_int(5), Value::from_int(6)});
       }},
  };
  // Prints one line for each input line, so answer i belongs to case i.
  std::string script = "import sys\nfor line in sys.stdin:\n    print(repr(list(eval(line))))\n";
  std::string input;
  for (auto& c : cases) input += c.python + "\n";
  auto expected = python_lines(script, input);
  // Must be fatal: an expression that raised in Python would leave fewer lines, and expected[i]
  // below would read past the end.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Value v = cases[i].make();
    EXPECT_EQ(drain(v), expected[i]) << cases[i].python;
    heap.release(v);
  }
}

// The count is INT64_MAX - INT64_MIN, which is 2^64 - 1 and fits only an unsigned 64-bit integer.
// Walking that far is impossible, so the iterator's record is set by hand to its last two steps.
// They end on INT64_MAX itself, where working out a following value would overflow.
TEST_F(IterTest, FullRangeHasTwoToTheSixtyFourMinusOneValuesAndEndsOnItsLast) {
  Value r = range(INT64_MIN, INT64_MAX);
  Value it = must(py_iter(ccx, r));
  EXPECT_EQ(length_hint(ccx, it), UINT64_MAX);
  auto& rec = std::get<RangeIteratorData>(heap.get_mut(it.as_ref()));
  rec.remaining = 2;
  rec.next = INT64_MAX - 1;
  rec.step = 1;
  EXPECT_EQ(must(py_next(ccx, it))->as_int(), INT64_MAX - 1);
  EXPECT_EQ(must(py_next(ccx, it))->as_int(), INT64_MAX);
  EXPECT_FALSE(must(py_next(ccx, it)));
  heap.release(it);
  heap.release(r);
}

TEST_F(IterTest, TypeNamesOfIterators) {
  // The string iterator's name depends on the content: "abcd" is all ASCII, while one accented
  // letter in a string of the same length gives the general name. An interned one-character string
  // follows the same rule.
  struct Case {
    Value source;
    std::string name;
  } cases[] = {
      {str("abcd"), "str_ascii_iterator"},
      {str("abc\xC3\xA9"), "str_iterator"},
      {Value::intern_string(StringId{'x'}), "str_ascii_iterator"},
      {bytes("x"), "bytes_iterator"},
      {list({}), "list_iterator"},
      {tuple({Value::from_int(1)}), "tuple_iterator"},
      {range(0, 3), "range_iterator"},
      {Value::ref(new_dict()), "dict_keyiterator"},
      {Value::ref(new_set()), "set_iterator"},
  };
  for (auto& c : cases) {
    Value it = must(py_iter(ccx, c.source));
    EXPECT_EQ(it.type_name(heap, interns), c.name);
    // An iterator is its own iterator.
    Value again = must(py_iter(ccx, it));
    // The same object comes back, but with a second reference, which is why both again and it are
    // released.
    EXPECT_TRUE(again.bits_equal(it));
    heap.release(again);
    heap.release(it);
    heap.release(c.source);
  }
}

TEST_F(IterTest, NotIterableAndNotAnIteratorTexts) {
  Value lst = list({Value::from_int(1)});
  Value sl = Value::ref(ok(heap.alloc(SliceData{})));
  struct Case {
    Value v;
    std::string iter_text, unpack_text;
  } cases[] = {
      {Value::from_int(5), "TypeError: 'int' object is not iterable",
       "TypeError: cannot unpack non-iterable int object"},
      {Value::none(), "TypeError: 'NoneType' object is not iterable",
       "TypeError: cannot unpack non-iterable NoneType object"},
      {Value::builtin(Builtins::of_function(BuiltinFunction::Len)),
       "TypeError: 'builtin_function_or_method' object is not iterable",
       "TypeError: cannot unpack non-iterable builtin_function_or_method object"},
      {sl, "TypeError: 'slice' object is not iterable",
       "TypeError: cannot unpack non-iterable slice object"},
  };
  // Three entry points must agree that the value can't be iterated; only the wording differs
  // between iterating and unpacking.
  for (auto& c : cases) {
    EXPECT_EQ(fails(py_iter(ccx, c.v)), c.iter_text);
    EXPECT_FALSE(is_iterable(heap, interns, c.v));
    EXPECT_EQ(error_text(unpack_non_iterable_error(heap, interns, c.v)), c.unpack_text);
  }
  // A list can be iterated but is not itself an iterator, so stepping it directly fails just as it
  // does for an int.
  for (Value v : {Value::from_int(5), lst}) {
    IterCursor cursor(heap, v);  // closed before `lst` is released
    EXPECT_EQ(fails(cursor.next(ccx)),
              "TypeError: '" + v.type_name(heap, interns) + "' object is not an iterator");
  }
  heap.release(lst);
  heap.release(sl);
}

TEST_F(IterTest, InstanceIterAndNext) {
  // Must stay the first class created, because gives_n below makes its instances from classes[0].
  HeapId plain_next = new_class("N", {{"__next__", Value::none()}});
  HeapId counting = new_class("Count", {});
  int left = 3;
  // Counts down through the captured variable, giving 3, 2, 1 and then StopIteration. The count
  // belongs to the test and not to the instance, so the counter can be walked only once.
  Value next_fn = fn([&](NativeCallArgs) -> std::expected<Value, RunError> {
    if (left == 0) return std::unexpected(RunError::exc(ExcType::StopIteration, std::nullopt));
    return Value::from_int(left--);
  });
  bind_name(class_ns(heap, counting), interns, "__next__", next_fn);
  Value counter = new_instance(counting);
  // Each call hands out a new reference, so the test's own reference to counter stays valid until
  // the final release.
  Value gives_counter =
      fn([&](NativeCallArgs) { return std::expected<Value, RunError>(heap.clone_value(counter)); });
  Value gives_list = fn([&](NativeCallArgs) { return std::expected<Value, RunError>(list({})); });
  Value gives_n =
      fn([&](NativeCallArgs) { return std::expected<Value, RunError>(new_instance(classes[0])); });
  // Setting __iter__ to None declares the class not iterable. It also changes the unpack error:
  // NoIter gets the "is not iterable" text, while Plain, which has no __iter__ at all, gets
  // "cannot unpack non-iterable".
  HeapId none_iter = new_class("NoIter", {{"__iter__", Value::none()}});
  HeapId list_iter = new_class("ListIter", {{"__iter__", gives_list}});
  HeapId next_none_iter = new_class("NextNone", {{"__iter__", gives_n}});
  HeapId good = new_class("Good", {{"__iter__", gives_counter}});
  (void)plain_next;

  Value a = new_instance(none_iter), b = new_instance(list_iter), c = new_instance(next_none_iter),
        d = new_instance(good), plain = new_instance(new_class("Plain", {}));
  EXPECT_EQ(fails(py_iter(ccx, a)), "TypeError: 'NoIter' object is not iterable");
  EXPECT_FALSE(is_iterable(heap, interns, a));
  EXPECT_EQ(error_text(unpack_non_iterable_error(heap, interns, a)),
            "TypeError: 'NoIter' object is not iterable");
  EXPECT_EQ(error_text(unpack_non_iterable_error(heap, interns, plain)),
            "TypeError: cannot unpack non-iterable Plain object");
  EXPECT_EQ(fails(py_iter(ccx, b)), "TypeError: iter() returned non-iterator of type 'list'");
  // N's __next__ is None, yet the result is accepted: iter() asks only whether the type has a
  // __next__, not whether it can be called. The list is refused above because it has none.
  Value accepted = must(py_iter(ccx, c));
  EXPECT_EQ(accepted.type_name(heap, interns), "N");
  heap.release(accepted);
  // A __next__ raising StopIteration ends the walk.
  EXPECT_EQ(drain(d), "[3, 2, 1]");
  {
    IterCursor cursor(heap, plain);
    EXPECT_EQ(fails(cursor.next(ccx)), "TypeError: 'Plain' object is not an iterator");
  }
  for (Value v : {a, b, c, d, plain, counter}) heap.release(v);
}

TEST_F(IterTest, CallableIteratorStopsAtSentinelOrStopIterationAndIsNotCalledAgain) {
  // In the first case 1.0 ends the walk against the sentinel 1, so the comparison is by equality
  // and not by type; that takes 3 calls and the trailing 0 is never asked for. In the second, the
  // call that raises StopIteration counts too, which makes 2.
  struct Case {
    std::vector<Value> results;  // after these, StopIteration
    Value sentinel;
    std::string items;
    int calls;
  } cases[] = {
      {{Value::from_int(3), Value::from_int(2), Value::from_float(1.0), Value::from_int(0)},
       Value::from_int(1),
       "[3, 2]",
       3},
      {{Value::from_int(3)}, Value::from_int(1), "[3]", 2},
  };
  for (auto& c : cases) {
    int calls = 0;
    Value f = fn([&](NativeCallArgs) -> std::expected<Value, RunError> {
      std::size_t i = calls++;
      if (i >= c.results.size())
        return std::unexpected(RunError::exc(ExcType::StopIteration, std::nullopt));
      return c.results[i];
    });
    Value it = Value::ref(ok(heap.alloc(CallableIteratorData{f, c.sentinel})));
    EXPECT_EQ(it.type_name(heap, interns), "callable_iterator");
    EXPECT_EQ(drain(it), c.items);
    EXPECT_EQ(calls, c.calls);
    // An ended iterator reports its end without calling the function again, so the call count must
    // not move.
    EXPECT_FALSE(must(py_next(ccx, it)));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(labels.back(), "iter(callable, sentinel)");
    heap.release(it);
  }
}

TEST_F(IterTest, MutationDuringIteration) {
  // A list that grows is walked to its new end; one that is cleared ends the walk quietly.
  Value l = list({Value::from_int(1), Value::from_int(2)});
  Value it = must(py_iter(ccx, l));
  EXPECT_EQ(must(py_next(ccx, it))->as_int(), 1);
  // The iterator looks at the list's current length at each step, so an item pushed in mid-walk is
  // still reached.
  list_push(heap, l.as_ref(), Value::from_int(9));
  EXPECT_EQ(must(py_next(ccx, it))->as_int(), 2);
  EXPECT_EQ(must(py_next(ccx, it))->as_int(), 9);
  EXPECT_FALSE(must(py_next(ccx, it)));
  heap.release(it);
  it = must(py_iter(ccx, l));
  list_at(heap, l.as_ref()).items.clear();
  EXPECT_FALSE(must(py_next(ccx, it)));
  heap.release(it);
  heap.release(l);

  // Dicts: adding or deleting raises at the next step, every step after; one of each passes.
  HeapId d = new_dict();
  for (int i = 0; i < 3; ++i) must(dict_set_item(cx, d, Value::from_int(i), Value::none()));
  Value dv = Value::ref(d);
  it = must(py_iter(ccx, dv));
  EXPECT_EQ(must(py_next(ccx, it))->as_int(), 0);
  // Removing 2 and adding 7 keeps the length at 3, so the walk goes on. Adding 8 makes it 4 and
  // each step fails. The failed steps don't move the position: once 8 is removed the same iterator
  // continues with 7.
  must(dict_pop(cx, d, Value::from_int(2)));
  must(dict_set_item(cx, d, Value::from_int(7), Value::none()));
  EXPECT_EQ(must(py_next(ccx, it))->as_int(), 1);
  must(dict_set_item(cx, d, Value::from_int(8), Value::none()));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(fails(py_next(ccx, it)), "RuntimeError: dictionary changed size during iteration");
  }
  must(dict_pop(cx, d, Value::from_int(8)));
  EXPECT_EQ(must(py_next(ccx, it))->as_int(), 7);
  EXPECT_FALSE(must(py_next(ccx, it)));
  // Once ended, a dict iterator stays ended even when the dict grows.
  must(dict_set_item(cx, d, Value::from_int(9), Value::none()));
  // The dict now holds four keys against the three it started with, but an ended iterator neither
  // raises nor yields the new 9.
  EXPECT_FALSE(must(py_next(ccx, it)));
  heap.release(it);

  // Sets raise on a size change; frozensets are never checked.
  HeapId s = new_set();
  must(set_insert_new(cx, s, Value::from_int(1)));
  it = must(py_iter(ccx, Value::ref(s)));
  must(set_insert_new(cx, s, Value::from_int(2)));
  EXPECT_EQ(fails(py_next(ccx, it)), "RuntimeError: Set changed size during iteration");
  heap.release(it);
  SetRecord fr = set_copy(heap, set_record(heap, s));
  Value frozen = Value::ref(ok(heap.alloc(FrozenSetData{std::move(fr), 0})));
  EXPECT_EQ(drain(frozen), "[1, 2]");
  heap.release(frozen);

  // A checked set walk sees a change made by a callback between steps.
  CheckedItemCursor c = CheckedItemCursor::over(heap, s);
  EXPECT_EQ(must(checked_iter_next_set(ccx, c))->as_int(), 1);
  must(set_insert_new(cx, s, Value::from_int(3)));
  EXPECT_EQ(fails(checked_iter_next_set(ccx, c)),
            "RuntimeError: Set changed size during iteration");
  c.close(heap);
  heap.release(Value::ref(s));

  // Deques: any push raises, even when the length was restored.
  DequeData dq;
  // Builds a ring that wraps: with start 3 and capacity 4, item 0 sits in slot 3 and item 1 in
  // slot 0, so the walk must give 10 and then 11.
  dq.capacity = 4;
  dq.ring = std::make_unique<Value[]>(4);
  dq.start = 3;
  dq.length = 2;
  dq.ring[3] = Value::from_int(10);
  dq.ring[0] = Value::from_int(11);
  Value deque = Value::ref(ok(heap.alloc(std::move(dq))));
  EXPECT_EQ(drain(deque), "[10, 11]");
  it = must(py_iter(ccx, deque));
  EXPECT_EQ(it.type_name(heap, interns), "_collections._deque_iterator");
  // Leaves the length at 2 and moves only the modification counter, as a push followed by a pop
  // would. A check on length alone would miss it.
  std::get<DequeData>(heap.get_mut(deque.as_ref())).modifications += 2;
  EXPECT_EQ(fails(py_next(ccx, it)), "RuntimeError: deque mutated during iteration");
  heap.release(it);
  heap.release(deque);
  heap.release(dv);
}

TEST_F(IterTest, DictWalkAfterCompactionStaysInsideTheDict) {
  // Delete one key and add another at every step: the length never changes, so the walk
  // is not stopped. When the removed entries are compacted the walk continues by position; it
  // must still end and yield only keys that are in the dict when they are yielded.
  HeapId d = new_dict();
  for (int i = 0; i < 20; ++i) must(dict_set_item(cx, d, Value::from_int(i), Value::none()));
  Value dv = Value::ref(d);
  Value it = must(py_iter(ccx, dv));
  int steps = 0;
  while (auto k = must(py_next(ccx, it))) {
    // Each step appends a key, so the end moves away as fast as the walk advances, and only
    // compaction lets the position catch up. The bound turns an endless walk into a failure.
    ASSERT_LT(++steps, 100);
    EXPECT_TRUE(must(dict_lookup(cx, d, *k)).position.has_value());
    must(dict_pop(cx, d, *k));
    // The starting keys 0 to 19 stay distinct modulo 100, so k + 100 is never already present and
    // each step really adds one key. That is why the live count is still 20 at the end.
    must(dict_set_item(cx, d, Value::from_int(k->as_int() + 100), Value::none()));
  }
  EXPECT_EQ(std::get<DictData>(heap.get(d)).dict.live, 20u);
  heap.release(it);
  heap.release(dv);
}

TEST_F(IterTest, CollectChecksMemoryBeforeTakingAnyItem) {
  ContainerWorld w(memory_limit(1'000'000));
  Value big = w.range(0, 70'000);
  Value it = must(py_iter(w.ccx, big));
  // collect takes over one reference even when it fails; the extra one keeps the iterator alive so
  // that its record can be read afterwards.
  w.heap.inc_ref(it.as_ref());
  // The check is made from the length hint, at 16 bytes an item. The reported 1,048,576 bytes are
  // 65,536 items and not the full 70,000 (1,120,000 bytes), so the amount checked up front is
  // capped.
  EXPECT_EQ(fails(collect(w.ccx, it)),
            "MemoryError: memory limit exceeded: 1048576 bytes > 1000000 bytes");
  // Nothing was consumed, which shows that the check came before the first step.
  EXPECT_EQ(std::get<RangeIteratorData>(w.heap.get(it.as_ref())).remaining, 70'000u);
  w.heap.release(it);
  Value small = w.range(0, 6'250);
  auto items = must(collect_iterable(w.ccx, small));
  EXPECT_EQ(items.size(), 6'250u);
  w.heap.release(big);
}

// A callable iterator can't tell its length, so memory is checked as the items arrive. 6,250 items
// of 16 bytes are exactly 100,000 and still pass; the next one makes 100,016 and fails. Its call
// has already happened by then, hence 6,251 calls. The sentinel -1 never matches, because the
// results count up from 0.
TEST_F(IterTest, CollectOfAnUnhintedIteratorFailsAtItem6251) {
  ContainerWorld w(memory_limit(100'000));
  int calls = 0;
  Value f = w.fn(
      [&](NativeCallArgs) { return std::expected<Value, RunError>(Value::from_int(calls++)); });
  Value it = Value::ref(ok(w.heap.alloc(CallableIteratorData{f, Value::from_int(-1)})));
  EXPECT_EQ(fails(collect(w.ccx, it)),
            "MemoryError: memory limit exceeded: 100016 bytes > 100000 bytes");
  EXPECT_EQ(calls, 6'251);
}

TEST_F(IterTest, DeadlineIsTestedOnEvery64thStep) {
  Value r = range(0, 1000);
  Value it = must(py_iter(ccx, r));
  {
    IterCursor cursor(heap, it);
    // The check falls on the 64th step, not the first: none in steps 1 to 63, one at step 64, the
    // second at step 128.
    for (int i = 0; i < 63; ++i) must(cursor.next(ccx));
    EXPECT_EQ(deadline_checks, 0);
    must(cursor.next(ccx));
    EXPECT_EQ(deadline_checks, 1);
    for (int i = 0; i < 64; ++i) must(cursor.next(ccx));
    EXPECT_EQ(deadline_checks, 2);
    // A passed deadline fails the step without taking an item.
    deadline_fails_after = 2;
    for (int i = 0; i < 63; ++i) must(cursor.next(ccx));
    // 191 of the 1000 items have been taken here, so 809 remain. Step 192 makes the third check,
    // which the fixture fails, and the count must stay the same because the deadline is tested
    // before the iterator is stepped.
    uint64_t before = std::get<RangeIteratorData>(heap.get(it.as_ref())).remaining;
    EXPECT_EQ(fails(cursor.next(ccx)), "TimeoutError: time limit");
    EXPECT_EQ(std::get<RangeIteratorData>(heap.get(it.as_ref())).remaining, before);
  }
  heap.release(it);
  heap.release(r);
}

}  // namespace
}  // namespace qor::interp::testing
