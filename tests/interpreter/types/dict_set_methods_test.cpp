// Dict, Counter, defaultdict, view and set methods against python3: each case prints the
// result (or the exception's type and str()) and the receiver afterwards. Dicts are shown as
// their type name and plain dict, sets as their type name and sorted items, so that the
// comparison covers contents and types; the orders the system defines (insertion order for
// sets) are checked separately.

#include "../value/python_oracle.hpp"
#include "container_fixture.hpp"
#include "qor/interpreter/types/dict.hpp"
#include "qor/interpreter/types/key_error.hpp"
#include "qor/interpreter/types/set.hpp"

namespace qor::interp::testing {
namespace {

using Act = std::function<std::expected<Value, RunError>(HeapId receiver)>;

// Each test gets its own fixture and so its own heap, callbacks and registered functions; changes
// such as a replaced ccx.repr end with the test. The helpers build receivers and arguments, call()
// builds the action, and outcome() turns its result into text that can be set beside Python's.
struct MethodsTest : ::testing::Test, ContainerWorld {
  MethodsTest() {
    // Makes a new empty list on each call, standing for Python's list in defaultdict(list).
    list_factory = fn([this](NativeCallArgs) { return std::expected<Value, RunError>(list({})); });
  }
  Value i(int64_t v) { return Value::from_int(v); }
  Value name(StaticString s) { return Value::intern_string(sid(s)); }
  ArgValues pos(std::vector<Value> v) {
    // ArgValues has its own forms for zero, one and two arguments; three or more take the general
    // form with empty keywords, so the table exercises these shapes.
    if (v.empty()) return ArgValues();
    if (v.size() == 1) return ArgValues::one(v[0]);
    if (v.size() == 2) return ArgValues::two(v[0], v[1]);
    return ArgValues::args_kwargs(std::move(v), KwargsValues{});
  }
  ArgValues kw(std::vector<Value> p, std::string_view key, Value v) {
    // Uses the general form even when there are no positional arguments, since the other forms
    // used here carry no keywords.
    return ArgValues::args_kwargs(std::move(p),
                                  KwargsValues::from_names({{interns.intern(key), v}}));
  }
  Value dict(std::vector<std::pair<Value, Value>> items, std::optional<Value> kind = {}) {
    // Without a kind the result is a plain dict; kCounterMark makes a Counter, and a callable or
    // the undefined value a defaultdict, the latter like defaultdict(None).
    HeapId d = must(qor::interp::new_dict(heap, kind));
    // Insertion takes over both references. Keys should be distinct, because a replaced value
    // handed back here would not be released.
    for (auto& [k, v] : items) must(dict_set_item(cx, d, k, v));
    return Value::ref(d);
  }
  Value counter(std::vector<std::pair<Value, Value>> items) {
    return dict(std::move(items), kCounterMark);
  }
  Value set_of(std::vector<Value> items, bool frozen = false) {
    // The record is filled before it is moved into a heap value, which lets a frozenset be built
    // the same way as a set.
    SetRecord r;
    for (Value v : items) must(record_add(ccx, r, v));
    return must(new_set_value(heap, std::move(r), frozen));
  }
  Act call(StaticString m, std::function<ArgValues()> args) {
    // The arguments come from a function because a call uses them up: they are built when the case
    // runs, not when the table is set up.
    return [this, m, args](HeapId r) -> std::expected<Value, RunError> {
      // A receiver that is not a dict goes to the set methods, so other types must not be passed.
      if (std::holds_alternative<DictData>(heap.get(r)))
        return dict_call_attr(ccx, r, name(m), args());
      return set_call_attr(ccx, r, name(m), args());
    };
  }
  // Shows a value the way the python side of the table does.
  std::string show(const Value& v) {
    if (v.is_ref()) {
      const HeapData& d = heap.get(v.as_ref());
      if (const auto* dd = std::get_if<DictData>(&d)) {
        // Python's __name__ has no module part, so the qualified name is shortened to match.
        std::string t = dict_type_name(dd->dict) == "collections.defaultdict"
                            ? "defaultdict"
                            : std::string(dict_type_name(dd->dict));
        std::string body;
        for (const DictEntry& e : dd->dict.entries) {
          if (e.key.is_undefined()) continue;
          body += (body.empty() ? "" : ", ") + repr(e.key) + ": " + show(e.value);
        }
        return t + ":{" + body + "}";
      }
      const SetRecord* s = nullptr;
      if (const auto* sd = std::get_if<SetData>(&d)) s = &sd->set;
      if (const auto* fd = std::get_if<FrozenSetData>(&d)) s = &fd->set;
      if (s) {
        std::vector<Value> items;
        for (const SetEntry& e : s->members)
          if (!e.value.is_undefined()) items.push_back(e.value);
        // Sorted because Python's set order differs from the insertion order kept here. The
        // elements must be comparable with each other: the result of cmp is read without testing
        // for an error.
        std::sort(items.begin(), items.end(),
                  [&](const Value& a, const Value& b) { return *ccx.cmp(a, b) == Ordering::Less; });
        std::string out =
            std::string(std::holds_alternative<SetData>(d) ? "set" : "frozenset") + ":[";
        for (std::size_t k = 0; k < items.size(); ++k) out += (k ? ", " : "") + repr(items[k]);
        return out + "]";
      }
    }
    return repr(v);
  }
  std::string outcome(std::expected<Value, RunError> r) {
    if (!r) {
      const RunError& e = r.error();
      // str() of a KeyError is the repr of its key, so pop('a') has to show as KeyError: 'a' with
      // the quotes; other exceptions show their message.
      std::string text = e.exc_type() == ExcType::KeyError ? key_error_display(e.raise().exc)
                                                           : std::string(e.message());
      return std::string(exception_kind_name(e.exc_type())) + ": " + text;
    }
    std::string s = show(*r);
    // outcome owns the value it is given, so callers pass a result and release nothing.
    heap.release(*r);
    return s;
  }
  Value list_factory;
};

// One row of the comparison. receiver and statement are Python source, with l as the receiver and
// r as the result; make and act do the same in C++. Both halves must be changed together, or the
// row compares two different operations.
struct Case {
  std::string receiver, statement;
  std::function<Value()> make;
  Act act;
};

// Texts of this system that differ from python3's: the arity texts of the one-or-two-argument
// methods, which refuse keywords with the counting text; the
// unhashable-key text naming the role of the key; set methods take one iterable and have no
// in-place forms.
const std::map<std::string, std::string> kSystemTexts = {
    {"{1: 'a'}\tr = l.get(k=1)",
     "TypeError: get expected at least 1 argument, got 0 | dict:{1: 'a'}"},
    {"{}\tr = l[[1]]",
     "TypeError: cannot use 'list' as a dict key (unhashable type: 'list') | dict:{}"},
    {"{1}\tr = l.union([2], [3])",
     "TypeError: set.union() takes exactly one argument (2 given) | set:[1]"},
    {"{1}\tr = l.discard([5])",
     "TypeError: cannot use 'list' as a set element (unhashable type: 'list') | set:[1]"},
    {"{1}\tr = l.intersection_update({1})",
     "AttributeError: 'set' object has no attribute 'intersection_update' | set:[1]"},
};

// Builds the table, runs the Python halves in one call, then runs each C++ half and compares line
// by line. Rows listed in kSystemTexts are compared with the text given there instead.
TEST_F(MethodsTest, AgreeWithPython) {
  Value a = str("a"), b = str("b"), c = str("c");
  std::vector<Case> cases = {
      {"{1: 'a'}", "r = l.get(1)",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Get, [&] { return pos({i(1)}); })},
      {"{1: 'a'}", "r = l.get(2, 'x')",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Get,
            [&] {
              return pos({i(2), str("x")});
            })},
      {"{1: 'a'}", "r = l.get(1, 2, 3)",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Get,
            [&] {
              return pos({i(1), i(2), i(3)});
            })},
      {"{1: 'a'}", "r = l.get(k=1)",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Get, [&] { return kw({}, "k", i(1)); })},
      {"{1: 'a'}", "r = l.setdefault(5)",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Setdefault, [&] { return pos({i(5)}); })},
      {"{1: 'a'}", "r = l.setdefault(1, 'z')",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Setdefault,
            [&] {
              // The key is present, so 'a' is returned and the default 'z' is not stored.
              return pos({i(1), str("z")});
            })},
      {"{1: 'a', 2: 'b'}", "r = l.popitem()",
       [&] {
         // popitem takes the last inserted pair, (2, 'b'), and leaves {1: 'a'}.
         return dict({{i(1), a}, {i(2), b}});
       },
       call(StaticString::Popitem, [&] { return pos({}); })},
      {"{}", "r = l.popitem()", [&] { return dict({}); },
       call(StaticString::Popitem, [&] { return pos({}); })},
      {"{}", "r = l.update([(1, 2), [3, 4]])", [&] { return dict({}); },
       call(StaticString::Update,
            [&] {
              // A pair may be a tuple or a list, as long as it yields two items: the receiver ends
              // as {1: 2, 3: 4}.
              return pos({list({tuple({i(1), i(2)}), list({i(3), i(4)})})});
            })},
      {"{}", "r = l.update([(1,)])", [&] { return dict({}); },
       call(StaticString::Update, [&] { return pos({list({tuple({i(1)})})}); })},
      {"{}", "r = l.update([()])", [&] { return dict({}); },
       call(StaticString::Update, [&] { return pos({list({tuple({})})}); })},
      {"{}", "r = l.update([(1, 2, 3)])", [&] { return dict({}); },
       call(StaticString::Update,
            [&] {
              return pos({list({tuple({i(1), i(2), i(3)})})});
            })},
      {"{}", "r = l.update([5])", [&] { return dict({}); },
       call(StaticString::Update, [&] { return pos({list({i(5)})}); })},
      {"{}", "r = l.update(a=1)", [&] { return dict({}); },
       call(StaticString::Update, [&] { return kw({}, "a", i(1)); })},
      {"{1: 2}", "r = l.update({3: 4}, a=1)",
       [&] {
         return dict({{i(1), i(2)}});
       },
       call(StaticString::Update,
            [&] {
              // The mapping is merged before the keywords, giving {1: 2, 3: 4, 'a': 1} in that
              // order.
              return kw({dict({{i(3), i(4)}})}, "a", i(1));
            })},
      {"{}", "r = l.update(5)", [&] { return dict({}); },
       call(StaticString::Update, [&] { return pos({i(5)}); })},
      {"{}", "r = l.update({}, {})", [&] { return dict({}); },
       call(StaticString::Update,
            [&] {
              return pos({dict({}), dict({})});
            })},
      {"{1: 'a'}", "r = l.update(l)",
       [&] {
         return dict({{i(1), a}});
       },
       [&](HeapId d) {
         // The receiver is its own argument. The call uses up one reference, so one is added first
         // to keep the dict alive for the final show and release.
         heap.inc_ref(d);
         return dict_call_attr(ccx, d, name(StaticString::Update), ArgValues::one(Value::ref(d)));
       }},
      {"{1: 'a'}", "r = l.pop(1)",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Pop, [&] { return pos({i(1)}); })},
      {"{1: 'a'}", "r = l.pop(5)",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Pop, [&] { return pos({i(5)}); })},
      {"{1: 'a'}", "r = l.pop('a')",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Pop, [&] { return pos({str("a")}); })},
      {"{1: 'a'}", "r = l.pop((1, 2))",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Pop,
            [&] {
              // The missing key is itself a tuple; the KeyError has to show it as (1, 2), not as
              // two arguments.
              return pos({tuple({i(1), i(2)})});
            })},
      {"{1: 'a'}", "r = l.pop(5, 'd')",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Pop,
            [&] {
              return pos({i(5), str("d")});
            })},
      {"{1: 'a'}", "r = l.pop()",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Pop, [&] { return pos({}); })},
      {"{}", "r = l[5]", [&] { return dict({}); },
       [&](HeapId d) { return dict_getitem(ccx, d, i(5)); }},
      {"{}", "r = l['a']", [&] { return dict({}); },
       [&](HeapId d) { return dict_getitem(ccx, d, a); }},
      {"{}", "r = l[(1, 2)]", [&] { return dict({}); },
       [&](HeapId d) {
         // dict_getitem borrows its key, unlike the method calls, so the key is released here
         // whether or not the lookup succeeds.
         Value k = tuple({i(1), i(2)});
         auto r = dict_getitem(ccx, d, k);
         heap.release(k);
         return r;
       }},
      {"{}", "r = l[[1]]", [&] { return dict({}); },
       [&](HeapId d) {
         // The dict is empty, yet the key is still hashed, so the error is a TypeError and not a
         // KeyError.
         Value k = list({i(1)});
         auto r = dict_getitem(ccx, d, k);
         heap.release(k);
         return r;
       }},
      {"{1: 'a'}", "r = l.clear()",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Clear, [&] { return pos({}); })},
      {"{1: 'a'}", "r = l.copy()",
       [&] {
         return dict({{i(1), a}});
       },
       call(StaticString::Copy, [&] { return pos({}); })},
      {"{}", "r = l.fromkeys([1, 2])", [&] { return dict({}); },
       call(StaticString::Fromkeys,
            [&] {
              // Called on an instance, fromkeys builds a new dict {1: None, 2: None} and leaves
              // the receiver empty.
              return pos({list({i(1), i(2)})});
            })},
      {"{}", "r = l.fromkeys('ab', 0)", [&] { return dict({}); },
       call(StaticString::Fromkeys,
            [&] {
              return pos({str("ab"), i(0)});
            })},
      {"{}", "r = l.frob()", [&] { return dict({}); },
       [&](HeapId d) { return dict_call_attr(ccx, d, str("frob"), ArgValues()); }},
      {"{}", "r = l.most_common()", [&] { return dict({}); },
       call(StaticString::MostCommon, [&] { return pos({}); })},
      // Counter.
      {"Counter('abca')", "r = l.most_common()",
       [&] {
         // Counter('abca') written out as its counts in order of first appearance. b and c tie at
         // 1 and keep that order in the result.
         return counter({{a, i(2)}, {b, i(1)}, {c, i(1)}});
       },
       call(StaticString::MostCommon, [&] { return pos({}); })},
      {"Counter('abca')", "r = l.most_common(1)",
       [&] {
         return counter({{a, i(2)}, {b, i(1)}, {c, i(1)}});
       },
       call(StaticString::MostCommon, [&] { return pos({i(1)}); })},
      {"Counter('abca')", "r = l.most_common(0)",
       [&] {
         return counter({{a, i(2)}, {b, i(1)}, {c, i(1)}});
       },
       call(StaticString::MostCommon, [&] { return pos({i(0)}); })},
      {"Counter('abca')", "r = l.most_common(-1)",
       [&] {
         return counter({{a, i(2)}, {b, i(1)}, {c, i(1)}});
       },
       call(StaticString::MostCommon, [&] { return pos({i(-1)}); })},
      {"Counter({'b': 2, 'a': 2, 'c': 3})", "r = l.most_common()",
       [&] {
         // c comes first with 3; b and a tie at 2 and stay in insertion order, so sorting by key
         // as well would fail here.
         return counter({{b, i(2)}, {a, i(2)}, {c, i(3)}});
       },
       call(StaticString::MostCommon, [&] { return pos({}); })},
      {"Counter({'a': 1, 'b': 'x'})", "r = l.most_common()",
       [&] {
         // The counts 1 and 'x' have no order, so ranking them must raise TypeError.
         return counter({{a, i(1)}, {b, str("x")}});
       },
       call(StaticString::MostCommon, [&] { return pos({}); })},
      {"Counter()", "r = l.update('abca')", [&] { return counter({}); },
       call(StaticString::Update, [&] { return pos({str("abca")}); })},
      {"Counter()", "r = l.update({'a': 'x'})", [&] { return counter({}); },
       call(StaticString::Update,
            [&] {
              // An empty Counter takes the counts over without adding, so 'x' is stored; adding it
              // to a count of 0 would raise.
              return pos({dict({{a, str("x")}})});
            })},
      {"Counter({'a': 'x'})", "r = l.update({'a': 'y'})",
       [&] {
         return counter({{a, str("x")}});
       },
       call(StaticString::Update,
            [&] {
              // The new count is the left operand: 'y' + 'x' stores 'yx'. Swapped operands would
              // give 'xy', a difference that ints cannot show.
              return pos({dict({{a, str("y")}})});
            })},
      {"Counter()", "r = l.subtract({'a': 2})", [&] { return counter({}); },
       call(StaticString::Subtract,
            [&] {
              // A missing key counts as 0, so 0 - 2 stores -2; negative counts are kept.
              return pos({dict({{a, i(2)}})});
            })},
      {"Counter({'a': 1})", "r = l.update('ba', b=5)",
       [&] {
         // Letters first, then keywords: a goes from 1 to 2, b from 0 to 1 and then by 5 to 6.
         return counter({{a, i(1)}});
       },
       call(StaticString::Update, [&] { return kw({str("ba")}, "b", i(5)); })},
      {"Counter()", "r = l.update(1, 2)", [&] { return counter({}); },
       call(StaticString::Update,
            [&] {
              return pos({i(1), i(2)});
            })},
      {"Counter({'a': 2, 'b': 0, 'c': -1})", "r = sorted(l.elements())",
       [&] {
         // Counts of 0 and -1 give no elements, leaving ['a', 'a']. Python sorts its iterator into
         // a list while the result here is shown as it comes, so one repeated letter avoids a
         // question of order.
         return counter({{a, i(2)}, {b, i(0)}, {c, i(-1)}});
       },
       call(StaticString::Elements, [&] { return pos({}); })},
      {"Counter({'a': 2, 'b': 5})", "r = l.total()",
       [&] {
         return counter({{a, i(2)}, {b, i(5)}});
       },
       call(StaticString::Total, [&] { return pos({}); })},
      {"Counter({'a': 2})", "r = l['z']",
       [&] {
         // A Counter answers 0 for a missing key and does not add it, so the receiver must still
         // show just 'a'.
         return counter({{a, i(2)}});
       },
       [&](HeapId d) { return dict_getitem(ccx, d, str("z")); }},
      {"Counter({'a': 2})", "r = l.fromkeys('ab')",
       [&] {
         // Counter.fromkeys is refused in Python with NotImplementedError, so it must not behave
         // like the dict method here.
         return counter({{a, i(2)}});
       },
       call(StaticString::Fromkeys, [&] { return pos({str("ab")}); })},
      {"Counter({'a': 2})", "r = l.clear()",
       [&] {
         return counter({{a, i(2)}});
       },
       call(StaticString::Clear, [&] { return pos({}); })},
      {"Counter({'a': 2})", "r = l.copy()",
       [&] {
         // The copy must still be a Counter: show puts the type name in front, so a plain dict
         // would not match.
         return counter({{a, i(2)}});
       },
       call(StaticString::Copy, [&] { return pos({}); })},
      // defaultdict.
      {"defaultdict(list)", "r = l['x']", [&] { return dict({}, list_factory); },
       [&](HeapId d) { return defaultdict_getitem(ccx, d, str("x")); }},
      {"defaultdict(None)", "r = l['x']", [&] { return dict({}, Value::undefined()); },
       [&](HeapId d) { return defaultdict_getitem(ccx, d, str("x")); }},
      {"defaultdict(list)", "r = l.get('x')", [&] { return dict({}, list_factory); },
       call(StaticString::Get, [&] { return pos({str("x")}); })},
      {"defaultdict(list)", "r = l.__missing__(1)", [&] { return dict({}, list_factory); },
       call(StaticString::DunderMissing, [&] { return pos({i(1)}); })},
      {"defaultdict(list, {1: 2})", "r = l.copy()",
       [&] {
         return dict({{i(1), i(2)}}, list_factory);
       },
       call(StaticString::Copy, [&] { return pos({}); })},
      {"defaultdict(list)", "r = l.fromkeys([1])", [&] { return dict({}, list_factory); },
       call(StaticString::Fromkeys, [&] { return pos({list({i(1)})}); })},
      {"{}", "r = l.__missing__(1)", [&] { return dict({}); },
       call(StaticString::DunderMissing, [&] { return pos({i(1)}); })},
      // Sets.
      {"{3, 1}", "r = l.union({2})",
       [&] {
         return set_of({i(3), i(1)});
       },
       call(StaticString::Union, [&] { return pos({set_of({i(2)})}); })},
      {"{1, 2}", "r = l.union([2, 3, 3])",
       [&] {
         return set_of({i(1), i(2)});
       },
       call(StaticString::Union,
            [&] {
              // A list serves as well as a set, and the repeated 3 goes in once: {1, 2, 3}.
              return pos({list({i(2), i(3), i(3)})});
            })},
      {"{1}", "r = l.union([2], [3])", [&] { return set_of({i(1)}); },
       call(StaticString::Union,
            [&] {
              return pos({list({i(2)}), list({i(3)})});
            })},
      {"{1, 2, 3}", "r = l.intersection({3, 2})",
       [&] {
         return set_of({i(1), i(2), i(3)});
       },
       call(StaticString::Intersection,
            [&] {
              return pos({set_of({i(3), i(2)})});
            })},
      {"{1, 2, 3}", "r = l.difference('ab')",
       [&] {
         // 'ab' is walked as the elements 'a' and 'b'; neither is in the set, so nothing is taken
         // away.
         return set_of({i(1), i(2), i(3)});
       },
       call(StaticString::Difference, [&] { return pos({str("ab")}); })},
      {"{1, 2, 3}", "r = l.symmetric_difference([4, 3])",
       [&] {
         return set_of({i(1), i(2), i(3)});
       },
       call(StaticString::SymmetricDifference,
            [&] {
              // 3 is on both sides and drops out, 4 comes in: {1, 2, 4}.
              return pos({list({i(4), i(3)})});
            })},
      {"{1, 2}", "r = l.issubset([1, 2, 3])",
       [&] {
         return set_of({i(1), i(2)});
       },
       call(StaticString::Issubset,
            [&] {
              return pos({list({i(1), i(2), i(3)})});
            })},
      {"set()", "r = l.issubset([])", [&] { return set_of({}); },
       call(StaticString::Issubset, [&] { return pos({list({})}); })},
      {"{1, 2}", "r = l.issuperset({2})", [&] { return set_of({i(1), i(2)}); },
       call(StaticString::Issuperset, [&] { return pos({set_of({i(2)})}); })},
      {"{1}", "r = l.isdisjoint(iter([]))", [&] { return set_of({i(1)}); },
       call(StaticString::Isdisjoint, [&] { return pos({must(py_iter(ccx, list({})))}); })},
      {"{1}", "r = l.isdisjoint([2, 1])", [&] { return set_of({i(1)}); },
       call(StaticString::Isdisjoint,
            [&] {
              // The first element misses and the second hits, so the answer False needs more than
              // one step.
              return pos({list({i(2), i(1)})});
            })},
      {"{1}", "r = l.remove(5)", [&] { return set_of({i(1)}); },
       call(StaticString::Remove, [&] { return pos({i(5)}); })},
      {"{1}", "r = l.remove((1, 2))", [&] { return set_of({i(1)}); },
       call(StaticString::Remove,
            [&] {
              return pos({tuple({i(1), i(2)})});
            })},
      {"{1}", "r = l.remove('q')", [&] { return set_of({i(1)}); },
       call(StaticString::Remove, [&] { return pos({str("q")}); })},
      {"{1}", "r = l.discard(5)", [&] { return set_of({i(1)}); },
       call(StaticString::Discard, [&] { return pos({i(5)}); })},
      {"{1}", "r = l.discard([5])", [&] { return set_of({i(1)}); },
       call(StaticString::Discard, [&] { return pos({list({i(5)})}); })},
      {"set()", "r = l.pop()", [&] { return set_of({}); },
       call(StaticString::Pop, [&] { return pos({}); })},
      {"{1, 2}", "r = l.clear()", [&] { return set_of({i(1), i(2)}); },
       call(StaticString::Clear, [&] { return pos({}); })},
      {"{1, 2}", "r = l.update([3, 1])", [&] { return set_of({i(1), i(2)}); },
       call(StaticString::Update,
            [&] {
              return pos({list({i(3), i(1)})});
            })},
      {"{1}", "r = l.add(2, 3)", [&] { return set_of({i(1)}); },
       call(StaticString::Add,
            [&] {
              return pos({i(2), i(3)});
            })},
      {"{1}", "r = l.pop(1)", [&] { return set_of({i(1)}); },
       call(StaticString::Pop, [&] { return pos({i(1)}); })},
      {"{1}", "r = l.intersection_update({1})", [&] { return set_of({i(1)}); },
       [&](HeapId s) {
         // No StaticString is used for this name; it is passed as an ordinary str, and the
         // receiver must be unchanged after the error.
         return set_call_attr(ccx, s, str("intersection_update"), pos({set_of({i(1)})}));
       }},
      {"frozenset({1})", "r = l.add(1)", [&] { return set_of({i(1)}, true); },
       call(StaticString::Add, [&] { return pos({i(1)}); })},
      {"frozenset({1, 2})", "r = l.union([3])", [&] { return set_of({i(1), i(2)}, true); },
       call(StaticString::Union, [&] { return pos({list({i(3)})}); })},
      {"frozenset({1})", "r = l.copy()", [&] { return set_of({i(1)}, true); },
       call(StaticString::Copy, [&] { return pos({}); })},
  };
  // Reads one case per line, receiver and statement parted by a tab, so neither may contain a tab
  // or newline. Each case gets a fresh env, and an exception prints a line as well, which keeps
  // output lines matched to cases. The receiver is shown after success and failure alike.
  std::string script =
      "import sys\n"
      "from collections import Counter, defaultdict\n"
      "def show(x):\n"
      "    if isinstance(x, dict):\n"
      "        return type(x).__name__ + ':' + repr(dict(x))\n"
      "    if isinstance(x, (set, frozenset)):\n"
      "        return type(x).__name__ + ':' + repr(sorted(x))\n"
      "    return repr(x)\n"
      "for line in sys.stdin:\n"
      "    recv, stmt = line.rstrip('\\n').split('\\t')\n"
      "    env = {'l': eval(recv), 'Counter': Counter, 'defaultdict': defaultdict}\n"
      "    try:\n"
      "        exec(stmt, env)\n"
      "        out = show(env['r'])\n"
      "    except Exception as e:\n"
      "        out = type(e).__name__ + ': ' + str(e)\n"
      "    print(out + ' | ' + show(env['l']))\n";
  std::string input;
  for (auto& cs : cases) input += cs.receiver + "\t" + cs.statement + "\n";
  auto expected = python_lines(script, input);
  // Stops the test on a short answer, since the loop indexes expected by case number.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    Value recv = cases[k].make();
    std::string got = outcome(cases[k].act(recv.as_ref()));
    // The receiver is compared too, so an operation that raises after changing part of it is
    // caught.
    got += " | " + show(recv);
    // The lookup needs the exact receiver and statement text; a row edited without its
    // kSystemTexts entry is compared with Python's text again.
    auto own = kSystemTexts.find(cases[k].receiver + "\t" + cases[k].statement);
    if (own != kSystemTexts.end()) expected[k] = own->second;
    EXPECT_EQ(got, expected[k]) << cases[k].receiver << "  " << cases[k].statement;
    heap.release(recv);
  }
}

TEST_F(MethodsTest, SetResultsFollowInsertionOrder) {
  struct Case {
    std::vector<Value> receiver;
    StaticString method;
    std::function<Value()> arg;
    std::string items;
  } cases[] = {
      {{i(3), i(1)}, StaticString::Union, [&] { return set_of({i(2)}); }, "{3, 1, 2}"},
      {{i(1), i(2), i(3)},
       StaticString::Intersection,
       [&] {
         // The result follows the argument, {3, 2}, and not the receiver. The elements come from
         // there too: in the later case {1} and {1.0} give 1.0.
         return set_of({i(3), i(2)});
       },
       "{3, 2}"},
      {{i(1), i(2), i(3)},
       StaticString::SymmetricDifference,
       [&] {
         // What is left of the receiver, 1 and 2, comes first, then the new 4 from the argument.
         return list({i(4), i(3)});
       },
       "{1, 2, 4}"},
      {{i(1)},
       StaticString::Intersection,
       [&] { return set_of({Value::from_float(1.0)}); },
       "{1.0}"},
      {{i(2), i(1)}, StaticString::Difference, [&] { return list({i(5)}); }, "{2, 1}"},
  };
  for (auto& c : cases) {
    Value recv = set_of(c.receiver);
    Value r = must(set_call_attr(ccx, recv.as_ref(), name(c.method), ArgValues::one(c.arg())));
    // repr keeps the stored order, where show would sort it away.
    EXPECT_EQ(repr(r), c.items);
    heap.release(r);
    heap.release(recv);
  }
  // pop takes the most recently inserted element still present.
  Value s = set_of({i(1), i(2), i(3)});
  // Python leaves the choice of element open, so this order is checked here and not in the table.
  EXPECT_EQ(must(set_call_attr(ccx, s.as_ref(), name(StaticString::Pop), ArgValues())).as_int(), 3);
  EXPECT_EQ(must(set_call_attr(ccx, s.as_ref(), name(StaticString::Pop), ArgValues())).as_int(), 2);
  heap.release(s);
}

TEST_F(MethodsTest, ViewsAreLiveAndConvertToSets) {
  Value d = dict({{i(1), str("a")}, {i(2), str("b")}});
  Value keys = must(dict_call_attr(ccx, d.as_ref(), name(StaticString::Keys), ArgValues()));
  EXPECT_EQ(keys.type_name(heap, interns), "dict_keys");
  must(dict_set_item(cx, d.as_ref(), i(3), str("c")));
  auto ks = must(dict_view_set_op(ccx, keys.as_ref()));
  EXPECT_EQ(ks.live, 3u);  // the key added after the view was made is seen
  // The conversion returns a bare record, not a heap value, so its references are given back by
  // hand.
  release_set_record(heap, ks);
  // keys() & [2, 3] is a set, and so are the other operators, with the view on either side.
  Value two_three = list({i(2), i(3)});
  // Difference is the operator where the side matters: {1, 2, 3} - [2, 3] leaves 1, while [2, 3] -
  // {1, 2, 3} leaves nothing.
  struct Op {
    bool view_left;
    char op;
    std::string out;
  } ops[] = {{true, '&', "{2, 3}"}, {false, '&', "{2, 3}"}, {true, '|', "{1, 2, 3}"},
             {true, '-', "{1}"},    {false, '-', "set()"},  {true, '^', "{1}"}};
  for (const Op& o : ops) {
    // Both operands are borrowed, which lets the loop reuse keys and two_three and release them
    // afterwards.
    Value both = must(o.view_left ? dict_view_operator(ccx, keys, two_three, o.op)
                                  : dict_view_operator(ccx, two_three, keys, o.op));
    EXPECT_EQ(both.type_name(heap, interns), "set");
    EXPECT_EQ(repr(both), o.out) << o.op;
    heap.release(both);
  }
  heap.release(two_three);
  // An arg serves one call, which uses it up. For items the whole pair is compared: (1, 'a') is
  // present, but (1, 'z') shares only the key and is disjoint.
  struct Case {
    StaticString view;
    Value arg;
    std::string out;
  } cases[] = {
      {StaticString::Keys, list({i(7)}), "True"},
      {StaticString::Keys, list({i(1)}), "False"},
      {StaticString::Items, list({tuple({i(1), str("a")})}), "False"},
      {StaticString::Items, list({tuple({i(1), str("z")})}), "True"},
      {StaticString::Values, list({}),
       "AttributeError: 'dict_values' object has no attribute 'isdisjoint'"},
      {StaticString::Keys, Value::none(), "TypeError: 'NoneType' object is not iterable"},
  };
  for (auto& c : cases) {
    Value view = must(dict_call_attr(ccx, d.as_ref(), name(c.view), ArgValues()));
    auto r = dict_view_call_attr(ccx, view.as_ref(), name(StaticString::Isdisjoint),
                                 ArgValues::one(c.arg));
    EXPECT_EQ(outcome(std::move(r)), c.out);
    heap.release(view);
  }
  Value kv = must(dict_call_attr(ccx, d.as_ref(), name(StaticString::Keys), ArgValues()));
  EXPECT_EQ(outcome(dict_view_call_attr(ccx, kv.as_ref(), name(StaticString::Isdisjoint),
                                        pos({list({}), list({})}))),
            "TypeError: dict_keys.isdisjoint() takes exactly one argument (2 given)");
  heap.release(kv);
  heap.release(keys);
  heap.release(d);
  // {1: []}.items() & {(1, 2)}: the item (1, []) cannot be hashed.
  Value d2 = dict({{i(1), list({})}});
  Value items = must(dict_call_attr(ccx, d2.as_ref(), name(StaticString::Items), ArgValues()));
  Value probe = set_of({tuple({i(1), i(2)})});
  auto failed = dict_view_operator(ccx, items, probe, '&');
  ASSERT_FALSE(failed);
  // Here the inner type is named, 'list' inside the tuple, whereas a dict key error names the
  // tuple twice.
  EXPECT_EQ(failed.error().message(),
            "cannot use 'tuple' as a set element (unhashable type: 'list')");
  heap.release(probe);
  heap.release(items);
  heap.release(d2);
}

TEST_F(MethodsTest, AlgebraSurvivesAnOperandShrinkingUnderIt) {
  // Every hash of an instance empties the receiver: the walk over it must stop at its end.
  HeapId cls_id = new_class("H", {});
  Value s = set_of({});
  for (int k = 0; k < 4; ++k) {
    Value v = new_instance(cls_id);
    // Four different hashes, 100 to 103, so inserting needs no comparison between instances.
    behaviours[raw(v.as_ref())] = Behaviour{k, StoredHash{100u + k}};
    must(set_insert_new(cx, s.as_ref(), v));
  }
  // Installed after the filling, since hashing during an insert would otherwise clear the set
  // being built.
  on_hash = [&](const Value&) {
    if (auto e = set_call_attr(ccx, s.as_ref(), name(StaticString::Clear), ArgValues()); !e) FAIL();
  };
  // Taking the first element hashes it to look for it in the argument, which clears the receiver
  // during the walk. At most the element in hand can reach the result.
  Value r = must(
      set_call_attr(ccx, s.as_ref(), name(StaticString::Difference), ArgValues::one(list({}))));
  EXPECT_LE(std::get<SetData>(heap.get(r.as_ref())).set.live, 1u);
  // The hook refers to the local s, so it is removed before s is released.
  on_hash = nullptr;
  heap.release(r);
  heap.release(s);
}

TEST_F(MethodsTest, KeyErrorOfAKeyWhoseReprFailsKeepsLimitErrors) {
  HeapId cls_id = new_class("K", {});
  Value key = new_instance(cls_id);
  // A catchable failure is absorbed: the KeyError is still made and shows the key as <K>.
  ccx.repr = [&](const Value&) -> std::expected<std::string, RunError> {
    return std::unexpected(RunError::exc(ExcType::ValueError, "no repr"));
  };
  RunError e = missing_key_error(ccx, key);
  EXPECT_EQ(key_error_display(e.raise().exc), "<K>");
  ccx.repr = [&](const Value&) -> std::expected<std::string, RunError> {
    // An uncatchable error must replace the KeyError, or program code that catches KeyError could
    // outlive its time limit.
    return std::unexpected(RunError::uncatchable(ExcType::TimeoutError, "time limit exceeded"));
  };
  RunError t = missing_key_error(ccx, key);
  EXPECT_EQ(t.exc_type(), ExcType::TimeoutError);
  EXPECT_FALSE(t.is_catchable());
  // missing_key_error borrows the key, so both calls could use it.
  heap.release(key);
}

}  // namespace
}  // namespace qor::interp::testing
