// The itertools kinds: construction with its validation texts and the items each kind yields,
// compared with python3; chain's exhaustion after an iter() error, takewhile staying ended,
// islice never taking an item past its stop, the recursion guard of nested steps, the time
// test of searching steps, and the heap charge of what a cycle saves.

#include "lib_world.hpp"
#include "oracle.hpp"

namespace qor::interp::testing {
namespace {

using K = ItertoolsKind;

Value i(int64_t x) { return Value::from_int(x); }

// Arguments are handed over to the call: callers do not release them afterwards, so a caller that
// still needs an argument must take an extra reference first.
std::expected<Value, RunError> make(LibWorld& w, K kind, std::vector<Value> args,
                                    std::vector<std::pair<StringId, Value>> kw = {}) {
  return itertools_call(w.cx, kind, pack(std::move(args), std::move(kw)));
}

// The first `limit` items, or the error text of construction or of a step.
std::string items(LibWorld& w, std::expected<Value, RunError> it, std::size_t limit = 50) {
  // A failed construction and a failed step come back as the same kind of string, so one row can
  // compare either with what Python raised.
  if (!it) return error_text(it);
  std::vector<Value> out;
  std::string error;
  // The limit keeps endless kinds such as count and cycle from running forever. It also plays the
  // part of Python's islice(..., n): with limit 3 exactly three steps are taken and no fourth is
  // tried.
  while (out.size() < limit) {
    auto v = w.next(*it);
    if (!v) {
      error = error_text(v);
      break;
    }
    // An empty optional inside a successful result means the iterator has ended, which is distinct
    // from the error handled above.
    if (!*v) break;
    out.push_back(**v);
  }
  // This gives up the caller's reference to the iterator, so a caller that wants to use it again
  // must call inc_ref before passing it in.
  w.heap.release(*it);
  // After an error the items gathered so far are dropped and only the text is returned, as a
  // Python list() that raises gives no partial list.
  if (!error.empty()) {
    for (Value v : out) w.heap.release(v);
    return error;
  }
  return w.render_all(std::move(out));
}

// The bound is captured by value because the function object is called long after this helper has
// returned. The argument is read as an int, so the sources used with it hold ints only.
Value lt(LibWorld& w, int64_t bound) {
  return w.function([bound](std::vector<Value> a) -> std::expected<Value, RunError> {
    return Value::from_bool(a[0].as_int() < bound);
  });
}

// Builds a real list of 0 to n-1, matching list(range(n)) in the Python programs.
Value ints_range(LibWorld& w, int64_t n) {
  std::vector<Value> v;
  for (int64_t k = 0; k < n; ++k) v.push_back(i(k));
  return w.list(std::move(v));
}

// `text` replaces CPython 3.11's answer where this system deliberately differs: in the two-
// and three-index forms of islice both start and stop report the indices text.
struct Case {
  // The program must leave its answer in r, written so that its text equals what run builds by
  // hand, including the brackets of a tuple of lists.
  std::string python;
  std::function<std::string(LibWorld&)> run;
  // Empty means Python's own answer is the expected one; a non-empty text takes its place.
  std::string text = {};
};

TEST(Itertools, KindsAgreeWithCPython) {
  std::vector<Case> cases = {
      {"r = list(islice(count(2.5, 0.5), 3))",
       [](LibWorld& w) {
         return items(w, make(w, K::Count, {Value::from_float(2.5), Value::from_float(0.5)}), 3);
       }},
      {"r = list(islice(count(True), 3))",
       [](LibWorld& w) { return items(w, make(w, K::Count, {Value::from_bool(true)}), 3); }},
      {"r = list(islice(count(0, 1.5), 3))",
       [](LibWorld& w) {
         // The start is yielded before any step is added, so the int 0 comes first and floats
         // follow: 0, 1.5, 3.0.
         return items(w, make(w, K::Count, {i(0), Value::from_float(1.5)}), 3);
       }},
      {"r = list(islice(count(2**63 - 2), 3))",
       [](LibWorld& w) { return items(w, make(w, K::Count, {i(INT64_MAX - 1)}), 3); }},
      {"r = list(islice(count(step=-2), 3))",
       [](LibWorld& w) {
         return items(w, make(w, K::Count, {}, {{w.name("step"), i(-2)}}), 3);
       }},
      {"r = count('a')", [](LibWorld& w) { return items(w, make(w, K::Count, {w.str("a")})); }},
      {"r = count(1, None)",
       [](LibWorld& w) {
         return items(w, make(w, K::Count, {i(1), Value::none()}));
       }},
      {"r = list(repeat('x', 3))",
       [](LibWorld& w) {
         return items(w, make(w, K::Repeat, {w.str("x"), i(3)}));
       }},
      {"r = (list(repeat('x', -3)), list(repeat('x', 0)), list(repeat('x', True)))",
       [](LibWorld& w) {
         // A negative count behaves as zero and yields an empty list, while True counts as 1 and
         // yields one 'x'.
         return "(" + items(w, make(w, K::Repeat, {w.str("x"), i(-3)})) + ", " +
                items(w, make(w, K::Repeat, {w.str("x"), i(0)})) + ", " +
                items(w, make(w, K::Repeat, {w.str("x"), Value::from_bool(true)})) + ")";
       }},
      {"r = list(islice(repeat(7), 4))",
       [](LibWorld& w) { return items(w, make(w, K::Repeat, {i(7)}), 4); }},
      {"r = repeat('x', None)",
       [](LibWorld& w) {
         return items(w, make(w, K::Repeat, {w.str("x"), Value::none()}));
       }},
      {"r = repeat('x', 2**70)",
       [](LibWorld& w) {
         // The literal is 2**70 in decimal, too wide for a 64-bit count, so this row compares the
         // overflow error.
         return items(w, make(w, K::Repeat, {w.str("x"), w.big("1180591620717411303424")}));
       }},
      {"r = (list(pairwise([1])), list(pairwise([1, 2, 3])))",
       [](LibWorld& w) {
         // A pair needs two items: [1] yields nothing, and [1, 2, 3] yields (1, 2) and (2, 3).
         return "(" + items(w, make(w, K::Pairwise, {w.ints({1})})) + ", " +
                items(w, make(w, K::Pairwise, {w.ints({1, 2, 3})})) + ")";
       }},
      {"r = pairwise(5)", [](LibWorld& w) { return items(w, make(w, K::Pairwise, {i(5)})); }},
      {"r = list(compress('ABCDEF', [1, 0, 1, 0, 1, 1]))",
       [](LibWorld& w) {
         return items(w, make(w, K::Compress, {w.str("ABCDEF"), w.ints({1, 0, 1, 0, 1, 1})}));
       }},
      {"r = list(compress(data='ABCDEF', selectors=[1, 1]))",
       [](LibWorld& w) {
         // Two selectors against six letters: the shorter input ends the result, leaving A and B.
         // Both arguments go in by keyword.
         return items(
             w, make(w, K::Compress, {},
                     {{w.name("data"), w.str("ABCDEF")}, {w.name("selectors"), w.ints({1, 1})}}));
       }},
      {"r = compress([1], 5)",
       [](LibWorld& w) {
         return items(w, make(w, K::Compress, {w.ints({1}), i(5)}));
       }},
      {"r = list(islice(list(range(10)), 2, 8, 3))",
       [](LibWorld& w) {
         // Start 2 and step 3 pick items 2 and 5; the next would be 8, which the exclusive stop
         // rules out.
         return items(w, make(w, K::Islice, {ints_range(w, 10), i(2), i(8), i(3)}));
       }},
      {"r = list(islice(list(range(10)), 3, None))",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {ints_range(w, 10), i(3), Value::none()}));
       }},
      {"r = list(islice(list(range(10)), None, 2, None))",
       [](LibWorld& w) {
         // None as start means 0 and None as step means 1, so the result is [0, 1].
         return items(w,
                      make(w, K::Islice, {ints_range(w, 10), Value::none(), i(2), Value::none()}));
       }},
      {"r = list(islice(list(range(10)), True, 4, True))",
       [](LibWorld& w) {
         // Bools are accepted as indices with the value 1, giving [1, 2, 3].
         return items(
             w, make(w, K::Islice,
                     {ints_range(w, 10), Value::from_bool(true), i(4), Value::from_bool(true)}));
       }},
      {"r = islice([], -1)",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {w.ints({}), i(-1)}));
       }},
      {"r = islice([], 'a')",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {w.ints({}), w.str("a")}));
       }},
      {"r = islice([], 2**70)",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {w.ints({}), w.big("1180591620717411303424")}));
       }},
      {"r = islice([], 0, -1)",
       [](LibWorld& w) {
         // The only row that sets its own expected text; the Python program still runs, but its
         // answer is not compared.
         return items(w, make(w, K::Islice, {w.ints({}), i(0), i(-1)}));
       },
       "ValueError: Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize."},
      {"r = islice([], 'a', 1)",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {w.ints({}), w.str("a"), i(1)}));
       }},
      {"r = islice([], 0, 5, 0)",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {w.ints({}), i(0), i(5), i(0)}));
       }},
      {"r = islice([], 0, 5, False)",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {w.ints({}), i(0), i(5), Value::from_bool(false)}));
       }},
      {"r = islice([], 0, 5, -2)",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {w.ints({}), i(0), i(5), i(-2)}));
       }},
      {"r = islice(5, 1)",
       [](LibWorld& w) {
         return items(w, make(w, K::Islice, {i(5), i(1)}));
       }},
      {"r = islice(5, -1)",
       [](LibWorld& w) {
         // Both arguments are bad here, so the row pins down which of the two checks reports
         // first.
         return items(w, make(w, K::Islice, {i(5), i(-1)}));
       }},
      {"r = (list(chain()), list(chain([1, 2], [], (3,))))",
       [](LibWorld& w) {
         return "(" + items(w, make(w, K::Chain, {})) + ", " +
                items(w, make(w, K::Chain, {w.ints({1, 2}), w.ints({}), w.tuple({i(3)})})) + ")";
       }},
      {"r = chain([1], a=1)",
       [](LibWorld& w) {
         return items(w, make(w, K::Chain, {w.ints({1})}, {{w.name("a"), i(1)}}));
       }},
      {"r = (list(cycle([])), list(islice(cycle('ab'), 5)))",
       [](LibWorld& w) {
         // A cycle over nothing ends at once instead of searching forever; over 'ab' the limit of
         // 5 gives a, b, a, b, a.
         return "(" + items(w, make(w, K::Cycle, {w.ints({})})) + ", " +
                items(w, make(w, K::Cycle, {w.str("ab")}), 5) + ")";
       }},
      {"r = list(takewhile(lambda x: x < 3, [1, 2, 3, 1]))",
       [](LibWorld& w) {
         return items(w, make(w, K::TakeWhile, {lt(w, 3), w.ints({1, 2, 3, 1})}));
       }},
      {"r = list(dropwhile(lambda x: x < 3, [1, 2, 3, 1]))",
       [](LibWorld& w) {
         // The last 1 is below 3 but is still yielded, because the predicate no longer matters
         // once an item has failed it: the result is [3, 1].
         return items(w, make(w, K::DropWhile, {lt(w, 3), w.ints({1, 2, 3, 1})}));
       }},
      {"r = list(filterfalse(None, [0, 1, '', 'a']))",
       [](LibWorld& w) {
         // With None as the predicate the truth of each item decides, so the falsy 0 and '' are
         // kept.
         return items(w, make(w, K::FilterFalse,
                              {Value::none(), w.list({i(0), i(1), w.str(""), w.str("a")})}));
       }},
      {"r = list(filterfalse(lambda x: x < 3, [1, 5, 2, 4]))",
       [](LibWorld& w) {
         return items(w, make(w, K::FilterFalse, {lt(w, 3), w.ints({1, 5, 2, 4})}));
       }},
      {"r = list(starmap(pow, [(2, 3), (3, 2)]))",
       [](LibWorld& w) {
         // Plays the part of Python's pow for small non-negative exponents: (2, 3) gives 8 and (3,
         // 2) gives 9.
         Value pow = w.function([](std::vector<Value> a) -> std::expected<Value, RunError> {
           int64_t r = 1;
           for (int64_t k = 0; k < a[1].as_int(); ++k) r *= a[0].as_int();
           return i(r);
         });
         return items(
             w, make(w, K::StarMap, {pow, w.list({w.tuple({i(2), i(3)}), w.tuple({i(3), i(2)})})}));
       }},
      {"r = list(starmap(lambda *a: len(a), [(), (1,), [1, 2, 3]]))",
       [](LibWorld& w) {
         Value count = w.function([](std::vector<Value> a) -> std::expected<Value, RunError> {
           return i(static_cast<int64_t>(a.size()));
         });
         // Each item is unpacked into separate arguments, whether it is a tuple or a list, and an
         // empty tuple means a call with none: 0, 1, 3.
         return items(w, make(w, K::StarMap,
                              {count, w.list({w.tuple({}), w.tuple({i(1)}), w.ints({1, 2, 3})})}));
       }},
      {"r = list(starmap(pow, [5]))",
       [](LibWorld& w) {
         Value f = w.function(
             [](std::vector<Value>) -> std::expected<Value, RunError> { return Value::none(); });
         // The item 5 cannot be unpacked, so the error arises before the function would be called
         // and its body does not matter.
         return items(w, make(w, K::StarMap, {f, w.ints({5})}));
       }},
      {"r = list(takewhile(5, [1]))",
       [](LibWorld& w) {
         return items(w, make(w, K::TakeWhile, {i(5), w.ints({1})}));
       }},
      {"r = takewhile(len, 5)",
       [](LibWorld& w) {
         // The source 5 is not iterable, so construction fails and the predicate is not called;
         // that is why lt can take the place of len.
         return items(w, make(w, K::TakeWhile, {lt(w, 1), i(5)}));
       }},
  };
  std::vector<std::string> programs;
  for (const Case& c : cases) programs.push_back(c.python);
  // All programs go to Python in one batch, and answers are matched to rows by position.
  auto expected = python_results(programs, "from itertools import *");
  // This has to stop the test on a mismatch, because the loop below indexes expected with the
  // positions of cases.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // A fresh world for each row keeps the heap and recursion state of one case from reaching the
    // next.
    LibWorld w;
    const std::string& want = cases[k].text.empty() ? expected[k] : cases[k].text;
    EXPECT_EQ(cases[k].run(w), want) << cases[k].python;
    // The recursion depth must be back at zero after every row, including those that ended in an
    // error.
    EXPECT_EQ(w.heap.tracker().depth(), 0u) << cases[k].python;
  }
}

TEST(Itertools, StatefulEndingsAgreeWithCPython) {
  // next_error returns only the exception's message, without its type, so the first block below
  // compares message() and not error_text().
  auto expected = python_results(
      {"c = chain([1], 5); a = next(c); b = next_error(c); r = (a, b, list(c))",
       "t = takewhile(lambda x: x < 3, [1, 2, 3, 1]); r = (list(t), list(t))",
       "it = iter([1, 2, 3, 4, 5, 6, 7]); r = (list(islice(it, 5)), next(it))",
       "it = iter([1, 2, 3]); d = dropwhile(lambda x: x < 2, it); r = (next(d), list(it))"},
      "from itertools import *\n"
      "def next_error(it):\n"
      "    try: next(it)\n"
      "    except TypeError as e: return str(e)\n");
  ASSERT_EQ(expected.size(), 4u);
  {
    LibWorld w;
    Value c = must(make(w, K::Chain, {w.ints({1}), i(5)}));
    std::string a = w.take(*must(w.next(c)));
    // The step and its message are taken in a statement of their own, since the operands of + have
    // no fixed order of evaluation and the steps must happen in sequence.
    std::string b = std::string(w.next(c).error().message());
    EXPECT_EQ("(" + a + ", " + str_repr(b) + ", " + items(w, c) + ")", expected[0]);
  }
  {
    LibWorld w;
    Value t = must(make(w, K::TakeWhile, {lt(w, 3), w.ints({1, 2, 3, 1})}));
    // items gives up one reference on each call and is called twice on the same iterator. The
    // second run must be empty although a 1, which passes the predicate, is still left in the
    // source.
    w.heap.inc_ref(t.as_ref());
    std::string first = items(w, t);
    EXPECT_EQ("(" + first + ", " + items(w, t) + ")", expected[1]);
  }
  {
    LibWorld w;
    Value it = must(w.iter(w.ints({1, 2, 3, 4, 5, 6, 7})));
    // The list was made inline and no variable holds it, so it is reached through the iterator's
    // data to drop the test's own reference; the iterator keeps the list alive.
    w.heap.release(Value::ref(std::get<ListIteratorData>(w.heap.get(it.as_ref())).list));
    // The islice takes over one reference to the iterator and lets go of it when items releases
    // the islice; this extra one keeps the iterator usable for the next call below.
    w.heap.inc_ref(it.as_ref());
    std::string taken = items(w, make(w, K::Islice, {it, i(5)}));
    // After five items the shared iterator must give 6. Had islice taken one item too many, 7
    // would appear here.
    EXPECT_EQ("(" + taken + ", " + w.take(*must(w.next(it))) + ")", expected[2]);
    w.heap.release(it);
  }
  {
    LibWorld w;
    Value it = must(w.iter(w.ints({1, 2, 3})));
    w.heap.release(Value::ref(std::get<ListIteratorData>(w.heap.get(it.as_ref())).list));
    w.heap.inc_ref(it.as_ref());
    Value d = must(make(w, K::DropWhile, {lt(w, 2), it}));
    // Dropping 1 and yielding 2 must leave 3 in the shared iterator, so the search may not read
    // beyond the item it yields.
    std::string first = w.take(*must(w.next(d)));
    w.heap.release(d);
    EXPECT_EQ("(" + first + ", " + items(w, it) + ")", expected[3]);
  }
}

TEST(Itertools, NestedChainsPastTheRecursionLimitRaiseRecursionError) {
  ResourceLimits limits;
  limits.recursion_limit = 200;
  LibWorld w(limits);
  Value c = w.ints({1});
  // Each chain takes over the reference to the one inside it, so only the outermost has to be
  // released at the end. One step on it must pass through all 300 levels, well over the limit of
  // 200.
  for (int k = 0; k < 300; ++k) c = must(make(w, K::Chain, {c}));
  auto r = w.next(c);
  ASSERT_FALSE(r);
  // Unlike the memory failure tested further down, this error can be caught by the interpreted
  // program.
  EXPECT_TRUE(r.error().is_catchable());
  EXPECT_EQ(error_text(r), "RecursionError: maximum recursion depth exceeded");
  EXPECT_EQ(w.heap.tracker().depth(), 0u);
  w.heap.release(c);  // freeing 300 nested chains does not recurse either

  // Below the limit the same nesting yields its item.
  Value shallow = w.ints({1});
  for (int k = 0; k < 150; ++k) shallow = must(make(w, K::Chain, {shallow}));
  EXPECT_EQ(items(w, shallow), "[1]");
}

TEST(Itertools, SearchingStepsTestTheDeadlineEvery64Passes) {
  struct Row {
    K kind;
    std::function<std::vector<Value>(LibWorld&, Value)> args;
  };
  // A predicate that holds for every item makes filterfalse and dropwhile search without finding
  // anything to yield, so a single next call runs on until the deadline stops it.
  auto always = [](LibWorld& w) {
    return w.function([](std::vector<Value>) -> std::expected<Value, RunError> {
      return Value::from_bool(true);
    });
  };
  std::vector<Row> rows = {
      {K::FilterFalse,
       [&](LibWorld& w, Value src) {
         return std::vector<Value>{always(w), src};
       }},
      {K::DropWhile,
       [&](LibWorld& w, Value src) {
         return std::vector<Value>{always(w), src};
       }},
      {K::Compress,
       [](LibWorld& w, Value src) {
         std::vector<Value> zeros(1000, i(0));
         return std::vector<Value>{src, w.list(std::move(zeros))};
       }},
      {K::Islice,
       [](LibWorld&, Value src) {
         // A start of 900 forces a single step to skip 900 items, far more than the 256 passes the
         // test needs.
         return std::vector<Value>{src, i(900), i(901)};
       }},
  };
  for (const Row& r : rows) {
    LibWorld w;
    Value it = must(make(w, r.kind, r.args(w, ints_range(w, 1000))));
    // Three checks pass and the fourth fails. At one check every 64 passes that is pass 256, well
    // before the 1000 items of the source run out.
    w.deadline_fails_after = 3;
    EXPECT_EQ(error_text(w.next(it)), "TimeoutError: time limit") << itertools_type_name(r.kind);
    EXPECT_EQ(w.deadline_checks, 4);
    // Compress takes from both data and selectors on each pass, so its 255 finished passes count
    // twice: 511 calls against 256 for the others.
    EXPECT_EQ(w.next_calls, r.kind == K::Compress ? 2 * 255 + 1 : 255 + 1);
    w.heap.release(it);
  }
  // A chain of empty iterables searches too.
  LibWorld w;
  std::vector<Value> empties;
  for (int k = 0; k < 300; ++k) empties.push_back(w.ints({}));
  Value c = must(make(w, K::Chain, std::move(empties)));
  // The second check fails, at the 128th empty iterable, so 300 of them are enough to reach it.
  w.deadline_fails_after = 1;
  EXPECT_EQ(error_text(w.next(c)), "TimeoutError: time limit");
  w.heap.release(c);
}

TEST(Itertools, CycleSavesAreChargedToTheHeap) {
  LibWorld w(memory_limit(400'000));
  // Count never ends, so cycle never gets to replay and goes on saving a new item at each step
  // until memory runs out.
  Value c = must(make(w, K::Cycle, {must(make(w, K::Count, {}))}));
  std::optional<RunError> failure;
  // The cap ends the loop even if the saved items were not charged; the assertion below then fails
  // instead of the test hanging.
  for (int k = 0; k < 1'000'000 && !failure; ++k) {
    auto v = w.next(c);
    if (!v) failure = std::move(v.error());
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->exc_type(), ExcType::MemoryError);
  EXPECT_FALSE(failure->is_catchable());
  // The failing growth must be refused before it is made, so the live bytes stay within the limit
  // even after the error.
  EXPECT_LE(w.heap.live_bytes(), 400'000u);
  w.heap.release(c);
}

TEST(Itertools, TypeNamesAndHints) {
  LibWorld w;
  Value r = must(make(w, K::Repeat, {i(1), i(4)}));
  EXPECT_EQ(r.type_name(w.heap, w.interns), "itertools.repeat");
  EXPECT_EQ(w.hint(r), 4u);
  w.heap.release(*must(w.next(r)));
  // The hint follows the repeats still to come, so one step lowers it from 4 to 3.
  EXPECT_EQ(w.hint(r), 3u);
  Value forever = must(make(w, K::Repeat, {i(1)}));
  // A repeat without a count has no length to report, and its hint is 0.
  EXPECT_EQ(w.hint(forever), 0u);
  for (Value v : {r, forever}) w.heap.release(v);
  std::string names;
  // Casting 0 to 10 ties the names to the order of the enumerators, so reordering them breaks this
  // test. A kind added at the end is not covered until the bound of 11 is raised.
  for (int k = 0; k < 11; ++k) names += std::string(itertools_type_name(static_cast<K>(k))) + " ";
  EXPECT_EQ(names,
            "itertools.count itertools.repeat itertools.pairwise itertools.compress "
            "itertools.islice itertools.chain itertools.cycle itertools.takewhile "
            "itertools.dropwhile itertools.filterfalse itertools.starmap ");
}

}  // namespace
}  // namespace qor::interp::testing
