// Equality, ordering and truthiness of numbers, strings, bytes and tuples against CPython 3.11,
// the rows where the system deliberately differs, and the protocol paths that run program code.

#include <gtest/gtest.h>

#include <cmath>

#include "interpreter/repr/protocol_fixture.hpp"
#include "interpreter/value/python_oracle.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/protocol/ordering.hpp"

namespace qor::interp {
namespace {

// The stack that the native bound on nesting must fit in: that of a main thread, and more
// under the address sanitizer, whose frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kNestingStack = std::size_t{64} << 20;
#else
// The std::size_t operand makes the shift happen in that type: 8 << 20 is 8,388,608 bytes.
constexpr std::size_t kNestingStack = std::size_t{8} << 20;
#endif

using testing::ProtocolFixture;
using testing::python_lines;

// "eq ne lt le gt ge" of one pair as T, F, or E for TypeError.
std::string relations(ProtocolFixture& f, const Value& a, const Value& b) {
  std::string out;
  // The equality protocol yields a value, which need not be a bool, so its truth is taken
  // separately. The result belongs to this function and is released once its truth is known.
  auto eq = eq_protocol(f.cx, a, b);
  EXPECT_TRUE(eq);
  auto eq_truth = py_bool(*eq, f.heap, f.interns);
  f.heap.release(*eq);
  out += *eq_truth ? 'T' : 'F';
  auto ne = ne_protocol(f.cx, a, b);
  out += *ne ? 'T' : 'F';
  // One comparison outcome answers all four ordering operators. NotComparable writes E four times,
  // so two plain instances that differ give FTEEEE.
  auto c = py_cmp(f.cx, a, b);
  EXPECT_TRUE(c);
  for (int op = 0; op < 4; ++op) {
    if (*c == CmpOutcome::NotComparable) {
      out += 'E';
      continue;
    }
    bool t = false;
    // Less gives TTFF, Equal gives FTFT and Greater gives FFTT. Any other outcome leaves t false
    // for all four operators, which is how a NaN operand yields FFFF.
    switch (op) {
      case 0:
        t = *c == CmpOutcome::Less;
        break;
      case 1:
        t = *c == CmpOutcome::Less || *c == CmpOutcome::Equal;
        break;
      case 2:
        t = *c == CmpOutcome::Greater;
        break;
      case 3:
        t = *c == CmpOutcome::Greater || *c == CmpOutcome::Equal;
        break;
    }
    out += t ? 'T' : 'F';
  }
  return out;
}

// Both members must denote the same Python value, since the table test evaluates the text in
// CPython and compares the result with what the value does here.
struct Operand {
  std::string python;  // evaluated with `nan` bound to one NaN object
  Value value;
};

std::vector<Operand> operands(ProtocolFixture& f) {
  double nan = std::nan("");
  auto tup = [&](std::vector<Value> items) { return f.tuple(std::move(items)); };
  // The integers near 2**53 and 2**63 catch comparisons that round through a double. 2**53+1 would
  // round to 9007199254740992 and look equal to 2.0**53, but the exact answer is greater, FTFFTT.
  // Likewise 2**63-1 would round up to 2.0**63, though it is less.
  return {
      {"0", Value::from_int(0)},
      {"1", Value::from_int(1)},
      {"-1", Value::from_int(-1)},
      {"2**53-1", Value::from_int((int64_t{1} << 53) - 1)},
      {"2**53", Value::from_int(int64_t{1} << 53)},
      {"2**53+1", Value::from_int((int64_t{1} << 53) + 1)},
      {"2**63-1", Value::from_int(INT64_MAX)},
      {"-2**63", Value::from_int(INT64_MIN)},
      {"2**63", f.big("9223372036854775808")},
      {"-2**63-1", f.ibig("-9223372036854775809")},
      {"2**64", f.ibig("18446744073709551616")},
      {"10**20", f.big("100000000000000000000")},
      {"True", Value::from_bool(true)},
      {"False", Value::from_bool(false)},
      {"0.0", Value::from_float(0.0)},
      {"-0.0", Value::from_float(-0.0)},
      {"1.0", Value::from_float(1.0)},
      {"0.5", Value::from_float(0.5)},
      {"-0.5", Value::from_float(-0.5)},
      {"1.5", Value::from_float(1.5)},
      {"2.0**53", Value::from_float(9007199254740992.0)},
      {"2.0**53+2", Value::from_float(9007199254740994.0)},
      {"2.0**63", Value::from_float(9223372036854775808.0)},
      {"-2.0**63", Value::from_float(-9223372036854775808.0)},
      {"2.0**64", Value::from_float(18446744073709551616.0)},
      {"1e20", Value::from_float(1e20)},
      {"float('inf')", Value::from_float(INFINITY)},
      {"float('-inf')", Value::from_float(-INFINITY)},
      {"nan", Value::from_float(nan)},
      {"None", Value::none()},
      {"''", Value::intern_string(StringId{1000})},
      {"'a'", Value::intern_string(StringId{97})},
      {"'b'", f.str("b")},
      {"'ab'", f.istr("ab")},
      {"'ab'", f.str("ab")},
      {"'\\xe9'", f.str("\xc3\xa9")},
      {"'\\U0001f600'", f.istr("\xf0\x9f\x98\x80")},
      {"'\\uffff'", f.str("\xef\xbf\xbf")},
      {"'a\\x00'", f.str(std::string_view("a\0", 2))},
      {"b''", f.ibytes({})},
      {"b'a'", f.bytes({'a'})},
      {"b'ab'", f.ibytes({'a', 'b'})},
      {"b'ab'", f.bytes({'a', 'b'})},
      {"b'\\xff'", f.bytes({0xff})},
      {"()", tup({})},
      {"(1,)", tup({Value::from_int(1)})},
      {"(1, 2)", tup({Value::from_int(1), Value::from_int(2)})},
      {"(1, 2, 0)", tup({Value::from_int(1), Value::from_int(2), Value::from_int(0)})},
      {"(1.0, 2)", tup({Value::from_float(1.0), Value::from_int(2)})},
      {"(1, 'a')", tup({Value::from_int(1), Value::intern_string(StringId{97})})},
      {"(1, None)", tup({Value::from_int(1), Value::none()})},
      {"(None, 1)", tup({Value::none(), Value::from_int(1)})},
      {"(None, 2)", tup({Value::none(), Value::from_int(2)})},
      {"((1,),)", tup({tup({Value::from_int(1)})})},
      {"(2**63, 'ab')", tup({f.big("9223372036854775808"), f.str("ab")})},
  };
}

TEST(EqualityOrdering, TableMatchesCPython) {
  ProtocolFixture f;
  std::vector<Operand> ops = operands(f);
  // One expression goes on each line. The backslashes in the operand texts are doubled in C++, so
  // Python receives escape sequences and no operand can break its line. The script drops the empty
  // piece after the last newline.
  std::string input;
  for (const Operand& o : ops) input += o.python + "\n";
  auto lines = python_lines(
      "import sys\n"
      "nan = float('nan')\n"
      "vals = [eval(e, {'nan': nan}) for e in sys.stdin.read().split('\\n')[:-1]]\n"
      "ops = ['==', '!=', '<', '<=', '>', '>=']\n"
      "for a in vals:\n"
      "    for b in vals:\n"
      "        s = ''\n"
      "        for op in ops:\n"
      "            try: s += 'T' if eval('a ' + op + ' b') else 'F'\n"
      "            except TypeError: s += 'E'\n"
      "        print(s)\n"
      "print(''.join('T' if v else 'F' for v in vals))\n",
      input);
  // The loops below index lines directly, so a wrong count has to stop the test. For n operands
  // there are n * n lines of relations, with the left operand in the outer loop, and one final
  // line of truth values.
  ASSERT_EQ(lines.size(), ops.size() * ops.size() + 1);
  int mismatches = 0;
  std::size_t row = 0;
  for (const Operand& a : ops) {
    for (const Operand& b : ops) {
      std::string ours = relations(f, a.value, b.value);
      // The counter moves only on a mismatch, because && skips the increment otherwise. After 20
      // reports further mismatches are counted silently, and the check after the loops still fails
      // with the full number.
      if (ours != lines[row] && ++mismatches <= 20) {
        ADD_FAILURE() << a.python << " vs " << b.python << ": ours " << ours << " CPython "
                      << lines[row];
      }
      ++row;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The last line holds one T or F for each operand, in the order of ops.
  const std::string& truth = lines.back();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    auto t = py_bool(ops[i].value, f.heap, f.interns);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t ? 'T' : 'F', truth[i]) << ops[i].python;
  }
}

// Rows where the system deliberately differs from CPython 3.11, each with its own expected
// relations: floats are immediates identical by bit pattern, so two NaNs made apart are the
// same element of a container; a NaN met while ordering sequences makes every operator false.
TEST(EqualityOrdering, DeliberateDifferences) {
  ProtocolFixture f;
  double nan1 = std::nan("");
  double nan2 = std::nan("");
  auto tup = [&](std::vector<Value> items) { return f.tuple(std::move(items)); };
  // For (nan, 1) against (nan, 2), equality passes over the identical NaNs and finds 1 unequal to
  // 2, giving FT. Ordering meets the NaN first and answers false four times, so the row expects
  // FTFFFF where CPython gives FTTTFF.
  struct Row {
    const char* what;
    Value a, b;
    std::string expected;  // eq ne lt le gt ge
  } rows[] = {
      // CPython: FTFFFF ([nan] == [nan] is False with two NaN objects, and the lists order as
      // the NaNs do).
      {"[float('nan')] vs [float('nan')]", f.list({Value::from_float(nan1)}),
       f.list({Value::from_float(nan2)}), "TFFFFF"},
      // CPython: (nan, 1) < (nan, 2) is True (the shared NaN is skipped as identical).
      {"(nan, 1) vs (nan, 2)", tup({Value::from_float(nan1), Value::from_int(1)}),
       tup({Value::from_float(nan1), Value::from_int(2)}), "FTFFFF"},
      // CPython: (nan,) <= (nan,) is True, and so is (nan, 1) <= (nan, 1).
      {"(nan,) vs (nan,)", tup({Value::from_float(nan1)}), tup({Value::from_float(nan1)}),
       "TFFFFF"},
      {"(nan, 1) vs (nan, 1)", tup({Value::from_float(nan1), Value::from_int(1)}),
       tup({Value::from_float(nan1), Value::from_int(1)}), "TFFFFF"},
  };
  for (const Row& r : rows) EXPECT_EQ(relations(f, r.a, r.b), r.expected) << r.what;
  // NaN immediates made apart are identical, and a NaN is not equal to itself.
  EXPECT_TRUE(is_identical(Value::from_float(nan1), Value::from_float(nan2)));
  // The identity shortcut belongs to the items of containers: compared directly, a NaN is unequal
  // even to the same bits.
  EXPECT_EQ(relations(f, Value::from_float(nan1), Value::from_float(nan1)), "FTFFFF");
}

TEST(EqualityOrdering, ComparisonOperatorTexts) {
  // The position in this array is the operator's code: 2 is "<", 3 is "<=", 4 is ">" and 5 is
  // ">=". The Counter ordering test passes these same codes to order_counter.
  const char* texts[] = {"==", "!=", "<", "<=", ">", ">=", "is", "is not", "in", "not in"};
  for (uint8_t op = 0; op < 10; ++op) EXPECT_EQ(compare_op_text(op), texts[op]);
}

// The dispatch receives the heap and the interns but no call context, so it answers only what it
// can settle without running program code. Undecided does not mean unequal: it is also the answer
// for two separate empty lists, whose contents are equal.
TEST(EqualityOrdering, KeyDispatchDecidesSimpleKeysOnly) {
  ProtocolFixture f;
  // One list is shared by two rows. Against itself it is Equal by identity alone, while against a
  // fresh empty list the dispatch leaves the question open.
  Value list = f.list({});
  struct Case {
    Value a, b;
    EqAnswer expected;
  } cases[] = {
      {Value::from_int(1), Value::from_float(1.0), EqAnswer::Equal},
      {Value::from_bool(true), Value::from_int(1), EqAnswer::Equal},
      {f.big("18446744073709551616"), Value::from_float(18446744073709551616.0), EqAnswer::Equal},
      {f.istr("x"), f.str("x"), EqAnswer::Equal},
      {f.str("x"), f.bytes({'x'}), EqAnswer::Undecided},
      {f.ibytes({'x'}), f.bytes({'x'}), EqAnswer::Equal},
      {Value::from_int(2), Value::none(), EqAnswer::Undecided},
      {list, list, EqAnswer::Equal},
      {list, f.list({}), EqAnswer::Undecided},
      {Value::from_float(0.0), Value::from_float(-0.0), EqAnswer::Equal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_eq_dispatch(c.a, c.b, f.heap, f.interns), c.expected) << c.a.fmt_debug();
  }
}

TEST(EqualityOrdering, ContainersCompareIdentityFirstThenEquality) {
  ProtocolFixture f;
  double nan = std::nan("");
  Value l = f.list({Value::from_float(nan)});
  // Equality holds because the item is identical to itself, but ordering meets the NaN and makes
  // all four operators false.
  EXPECT_EQ(relations(f, l, l), "TFFFFF");
  // [1, 2] < [1, 2, 0]; a list and a tuple are unequal and unorderable.
  Value a = f.list({Value::from_int(1), Value::from_int(2)});
  Value b = f.list({Value::from_int(1), Value::from_int(2), Value::from_int(0)});
  // Both shared items are equal, so length decides and the shorter list is the lesser one.
  EXPECT_EQ(relations(f, a, b), "FTTTFF");
  Value t = f.tuple({Value::from_int(1), Value::from_int(2)});
  EXPECT_EQ(relations(f, t, a), "FTEEEE");
  // Dicts and sets compare by content regardless of insertion order.
  Value d1 = f.dict({{"a", Value::from_int(1)}, {"b", Value::from_float(2.0)}});
  // The values differ in type from those of d1, 2 against 2.0 and True against 1, so matching
  // entries must be compared by equality and not by representation.
  Value d2 = f.dict({{"b", Value::from_int(2)}, {"a", Value::from_bool(true)}});
  // This dict has as many entries as d1, so only the key "c" in place of "b" can make them
  // unequal.
  Value d3 = f.dict({{"a", Value::from_int(1)}, {"c", Value::from_int(2)}});
  EXPECT_EQ(relations(f, d1, d2), "TFEEEE");
  EXPECT_EQ(relations(f, d1, d3), "FTEEEE");
  // Ranges compare as sequences.
  Value r1 = f.alloc(RangeData{0, 0, 1});
  // Read as start, stop and step, r1 and r2 are both empty, and r3 and r4 below both hold the
  // single item 1. Each pair is equal although its fields differ.
  Value r2 = f.alloc(RangeData{5, 2, 3});
  Value r3 = f.alloc(RangeData{1, 2, 5});
  Value r4 = f.alloc(RangeData{1, 3, 7});
  EXPECT_EQ(relations(f, r1, r2), "TFEEEE");
  EXPECT_EQ(relations(f, r3, r4), "TFEEEE");
  EXPECT_EQ(relations(f, r1, r3), "FTEEEE");
}

TEST(EqualityOrdering, ProgramEqIsCalledAndItsResultPassedOn) {
  ProtocolFixture f;
  HeapId cls = f.make_class("A");
  f.bind(cls, "__eq__", f.function("__eq__", [](NativeCallArgs args) {
    EXPECT_EQ(args.count, 2);  // the instance and the other operand
    return std::expected<Value, RunError>(Value::from_int(5));
  }));
  Value a = f.instance(cls);
  Value b = f.instance(cls);
  auto r = eq_protocol(f.cx, a, b);
  ASSERT_TRUE(r);
  // The method's 5 comes back bit for bit. Converting it to a bool here would lose what a
  // program's `a == b` is meant to evaluate to.
  EXPECT_TRUE(r->bits_equal(Value::from_int(5)));
  // Class A binds no __ne__, so inequality is the negated truth of what __eq__ returned: 5 is
  // true, hence the answer is false.
  auto ne = ne_protocol(f.cx, a, b);
  ASSERT_TRUE(ne);
  EXPECT_FALSE(*ne);
  // An error of the method is passed up unchanged.
  HeapId bad = f.make_class("B");
  f.bind(bad, "__eq__", f.function("__eq__", [](NativeCallArgs) {
    return std::expected<Value, RunError>(
        std::unexpected(RunError::exc(ExcType::ValueError, "boom")));
  }));
  auto err = eq_for_key(f.cx, f.instance(bad), Value::from_int(1));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().exc_type(), ExcType::ValueError);
  EXPECT_EQ(err.error().message(), "boom");
}

TEST(EqualityOrdering, InstancesWithoutEqEqualOnlyThemselves) {
  ProtocolFixture f;
  HeapId cls = f.make_class("P");
  Value a = f.instance(cls);
  Value b = f.instance(cls);
  // Identity makes an instance equal to itself but gives it no order, so even `a <= a` is a
  // TypeError.
  EXPECT_EQ(relations(f, a, a), "TFEEEE");
  EXPECT_EQ(relations(f, a, b), "FTEEEE");
  // Class P binds no method, so neither comparison may have called into the program.
  EXPECT_EQ(f.calls, 0);
  // An instance is always true.
  EXPECT_TRUE(*py_bool(a, f.heap, f.interns));
}

TEST(EqualityOrdering, SequenceOrderUsesEqualityToSkipUnorderableItems) {
  ProtocolFixture f;
  HeapId cls = f.make_class("E");
  // Instances of E are equal to everything: ordering skips them as equal items.
  f.bind(cls, "__eq__", f.function("__eq__", [](NativeCallArgs) {
    return std::expected<Value, RunError>(Value::from_bool(true));
  }));
  Value x = f.tuple({f.instance(cls), Value::from_int(1)});
  Value y = f.tuple({f.instance(cls), Value::from_int(2)});
  // The first items have no order of their own, and comparing them directly would give E. Their
  // __eq__ says they are equal, so ordering moves on and 1 against 2 gives FTTTFF.
  EXPECT_EQ(relations(f, x, y), "FTTTFF");
  EXPECT_GT(f.calls, 0);
}

TEST(EqualityOrdering, DeepNestingRaisesRecursionErrorAndRestoresDepth) {
  ResourceLimits limits;
  limits.recursion_limit = 200;
  ProtocolFixture f(limits);
  // Wraps 1 in the given number of one-item tuples, in a loop, so that building the value does not
  // itself recurse.
  auto nest = [&](int depth) {
    Value v = Value::from_int(1);
    for (int i = 0; i < depth; ++i) v = f.tuple({v});
    return v;
  };
  // Two separate nests are needed, because one object compared with itself would be settled by
  // identity without any descent. At 300 levels both exceed the limit of 200.
  Value a = nest(300), b = nest(300);
  auto c = py_cmp(f.cx, a, b);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().exc_type(), ExcType::RecursionError);
  EXPECT_EQ(c.error().message(), "maximum recursion depth exceeded");
  auto e = eq_for_key(f.cx, a, b);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().exc_type(), ExcType::RecursionError);
  // A failed comparison must give back each level it entered. Levels left counted would use up the
  // limit for later comparisons, such as the one at depth 150 below.
  EXPECT_EQ(f.heap.tracker().depth(), 0u);
  // Within the limit the comparison succeeds.
  EXPECT_EQ(relations(f, nest(150), nest(150)), "TFFTFT");
}

TEST(EqualityOrdering, NativeNestingIsBoundedWhateverTheLimit) {
  ResourceLimits limits;
  // This limit is far above the 50,000 levels built below, so it cannot be what stops the descent.
  // The RecursionError has to come from the separate bound on native nesting.
  limits.recursion_limit = 10'000'000;
  ProtocolFixture f(limits);
  auto nest = [&](int depth) {
    Value v = Value::from_int(1);
    for (int i = 0; i < depth; ++i) v = f.tuple({v});
    return v;
  };
  Value a = nest(50'000), b = nest(50'000);
  // Ordering, equality and hashing each walk the nested tuples, so each must stop within this
  // stack and report an error before the stack runs out. A failed ASSERT returns only from the
  // lambda, and the depth checks after it still run.
  testing::on_small_stack(kNestingStack, [&] {
    auto c = py_cmp(f.cx, a, b);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().exc_type(), ExcType::RecursionError);
    auto e = eq_for_key(f.cx, a, b);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().exc_type(), ExcType::RecursionError);
    auto h = hash_value(a, f.heap, f.interns, f.cx.program_call());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().exc_type(), ExcType::RecursionError);
  });
  EXPECT_EQ(f.heap.tracker().depth(), 0u);
  // The native level is counted apart from the tracker's depth, so both counters must be back at
  // zero after the three errors.
  EXPECT_EQ(NestedLevel::native_depth(), 0u);
}

TEST(EqualityOrdering, DequeMutatedDuringOrdering) {
  ProtocolFixture f;
  // Fills the ring directly from index 0, so it takes at most the 8 items of its capacity. The
  // holds_refs flag ends up true as soon as one item is a heap reference.
  auto deque_of = [&](std::vector<Value> items) {
    DequeData d;
    d.capacity = 8;
    d.ring = std::make_unique<Value[]>(8);
    for (Value v : items) {
      d.ring[d.length++] = v;
      d.holds_refs |= v.is_ref();
    }
    return f.alloc(std::move(d));
  };
  // The method below captures dq by reference and reads it when called. Assigning dq later
  // therefore chooses which deque is changed during the comparison; this empty one is only a
  // placeholder.
  Value dq = deque_of({});
  HeapId cls = f.make_class("M");
  f.bind(cls, "__eq__", f.function("__eq__", [&](NativeCallArgs) {
    auto& d = std::get<DequeData>(f.heap.get_mut(dq.as_ref()));
    // Raising the count alone is enough to look like a change, so the items stay intact and the
    // same deques can be reused in the loop below.
    ++d.modifications;  // an append by the program
    return std::expected<Value, RunError>(Value::from_bool(true));
  }));
  // Each deque gets its own instance. A shared one would be skipped as identical, __eq__ would not
  // run and no change would happen.
  Value a = deque_of({f.instance(cls)});
  Value b = deque_of({f.instance(cls)});
  dq = a;
  auto c = py_cmp(f.cx, a, b);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().exc_type(), ExcType::RuntimeError);
  EXPECT_EQ(c.error().message(), "deque mutated during iteration");
  // Equality walks the same way and refuses the same change, on either side.
  for (Value changed : {a, b}) {
    dq = changed;
    auto e = eq_for_key(f.cx, a, b);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().exc_type(), ExcType::RuntimeError);
    EXPECT_EQ(e.error().message(), "deque mutated during iteration");
  }
  EXPECT_EQ(f.heap.tracker().depth(), 0u);
}

// Two Counters count a missing key as 0; a Counter against a plain dict compares as mappings.
TEST(EqualityOrdering, CountersTreatMissingKeysAsZero) {
  ProtocolFixture f;
  auto counter = [&](std::vector<std::pair<std::string_view, Value>> entries) {
    Value c = f.dict(std::move(entries));
    // A Counter is an ordinary dict whose kind_slot holds the Counter mark, so the entries are
    // built first and the mark is added afterwards.
    std::get<DictData>(f.heap.get_mut(c.as_ref())).dict.kind_slot =
        std::make_unique<Value>(kCounterMark);
    return c;
  };
  Value one = Value::from_int(1), zero = Value::from_int(0);
  // With b counted as 0, {a: 1, b: 0} equals the Counter {a: 1}. Against the plain dict {a: 1} the
  // extra key counts as a difference, whichever side the Counter is on.
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {counter({{"a", one}, {"b", zero}}), counter({{"a", one}}), true},
      {counter({{"a", one}}), counter({{"a", one}, {"b", zero}}), true},
      {counter({}), counter({{"a", Value::from_float(0.0)}}), true},
      {counter({{"a", one}}), counter({{"a", Value::from_int(2)}}), false},
      {counter({{"a", one}}), counter({{"b", one}}), false},
      {counter({{"a", one}, {"b", zero}}), f.dict({{"a", one}}), false},
      {f.dict({{"a", one}}), counter({{"a", one}, {"b", zero}}), false},
      {counter({{"a", one}}), f.dict({{"a", Value::from_bool(true)}}), true},
  };
  for (const Case& c : cases) {
    auto e = eq_for_key(f.cx, c.a, c.b);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, c.equal) << c.a.fmt_debug() << " == " << c.b.fmt_debug();
  }
  EXPECT_EQ(f.heap.tracker().depth(), 0u);
}

// Counters order as multisets: every count of one at most (or at least) the other's count.
TEST(EqualityOrdering, CountersOrderByInclusion) {
  ProtocolFixture f;
  auto counter = [&](std::vector<std::pair<std::string_view, Value>> entries) {
    Value c = f.dict(std::move(entries));
    std::get<DictData>(f.heap.get_mut(c.as_ref())).dict.kind_slot =
        std::make_unique<Value>(kCounterMark);
    return c;
  };
  auto i = [](int64_t v) { return Value::from_int(v); };
  // These are operator codes, the same positions that compare_op_text uses.
  constexpr uint8_t kLt = 2, kLe = 3, kGt = 4, kGe = 5;
  // A strict operator needs inclusion and inequality: {a: 1} < {a: 1, b: 0} is false since the two
  // are equal. Missing keys count as 0 on either side, so {} < {a: -1} fails because 0 <= -1 is
  // false. Counts are tested with <= or >= even for a strict operator, which is why the error for
  // "<" names '<='.
  struct Case {
    Value a;
    uint8_t op;
    Value b;
    const char* expected;  // "T", "F", "-" (not handled) or the TypeError text
  } cases[] = {
      {counter({{"a", i(1)}}), kLt, counter({{"a", i(2)}}), "T"},
      {counter({{"a", i(1)}}), kLe, counter({{"a", i(1)}, {"b", i(3)}}), "T"},
      {counter({{"a", i(1)}}), kLt, counter({{"a", i(1)}, {"b", i(0)}}), "F"},
      {counter({{"a", i(2)}}), kGe, counter({{"b", i(1)}}), "F"},
      {counter({{"a", i(3)}, {"b", i(1)}}), kGt, counter({{"a", i(2)}}), "T"},
      {counter({{"a", i(3)}}), kGe, counter({{"a", Value::from_float(3.0)}}), "T"},
      {counter({}), kLt, counter({}), "F"},
      {counter({}), kLe, counter({}), "T"},
      {counter({}), kLt, counter({{"a", i(-1)}}), "F"},
      {counter({{"a", Value::from_float(std::nan(""))}}), kLe, counter({{"a", i(1)}}), "F"},
      {counter({{"a", f.str("x")}}), kLt, counter({{"a", i(1)}}),
       "'<=' not supported between instances of 'str' and 'int'"},
      {counter({{"a", i(1)}}), kGt, counter({{"a", Value::none()}}),
       "'>=' not supported between instances of 'int' and 'NoneType'"},
      {counter({{"a", i(1)}}), kLt, f.dict({{"a", i(2)}}), "-"},
      {f.dict({{"a", i(1)}}), kLt, counter({{"a", i(2)}}), "-"},
  };
  // Taken after all the case values exist, so any growth in the number of live heap entries comes
  // from order_counter itself, including its error paths.
  std::size_t live = f.heap.issued() - f.heap.free_count();
  for (const Case& c : cases) {
    auto r = order_counter(f.cx, c.op, c.a, c.b);
    std::string got;
    if (!r) {
      EXPECT_EQ(r.error().exc_type(), ExcType::TypeError);
      got = r.error().message();
    } else {
      // The result has three layers: an error, then an empty optional when the pair is not two
      // Counters, then the answer itself.
      got = !*r ? "-" : **r ? "T" : "F";
    }
    EXPECT_EQ(got, c.expected) << c.a.fmt_debug() << " " << compare_op_text(c.op) << " "
                               << c.b.fmt_debug();
  }
  EXPECT_EQ(f.heap.issued() - f.heap.free_count(), live) << "snapshots were not released";
}

// Host objects are equal when they belong to the same host class and hold equal attributes;
// host classes when their boundary identities are the same.
TEST(EqualityOrdering, HostObjectsAndHostClasses) {
  ProtocolFixture f;
  // The id goes into the first byte of the identity, and equality must rest on that and not on the
  // name: a class with id 1 called "renamed" equals P.
  auto host_class = [&](uint8_t id, std::string name) {
    auto rec = std::make_unique<HostClassTypeRecord>();
    rec->name = std::move(name);
    rec->identity[0] = id;
    return f.alloc(HostClassTypeData{std::move(rec)});
  };
  auto object = [&](Value cls, std::vector<std::pair<std::string_view, Value>> attrs) {
    auto rec = std::make_unique<HostClassRecord>();
    rec->class_type = cls.as_ref();
    for (auto& [k, v] : attrs) {
      // The stored hash is computed from the same text as the key, since lookups during the
      // comparison depend on the two agreeing.
      dict_append(rec->attrs, f.istr(k), v, str_stored_hash(k));
      rec->attrs.holds_refs |= v.is_ref();
    }
    return f.alloc(HostClassData{std::move(rec)});
  };
  Value p = host_class(1, "P"), q = host_class(2, "Q");
  Value one = Value::from_int(1);
  // Attributes compare like dict entries: order does not matter and 1 equals 1.0, but an extra or
  // differently named attribute makes the objects unequal. The same attributes under class Q are
  // unequal too.
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {object(p, {{"x", one}, {"y", f.str("s")}}), object(p, {{"y", f.str("s")}, {"x", one}}),
       true},
      {object(p, {{"x", one}}), object(p, {{"x", Value::from_float(1.0)}}), true},
      {object(p, {{"x", one}}), object(p, {{"x", Value::from_int(2)}}), false},
      {object(p, {{"x", one}}), object(p, {{"z", one}}), false},
      {object(p, {{"x", one}}), object(p, {{"x", one}, {"y", one}}), false},
      {object(p, {{"x", one}}), object(q, {{"x", one}}), false},
      {p, host_class(1, "renamed"), true},
      {p, q, false},
  };
  for (const Case& c : cases) {
    auto e = eq_for_key(f.cx, c.a, c.b);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, c.equal) << c.a.fmt_debug() << " == " << c.b.fmt_debug();
  }
}

TEST(EqualityOrdering, DatesAndTimes) {
  ProtocolFixture f;
  Value utc = f.alloc(TimeZoneData{0, nullptr});
  Value plus1 = f.alloc(TimeZoneData{3600, nullptr});
  // The date is the same for every value, so only the hour and the timezone can decide. Without a
  // timezone d.tz stays unset, which makes the value naive.
  auto dt = [&](int h, std::optional<Value> tz) {
    DateTimeData d;
    d.date = CivilDate{2024, 1, 2};
    d.hour = static_cast<uint8_t>(h);
    if (tz) d.tz = tz->as_ref();
    return f.alloc(std::move(d));
  };
  // 03:00+01:00 and 02:00 UTC are one instant; aware and naive are unequal and unorderable.
  EXPECT_EQ(relations(f, dt(3, plus1), dt(2, utc)), "TFFTFT");
  // 03:00+01:00 is 02:00 UTC, so it comes before 03:00 UTC although both show the same hour.
  EXPECT_EQ(relations(f, dt(3, plus1), dt(3, utc)), "FTTTFF");
  EXPECT_EQ(relations(f, dt(3, std::nullopt), dt(3, utc)), "FTEEEE");
  // The year outweighs the rest: 2024-01-02 is later than 2023-12-31 despite its smaller month and
  // day.
  EXPECT_EQ(relations(f, f.alloc(DateData{{2024, 1, 2}}), f.alloc(DateData{{2023, 12, 31}})),
            "FTFFTT");
  // The first field decides: -1 puts the left value below zero even though its second field is
  // large and positive.
  EXPECT_EQ(relations(f, f.alloc(TimeDeltaData{-1, 999'999'000}), f.alloc(TimeDeltaData{0, 0})),
            "FTTTFF");
  // Timezones are equal by offset alone.
  EXPECT_EQ(relations(f, utc, f.alloc(TimeZoneData{0, std::make_unique<std::string>("Z")})),
            "TFEEEE");
}

}  // namespace
}  // namespace qor::interp
