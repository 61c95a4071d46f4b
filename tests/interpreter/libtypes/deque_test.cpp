// collections.deque: eviction at both ends, rotation, insertion, the searches and their
// mutation checks, subscripts, extension (also by itself), copying, the constructor, and the
// heap charge of a growing buffer. Results are compared with python3 where CPython 3.11 agrees.

#include "lib_world.hpp"
#include "oracle.hpp"

namespace qor::interp::testing {
namespace {

using S = StaticString;

// Drives deques through their method-call, subscript, iterator and constructor functions and
// compares the rendered result or error text with python3's answer or a fixed one. method is for
// calls that must succeed and try_method turns either outcome into text; both hand over the
// argument references but only borrow the deque. A test therefore still owns its deque and gives
// it up through take, which renders and releases, or through an explicit release. Later tests look
// into DequeData directly for the length, capacity and modification counter that scans and
// iterators depend on.
Value method(LibWorld& w, Value d, S name, std::vector<Value> args,
             std::vector<std::pair<StringId, Value>> kw = {}) {
  return must(deque_call_attr(w.cx, d.as_ref(), sid(name), pack(std::move(args), std::move(kw))));
}

// Returns the error text or the rendered result, so refusals and answers can be compared in the
// same way.
std::string try_method(LibWorld& w, Value d, S name, std::vector<Value> args,
                       std::vector<std::pair<StringId, Value>> kw = {}) {
  auto r = deque_call_attr(w.cx, d.as_ref(), sid(name), pack(std::move(args), std::move(kw)));
  if (!r) return error_text(r);
  return w.take(*r);
}

Value i(int64_t x) { return Value::from_int(x); }

// `text` replaces CPython 3.11's answer where this system deliberately differs (the newer
// message texts, and insert refusing a full deque before it reads the index).
struct Case {
  // The program leaves its answer in r, except where the last call is expected to raise before
  // there is an answer.
  std::string python;
  // Repeats the Python program against a fresh world and must release everything it creates, the
  // deque included, on the error path too.
  std::function<std::string(LibWorld&)> run;
  // Empty means that python3's answer is used.
  std::string text = {};
};

// Each case pairs a Python program with the same steps on the native functions. The Python side is
// run for all cases together, before any native case starts.
TEST(Deque, MethodsAgreeWithCPython) {
  std::vector<Case> cases = {
      {"d = deque(maxlen=2); d.extend([1, 2, 3]); r = d",
       [](LibWorld& w) {
         Value d = w.deque({}, 2);
         // The third append pushes out the oldest item on the left, leaving [2, 3].
         method(w, d, S::Extend, {w.ints({1, 2, 3})});
         return w.take(d);
       }},
      {"d = deque(maxlen=2); d.extend([1, 2, 3]); d.appendleft(0); r = d",
       [](LibWorld& w) {
         Value d = w.deque({}, 2);
         method(w, d, S::Extend, {w.ints({1, 2, 3})});
         // Adding on the left evicts on the right: [2, 3] becomes [0, 2].
         method(w, d, S::Appendleft, {i(0)});
         return w.take(d);
       }},
      {"d = deque([1, 2, 3], maxlen=3); d.extendleft([7, 8]); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)}, 3);
         // Items go in one at a time, each evicting from the right: 7 gives [7, 1, 2], then 8
         // gives [8, 7, 1].
         method(w, d, S::Extendleft, {w.ints({7, 8})});
         return w.take(d);
       }},
      {"d = deque(maxlen=0); d.append(1); d.appendleft(2); r = d",
       [](LibWorld& w) {
         Value d = w.deque({}, 0);
         // With a maximum length of zero, both appends succeed and store nothing.
         method(w, d, S::Append, {i(1)});
         method(w, d, S::Appendleft, {i(2)});
         return w.take(d);
       }},
      {"d = deque([1, 2, 3, 4, 5]); d.rotate(-1); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3), i(4), i(5)});
         // A negative count moves items from the left end to the right, giving [2, 3, 4, 5, 1].
         method(w, d, S::Rotate, {i(-1)});
         return w.take(d);
       }},
      {"d = deque([1, 2, 3, 4, 5]); d.rotate(7); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3), i(4), i(5)});
         // The count is taken modulo the length: 7 on five items is 2 steps to the right, giving
         // [4, 5, 1, 2, 3].
         method(w, d, S::Rotate, {i(7)});
         return w.take(d);
       }},
      {"d = deque([1, 2, 3]); d.rotate(); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         // Without an argument the count is 1, giving [3, 1, 2].
         method(w, d, S::Rotate, {});
         return w.take(d);
       }},
      {"d = deque([1, 2, 3]); d.rotate(-9000000000000000000); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         // The count is a multiple of 3, so the order does not change. It must be reduced modulo
         // the length first, since moving items one step at a time would never finish in practice.
         method(w, d, S::Rotate, {i(-9000000000000000000)});
         return w.take(d);
       }},
      {"d = deque([1, 2, 3]); d.rotate('a'); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         std::string e = try_method(w, d, S::Rotate, {w.str("a")});
         w.heap.release(d);
         return e;
       }},
      {"d = deque([1, 2, 3]); d.rotate(2**70); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         // 2**70 does not fit in 64 bits, so the count is refused, not reduced modulo the length.
         std::string e = try_method(w, d, S::Rotate, {w.big("1180591620717411303424")});
         w.heap.release(d);
         return e;
       }},
      {"d = deque([1, 2], maxlen=2); d.insert('x', 9); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2)}, 2);
         std::string e = try_method(w, d, S::Insert, {w.str("x"), i(9)});
         w.heap.release(d);
         return e;
       },
       "IndexError: deque already at its maximum size"},
      {"d = deque([1, 2, 3]); d.insert(-10, 0); d.insert(10, 4); d.insert(2, 'm'); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         // Indexes beyond either end are clamped: -10 inserts at the front and 10 at the back.
         // With [0, 1, 2, 3, 4] in place, index 2 puts 'm' between 1 and 2.
         method(w, d, S::Insert, {i(-10), i(0)});
         method(w, d, S::Insert, {i(10), i(4)});
         method(w, d, S::Insert, {i(2), w.str("m")});
         return w.take(d);
       }},
      {"d = deque([1, 2]); d.extendleft([3, 4]); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2)});
         // Pushing left one by one reverses the source, giving [4, 3, 1, 2].
         method(w, d, S::Extendleft, {w.ints({3, 4})});
         return w.take(d);
       }},
      {"d = deque([1, 2]); d.extend(d); d.extendleft(d); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2)});
         // The deque is its own argument, so it needs a second reference for the call to use up.
         // The items must be those present at the start, because the source grows as it is read:
         // extend gives [1, 2, 1, 2], and extendleft then puts 2, 1, 2, 1 in front of that.
         method(w, d, S::Extend, {w.heap.clone_value(d)});
         method(w, d, S::Extendleft, {w.heap.clone_value(d)});
         return w.take(d);
       }},
      {"r = deque([1, 1.0, True]).count(1)",
       [](LibWorld& w) {
         Value d = w.deque({i(1), Value::from_float(1.0), Value::from_bool(true)});
         // 1, 1.0 and True are equal to each other, so the count is 3.
         std::string s = try_method(w, d, S::Count, {i(1)});
         w.heap.release(d);
         return s;
       }},
      {"r = (deque([1, 2, 3]).index(3, -1), deque([1, 2, 3]).index(2, -100, 100), "
       "deque([1, 2, 3]).index(1, True))",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         // A start of -1 counts from the end and means position 2, where 3 is found. A start of
         // -100 is clamped to 0, and True acts as 1, so the last search skips the only 1. Python
         // would raise there without building the tuple, hence the fixed text.
         std::string a = try_method(w, d, S::Index, {i(3), i(-1)});
         std::string b = try_method(w, d, S::Index, {i(2), i(-100), i(100)});
         std::string c = try_method(w, d, S::Index, {i(1), Value::from_bool(true)});
         w.heap.release(d);
         return "(" + a + ", " + b + ", " + c + ")";
       },
       "(2, 1, ValueError: deque.index(x): x not in deque)"},
      {"r = deque([1, 2, 3]).index(3, 0, 2)",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         // The stop is exclusive: the search covers positions 0 and 1, while 3 sits at position 2.
         std::string s = try_method(w, d, S::Index, {i(3), i(0), i(2)});
         w.heap.release(d);
         return s;
       },
       "ValueError: deque.index(x): x not in deque"},
      {"r = deque([1, 2, 3]).index(1, None)",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         std::string s = try_method(w, d, S::Index, {i(1), Value::none()});
         w.heap.release(d);
         return s;
       }},
      {"r = deque([1, 2, 3]).index(2, 2**70)",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         // A start too large for 64 bits is clamped to the end instead of being refused, so the
         // search is empty and the item is reported as not found. rotate treats the same number as
         // an error.
         std::string s = try_method(w, d, S::Index, {i(2), w.big("1180591620717411303424")});
         w.heap.release(d);
         return s;
       },
       "ValueError: deque.index(x): x not in deque"},
      {"d = deque([1, 2, 3, 2]); d.remove(2); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3), i(2)});
         // Only the first match goes, leaving [1, 3, 2].
         method(w, d, S::Remove, {i(2)});
         return w.take(d);
       }},
      {"d = deque([1]); d.remove(5); r = d",
       [](LibWorld& w) {
         Value d = w.deque({i(1)});
         std::string s = try_method(w, d, S::Remove, {i(5)});
         w.heap.release(d);
         return s;
       },
       "ValueError: deque.remove(x): x not in deque"},
      {"d = deque([1, 2, 3]); r = (d.pop(), d.popleft(), d)",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         // Kept in locals because the order matters: 3 is popped on the right, then 1 on the left,
         // and only then is the remaining deque([2]) rendered.
         std::string a = w.take(method(w, d, S::Pop, {}));
         std::string b = w.take(method(w, d, S::Popleft, {}));
         return "(" + a + ", " + b + ", " + w.take(d) + ")";
       }},
      {"r = deque().popleft()",
       [](LibWorld& w) {
         Value d = w.deque({});
         std::string s = try_method(w, d, S::Popleft, {});
         w.heap.release(d);
         return s;
       }},
      {"d = deque([1, 2, 3]); d.pop(1)",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         std::string s = try_method(w, d, S::Pop, {i(1)});
         w.heap.release(d);
         return s;
       }},
      {"d = deque([1, 2, 3]); d.clear(a=1)",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3)});
         std::string s = try_method(w, d, S::Clear, {}, {{w.name("a"), i(1)}});
         w.heap.release(d);
         return s;
       }},
      {"d = deque(); d.append(1, 2)",
       [](LibWorld& w) {
         Value d = w.deque({});
         std::string s = try_method(w, d, S::Append, {i(1), i(2)});
         w.heap.release(d);
         return s;
       }},
      {"d = deque([1, 2, 3, 4], maxlen=5); d.reverse(); c = d.copy(); c.append(9); r = (d, c)",
       [](LibWorld& w) {
         Value d = w.deque({i(1), i(2), i(3), i(4)}, 5);
         method(w, d, S::Reverse, {});
         Value c = method(w, d, S::Copy, {});
         // The copy keeps the bound of 5, so the fifth item fits without eviction. It must have
         // storage of its own, since d is rendered afterwards without the 9.
         method(w, c, S::Append, {i(9)});
         return "(" + w.take(d) + ", " + w.take(c) + ")";
       }},
      {"d = deque([1]); d.sort()",
       [](LibWorld& w) {
         Value d = w.deque({i(1)});
         std::string s = try_method(w, d, S::Sort, {});
         w.heap.release(d);
         return s;
       }},
  };
  std::vector<std::string> programs;
  for (const Case& c : cases) programs.push_back(c.python);
  auto expected = python_results(programs, "from collections import deque");
  // The loop below indexes both vectors with the same k, so a short answer has to stop the test
  // here.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    LibWorld w;
    const std::string& want = cases[k].text.empty() ? expected[k] : cases[k].text;
    EXPECT_EQ(cases[k].run(w), want) << cases[k].python;
  }
}

// The searched item runs a callback when it is compared, and here that callback pushes 7 onto the
// deque being scanned. The scan has to notice after the comparison, because the push may have
// moved the storage it was reading.
TEST(Deque, EqualityThatMutatesTheDequeStopsTheScans) {
  struct Scan {
    S method;
    const char* text;
  };
  // remove reports IndexError, count and index RuntimeError (CPython 3.11 agrees).
  for (Scan s : {Scan{S::Remove, "IndexError: deque mutated during iteration"},
                 Scan{S::Count, "RuntimeError: deque mutated during iteration"},
                 Scan{S::Index, "RuntimeError: deque mutated during iteration"}}) {
    LibWorld w;
    Value d = w.deque({i(1), i(2)});
    HeapId did = d.as_ref();
    // Captures the heap id and not a reference to the deque data, so each comparison looks the
    // deque up afresh.
    Value x = w.item([&w, did] { (void)deque_push_back(w.heap, did, Value::from_int(7)); });
    // The call uses up one reference to x, and the test releases its own afterwards.
    w.heap.inc_ref(x.as_ref());
    std::string got = try_method(w, d, s.method, {x});
    EXPECT_EQ(got, s.text);
    EXPECT_EQ(w.eq_calls, 1);  // stopped before the second item
    w.heap.release(x);
    w.heap.release(d);
  }
  // Checks the fixed texts above against python3, so the exception types used by the three methods
  // are not just assumed.
  auto py = python_lines(
      "from collections import deque\n"
      "class X:\n"
      "    def __eq__(self, o):\n"
      "        d.append(7); return False\n"
      "for m in ('remove', 'count', 'index'):\n"
      "    d = deque([1, 2])\n"
      "    try: getattr(d, m)(X())\n"
      "    except Exception as e: print(type(e).__name__ + ': ' + str(e))\n",
      "");
  EXPECT_EQ(py, (std::vector<std::string>{"IndexError: deque mutated during iteration",
                                          "RuntimeError: deque mutated during iteration",
                                          "RuntimeError: deque mutated during iteration"}));
}

TEST(Deque, RemoveAfterAMatchingComparisonThatMutatedIsStillRefused) {
  LibWorld w;
  Value d = w.deque({i(1), i(2)});
  HeapId did = d.as_ref();
  // The second argument makes the comparison report a match. By then the callback has pushed 0 to
  // the front, so the matching position 0 holds a different item, and deleting there would remove
  // the wrong one. The mutation check must therefore come before the match is acted on, and the
  // deque keeps all three items.
  Value x = w.item([&w, did] { (void)deque_push_front(w.heap, did, Value::from_int(0)); }, true);
  EXPECT_EQ(try_method(w, d, S::Remove, {x}), "IndexError: deque mutated during iteration");
  EXPECT_EQ(w.take(d), "deque([0, 1, 2])");
}

TEST(Deque, ComparisonErrorsPassUp) {
  LibWorld w;
  w.eq_raises = true;
  // The item whose comparison raises comes first, so each scan fails at once. The same deque
  // serves all three calls, which shows that a failed scan leaves it usable.
  Value d = w.deque({w.item(), i(2)});
  EXPECT_EQ(try_method(w, d, S::Count, {i(5)}), "ValueError: eq failed");
  EXPECT_EQ(try_method(w, d, S::Remove, {i(5)}), "ValueError: eq failed");
  EXPECT_EQ(try_method(w, d, S::Index, {i(5)}), "ValueError: eq failed");
  w.heap.release(d);
}

TEST(Deque, Subscripts) {
  LibWorld w;
  Value d = w.deque({i(10), i(20), i(30)});
  HeapId id = d.as_ref();
  struct Row {
    Value index;
    const char* want;
  };
  HeapId slice = ok(w.heap.alloc(SliceData{1, 2, std::nullopt}));
  Value big = w.big("1180591620717411303424");
  Value text = w.str("a");
  // True acts as index 1. An integer too large for 64 bits is an IndexError, unlike a value of the
  // wrong type, which is a TypeError, and the float 1.0 counts as the wrong type although it is a
  // whole number.
  std::vector<Row> rows = {
      {i(-1), "30"},
      {Value::from_bool(true), "20"},
      {i(3), "IndexError: deque index out of range"},
      {i(-4), "IndexError: deque index out of range"},
      {Value::ref(slice), "TypeError: sequence index must be integer, not 'slice'"},
      {big, "IndexError: cannot fit 'int' into an index-sized integer"},
      {text, "TypeError: sequence index must be integer, not 'str'"},
      {Value::from_float(1.0), "TypeError: sequence index must be integer, not 'float'"},
  };
  for (const Row& r : rows) {
    // Reading only borrows the index, so the slice, the big integer and the string are released
    // once at the end of the test.
    auto got = deque_getitem(w.cx, id, r.index);
    EXPECT_EQ(got ? w.take(*got) : error_text(got), r.want);
  }
  // Copied before the store, to show that assigning to an item does not move the counter that
  // iterators check. Index -3 on three items is position 0.
  uint64_t before = std::get<DequeData>(w.heap.get(id)).modifications;
  must(deque_setitem(w.cx, id, i(-3), w.str("first")));
  EXPECT_EQ(std::get<DequeData>(w.heap.get(id)).modifications, before);
  Value kept = w.str("kept");
  // The store takes over the value even when it refuses the index, so the test needs a reference
  // of its own to look at the count.
  w.heap.inc_ref(kept.as_ref());
  EXPECT_EQ(error_text(deque_setitem(w.cx, id, i(5), kept)),
            "IndexError: deque index out of range");
  EXPECT_EQ(w.heap.refcount(kept.as_ref()), 1u);  // the refused value was released
  EXPECT_EQ(w.render(d), "deque(['first', 20, 30])");
  EXPECT_EQ(w.render(*deque_getattr(w.heap, id, "maxlen")), "None");
  // Only data attributes are found here; methods such as append go through deque_call_attr.
  EXPECT_FALSE(deque_getattr(w.heap, id, "append"));
  for (Value v : {Value::ref(slice), big, text, kept, d}) w.heap.release(v);
}

TEST(Deque, IteratorsSeeAppendButNotReverseOrItemAssignment) {
  LibWorld w;
  Value d = w.deque({i(1), i(2), i(3)});
  Value it = must(w.iter(d));
  // Moves the iterator past position 0 before the deque is changed.
  must(w.next(it));
  method(w, d, S::Reverse, {});
  must(deque_setitem(w.cx, d.as_ref(), i(0), i(5)));
  // Reversing gives [3, 2, 1] and the store makes it [5, 2, 1]. The iterator goes on by position,
  // so it reads 2 at position 1 and raises no error.
  EXPECT_EQ(w.take(*must(w.next(it))), "2");
  method(w, d, S::Append, {i(4)});
  method(w, d, S::Pop, {});  // the length is back, the counter is not
  EXPECT_EQ(error_text(w.next(it)), "RuntimeError: deque mutated during iteration");
  w.heap.release(it);
  w.heap.release(d);
}

TEST(Deque, RingStaysInOrderAcrossGrowthAndWrapping) {
  LibWorld w;
  Value d = w.deque({});
  HeapId id = d.as_ref();
  // Pushes at both ends wrap the ring before it grows; the order is checked against a model.
  std::vector<int64_t> model;
  for (int64_t k = 0; k < 100; ++k) {
    if (k % 3 == 0) {
      // Every third push goes to the front, so the first item keeps moving backwards round the
      // ring while the others extend the back.
      must(deque_push_front(w.heap, id, i(k)));
      model.insert(model.begin(), k);
    } else {
      must(deque_push_back(w.heap, id, i(k)));
      model.push_back(k);
    }
    if (k % 7 == 6) {
      w.heap.release(method(w, d, S::Popleft, {}));
      model.erase(model.begin());
    }
    if (k % 11 == 10) {
      // The position is at most 4, which is always within the deque by this point. The value -k is
      // negative and so equals no other item, which means remove must find exactly the one just
      // inserted.
      method(w, d, S::Insert, {i(k % 5), i(-k)});
      model.insert(model.begin() + (k % 5), -k);
      method(w, d, S::Remove, {i(-k)});
      model.erase(model.begin() + (k % 5));
    }
  }
  const DequeData& q = std::get<DequeData>(w.heap.get(id));
  // The loop below reads the deque by the model's positions, so the lengths must agree first.
  // After 100 pushes and 14 pops, both hold 86 items.
  ASSERT_EQ(q.length, model.size());
  for (std::size_t k = 0; k < model.size(); ++k) EXPECT_EQ(deque_item(q, k).as_int(), model[k]);
  // 86 items do not fit in 64 slots, so the capacity is the next power of two. The temporary
  // inserts must not push it further.
  EXPECT_EQ(q.capacity, 128u);
  w.heap.release(d);
}

// The string is held once by the deque and once by the test, so a count of 1 after clear shows
// that the deque gave up its share.
TEST(Deque, ClearReleasesEveryItemAndKeepsTheFlag) {
  LibWorld w;
  Value s = w.str("held");
  w.heap.inc_ref(s.as_ref());
  Value d = w.deque({s, i(1)});
  method(w, d, S::Clear, {});
  EXPECT_EQ(w.heap.refcount(s.as_ref()), 1u);
  const DequeData& q = std::get<DequeData>(w.heap.get(d.as_ref()));
  EXPECT_EQ(q.length, 0u);
  // The flag stays set although no references are left in the deque.
  EXPECT_TRUE(q.holds_refs);
  // Building the deque does not count as a modification, and clear counts once, however many items
  // it drops.
  EXPECT_EQ(q.modifications, 1u);
  method(w, d, S::Clear, {});
  // Clearing an empty deque changes nothing, so the counter stays where it was.
  EXPECT_EQ(std::get<DequeData>(w.heap.get(d.as_ref())).modifications, 1u);
  w.heap.release(s);
  w.heap.release(d);
}

TEST(Deque, ConstructorAgreesWithCPython) {
  struct Row {
    std::string python;
    // A function, because the arguments are heap values and have to be made in the world of their
    // own row.
    std::function<ArgValues(LibWorld&)> args;
  };
  std::vector<Row> rows = {
      {"r = deque([1, 2, 3], 2)",
       [](LibWorld& w) {
         return pack({w.ints({1, 2, 3}), i(2)});
       }},
      {"r = deque(maxlen=None)",
       [](LibWorld&) {
         return pack({}, {{sid(S::Maxlen), Value::none()}});
       }},
      {"r = deque([1], True)",
       [](LibWorld& w) {
         return pack({w.ints({1}), Value::from_bool(true)});
       }},
      {"r = deque([], 2, 3)",
       [](LibWorld& w) {
         return pack({w.ints({}), i(2), i(3)});
       }},
      {"r = deque([], 'a')",
       [](LibWorld& w) {
         return pack({w.ints({}), w.str("a")});
       }},
      {"r = deque([], 1.5)",
       [](LibWorld& w) {
         return pack({w.ints({}), Value::from_float(1.5)});
       }},
      {"r = deque([], -1)",
       [](LibWorld& w) {
         return pack({w.ints({}), i(-1)});
       }},
      {"r = deque([], 2**70)",
       [](LibWorld& w) {
         return pack({w.ints({}), w.big("1180591620717411303424")});
       }},
      {"r = deque(5)", [](LibWorld&) { return pack({i(5)}); }},
  };
  std::vector<std::string> programs;
  for (const Row& r : rows) programs.push_back(r.python);
  auto expected = python_results(programs, "from collections import deque");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    LibWorld w;
    auto got = deque_construct(w.cx, rows[k].args(w));
    // Success and failure are compared alike, so the refusals must match python3 in exception type
    // and wording.
    EXPECT_EQ(got ? w.take(*got) : error_text(got), expected[k]) << rows[k].python;
  }
}

TEST(Deque, ExtendChecksTheHintAndTheDeadline) {
  LibWorld w(memory_limit(100'000));
  Value d = w.deque({});
  // Makes the iterable claim a million items although it has three. At 16 bytes each that is
  // 16,000,000 bytes, so the call must fail on the hint alone, and next_calls staying at 0 shows
  // that no item was read.
  w.extra_hint = [](Value) -> uint64_t { return 1'000'000; };
  Value l = w.ints({1, 2, 3});
  // Each extension uses up one reference to the list, and the list is needed again for the bounded
  // deque.
  w.heap.inc_ref(l.as_ref());
  EXPECT_EQ(error_text(deque_extend_from(w.cx, d.as_ref(), l, false)),
            "MemoryError: memory limit exceeded: 16000000 bytes > 100000 bytes");
  EXPECT_EQ(w.next_calls, 0);
  w.heap.release(d);

  // A bound lowers the hint below the check.
  Value bounded = w.deque({}, 10);
  w.heap.inc_ref(l.as_ref());
  must(deque_extend_from(w.cx, bounded.as_ref(), l, false));
  EXPECT_EQ(w.take(bounded), "deque([1, 2, 3], maxlen=10)");
  w.heap.release(l);

  LibWorld t;
  std::vector<Value> many;
  for (int k = 0; k < 200; ++k) many.push_back(i(k));
  Value big_list = t.list(std::move(many));
  Value e = t.deque({});
  // Two deadline checks pass and the third fails. The length of 191 agrees with a check at every
  // 64th item, made before the push: the third falls on item 192.
  t.deadline_fails_after = 2;
  EXPECT_EQ(error_text(deque_extend_from(t.cx, e.as_ref(), big_list, false)),
            "TimeoutError: time limit");
  EXPECT_EQ(std::get<DequeData>(t.heap.get(e.as_ref())).length, 191u);  // pushed so far stay
  t.heap.release(e);
}

TEST(Deque, GrowthIsChargedToTheHeap) {
  LibWorld w(memory_limit(200'000));
  Value d = w.deque({});
  std::optional<RunError> failure;
  // Declared outside the loop because the number of pushes that succeeded is checked after it.
  std::size_t pushed = 0;
  // The bound only keeps the loop finite. 100,000 items of 16 bytes would need 1.6 MB, far above
  // the limit, so growth that is charged has to fail earlier.
  for (; pushed < 100'000; ++pushed) {
    auto r = deque_push_back(w.heap, d.as_ref(), i(1));
    if (!r) {
      failure = std::move(r.error());
      break;
    }
  }
  // Stops the test if every push succeeded, since the lines below read the stored error.
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->is_catchable());
  EXPECT_EQ(failure->exc_type(), ExcType::MemoryError);
  EXPECT_LT(pushed * 16, 200'000u);
  // The refused growth must not stay on the account, so the total is still within the limit after
  // the failure.
  EXPECT_LE(w.heap.live_bytes(), 200'000u);
  w.heap.release(d);
}

}  // namespace
}  // namespace qor::interp::testing
