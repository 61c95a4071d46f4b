// Method calls and attribute loads on host objects and host classes through the embedding
// runner: a public name the object does not hold becomes a host request carrying the name, the
// arguments and the object's identity exactly as the program gave them; a private name is
// refused inside the run; a stored attribute is used without a method request.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "qor/interpreter/builtins/print_writer.hpp"
#include "qor/interpreter/embed/run.hpp"

namespace qor::interp {
namespace {

using O = PlumoObject;

BoundaryId id_of(uint8_t b) {
  BoundaryId id{};
  id.fill(b);
  return id;
}

PlumoClassType host_type(std::string name, BoundaryId id, std::vector<PlumoPair> attrs = {}) {
  PlumoClassType c;
  c.name = std::move(name);
  c.id = id;
  c.origin = ClassOrigin::Host;
  c.attributes = std::move(attrs);
  return c;
}

std::vector<PlumoPair> pairs1(O k, O v) {
  std::vector<PlumoPair> p;
  p.push_back(PlumoPair{std::move(k), std::move(v)});
  return p;
}

// A host object of class Widget (identity 0x11) whose own attributes are `attrs`.
O widget(std::vector<PlumoPair> attrs = {}) {
  return O(plumo::make_instance(host_type("Widget", id_of(0x22)), std::move(attrs), id_of(0x11)));
}

O widget_class() {
  return O(plumo::TypeObject{PlumoType::class_type(host_type("Widget", id_of(0x22)))});
}

struct Driver {
  PrintWriter print = PrintWriter::collect_text();
  ResourceLimits limits;

  ProgressEvent start(std::string text, std::string name, O input) {
    std::vector<std::string> names = {std::move(name)};
    auto p = prepare_program(std::move(text), "job.py", names);
    if (!p) {
      ADD_FAILURE() << "preparation failed: " << p.error().summary();
      p = prepare_program("None", "job.py", {});
    }
    std::vector<O> inputs;
    inputs.push_back(std::move(input));
    return start_run(std::move(*p), std::move(inputs), limits, print);
  }
  std::string output() const { return *print.collected_text(); }
};

std::string error_of(ProgressEvent& ev) {
  EXPECT_TRUE(ev.is<event::Error>());
  if (!ev.is<event::Error>()) return "(no error)";
  return ev.as<event::Error>().exception.summary();
}

TEST(HostMethods, PublicNameBecomesAMethodCallWithNameArgumentsAndIdentity) {
  Driver d;
  ProgressEvent ev =
      d.start("r = h.compute(2, [3, 'x'], scale=4)\nprint('got', r)\nr", "h", widget());
  ASSERT_TRUE(ev.is<event::FunctionCall>()) << "expected a method call";
  {
    auto& call = ev.as<event::FunctionCall>();
    EXPECT_TRUE(call.method_call);
    EXPECT_EQ(call.function_name, "compute");
    ASSERT_TRUE(call.object_id.has_value());
    EXPECT_EQ(*call.object_id, id_of(0x11));
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0], O(plumo::Int{2}));
    ASSERT_TRUE(call.args[1].is<plumo::List>());
    ASSERT_EQ(call.kwargs.size(), 1u);
    EXPECT_EQ(call.kwargs[0].key, O::str("scale"));
    EXPECT_EQ(call.kwargs[0].value, O(plumo::Int{4}));
  }
  ev = resume_with_result(std::move(ev), answer::Return{O::str("done")}, d.print);
  ASSERT_TRUE(ev.is<event::Complete>());
  EXPECT_EQ(ev.as<event::Complete>().result, O::str("done"));
  EXPECT_EQ(d.output(), "got done\n");
}

TEST(HostMethods, NamesAreNotInterpreted) {
  // Names the machine knows for other kinds (list and dict methods) go to the host unchanged;
  // so does a host class's method.
  for (std::string name : {"append", "keys", "x__", "fromkeys"}) {
    Driver d;
    ProgressEvent ev = d.start("h." + name + "()", "h", widget());
    ASSERT_TRUE(ev.is<event::FunctionCall>()) << name;
    EXPECT_EQ(ev.as<event::FunctionCall>().function_name, name);
    EXPECT_TRUE(ev.as<event::FunctionCall>().method_call);
    EXPECT_TRUE(ev.as<event::FunctionCall>().args.empty());
  }
  Driver d;
  ProgressEvent ev = d.start("W.create('a')", "W", widget_class());
  ASSERT_TRUE(ev.is<event::FunctionCall>());
  EXPECT_TRUE(ev.as<event::FunctionCall>().method_call);
  EXPECT_EQ(ev.as<event::FunctionCall>().function_name, "create");
  EXPECT_EQ(ev.as<event::FunctionCall>().object_id, id_of(0x22));
}

TEST(HostMethods, PrivateNamesAreRefusedInsideTheRun) {
  struct Case {
    std::string program;
    bool of_class;
    std::string error;
  };
  std::vector<Case> cases = {
      {"h._x([1])", false, "AttributeError: 'Widget' object has no attribute '_x'"},
      {"h.__len__()", false, "AttributeError: 'Widget' object has no attribute '__len__'"},
      {"h.__enter__()", false, "AttributeError: 'Widget' object has no attribute '__enter__'"},
      {"h._x", false, "AttributeError: 'Widget' object has no attribute '_x'"},
      {"W._make(1)", true, "AttributeError: type object 'Widget' has no attribute '_make'"},
      {"W._hidden", true, "AttributeError: type object 'Widget' has no attribute '_hidden'"},
  };
  for (const Case& c : cases) {
    Driver d;
    ProgressEvent ev =
        c.of_class ? d.start(c.program, "W", widget_class()) : d.start(c.program, "h", widget());
    EXPECT_EQ(error_of(ev), c.error) << c.program;
  }
  // The refusal is an ordinary exception the program can handle.
  Driver d;
  ProgressEvent ev =
      d.start("try:\n    h._x()\nexcept AttributeError as e:\n    r = str(e)\nr", "h", widget());
  ASSERT_TRUE(ev.is<event::Complete>());
  EXPECT_EQ(ev.as<event::Complete>().result, O::str("'Widget' object has no attribute '_x'"));
}

TEST(HostMethods, StoredAttributesAreUsedWithoutAMethodRequest) {
  {
    // A stored function, even under a private name, is called as the function it is.
    Driver d;
    ProgressEvent ev = d.start(
        "h._cb(1)", "h", widget(pairs1(O::str("_cb"), O(plumo::Function{"cb", std::nullopt}))));
    ASSERT_TRUE(ev.is<event::FunctionCall>());
    EXPECT_FALSE(ev.as<event::FunctionCall>().method_call);
    EXPECT_EQ(ev.as<event::FunctionCall>().function_name, "cb");
  }
  {
    // A value stored by the program is found before the host is asked.
    Driver d;
    ProgressEvent ev = d.start("h.f = len\nh.size = 3\n(h.f([1, 2]), h.size)", "h", widget());
    ASSERT_TRUE(ev.is<event::Complete>()) << (ev.is<event::Error>() ? error_of(ev) : "");
    std::vector<O> items;
    items.push_back(O(plumo::Int{2}));
    items.push_back(O(plumo::Int{3}));
    EXPECT_EQ(ev.as<event::Complete>().result, O(plumo::Tuple{std::move(items)}));
  }
}

TEST(HostMethods, PublicAttributeLoadAsksTheHost) {
  Driver d;
  ProgressEvent ev = d.start("v = h.colour\nv", "h", widget());
  ASSERT_TRUE(ev.is<event::NameLookup>());
  auto& lookup = ev.as<event::NameLookup>();
  EXPECT_EQ(lookup.name, "colour");
  auto* owner = std::get_if<event::AttributeOwner>(&lookup.context);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->owner_id, id_of(0x11));
  EXPECT_EQ(owner->owner_type, "Widget");
  EXPECT_FALSE(owner->is_class);
  ev = resume_with_lookup(std::move(ev), lookup::Value{O::str("red")}, d.print);
  ASSERT_TRUE(ev.is<event::Complete>());
  EXPECT_EQ(ev.as<event::Complete>().result, O::str("red"));

  Driver u;
  ev = u.start("h.colour", "h", widget());
  ASSERT_TRUE(ev.is<event::NameLookup>());
  ev = resume_with_lookup(std::move(ev), lookup::Undefined{}, u.print);
  EXPECT_EQ(error_of(ev), "AttributeError: 'Widget' object has no attribute 'colour'");
}

// getattr(obj, name, default) and hasattr(obj, name) on a host object ask the host as a plain
// load does; the answer is then used as the builtin uses it: the value or the default for an
// undefined name, True or False. A host exception goes to the program; private names never
// leave the run.
TEST(HostMethods, GetattrAndHasattrUseTheHostsAnswer) {
  auto value = [] { return NameLookupResult(lookup::Value{O::str("red")}); };
  auto undefined = [] { return NameLookupResult(lookup::Undefined{}); };
  auto raised = [] {
    return NameLookupResult(lookup::Error{RaisedException(ExcType::ValueError, "host says no")});
  };
  struct Case {
    std::string program;
    std::function<NameLookupResult()> answer;
    std::string output;  // printed, then the error summary when the run fails
  };
  const std::string catch_value = "try:\n    {}\nexcept ValueError as e:\n    print('caught', e)\n";
  std::vector<Case> cases = {
      {"print(getattr(h, 'colour', 7))", value, "red\n"},
      {"print(getattr(h, 'colour', 7))", undefined, "7\n"},
      {"d = [1]\nprint(getattr(h, 'colour', d) is d, d)", undefined, "True [1]\n"},
      {"print(getattr(h, 'colour', None))", undefined, "None\n"},
      {"print(getattr(h, 'colour'))", undefined,
       "AttributeError: 'Widget' object has no attribute 'colour'"},
      {"print(getattr(h, 'colour'))", value, "red\n"},
      {"print(hasattr(h, 'colour'))", value, "True\n"},
      {"print(hasattr(h, 'colour'))", undefined, "False\n"},
      {fmt::format(fmt::runtime(catch_value), "getattr(h, 'colour', 7)"), raised,
       "caught host says no\n"},
      {fmt::format(fmt::runtime(catch_value), "hasattr(h, 'colour')"), raised,
       "caught host says no\n"},
      {"print(hasattr(h, 'colour'), getattr(h, 'size', 3), hasattr(h, 'x'))", undefined,
       "False 3 False\n"},
  };
  for (const auto& c : cases) {
    Driver d;
    ProgressEvent ev = d.start(c.program, "h", widget());
    int asked = 0;
    while (ev.is<event::NameLookup>()) {
      auto* owner = std::get_if<event::AttributeOwner>(&ev.as<event::NameLookup>().context);
      ASSERT_NE(owner, nullptr) << c.program;
      EXPECT_EQ(owner->owner_id, id_of(0x11)) << c.program;
      ++asked;
      ev = resume_with_lookup(std::move(ev), c.answer(), d.print);
    }
    EXPECT_GE(asked, 1) << c.program;
    std::string seen = d.output();
    if (ev.is<event::Error>()) seen += error_of(ev);
    EXPECT_EQ(seen, c.output) << c.program;
  }
  // A private name is refused inside the run without asking.
  Driver p;
  ProgressEvent ev = p.start("print(getattr(h, '_x', 5), hasattr(h, '_y'))", "h", widget());
  ASSERT_TRUE(ev.is<event::Complete>()) << (ev.is<event::Error>() ? error_of(ev) : "");
  EXPECT_EQ(p.output(), "5 False\n");
}

// A host class answers as an instance does.
TEST(HostMethods, GetattrDefaultOnAHostClass) {
  Driver d;
  ProgressEvent ev =
      d.start("print(getattr(C, 'kind', 'none'), hasattr(C, 'kind'))", "C", widget_class());
  int asked = 0;
  while (ev.is<event::NameLookup>()) {
    auto* owner = std::get_if<event::AttributeOwner>(&ev.as<event::NameLookup>().context);
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(owner->is_class);
    ++asked;
    ev = resume_with_lookup(std::move(ev), lookup::Undefined{}, d.print);
  }
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(ev.is<event::Complete>()) << (ev.is<event::Error>() ? error_of(ev) : "");
  EXPECT_EQ(d.output(), "none False\n");
}

}  // namespace
}  // namespace qor::interp

namespace qor::interp {
namespace {

// Inside a call the machine makes from native code (a sort key, a map function, a program
// __eq__), a run cannot leave for the host: an attribute the host would have to answer fails
// there with the catchable AttributeError the top level gives for an unknown attribute, in
// every form (plain load, getattr with and without a default, hasattr), and the host is never
// asked. A private name and a stored attribute need no host and behave as at the top level.
TEST(HostMethods, LookupsInsideNestedCallsFailWithoutAskingTheHost) {
  const std::string missing = "AttributeError: 'Widget' object has no attribute 'colour'";
  struct Case {
    std::string program;
    std::string output;  // printed, then the error summary when the run fails
  };
  std::vector<Case> cases = {
      {"sorted([1, 2], key=lambda v: h.colour)", missing},
      {"sorted([1, 2], key=lambda v: getattr(h, 'colour'))", missing},
      {"sorted([1, 2], key=lambda v: getattr(h, 'colour', 7))", missing},
      {"list(map(lambda v: hasattr(h, 'colour'), [1]))", missing},
      {"def k(v):\n    try:\n        return getattr(h, 'colour', 0)\n"
       "    except AttributeError as e:\n        print('caught', e)\n        return v\n"
       "print(sorted([2, 1], key=k))",
       "caught 'Widget' object has no attribute 'colour'\ncaught 'Widget' object has no "
       "attribute 'colour'\n[1, 2]\n"},
      {"print(sorted([2, 1], key=lambda v: (getattr(h, '_p', v), hasattr(h, '_q'))))", "[1, 2]\n"},
      {"print(sorted([2, 1], key=lambda v: (getattr(h, 'size', 0), v)))", "[1, 2]\n"},
  };
  for (const auto& c : cases) {
    Driver d;
    ProgressEvent ev = d.start(c.program, "h", widget(pairs1(O::str("size"), O(plumo::Int{3}))));
    EXPECT_FALSE(ev.is<event::NameLookup>()) << c.program;
    std::string seen = d.output();
    if (ev.is<event::Error>()) seen += error_of(ev);
    EXPECT_EQ(seen, c.output) << c.program;
  }
}

}  // namespace
}  // namespace qor::interp
