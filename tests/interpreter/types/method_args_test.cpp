// The argument checks native methods share: the no-argument check (keywords reported first),
// the receiver put before the positional arguments in canonical form, the required str
// argument, and the keyword dict built from repeated names. Every path leaves the heap as the
// arguments found it.

#include "qor/interpreter/types/method_args.hpp"

#include <gtest/gtest.h>

#include "container_fixture.hpp"
#include "qor/interpreter/types/lib_context.hpp"

namespace qor::interp {
namespace {

using testing::ContainerWorld;

std::string message(const RunError& e) { return std::string(e.message()); }

// Puts the same packs through both forms of the check, which must agree on the verdict and the
// text. A pack with values and a keyword gets the keyword message, while an empty keyword part
// counts as no keywords.
TEST(MethodArgs, NoArgumentChecksReportKeywordsFirst) {
  ContainerWorld w;
  auto kw = [&](Value v) { return KwargsValues::from_names({{w.interns.intern("k"), v}}); };
  struct Case {
    std::string what;
    // A factory, because each case is checked twice and each check consumes its pack.
    std::function<ArgValues()> make;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"nothing", [] { return ArgValues(); }, ""},
      {"empty keyword part", [] { return ArgValues::kwargs(KwargsValues()); }, ""},
      {"empty vector and keywords", [] { return ArgValues::args_kwargs({}, KwargsValues()); }, ""},
      {"one value", [&] { return ArgValues::one(w.list({})); },
       "list.clear() takes no arguments (1 given)"},
      {"three values",
       [&] {
         return ArgValues::args_kwargs({w.str("abc"), Value::from_int(1), w.list({})},
                                       KwargsValues());
       },
       "list.clear() takes no arguments (3 given)"},
      {"a keyword", [&] { return ArgValues::kwargs(kw(w.list({}))); },
       "list.clear() takes no keyword arguments"},
      {"values and a keyword",
       [&] { return ArgValues::args_kwargs({w.list({})}, kw(w.str("heap text"))); },
       "list.clear() takes no keyword arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ids handed out minus ids free again gives the number of live heap entries, the baseline for
    // the leak check below.
    std::size_t before = w.heap.issued() - w.heap.free_count();
    auto r = expect_no_args(w.ccx, c.make(), "list.clear");
    auto s = check_no_args(c.make(), "list.clear", w.heap);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(message(r.error()), c.error);
      EXPECT_EQ(message(s.error()), c.error);
      EXPECT_EQ(r.error().exc_type(), ExcType::TypeError);
    }
    // Lists and heap strs in the packs must be gone whether the check accepted or refused them,
    // with nothing left for the caller to release.
    EXPECT_EQ(w.heap.issued() - w.heap.free_count(), before);
  }
}

// The wording follows the expected count: one argument gets "takes exactly one argument (n
// given)", while two and three get "expected n arguments, got m".
TEST(MethodArgs, ArityErrorTexts) {
  EXPECT_EQ(message(arg_count_error("abs", 1, 0)), "abs() takes exactly one argument (0 given)");
  EXPECT_EQ(message(arg_count_error("setattr", 3, 2)), "setattr expected 3 arguments, got 2");
  EXPECT_EQ(message(arg_count_error("__exit__", 3, 0)), "__exit__ expected 3 arguments, got 0");
  EXPECT_EQ(message(arg_count_error("f", 2, 1)), "f expected 2 arguments, got 1");
}

// The positional values of a pack, and how many keywords it has, as text.
std::string shape(ArgValues& a) {
  // The form's name comes first, so two packs with the same values in different forms give
  // different texts: "Two 0 1 kw0" against "ArgsKwargs 0 1 kw0".
  std::string out;
  switch (a.form()) {
    case ArgValues::Form::Empty:
      out = "Empty";
      break;
    case ArgValues::Form::One:
      out = "One";
      break;
    case ArgValues::Form::Two:
      out = "Two";
      break;
    case ArgValues::Form::Kwargs:
      out = "Kwargs";
      break;
    case ArgValues::Form::ArgsKwargs:
      out = "ArgsKwargs";
      break;
  }
  for (std::size_t i = 0; i < a.positional_count(); ++i) {
    // Reads each value as an int, so packs passed here may hold only int positionals.
    out += " " + std::to_string(a.positional(i).as_int());
  }
  return out + " kw" + std::to_string(a.keyword_count());
}

// Checks that the result takes the most compact form that fits, whatever form came in. An empty
// keyword part is dropped, so an empty general pack becomes One; with the receiver added, two
// values make three, which only ArgsKwargs can hold.
TEST(MethodArgs, PrependGivesTheCanonicalForm) {
  ContainerWorld w;
  auto kw = [&] { return KwargsValues::from_names({{w.interns.intern("k"), Value::from_int(9)}}); };
  auto i = [](int64_t v) { return Value::from_int(v); };
  struct Case {
    std::function<ArgValues()> make;
    std::string shape;
  };
  std::vector<Case> cases = {
      {[] { return ArgValues(); }, "One 0 kw0"},
      {[&] { return ArgValues::one(i(1)); }, "Two 0 1 kw0"},
      {[&] { return ArgValues::two(i(1), i(2)); }, "ArgsKwargs 0 1 2 kw0"},
      {[&] { return ArgValues::kwargs(kw()); }, "ArgsKwargs 0 kw1"},
      {[&] { return ArgValues::kwargs(KwargsValues()); }, "One 0 kw0"},
      {[&] { return ArgValues::args_kwargs({i(1)}, KwargsValues()); }, "Two 0 1 kw0"},
      {[&] { return ArgValues::args_kwargs({}, KwargsValues()); }, "One 0 kw0"},
      {[&] {
         return ArgValues::args_kwargs({i(1), i(2), i(3)}, kw());
       },
       "ArgsKwargs 0 1 2 3 kw1"},
  };
  for (const Case& c : cases) {
    // The receiver is 0 and the arguments count up from 1, so the digits in the shape show that it
    // went in front and the order was kept.
    ArgValues a = prepend_arg(i(0), c.make());
    EXPECT_EQ(shape(a), c.shape);
    a.release(w.heap);
  }
}

TEST(MethodArgs, RequiredStrArgument) {
  ContainerWorld w;
  Value heap_text = w.str("2024-01-02 is a long text");
  Value interned = Value::intern_string(w.interns.intern("2024-01-02"));
  EXPECT_EQ(str_arg_to_owned(heap_text, "fromisoformat", w.heap, w.interns).value(),
            "2024-01-02 is a long text");
  EXPECT_EQ(str_arg_to_owned(interned, "fromisoformat", w.heap, w.interns).value(), "2024-01-02");
  Value list = w.list({});
  // The refused values include a heap list as well as plain ones; the list is released below, so a
  // failed check must not have consumed it.
  for (Value bad : {Value::from_int(5), Value::none(), list}) {
    auto r = str_arg_to_owned(bad, "fromisoformat", w.heap, w.interns);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exc_type(), ExcType::TypeError);
    EXPECT_EQ(message(r.error()), "fromisoformat: argument must be str");
  }
  // The value stays the caller's.
  EXPECT_TRUE(w.heap.is_live(heap_text.as_ref()));
  w.heap.release(heap_text);
  w.heap.release(list);
}

// Follows Python's rule for repeated keys: the first occurrence fixes the position and the last
// one the value.
TEST(MethodArgs, KeywordDictKeepsFirstPositionAndLastValue) {
  ContainerWorld w;
  std::size_t before = w.heap.issued() - w.heap.free_count();
  Value first = w.list({});  // the replaced value: released by the build
  Value a = Value::intern_string(w.interns.intern("a"));
  Value b = Value::intern_string(w.interns.intern("b"));
  // Keys must match by text and not by representation, or this would become a third entry.
  Value heap_a = w.str("a");  // the same name as a heap str
  // Three pairs with two names: the third puts 3 in place of the list under "a" and leaves "a"
  // ahead of "b". The build takes over these references, including the spare heap key.
  std::vector<std::pair<Value, Value>> pairs = {
      {a, first}, {b, Value::from_int(2)}, {heap_a, Value::from_int(3)}};
  Value d = build_kwargs_dict(w.heap, w.interns, std::move(pairs)).value();
  // A reference into the heap entry, valid only until `d` is released below.
  const DictRecord& rec = std::get<DictData>(w.heap.get(d.as_ref())).dict;
  ASSERT_EQ(rec.entries.size(), 2u);
  EXPECT_EQ(str_text(rec.entries[0].key, w.heap, w.interns), "a");
  EXPECT_EQ(rec.entries[0].value.as_int(), 3);
  EXPECT_EQ(str_text(rec.entries[1].key, w.heap, w.interns), "b");
  EXPECT_EQ(rec.entries[1].value.as_int(), 2);
  // The replaced list is gone: only the dict itself is left beyond the baseline.
  EXPECT_EQ(w.heap.issued() - w.heap.free_count(), before + 1);
  w.heap.release(d);
  EXPECT_EQ(w.heap.issued() - w.heap.free_count(), before);
}

}  // namespace
}  // namespace qor::interp
