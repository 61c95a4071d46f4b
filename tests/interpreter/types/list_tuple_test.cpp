// List and tuple methods, list item assignment and sorted(), each case run by python3 as well:
// the result (or the exception's type and text) and the receiver afterwards must agree.

#include "../value/python_oracle.hpp"
#include "container_fixture.hpp"
#include "qor/interpreter/types/list.hpp"
#include "qor/interpreter/types/tuple.hpp"

namespace qor::interp::testing {
namespace {

using Act = std::function<std::expected<Value, RunError>(HeapId receiver)>;

struct ListTupleTest : ::testing::Test, ContainerWorld {
  Value i(int64_t v) { return Value::from_int(v); }
  // For ints outside the int64_t range. The parsed number is dereferenced unchecked, so the text
  // must be a valid decimal.
  Value big(std::string_view decimal) {
    return Value::ref(ok(heap.alloc(LongIntData{*BigInt::from_decimal(decimal)})));
  }
  Value name(StaticString s) { return Value::intern_string(sid(s)); }
  Value ints(std::vector<int64_t> v) {
    std::vector<Value> items;
    for (int64_t x : v) items.push_back(i(x));
    return list(items);
  }
  // Picks the pack form by count, so zero, one and two values exercise the compact forms and three
  // or more go through the general form with an empty keyword part.
  ArgValues pos(std::vector<Value> v) {
    if (v.empty()) return ArgValues();
    if (v.size() == 1) return ArgValues::one(v[0]);
    if (v.size() == 2) return ArgValues::two(v[0], v[1]);
    return ArgValues::args_kwargs(std::move(v), KwargsValues{});
  }
  // Uses the general form even when there are no positional values, with exactly one keyword.
  ArgValues kw(std::vector<Value> p, std::string_view key, Value v) {
    return ArgValues::args_kwargs(std::move(p),
                                  KwargsValues::from_names({{interns.intern(key), v}}));
  }
  // `args` is a factory, not a finished pack: it runs when the case runs, so heap arguments come
  // into being just before the call that takes them over.
  Act list_method(StaticString m, std::function<ArgValues()> args) {
    return [this, m, args](HeapId l) { return list_call_attr(ccx, l, name(m), args()); };
  }
  Act tuple_method(StaticString m, std::function<ArgValues()> args) {
    return [this, m, args](HeapId t) { return tuple_call_attr(ccx, t, name(m), args()); };
  }
  // Gives the text the Python script prints for the same event: the repr of a result, or the
  // exception's type, a colon and its message. The result is released here, so the caller must not
  // use it afterwards.
  std::string outcome(std::expected<Value, RunError> r) {
    if (!r) {
      return std::string(exception_kind_name(r.error().exc_type())) + ": " +
             std::string(r.error().message());
    }
    std::string s = repr(*r);
    heap.release(*r);
    return s;
  }
};

// One operation written twice, once as Python text and once as C++ calls. `make` and `act` must
// mirror `receiver` and `statement`, and the statement must set `r`, because the script reads it
// back. The receiver is called `l` even when it is a tuple.
struct Case {
  std::string receiver;   // python literal
  std::string statement;  // python statement on `l` that sets `r`
  std::function<Value()> make;
  Act act;
};

// Where the system's texts are those of a later Python than the oracle (method names qualified
// by their type, "x not in list", the sort() arity text, the reverse sort naming the later
// element first) or slice assignment is not supported, the expected line is given here.
const std::map<std::string, std::string> kSystemTexts = {
    {"[1]\tr = l.pop(1, 2)", "TypeError: list.pop expected at most 1 argument, got 2 | [1]"},
    {"[1, 2]\tr = l.index(3)", "ValueError: list.index(x): x not in list | [1, 2]"},
    {"[1, 2, 3]\tr = l.index(3, 0, 2)", "ValueError: list.index(x): x not in list | [1, 2, 3]"},
    {"[1]\tr = l.index()", "TypeError: list.index expected at least 1 argument, got 0 | [1]"},
    {"[1]\tr = l.index(1, 0, 1, 2)",
     "TypeError: list.index expected at most 3 arguments, got 4 | [1]"},
    {"[1]\tr = l.sort(1)", "TypeError: sort expected at most 0 arguments, got 1 | [1]"},
    {"[1, 'a']\tr = sorted(l, reverse=True)",
     "TypeError: '<' not supported between instances of 'str' and 'int' | [1, 'a']"},
    {"[1, 2]\tl[0:1] = [9]; r = None",
     "TypeError: list indices must be integers or slices, not slice | [1, 2]"},
    {"(1, 2)\tr = l.index()",
     "TypeError: tuple.index expected at least 1 argument, got 0 | (1, 2)"},
    {"(1,)\tr = l.index(1, 0, 1, 2)",
     "TypeError: tuple.index expected at most 3 arguments, got 4 | (1,)"},
};

// Runs each case against a fresh receiver and compares one line, "outcome | receiver afterwards",
// with the line Python printed. Including the receiver shows whether a failed call changed it.
TEST_F(ListTupleTest, MethodsAgreeWithPython) {
  // One NaN value serves as both tuple item and search argument in the last but one case, standing
  // for Python's `l[0]`, which is the very object in the tuple.
  Value nan = Value::from_float(std::nan(""));
  std::vector<Case> cases = {
      {"[]", "r = l.pop()", [&] { return ints({}); },
       list_method(StaticString::Pop, [&] { return pos({}); })},
      {"[]", "r = l.pop(5)", [&] { return ints({}); },
       list_method(StaticString::Pop, [&] { return pos({i(5)}); })},
      {"[1]", "r = l.pop(-2)", [&] { return ints({1}); },
       list_method(StaticString::Pop, [&] { return pos({i(-2)}); })},
      {"[1]", "r = l.pop(1)", [&] { return ints({1}); },
       list_method(StaticString::Pop, [&] { return pos({i(1)}); })},
      {"[1, 2, 3]", "r = l.pop(-1)",
       [&] {
         return ints({1, 2, 3});
       },
       list_method(StaticString::Pop, [&] { return pos({i(-1)}); })},
      {"[1, 2, 3]", "r = l.pop(0)",
       [&] {
         return ints({1, 2, 3});
       },
       list_method(StaticString::Pop, [&] { return pos({i(0)}); })},
      {"[]", "r = l.pop('a')", [&] { return ints({}); },
       list_method(StaticString::Pop, [&] { return pos({str("a")}); })},
      {"[1]", "r = l.pop(2**63)", [&] { return ints({1}); },
       list_method(StaticString::Pop, [&] { return pos({big("9223372036854775808")}); })},
      {"[1]", "r = l.pop(1, 2)", [&] { return ints({1}); },
       list_method(StaticString::Pop,
                   [&] {
                     return pos({i(1), i(2)});
                   })},
      {"[1, 2]", "r = l.insert(-10, 0)",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Insert,
                   [&] {
                     // -10 + 2 is still negative, so the position clamps to 0 and the list becomes
                     // [0, 1, 2].
                     return pos({i(-10), i(0)});
                   })},
      {"[1, 2]", "r = l.insert(-1, 0)",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Insert,
                   [&] {
                     // -1 means before the last item, not at the end: the list becomes [1, 0, 2].
                     return pos({i(-1), i(0)});
                   })},
      {"[1, 2]", "r = l.insert(10, 9)",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Insert,
                   [&] {
                     // A position past the end clamps to the length, giving [1, 2, 9].
                     return pos({i(10), i(9)});
                   })},
      {"[1]", "r = l.insert(0)", [&] { return ints({1}); },
       list_method(StaticString::Insert, [&] { return pos({i(0)}); })},
      {"[1]", "r = l.insert('a', 0)", [&] { return ints({1}); },
       list_method(StaticString::Insert,
                   [&] {
                     return pos({str("a"), i(0)});
                   })},
      {"[1, 2]", "r = l.extend(l)",
       [&] {
         return ints({1, 2});
       },
       [&](HeapId l) {
         // The argument pack consumes a reference while the loop below still owns the receiver, so
         // the list needs one more. Extending a list by itself must stop after the original two
         // items and give [1, 2, 1, 2].
         heap.inc_ref(l);
         return list_call_attr(ccx, l, name(StaticString::Extend), ArgValues::one(Value::ref(l)));
       }},
      {"[1, 2]", "r = l.extend(5)",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Extend, [&] { return pos({i(5)}); })},
      {"[1]", "r = l.extend('ab')", [&] { return ints({1}); },
       list_method(StaticString::Extend, [&] { return pos({str("ab")}); })},
      {"[1, 2, 1]", "r = l.index(1, 1)",
       [&] {
         return ints({1, 2, 1});
       },
       list_method(StaticString::Index,
                   [&] {
                     // The search starts after the first match, so the answer is 2, counted from
                     // the start of the list and not from the start argument.
                     return pos({i(1), i(1)});
                   })},
      {"[1, 2]", "r = l.index(2, -1)",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Index,
                   [&] {
                     // A start of -1 becomes 1 in a list of two, so the answer is 1.
                     return pos({i(2), i(-1)});
                   })},
      {"[1, 2]", "r = l.index(3)",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Index, [&] { return pos({i(3)}); })},
      {"[1, 2, 3]", "r = l.index(3, 0, 2)",
       [&] {
         return ints({1, 2, 3});
       },
       list_method(StaticString::Index,
                   [&] {
                     // The stop is exclusive: positions 0 and 1 are searched, and the 3 at
                     // position 2 is not found.
                     return pos({i(3), i(0), i(2)});
                   })},
      {"[1]", "r = l.index(1, None)", [&] { return ints({1}); },
       list_method(StaticString::Index,
                   [&] {
                     return pos({i(1), Value::none()});
                   })},
      {"[1]", "r = l.index()", [&] { return ints({1}); },
       list_method(StaticString::Index, [&] { return pos({}); })},
      {"[1]", "r = l.index(1, 0, 1, 2)", [&] { return ints({1}); },
       list_method(StaticString::Index,
                   [&] {
                     return pos({i(1), i(0), i(1), i(2)});
                   })},
      {"[1, 2]", "r = l.remove(3)",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Remove, [&] { return pos({i(3)}); })},
      {"[1, 2, 1]", "r = l.remove(1)",
       [&] {
         // Only the first match goes, leaving [2, 1].
         return ints({1, 2, 1});
       },
       list_method(StaticString::Remove, [&] { return pos({i(1)}); })},
      {"[1, 1.0, True]", "r = l.count(1)",
       [&] {
         // 1, 1.0 and True are equal in Python, so the count is 3.
         return list({i(1), Value::from_float(1.0), Value::from_bool(true)});
       },
       list_method(StaticString::Count, [&] { return pos({i(1)}); })},
      {"[1]", "r = l.append(2, 3)", [&] { return ints({1}); },
       list_method(StaticString::Append,
                   [&] {
                     return pos({i(2), i(3)});
                   })},
      {"[1]", "r = l.append(2)", [&] { return ints({1}); },
       list_method(StaticString::Append, [&] { return pos({i(2)}); })},
      {"[1]", "r = l.clear(1)", [&] { return ints({1}); },
       list_method(StaticString::Clear, [&] { return pos({i(1)}); })},
      {"[1, 2]", "r = l.clear()",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Clear, [&] { return pos({}); })},
      {"[1, 2]", "r = l.copy()",
       [&] {
         return ints({1, 2});
       },
       list_method(StaticString::Copy, [&] { return pos({}); })},
      {"[3, 1, 2]", "r = l.reverse()",
       [&] {
         return ints({3, 1, 2});
       },
       list_method(StaticString::Reverse, [&] { return pos({}); })},
      {"[1]", "r = l.frob()", [&] { return ints({1}); },
       [&](HeapId l) { return list_call_attr(ccx, l, str("frob"), ArgValues()); }},
      {"[1]", "r = l.sort(1)", [&] { return ints({1}); },
       list_method(StaticString::Sort, [&] { return pos({i(1)}); })},
      {"[3, 1, 2]", "r = l.sort(reverse=True)",
       [&] {
         return ints({3, 1, 2});
       },
       list_method(StaticString::Sort, [&] { return kw({}, "reverse", Value::from_bool(true)); })},
      {"[3, 1, 2]", "r = l.sort()",
       [&] {
         return ints({3, 1, 2});
       },
       list_method(StaticString::Sort, [&] { return pos({}); })},
      {"[1, 'a']", "r = l.sort()",
       [&] {
         // The message names the operand types in order, so it also checks that the sort asks
         // whether the later item is less than the earlier one: 'str' comes before 'int'.
         return list({i(1), str("a")});
       },
       list_method(StaticString::Sort, [&] { return pos({}); })},
      {"[1, 2, 'a', 3]", "r = sorted(l)",
       [&] {
         // Comparing 'a' with an int before it names 'str' first, while comparing 3 with 'a' would
         // name 'int' first. The text therefore shows that the scan fails at 'a' before it gets to
         // the last item.
         return list({i(1), i(2), str("a"), i(3)});
       },
       [&](HeapId l) {
         heap.inc_ref(l);
         return builtin_sorted(ccx, ArgValues::one(Value::ref(l)));
       }},
      {"[1, 'a']", "r = sorted(l, reverse=True)",
       [&] {
         return list({i(1), str("a")});
       },
       [&](HeapId l) {
         // As with extend, the call takes over one reference, and the loop's own reference must
         // survive it. The receiver is printed afterwards and must keep its order.
         heap.inc_ref(l);
         return builtin_sorted(ccx, kw({Value::ref(l)}, "reverse", Value::from_bool(true)));
       }},
      {"[2, 1]", "r = sorted()",
       [&] {
         return ints({2, 1});
       },
       [&](HeapId) { return builtin_sorted(ccx, ArgValues()); }},
      {"[2, 1]", "r = sorted(l, [2])",
       [&] {
         return ints({2, 1});
       },
       [&](HeapId l) {
         heap.inc_ref(l);
         // Both arguments are heap lists. The count is wrong, so the call is refused, and `l` must
         // still be usable when the loop prints it.
         return builtin_sorted(ccx, pos({Value::ref(l), ints({2})}));
       }},
      {"[1, 2]", "l[True] = 5; r = None",
       [&] {
         return ints({1, 2});
       },
       [&](HeapId l) -> std::expected<Value, RunError> {
         // Assignment yields no value, so the act returns None to match the `r = None` in the
         // statement. True counts as index 1, giving [1, 5].
         if (auto r = list_setitem(ccx, l, Value::from_bool(true), i(5)); !r)
           return std::unexpected(std::move(r.error()));
         return Value::none();
       }},
      {"[1, 2]", "l[-3] = 0; r = None",
       [&] {
         return ints({1, 2});
       },
       [&](HeapId l) -> std::expected<Value, RunError> {
         // -3 + 2 is -1, still below zero. Item assignment does not clamp as insert does, so this
         // is an IndexError and the list stays [1, 2].
         if (auto r = list_setitem(ccx, l, i(-3), i(0)); !r)
           return std::unexpected(std::move(r.error()));
         return Value::none();
       }},
      {"[1, 2]", "l[-2] = 0; r = None",
       [&] {
         return ints({1, 2});
       },
       [&](HeapId l) -> std::expected<Value, RunError> {
         // The lowest valid negative index: -2 + 2 is 0, giving [0, 2].
         if (auto r = list_setitem(ccx, l, i(-2), i(0)); !r)
           return std::unexpected(std::move(r.error()));
         return Value::none();
       }},
      {"[1, 2]", "l[2**64] = 0; r = None",
       [&] {
         return ints({1, 2});
       },
       [&](HeapId l) -> std::expected<Value, RunError> {
         // 2**64 fits no 64-bit index. Python reports this as an IndexError with a text of its
         // own, not the usual out of range one.
         if (auto r = list_setitem(ccx, l, big("18446744073709551616"), i(0)); !r)
           return std::unexpected(std::move(r.error()));
         return Value::none();
       }},
      {"[1, 2]", "l['a'] = 0; r = None",
       [&] {
         return ints({1, 2});
       },
       [&](HeapId l) -> std::expected<Value, RunError> {
         if (auto r = list_setitem(ccx, l, str("a"), i(0)); !r)
           return std::unexpected(std::move(r.error()));
         return Value::none();
       }},
      {"[1, 2]", "l[0:1] = [9]; r = None",
       [&] {
         return ints({1, 2});
       },
       [&](HeapId l) -> std::expected<Value, RunError> {
         // Python would give [9, 2] here; the expected line comes from `kSystemTexts` instead, and
         // the list must stay unchanged.
         Value sl = Value::ref(ok(heap.alloc(SliceData{0, 1, std::nullopt})));
         if (auto r = list_setitem(ccx, l, sl, ints({9})); !r)
           return std::unexpected(std::move(r.error()));
         return Value::none();
       }},
      // Tuples.
      {"(1, 2, 1)", "r = l.index(1, 1)",
       [&] {
         return tuple({i(1), i(2), i(1)});
       },
       tuple_method(StaticString::Index,
                    [&] {
                      return pos({i(1), i(1)});
                    })},
      {"(1, 2, 1)", "r = l.index(1, -1)",
       [&] {
         return tuple({i(1), i(2), i(1)});
       },
       tuple_method(StaticString::Index,
                    [&] {
                      // -1 + 3 is 2, so only the last item is searched and the answer is 2.
                      return pos({i(1), i(-1)});
                    })},
      {"(1, 2)", "r = l.index(1, 5)",
       [&] {
         return tuple({i(1), i(2)});
       },
       tuple_method(StaticString::Index,
                    [&] {
                      // A start beyond the length leaves nothing to search, so the result is "not
                      // found" and not an index error.
                      return pos({i(1), i(5)});
                    })},
      {"(1, 2, 3)", "r = l.index(3, 0, 10**100)",
       [&] {
         return tuple({i(1), i(2), i(3)});
       },
       tuple_method(StaticString::Index,
                    [&] {
                      // A stop too large for 64 bits clamps to the length, unlike the oversized
                      // index in the item assignment above, so 3 is found at 2.
                      return pos({i(3), i(0), big("1" + std::string(100, '0'))});
                    })},
      {"(1, 2, 3)", "r = l.index(1, -10**100)",
       [&] {
         return tuple({i(1), i(2), i(3)});
       },
       tuple_method(StaticString::Index,
                    [&] {
                      // A hugely negative start clamps to 0, so the 1 at position 0 is found.
                      return pos({i(1), big("-1" + std::string(100, '0'))});
                    })},
      {"(1, 2, 3)", "r = l.index(2, 2, 1)",
       [&] {
         return tuple({i(1), i(2), i(3)});
       },
       tuple_method(StaticString::Index,
                    [&] {
                      // The stop lies before the start, so the range is empty, although the tuple
                      // does hold a 2 at position 1.
                      return pos({i(2), i(2), i(1)});
                    })},
      {"(1,)", "r = l.index(1, None)", [&] { return tuple({i(1)}); },
       tuple_method(StaticString::Index,
                    [&] {
                      return pos({i(1), Value::none()});
                    })},
      {"(1,)", "r = l.index(1, True)", [&] { return tuple({i(1)}); },
       tuple_method(StaticString::Index,
                    [&] {
                      // True counts as 1, which is already the length of the tuple, so nothing is
                      // searched.
                      return pos({i(1), Value::from_bool(true)});
                    })},
      {"(1, 2)", "r = l.index()",
       [&] {
         return tuple({i(1), i(2)});
       },
       tuple_method(StaticString::Index, [&] { return pos({}); })},
      {"(1,)", "r = l.index(1, 0, 1, 2)", [&] { return tuple({i(1)}); },
       tuple_method(StaticString::Index,
                    [&] {
                      return pos({i(1), i(0), i(1), i(2)});
                    })},
      {"(1,)", "r = l.index(1, start=0)", [&] { return tuple({i(1)}); },
       tuple_method(StaticString::Index, [&] { return kw({i(1)}, "start", i(0)); })},
      {"(1, 2)", "r = l.count()",
       [&] {
         return tuple({i(1), i(2)});
       },
       tuple_method(StaticString::Count, [&] { return pos({}); })},
      {"(1, 1.0, True)", "r = l.count(1)",
       [&] {
         return tuple({i(1), Value::from_float(1.0), Value::from_bool(true)});
       },
       tuple_method(StaticString::Count, [&] { return pos({i(1)}); })},
      {"(float('nan'), 1)", "r = (l.count(l[0]), l.index(l[0]))",
       [&] {
         return tuple({nan, i(1)});
       },
       [&](HeapId t) -> std::expected<Value, RunError> {
         // NaN is not equal to itself, yet Python's containers test identity before equality, so
         // the count is 1 and the index 0. The two results are combined into the pair that the
         // Python statement builds.
         auto c = tuple_call_attr(ccx, t, name(StaticString::Count), ArgValues::one(nan));
         auto x = tuple_call_attr(ccx, t, name(StaticString::Index), ArgValues::one(nan));
         if (!c || !x) return std::unexpected(RunError::exc(ExcType::ValueError, "failed"));
         return tuple({*c, *x});
       }},
      {"(1, 2)", "r = l.append(3)",
       [&] {
         return tuple({i(1), i(2)});
       },
       [&](HeapId t) { return tuple_call_attr(ccx, t, name(StaticString::Append), pos({i(3)})); }},
  };
  // Reads one case per line, the receiver and the statement split by a tab, and prints exactly one
  // line for each. Exceptions from the statement become text, so a failing case does not end the
  // run. The receiver is printed after the statement, whether it failed or not.
  std::string script =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    recv, stmt = line.rstrip('\\n').split('\\t')\n"
      "    env = {'l': eval(recv)}\n"
      "    try:\n"
      "        exec(stmt, env)\n"
      "        out = repr(env['r'])\n"
      "    except Exception as e:\n"
      "        out = type(e).__name__ + ': ' + str(e)\n"
      "    print(out + ' | ' + repr(env['l']))\n";
  std::string input;
  // Tab and newline are the separators, so neither may appear unescaped in a receiver or
  // statement.
  for (auto& c : cases) input += c.receiver + "\t" + c.statement + "\n";
  auto expected = python_lines(script, input);
  // Line k belongs to case k. A missing or extra line would shift the rest or index past the end,
  // so the test stops here.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // The loop owns this reference and releases it at the end of the round; the act only borrows
    // the id.
    Value recv = cases[k].make();
    std::string got = outcome(cases[k].act(recv.as_ref()));
    // Read after the call, so it shows what the call did to the receiver.
    got += " | " + repr(recv);
    // The lookup needs the exact receiver and statement text: rewording a case means rewording its
    // key in `kSystemTexts`, or Python's own line is expected again.
    auto own = kSystemTexts.find(cases[k].receiver + "\t" + cases[k].statement);
    if (own != kSystemTexts.end()) expected[k] = own->second;
    EXPECT_EQ(got, expected[k]) << cases[k].receiver << " " << cases[k].statement;
    heap.release(recv);
  }
}

// Covers what a key function can see and do to the list being sorted, how often it is called, and
// the label its calls are made under.
TEST_F(ListTupleTest, SortRulesAroundTheKeyFunction) {
  // The key function sees an empty list during list.sort; items it adds are dropped and the
  // sort then reports the modification.
  Value l = ints({3, 1, 2});
  HeapId id = l.as_ref();
  int calls = 0;
  // The function owns its argument, so it releases it before returning. With the list empty during
  // the sort each key is 0, and a stable sort then leaves the order at [3, 1, 2].
  Value len_key = fn([&](NativeCallArgs a) -> std::expected<Value, RunError> {
    ++calls;
    heap.release(a.args[0]);
    return i(static_cast<int64_t>(std::get<ListData>(heap.get(id)).items.size()));
  });
  EXPECT_EQ(outcome(list_call_attr(ccx, id, name(StaticString::Sort), kw({}, "key", len_key))),
            "None");
  EXPECT_EQ(repr(l), "[3, 1, 2]");
  EXPECT_EQ(calls, 3);
  Value appending = fn([&](NativeCallArgs a) -> std::expected<Value, RunError> {
    // The argument itself is handed back as the key, so the list must get a reference of its own,
    // hence the clone.
    EXPECT_TRUE(qor::interp::list_push(heap, id, heap.clone_value(a.args[0])));
    return a.args[0];
  });
  EXPECT_EQ(outcome(list_call_attr(ccx, id, name(StaticString::Sort), kw({}, "key", appending))),
            "ValueError: list modified during sort");
  // The error is reported after the sort has done its work: the list is in order, and the three
  // appended items are gone.
  EXPECT_EQ(repr(l), "[1, 2, 3]");
  EXPECT_EQ(labels.back(), "sort() key argument");
  heap.release(l);

  // sorted(range(100), key=f) calls f exactly 100 times, under its own label.
  calls = 0;
  Value neg = fn([&](NativeCallArgs a) -> std::expected<Value, RunError> {
    ++calls;
    // Negated keys turn the order round: 99 gets -99, the smallest key, so it comes first in the
    // result.
    return i(-a.args[0].as_int());
  });
  Value r = must(builtin_sorted(ccx, kw({range(0, 100)}, "key", neg)));
  EXPECT_EQ(calls, 100);
  EXPECT_EQ(std::get<ListData>(heap.get(r.as_ref())).items.front().as_int(), 99);
  EXPECT_EQ(labels.back(), "sorted() key argument");
  heap.release(r);
}

// Covers a scan whose list is emptied by the very comparison it is waiting for, leaving its
// position and item count out of date.
TEST_F(ListTupleTest, ScansSurviveAnEqualityThatEmptiesTheList) {
  // Each comparison clears the list: remove must remove nothing and index must not read past
  // the end.
  HeapId cls_id = new_class("E", {});
  Value target = new_instance(cls_id);
  // Only the tag is set. Target has 1 and the items have 2, so a comparison answers "not equal"
  // and the scan wants to go on to an item that is no longer there.
  behaviours[raw(target.as_ref())] = Behaviour{1};
  Value l = list({new_instance(cls_id), new_instance(cls_id)});
  for (Value v : std::get<ListData>(heap.get(l.as_ref())).items)
    behaviours[raw(v.as_ref())] = Behaviour{2};
  // Clearing also drops the list's references to its items, including the one being compared at
  // that moment.
  on_eq = [&](const Value&, const Value&) { list_clear_items(heap, l.as_ref()); };
  // The call takes over one reference to the target; the other is released at the end of the test.
  heap.inc_ref(target.as_ref());
  EXPECT_EQ(
      outcome(list_call_attr(ccx, l.as_ref(), name(StaticString::Remove), ArgValues::one(target))),
      "ValueError: list.remove(x): x not in list");
  EXPECT_EQ(repr(l), "[]");
  heap.release(target);
  heap.release(l);
}

TEST_F(ListTupleTest, CopyAndTupleCollectionCheckMemory) {
  // A separate world with a limit of its own; its values must be made and released through `w`,
  // not through the fixture's heap.
  ContainerWorld w(memory_limit(1'000'000));
  HeapId l = list_of(w.heap, {});
  // Items stored directly are not charged, so the copy's own check is what fails.
  for (int k = 0; k < 70'000; ++k) list_at(w.heap, l).items.push_back(Value::from_int(k));
  auto copy = list_copy(w.ccx, l);
  ASSERT_FALSE(copy);
  // 70,000 items at 16 bytes each are 1,120,000 bytes, so the full size of the copy is checked.
  EXPECT_EQ(copy.error().message(), "memory limit exceeded: 1120000 bytes > 1000000 bytes");
  w.heap.release(Value::ref(l));
  Value r = w.range(0, 70'000);
  auto it = must(py_iter(w.ccx, r));
  auto items = collect_tuple_items(w.ccx, it);
  ASSERT_FALSE(items);
  // 1,048,576 bytes are 65,536 items of 16 bytes. That is less than the 1,120,000 the whole range
  // would need, so the collection is stopped while it grows and not after the last item.
  EXPECT_EQ(items.error().message(), "memory limit exceeded: 1048576 bytes > 1000000 bytes");
  w.heap.release(r);
  // 6,250 items at 16 bytes are 100,000 bytes, well under the limit, so the same path must succeed
  // after the failure.
  r = w.range(0, 6'250);
  auto small = must(collect_tuple_items(w.ccx, must(py_iter(w.ccx, r))));
  EXPECT_EQ(small.size(), 6'250u);
  w.heap.release(r);
}

}  // namespace
}  // namespace qor::interp::testing
