// Counter arithmetic and the deque and frozenset operators against CPython: each row is one Python
// expression evaluated by python3 and by the operator layer over the same operands, compared by
// repr and by the insertion order of the result's items.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interpreter/value/python_oracle.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/heap/heap.hpp"
#include "qor/interpreter/operators/containers.hpp"
#include "qor/interpreter/protocol/equality.hpp"
#include "qor/interpreter/protocol/hash_value.hpp"
#include "qor/interpreter/protocol/ordering.hpp"
#include "qor/interpreter/protocol/repr/repr.hpp"
#include "qor/interpreter/types/deque.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/dict_core.hpp"
#include "qor/interpreter/types/set.hpp"

namespace qor::interp {
namespace {

// An interpreter without a machine: the hooks are the value protocols themselves.
struct World {
  Heap heap;
  Interns interns;
  ProtocolHooks hooks;
  // One entry for each reference the world must give back at the end.
  std::vector<Value> owned;
  // Declared last because members are initialised in this order: make_context reads heap and
  // interns, which must exist by then.
  OperatorContext ocx;

  // The callbacks made here capture this and look at ocx only when called, so it doesn't matter
  // that ocx is still being built. It also ties them to this address, so a World must not be
  // copied or moved.
  World() : ocx(make_context()) {}
  // The body runs before the members are destroyed, so the heap is still there to take the
  // references back.
  ~World() {
    for (Value v : owned) heap.release(v);
  }

  ValueContext vcx() { return ValueContext{heap, interns, hooks}; }

  OperatorContext make_context() {
    KeyContext keys{heap, interns,
                    [this](const Value& v) -> std::expected<std::optional<StoredHash>, RunError> {
                      auto h = hash_value(v, heap, interns, CallFromNative());
                      if (!h) return std::unexpected(std::move(h.error()));
                      // A hash of 0 is passed on as an empty optional, not as a stored hash; only
                      // nonzero hashes reach the key context as values.
                      if (*h == 0) return std::optional<StoredHash>();
                      return std::optional<StoredHash>(*h);
                    },
                    [this](const Value& a, const Value& b) -> std::expected<bool, RunError> {
                      auto r = py_eq(vcx(), a, b);
                      if (!r) return std::unexpected(std::move(r.error()));
                      // py_eq returns a value, not a bool, so its truth is read first and the
                      // value released after that. Returning py_bool directly would leave the
                      // reference behind.
                      auto t = py_bool(*r, heap, interns);
                      heap.release(*r);
                      return t;
                    },
                    []() -> std::expected<void, RunError> { return {}; }};
    ContainerContext cx{keys, {}, {}, {}, {}, {}, {}};
    // Arithmetic on counts goes back through the full operator layer, so int, float, bool and big
    // counts follow the ordinary rules. Only '-' is told apart; whatever else comes in is added.
    cx.arith = [this](const Value& a, const Value& b, char op) {
      return binary_operator(ocx, op == '-' ? BinaryOp::Sub : BinaryOp::Add, a, b, false);
    };
    // Code 2 asks for less-than and every other code for greater-than. Operands without an order
    // become Python's TypeError here, so a str count compared with 0 reports '>' between 'str' and
    // 'int'.
    auto order = [this](int code, const Value& a, const Value& b) -> std::expected<bool, RunError> {
      auto c = py_cmp(vcx(), a, b);
      if (!c) return std::unexpected(std::move(c.error()));
      if (*c == CmpOutcome::NotComparable) {
        return std::unexpected(
            RunError::exc(ExcType::TypeError,
                          fmt::format("'{}' not supported between instances of '{}' and '{}'",
                                      code == 2 ? "<" : ">", operand_type_name(heap, interns, a),
                                      operand_type_name(heap, interns, b))));
      }
      // An equal pair is false for both questions, as strict comparisons need.
      return code == 2 ? *c == CmpOutcome::Less : *c == CmpOutcome::Greater;
    };
    // Valid only for a dict on the heap: c is taken as a reference without a check.
    auto getitem = [this](const Value& c, const Value& k) -> OpResult {
      return dict_getitem(ocx.cx, c.as_ref(), k);
    };
    return OperatorContext{std::move(cx), nullptr, order, getitem};
  }

  // Takes over one reference and releases it in the destructor. Keeping the same reference twice
  // would release it twice. Values outside the heap pass straight through, so callers needn't tell
  // them apart.
  Value keep(Value v) {
    if (v.is_ref()) owned.push_back(v);
    return v;
  }
  Value str(std::string_view s) { return Value::intern_string(interns.intern(s)); }
  // A Counter (or a plain dict) of str keys.
  Value counter(std::vector<std::pair<const char*, Value>> items, bool plain = false) {
    // The optional mark handed to new_dict is the only difference between a Counter and a plain
    // dict here.
    auto id = new_dict(heap, plain ? std::nullopt : std::optional<Value>(kCounterMark));
    for (auto& [k, v] : items) {
      // The dict gets its own reference to each count through clone_value, because a count such as
      // w.big(...) is already owed a release by the world.
      auto r = dict_set_item(ocx.cx, *id, str(k), heap.clone_value(v));
      EXPECT_TRUE(r && !*r);
    }
    return keep(Value::ref(*id));
  }
  Value deque(std::vector<int64_t> items, std::optional<std::size_t> maxlen) {
    std::vector<Value> values;
    for (int64_t i : items) values.push_back(Value::from_int(i));
    // The second part holds the items that didn't fit within maxlen. They are plain ints with no
    // heap reference, so nothing has to be released for them.
    auto [data, dropped] = deque_from_items(std::move(values), maxlen);
    return keep(Value::ref(*heap.alloc(std::move(data))));
  }
  Value frozen(std::vector<int64_t> items) {
    SetRecord rec;
    // Members enter in list order, which the tests on result order depend on.
    for (int64_t i : items) EXPECT_TRUE(record_add(ocx.cx, rec, Value::from_int(i)));
    return keep(*new_set_value(heap, std::move(rec), true));
  }
  Value set(std::vector<int64_t> items) {
    SetRecord rec;
    for (int64_t i : items) EXPECT_TRUE(record_add(ocx.cx, rec, Value::from_int(i)));
    return keep(*new_set_value(heap, std::move(rec), false));
  }
  Value big(const char* decimal) {
    // from_decimal is dereferenced unchecked, so the text must be a valid decimal integer.
    return keep(Value::ref(*heap.alloc(LongIntData{*BigInt::from_decimal(decimal)})));
  }

  std::string show(const Value& v) {
    auto text = repr_plain(vcx(), v);
    std::string out = text ? *text : "repr failed";
    // The reference script adds the same suffix for dicts, so both sides must change together.
    if (v.is_ref() && std::holds_alternative<DictData>(heap.get(v.as_ref()))) {
      // The insertion order, which the Counter repr (sorted by count) does not show.
      out += " keys:";
      for (const DictEntry& e : std::get<DictData>(heap.get(v.as_ref())).dict.entries)
        if (!e.key.is_undefined()) out += " " + std::string(interns.get_str(e.key.as_string_id()));
    }
    return out;
  }
  // Takes ownership of a success through keep, so each result may be rendered once only; a value
  // the world already owns goes to show instead. A failure prints as "Type: message", the form the
  // script uses for exceptions.
  std::string render(const OpResult& r) {
    if (!r)
      return fmt::format("{}: {}", exception_kind_name(r.error().exc_type()), r.error().message());
    return show(keep(*r));
  }
};

// Each input line is split at its last semicolon into statements and one expression, so the
// expression can't contain a semicolon itself. The statements run in a fresh scope, which keeps
// names from leaking between rows. KeyError has its own branch because str() of it gives the repr
// of the key, quotes included. Each line yields one line of output, and that is how answers are
// matched to rows.
constexpr const char* kReference = R"PY(
import sys
from collections import Counter, deque
def show(r):
    out = repr(r)
    if isinstance(r, dict):
        out += " keys:" + "".join(" " + k for k in r)
    return out
env = {"Counter": Counter, "deque": deque}
for line in sys.stdin.read().splitlines():
    stmt, _, expr = line.rpartition(";")
    try:
        scope = dict(env)
        exec(stmt, scope)
        print(show(eval(expr, scope)))
    except KeyError as e:
        print("KeyError: %s" % e.args[0])
    except Exception as e:
        print("%s: %s" % (type(e).__name__, e))
)PY";

TEST(CounterOperators, MatchCPython) {
  World w;
  auto i = [](int64_t n) { return Value::from_int(n); };
  struct Row {
    std::string python;  // statements; expression
    // Operands are built when the row runs, not when the table is filled.
    std::function<std::string()> run;
  };
  auto bin = [&](BinaryOp op, Value a, Value b) {
    return w.render(binary_operator(w.ocx, op, a, b, false));
  };
  // On success the left operand is shown, not the result, since the change has to be visible in
  // the object itself. "not mutated" matches no Python output, so a wrong fallback to the plain
  // operator fails the row.
  auto inplace = [&](BinaryOp op, Value a, Value b) {
    auto r = inplace_mutate(w.ocx, op, a, b);
    if (!r) return w.render(std::unexpected(std::move(r.error())));
    if (!*r) return std::string("not mutated");
    return w.show(a);
  };
  auto un = [&](UnaryOp op, Value a) { return w.render(unary_operator(w.ocx, op, a)); };
  // "{3, 1}" or "frozenset({3, 1})" as Python prints (sorted(x), type(x).__name__), or with
  // `tail` in place of the type name.
  auto sorted_of = [](std::string text, std::string tail = "", bool bare = false) {
    // The result is rewritten to the text of a Python tuple, because sets may list their members
    // in a different order on the two sides.
    std::string type = "set";
    if (text.rfind("frozenset(", 0) == 0) {
      type = "frozenset";
      // "frozenset(" has 10 characters and the closing bracket is one more. For "frozenset({3,
      // 1})", 17 characters long, substr(10, 6) leaves "{3, 1}".
      text = text.substr(10, text.size() - 11);
    }
    // An empty frozenset has nothing left after the cut and an empty set prints as "set()". Both
    // become "{}" so that the two braces can be stripped below.
    if (text == "set()" || text == "") text = "{}";
    std::vector<int64_t> items;
    std::string inner = text.substr(1, text.size() - 2);
    // After the last item end is the length, so pos goes past it and the loop stops; for empty
    // braces it doesn't start. stoll limits this to sets of ints and throws on an error text.
    for (std::size_t pos = 0; pos < inner.size();) {
      std::size_t end = inner.find(", ", pos);
      if (end == std::string::npos) end = inner.size();
      items.push_back(std::stoll(inner.substr(pos, end - pos)));
      pos = end + 2;
    }
    std::sort(items.begin(), items.end());
    std::string list = "[";
    for (std::size_t k = 0; k < items.size(); ++k)
      list += (k ? ", " : "") + std::to_string(items[k]);
    list += "]";
    if (bare) return "(" + list + ", " + tail + ")";
    // Without a tail the type name is quoted as Python prints a str in a tuple, for example ([1,
    // 2, 3], 'frozenset').
    return "(" + list + ", " + (tail.empty() ? "'" + type + "'" : tail) + ")";
  };
  std::vector<Row> rows = {
      {";Counter(a=3, b=1) + Counter(a=1, c=2)",
       [&] {
         return bin(BinaryOp::Add, w.counter({{"a", i(3)}, {"b", i(1)}}),
                    w.counter({{"a", i(1)}, {"c", i(2)}}));
       }},
      {";Counter(a=3) - Counter(a=5, b=-2)",
       [&] {
         // A key found only on the right counts from 0, so b is 0 - (-2) = 2 and stays. a is 3 - 5
         // = -2 and is dropped, as the result keeps only positive counts.
         return bin(BinaryOp::Sub, w.counter({{"a", i(3)}}),
                    w.counter({{"a", i(5)}, {"b", i(-2)}}));
       }},
      {";Counter(a=3, b=1) & Counter(a=1)",
       [&] {
         return bin(BinaryOp::And, w.counter({{"a", i(3)}, {"b", i(1)}}), w.counter({{"a", i(1)}}));
       }},
      {";Counter(a=3, b=1, c=0) | Counter(c=2, a=1, b=7)",
       [&] {
         return bin(BinaryOp::Or, w.counter({{"a", i(3)}, {"b", i(1)}, {"c", i(0)}}),
                    w.counter({{"c", i(2)}, {"a", i(1)}, {"b", i(7)}}));
       }},
      {";Counter(x=2.5, y=-1) + Counter(x=0.5, y=1)",
       [&] {
         // y adds up to 0 and is dropped, and x becomes the float 3.0.
         return bin(BinaryOp::Add, w.counter({{"x", Value::from_float(2.5)}, {"y", i(-1)}}),
                    w.counter({{"x", Value::from_float(0.5)}, {"y", i(1)}}));
       }},
      {";Counter(a=10**30) - Counter(a=1, b=True)",
       [&] {
         return bin(BinaryOp::Sub, w.counter({{"a", w.big("1000000000000000000000000000000")}}),
                    w.counter({{"a", i(1)}, {"b", Value::from_bool(true)}}));
       }},
      {";Counter(a=2) & Counter(a=2.0)",
       [&] {
         // The counts are equal, and CPython takes the left one only if it is smaller, so the
         // right operand's 2.0 shows in the repr.
         return bin(BinaryOp::And, w.counter({{"a", i(2)}}),
                    w.counter({{"a", Value::from_float(2.0)}}));
       }},
      {";Counter(a=1) + {}",
       [&] {
         // CPython's Counter addition refuses a plain dict, even an empty one, so this row
         // compares a TypeError. The in-place form further down accepts one.
         return bin(BinaryOp::Add, w.counter({{"a", i(1)}}), w.counter({}, true));
       }},
      {";{} - Counter()", [&] { return bin(BinaryOp::Sub, w.counter({}, true), w.counter({})); }},
      {";Counter(a=1) | {'b': 2}",
       [&] {
         return bin(BinaryOp::Or, w.counter({{"a", i(1)}}), w.counter({{"b", i(2)}}, true));
       }},
      {";{'a': 1, 'b': 2} | {'b': 3, 'c': 4}",
       [&] {
         // b takes the right operand's 3 but keeps its place from the left, so the key order is a,
         // b, c.
         return bin(BinaryOp::Or, w.counter({{"a", i(1)}, {"b", i(2)}}, true),
                    w.counter({{"b", i(3)}, {"c", i(4)}}, true));
       }},
      {";+Counter(a=-1, b=2, c=0)",
       [&] {
         return un(UnaryOp::Pos, w.counter({{"a", i(-1)}, {"b", i(2)}, {"c", i(0)}}));
       }},
      {";-Counter(a=-1, b=2, c=-3)",
       [&] {
         return un(UnaryOp::Neg, w.counter({{"a", i(-1)}, {"b", i(2)}, {"c", i(-3)}}));
       }},
      {";-{}", [&] { return un(UnaryOp::Neg, w.counter({}, true)); }},
      {";~Counter()", [&] { return un(UnaryOp::Invert, w.counter({})); }},
      {"c = Counter(a=1, z=2); c += Counter(z=-5, q=1);c",
       [&] {
         // z falls to 2 - 5 = -3 and is removed from the Counter itself, which leaves a and then
         // the new key q.
         return inplace(BinaryOp::Add, w.counter({{"a", i(1)}, {"z", i(2)}}),
                        w.counter({{"z", i(-5)}, {"q", i(1)}}));
       }},
      {"c = Counter(a=1); c += {'b': 2};c",
       [&] {
         return inplace(BinaryOp::Add, w.counter({{"a", i(1)}}), w.counter({{"b", i(2)}}, true));
       }},
      {"c = Counter(a=1); c += 5;c",
       [&] {
         return inplace(BinaryOp::Add, w.counter({{"a", i(1)}}), i(5));
       }},
      {"c = Counter(a=1, b=2); c -= {'a': 1, 'c': -3};c",
       [&] {
         // a reaches 0 and goes, while c, missing on the left, becomes 0 - (-3) = 3 and is added.
         return inplace(BinaryOp::Sub, w.counter({{"a", i(1)}, {"b", i(2)}}),
                        w.counter({{"a", i(1)}, {"c", i(-3)}}, true));
       }},
      {"c = Counter(y=1); c &= {};c",
       [&] {
         // CPython looks each key of c up in the other operand, and a plain dict has no default of
         // 0, so this ends in a KeyError for y. With a Counter on the right, as in the next row, a
         // missing key counts as 0 and y is just removed.
         return inplace(BinaryOp::And, w.counter({{"y", i(1)}}), w.counter({}, true));
       }},
      {"c = Counter(y=1, x=5); c &= Counter(x=2);c",
       [&] {
         return inplace(BinaryOp::And, w.counter({{"y", i(1)}, {"x", i(5)}}),
                        w.counter({{"x", i(2)}}));
       }},
      {"c = Counter(a=1, b=2); c |= {'a': 5, 'b': 1, 'n': 0, 'm': 3};c",
       [&] {
         return inplace(BinaryOp::Or, w.counter({{"a", i(1)}, {"b", i(2)}}),
                        w.counter({{"a", i(5)}, {"b", i(1)}, {"n", i(0)}, {"m", i(3)}}, true));
       }},
      {"d = {'a': 1}; d |= {'b': 2, 'a': 3};d",
       [&] {
         return inplace(BinaryOp::Or, w.counter({{"a", i(1)}}, true),
                        w.counter({{"b", i(2)}, {"a", i(3)}}, true));
       }},
      {";deque([1, 2, 3], maxlen=3) + deque([4])",
       [&] {
         // The result takes the left operand's maxlen and drops from the left, giving [2, 3, 4].
         // In the next row the left side has no limit: the right deque was already cut to [3], so
         // the result is [1, 3].
         return bin(BinaryOp::Add, w.deque({1, 2, 3}, 3), w.deque({4}, {}));
       }},
      {";deque([1]) + deque([2, 3], maxlen=1)",
       [&] {
         return bin(BinaryOp::Add, w.deque({1}, {}), w.deque({2, 3}, 1));
       }},
      {";deque([1, 2, 3], maxlen=4) * 2",
       [&] {
         // Only the last maxlen items of the repeated sequence survive: 1, 2, 3, 1, 2, 3 cut to
         // four is [3, 1, 2, 3].
         return bin(BinaryOp::Mul, w.deque({1, 2, 3}, 4), i(2));
       }},
      {";3 * deque([1, 2, 3], maxlen=2)",
       [&] {
         return bin(BinaryOp::Mul, i(3), w.deque({1, 2, 3}, 2));
       }},
      {";deque([1, 2], maxlen=0) * 5",
       [&] {
         return bin(BinaryOp::Mul, w.deque({1, 2}, 0), i(5));
       }},
      {";deque([1, 2, 3, 4, 5], maxlen=7) * 3",
       [&] {
         // Fifteen items cut to seven, where maxlen is no multiple of the length: the result
         // starts inside a repetition, as [4, 5, 1, 2, 3, 4, 5].
         return bin(BinaryOp::Mul, w.deque({1, 2, 3, 4, 5}, 7), i(3));
       }},
      {";deque([1, 2]) * 2",
       [&] {
         return bin(BinaryOp::Mul, w.deque({1, 2}, {}), i(2));
       }},
      {";deque() + [1]",
       [&] {
         return bin(BinaryOp::Add, w.deque({}, {}),
                    w.keep(Value::ref(*w.heap.alloc(ListData{{i(1)}, false}))));
       }},
      {"q = deque([1, 2], maxlen=3); q += q;q",
       [&] {
         // The items are taken before the first push, as a deque extended by itself needs.
         w.ocx.collect = [&](const Value& v) -> std::expected<std::vector<Value>, RunError> {
           // Cloned items each bring a reference of their own, so one that q drops while it is
           // being extended can still be pushed. With maxlen 3 the result is [2, 1, 2].
           return deque_clone_items(w.heap, v.as_ref());
         };
         Value q = w.deque({1, 2}, 3);
         return inplace(BinaryOp::Add, q, q);
       }},
      {";sorted(frozenset({1, 2}) | {3}), type(frozenset({1, 2}) | {3}).__name__",
       [&] {
         // A mix of set and frozenset takes the type of the left operand, as this row and the next
         // show from both sides.
         return sorted_of(bin(BinaryOp::Or, w.frozen({1, 2}), w.set({3})));
       }},
      {";sorted({3} | frozenset({1, 2})), type({3} | frozenset({1, 2})).__name__",
       [&] {
         return sorted_of(bin(BinaryOp::Or, w.set({3}), w.frozen({1, 2})));
       }},
      {";sorted(frozenset({1, 2, 3}) - {2}), type(frozenset({1, 2, 3}) - {2}).__name__",
       [&] {
         return sorted_of(bin(BinaryOp::Sub, w.frozen({1, 2, 3}), w.set({2})));
       }},
      {";sorted(frozenset({1, 2}) & frozenset({2, 7})), type(frozenset({1, 2}) & frozenset({2, "
       "7})).__name__",
       [&] {
         return sorted_of(bin(BinaryOp::And, w.frozen({1, 2}), w.frozen({2, 7})));
       }},
      {";sorted(frozenset({1, 2}) ^ {2, 7}), type(frozenset({1, 2}) ^ {2, 7}).__name__",
       [&] {
         return sorted_of(bin(BinaryOp::Xor, w.frozen({1, 2}), w.set({2, 7})));
       }},
      {"f = g = frozenset({1}); f |= {2};sorted(f), sorted(g), f is g",
       [&] {
         Value f = w.frozen({1});
         auto r = inplace_mutate(w.ocx, BinaryOp::Or, f, w.set({2}));
         EXPECT_TRUE(r && !*r);  // a frozenset is rebound by the plain operator
         // The tail is fixed text: it stands for g keeping [1] and for f no longer being g, which
         // the false result checked above implies.
         return sorted_of(bin(BinaryOp::Or, f, w.set({2})), "[1], False");
       }},
      {"s = t = {1, 2}; s |= frozenset({3}); s &= frozenset({1, 3, 9}); s ^= "
       "frozenset({4});sorted(t), s is t",
       [&] {
         // The same object goes through all three steps: {1, 2, 3}, then {1, 3}, then {1, 3, 4}.
         // Each must report that it mutated, which is what the fixed "True" for s is t relies on.
         Value s = w.set({1, 2});
         for (auto [op, other] : {std::pair{BinaryOp::Or, w.frozen({3})},
                                  std::pair{BinaryOp::And, w.frozen({1, 3, 9})},
                                  std::pair{BinaryOp::Xor, w.frozen({4})}}) {
           auto r = inplace_mutate(w.ocx, op, s, other);
           EXPECT_TRUE(r && *r);
         }
         return sorted_of(w.show(s), "True", true);
       }},
  };
  std::string input;
  for (const auto& row : rows) input += row.python + "\n";
  auto want = testing::python_lines(kReference, input);
  // Stops the test on a mismatch, because want is indexed by row below and a missing line would
  // pair every later row with the wrong answer.
  ASSERT_EQ(want.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k].run(), want[k]) << rows[k].python;
}

}  // namespace
}  // namespace qor::interp

namespace qor::interp {
namespace {

// Set results hold their members in the order the algebra visits them: a union the left
// operand's members first, an intersection the order of the side it iterates (the smaller, the
// right one on a tie), a difference the left operand's order, a symmetric difference the left
// operand's survivors and then the right one's.
TEST(SetOperators, ResultsKeepTheOrderOfTheirOperands) {
  World w;
  w.ocx.collect = [&](const Value& v) -> std::expected<std::vector<Value>, RunError> {
    std::vector<Value> out;
    // Handles list operands only, as std::get throws on other heap data. Each item is cloned, so
    // the caller gets references of its own.
    for (const Value& x : std::get<ListData>(w.heap.get(v.as_ref())).items)
      out.push_back(w.heap.clone_value(x));
    return out;
  };
  auto list = [&](std::vector<int64_t> items) {
    std::vector<Value> values;
    for (int64_t i : items) values.push_back(Value::from_int(i));
    return w.keep(Value::ref(*w.heap.alloc(ListData{std::move(values), false})));
  };
  auto keys = [&](std::vector<int64_t> items) {
    std::vector<std::pair<const char*, Value>> none;
    // An empty plain dict filled by hand, since counter() takes only string keys.
    Value d = w.counter(none, true);
    for (int64_t i : items) {
      auto r = dict_set_item(w.ocx.cx, d.as_ref(), Value::from_int(i), Value::none());
      EXPECT_TRUE(r && !*r);
    }
    (void)w.heap.clone_value(d);
    // The view is made from the dict's id, and the clone just before gives it a reference of its
    // own, beside the one the world releases for d.
    return w.keep(Value::ref(*w.heap.alloc(DictKeysData{d.as_ref()})));
  };
  struct Case {
    // In {1, 2, 3} & {3, 2} the right side is smaller, so its order gives {3, 2}. A keys view
    // against a list follows the list whichever side it is on, and its repeated 3 counts once.
    BinaryOp op;
    Value a, b;
    const char* want;
  } cases[] = {
      {BinaryOp::Or, w.set({3, 1, 2}), w.set({5, 1, 4}), "{3, 1, 2, 5, 4}"},
      {BinaryOp::And, w.set({1, 2, 3}), w.set({3, 2}), "{3, 2}"},
      {BinaryOp::And, w.set({1, 2}), w.set({2, 1}), "{2, 1}"},
      {BinaryOp::And, w.set({2, 1}), w.set({1, 2, 3}), "{2, 1}"},
      {BinaryOp::Sub, w.set({3, 1, 2}), w.set({1}), "{3, 2}"},
      {BinaryOp::Xor, w.set({3, 1}), w.set({5, 1, 4}), "{3, 5, 4}"},
      {BinaryOp::Or, keys({7, 1}), list({3, 1, 3}), "{7, 1, 3}"},
      {BinaryOp::Or, list({3, 1, 3}), keys({7, 1}), "{3, 1, 7}"},
      {BinaryOp::And, keys({7, 1, 3}), list({3, 9, 1, 3}), "{3, 1}"},
      {BinaryOp::And, list({3, 9, 1, 3}), keys({7, 1, 3}), "{3, 1}"},
      {BinaryOp::Sub, list({3, 1, 2}), keys({2}), "{3, 1}"},
      {BinaryOp::Xor, keys({1, 2}), list({9, 2, 8}), "{1, 9, 8}"},
      {BinaryOp::Or, w.frozen({2}), keys({1}), "frozenset({2, 1})"},
  };
  // The text is compared as it stands, without the sorting of sorted_of, because the order is what
  // is being tested.
  for (const auto& c : cases)
    EXPECT_EQ(w.render(binary_operator(w.ocx, c.op, c.a, c.b, false)), c.want) << c.want;
}

}  // namespace
}  // namespace qor::interp

namespace qor::interp {
namespace {

// Where the Counter operators differ from CPython on purpose: a count is first combined with
// the int 0 (so a str count fails in the + operator, not in a comparison), and unary + copies a
// count before comparing it with 0.
TEST(CounterOperators, OwnRows) {
  World w;
  Value with_str = w.counter({{"a", w.str("x")}});
  // The sum starts as 0 + 'x', which is why the message names 'int' before 'str'. Unary + does no
  // addition and fails one step later, in 'x' > 0.
  EXPECT_EQ(w.render(binary_operator(w.ocx, BinaryOp::Add, with_str, w.counter({}), false)),
            "TypeError: unsupported operand type(s) for +: 'int' and 'str'");
  EXPECT_EQ(w.render(unary_operator(w.ocx, UnaryOp::Pos, with_str)),
            "TypeError: '>' not supported between instances of 'str' and 'int'");
  // c += d changes every alias of c; the result of c + d is a new Counter.
  Value c = w.counter({{"a", Value::from_int(1)}});
  Value d = w.counter({{"a", Value::from_int(2)}});
  auto r = inplace_mutate(w.ocx, BinaryOp::Add, c, d);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(w.show(c), "Counter({'a': 3}) keys: a");
  // c already holds 3 from the in-place step, so the sum is 3 + 2 = 5 and the order of these
  // checks matters.
  auto sum = binary_operator(w.ocx, BinaryOp::Add, c, d, false);
  ASSERT_TRUE(sum);
  EXPECT_NE(sum->as_ref(), c.as_ref());
  // This also hands sum over to the world, which releases it at the end.
  EXPECT_EQ(w.render(sum), "Counter({'a': 5}) keys: a");
}

}  // namespace
}  // namespace qor::interp
