// Function, lambda and class definitions, and inline comprehensions: the function table
// records, the creating instructions, the class namespace, the comprehension stack slots.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compile_fixture.hpp"
#include "qor/interpreter/bytecode/compiler.hpp"
#include "verify.hpp"

namespace qor::interp::test {
namespace {

std::string items(const char* prefix, std::size_t n, const char* suffix = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += fmt::format("{}{}{}{}", i ? ", " : "", prefix, i, suffix);
  return out;
}

struct Golden {
  const char* src;
  std::size_t function;  // which function's listing; SIZE_MAX for the module
  const char* listing;
};
constexpr std::size_t kModule = SIZE_MAX;

template <std::size_t N>
void check_all(const Golden (&rows)[N]) {
  for (const Golden& g : rows) {
    Compiled c = compile_text(g.src);
    ASSERT_TRUE(c.ok()) << g.src << "\n" << c.why();
    EXPECT_EQ(g.function == kModule ? c.listing() : c.listing(g.function), g.listing) << g.src;
    EXPECT_EQ(verify_code(c.code()), "") << g.src;
    for (std::size_t i = 0; i < c.module->functions.size(); ++i)
      EXPECT_EQ(verify_code(c.function(i)), "") << g.src << " function " << i;
  }
}

TEST(Definitions, FunctionTableRecords) {
  Compiled c = compile_text(
      "def f(a, b=1, *c, d, e=2, **g):\n  def inner(): return a\n  return inner\n"
      "h = lambda: 0\nasync def k(): pass\n");
  ASSERT_TRUE(c.ok()) << c.why();
  const FunctionTable& t = c.module->functions;
  ASSERT_EQ(t.size(), 4u);
  // inner is registered before the function that contains it
  EXPECT_EQ(c.interns.get_str(t[0].name.name), "inner");
  EXPECT_EQ(c.interns.get_str(t[1].name.name), "f");
  EXPECT_EQ(c.interns.get_str(t[2].name.name), "<lambda>");
  EXPECT_EQ(c.interns.get_str(t[3].name.name), "k");
  const FunctionDef& f = t[1];
  EXPECT_EQ(f.default_count, 2);
  EXPECT_EQ(f.namespace_size, 8);  // six parameters, the cell of a, inner
  EXPECT_EQ(f.code->namespace_size, 8);
  EXPECT_EQ(f.cell_slots.size(), 1u);  // a is captured
  ASSERT_EQ(f.cell_param_indexes.size(), 1u);
  EXPECT_EQ(f.cell_param_indexes[0], 0u);
  EXPECT_EQ(f.signature.flags, static_cast<uint8_t>(BindingShape::NotComputed));
  EXPECT_EQ(f.signature.arg_defaults, 1u);
  ASSERT_TRUE(f.signature.var_args);
  EXPECT_EQ(c.interns.get_str(*f.signature.var_args), "c");
  EXPECT_EQ(f.fast_call_shape, FastCallShape::NotComputed);
  EXPECT_FALSE(f.is_async);
  EXPECT_TRUE(t[3].is_async);
  const FunctionDef& inner = t[0];
  EXPECT_EQ(inner.capture_slots.size(), 1u);
  EXPECT_EQ(inner.capture_slots[0], f.cell_slots[0]);
  EXPECT_EQ(inner.free_slots.size(), 1u);
  EXPECT_EQ(c.listing(1),
            "LoadLocal 6; MakeClosure 0 0 1; StoreLocal 7 (inner); LoadLocal 7 (inner); "
            "ReturnValue");
  EXPECT_EQ(c.listing(),
            "LoadSmallInt 1; LoadSmallInt 2; MakeFunction 1 2; StoreGlobal 0 (f); MakeFunction 2 "
            "0; StoreGlobal 1 (h); MakeFunction 3 0; StoreGlobal 2 (k); LoadNone; ReturnValue");
}

TEST(Definitions, Forms) {
  const Golden rows[] = {
      // a lambda inside a default is compiled after the function and gets the larger id
      {"def f(a=lambda: 1): pass\n", kModule,
       "MakeFunction 1 0; MakeFunction 0 1; StoreGlobal 0 (f); LoadNone; ReturnValue"},
      // a body ending in return gets no second return
      {"def f(): return 1\n", 0, "LoadSmallInt 1; ReturnValue"},
      {"def f(x):\n  return lambda: x\n", 1, "LoadLocal1; MakeClosure 0 0 1; ReturnValue"},
      {"def f(x):\n  return lambda: x\n", 0, "LoadCell 0 (x); ReturnValue"},
      // decorators are evaluated first and applied last to first
      {"@a\n@b\ndef f(): pass\n", kModule,
       "LoadGlobal 0 (a); LoadGlobal 1 (b); MakeFunction 0 0; CallFunction 1; CallFunction 1; "
       "StoreGlobal 2 (f); LoadNone; ReturnValue"},
      // the class body runs as a function whose result is the class
      {"@dec\nclass D:\n  pass\n", kModule,
       "LoadGlobal 1 (dec); MakeFunction 0 0; CallFunction 0; CallFunction 1; StoreGlobal 0 (D); "
       "LoadNone; ReturnValue"},
      {"class C:\n  'doc'\n  x = 1\n  def m(self): return x\n", 1,
       "LoadConst 0 ('doc'); StoreLocal 0 (__doc__); LoadSmallInt 1; StoreLocal 1 (x); "
       "MakeFunction 0 0; StoreLocal 2 (m); BuildDict 0; StoreLocal 3 (__annotations__); LoadConst "
       "1 ('C'); BuildTuple 0; BuildDict 0; LoadConst 2 ('__doc__'); SetClassMember 0 0 "
       "(__doc__); LoadConst 3 ('x'); SetClassMember 1 0 (x); LoadConst 4 ('m'); SetClassMember 2 "
       "0 (m); LoadConst 5 ('__annotations__'); SetClassMember 3 0 (__annotations__); "
       "CallBuiltinFunction 30 3 (type); ReturnValue"},
  };
  check_all(rows);
}

TEST(Definitions, ClassWithAConditionallyBoundName) {
  // The front end only admits unconditional class bodies; a prepared body where `x` is bound on
  // one path only is built here from a prepared one.
  Compiled c;
  auto converted = parse_module("class C:\n  x = 1\n  y = 2\n", "<qor>", c.interns);
  ASSERT_TRUE(converted);
  NameMap names;
  (void)name_slot_lookup(names, c.interns.intern("flag"), {});
  auto prepared = prepare_module(std::move(*converted), names, c.interns);
  ASSERT_TRUE(prepared) << prepared.error().message;
  auto& cls = std::get<st::ClassDef>((*prepared)[0].v);
  auto& body = std::get<Box<PreparedFunction>>(cls.body)->body;
  auto it = std::find_if(body.begin(), body.end(), [&](const Stmt& s) {
    const auto* a = std::get_if<st::Assign>(&s.v);
    return a && c.interns.get_str(a->target.name) == "x";
  });
  ASSERT_NE(it, body.end());
  Identifier flag{c.interns.intern("flag"), {}, NameScope::Global, NamespaceId{0}};
  st::If guarded{ExprNode{ex::Name{flag}, {}}, Block{}, Block{}};
  guarded.body.push_back(std::move(*it));
  *it = Stmt{std::move(guarded)};
  auto out = compile_module(*prepared, names, c.interns);
  ASSERT_TRUE(out) << out.error().message;
  c.module = std::move(*out);
  const std::string body_listing = c.listing(0);
  EXPECT_NE(body_listing.find("LoadGlobal 0 (flag); JumpIfFalse"), std::string::npos)
      << body_listing;
  // Every member goes through SetClassMember, which leaves out a slot that holds no value.
  EXPECT_NE(body_listing.find("LoadConst 2 ('x'); SetClassMember 1 0 (x)"), std::string::npos)
      << body_listing;
  EXPECT_EQ(body_listing.find("LoadLocal"), std::string::npos) << body_listing;
  EXPECT_EQ(verify_code(c.function(0)), "");
}

TEST(Definitions, Limits) {
  EXPECT_TRUE(compile_text("def f(" + items("a", 255, "=0") + "): pass\n").ok());
  Compiled over = compile_text("def f(" + items("a", 256, "=0") + "): pass\n");
  ASSERT_TRUE(over.error) << over.why();
  EXPECT_EQ(over.error->message, "more than 255 default parameter values (256)");
  EXPECT_EQ(over.error->position.start_byte, 4u);  // the definition's name

  auto closure = [](std::size_t n) {
    std::string src = "def f():\n";
    for (std::size_t i = 0; i < n; ++i) src += fmt::format("  v{} = 0\n", i);
    return src + "  return lambda: (" + items("v", n) + ")\n";
  };
  Compiled fits = compile_text(closure(255));
  ASSERT_TRUE(fits.ok()) << fits.why();
  EXPECT_NE(fits.listing(1).find("MakeClosure 0 0 255"), std::string::npos);
  Compiled too_many = compile_text(closure(256));
  ASSERT_TRUE(too_many.error) << too_many.why();
  EXPECT_EQ(too_many.error->message, "more than 255 closure variables (256)");

  // Function ids 0..65535 fit; the 65537th definition fails.
  std::string defs;
  for (int i = 0; i < 65536; ++i) defs += "f = lambda: 0\n";
  Compiled most = compile_text(defs);
  ASSERT_TRUE(most.ok()) << most.why();
  EXPECT_EQ(most.module->functions.size(), 65536u);
  Compiled one_more = compile_text(defs + "g = lambda: 1\n");
  ASSERT_TRUE(one_more.error) << one_more.why();
  EXPECT_EQ(one_more.error->message,
            "module defines too many functions/lambdas (65537); maximum is 65535");
  EXPECT_EQ(one_more.error->position.start_byte, 65536u * 14 + 4);
}

TEST(Definitions, FailedCompilationLeavesNoFunctions) {
  Interns interns;
  auto converted = parse_module("def f(): pass\ndef g(): pass\nbreak\n", "<qor>", interns);
  ASSERT_TRUE(converted);
  NameMap names;
  auto prepared = prepare_module(std::move(*converted), names, interns);
  ASSERT_TRUE(prepared);
  FunctionTable table(1);  // one function compiled before
  auto r = compile_module(*prepared, names.names(), interns, table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "'break' outside loop");
  EXPECT_EQ(table.size(), 1u);
}

TEST(Comprehensions, StackSlots) {
  const Golden rows[] = {
      // three namespace slots: the list at offset 0, the iterator at 1, a at 2 and b at 3
      {"def f(pairs, u, v):\n  return [(a, b) for a, b in pairs if a]\n", 0,
       "BuildList 0; LoadLocal0 (pairs); GetIter; ForIter to 31; UnpackSequence 2; LiftToTop 1; "
       "LoadLocal 5; JumpIfFalse to 26; LoadLocal 5; LoadLocal 6; BuildTuple 2; ListAppend 3; "
       "Pop; Pop; Jump to 5; ReturnValue"},
      {"def f(xs, u, v):\n  [x for x in xs]\n", 0,
       "BuildList 0; LoadLocal0 (xs); GetIter; ForIter to 16; LoadLocal 5; ListAppend 2; Pop; Jump "
       "to 5; Pop; LoadNone; ReturnValue"},
      // the second clause nests inside the first: y at offset 4, appended across four values
      {"def f(xs, u, v):\n  [y for x in xs for y in x]\n", 0,
       "BuildList 0; LoadLocal0 (xs); GetIter; ForIter to 26; LoadLocal 5; GetIter; ForIter to "
       "22; LoadLocal 7; ListAppend 4; Pop; Jump to 11; Pop; Jump to 5; Pop; LoadNone; "
       "ReturnValue"},
      // a comprehension inside the element nests above the outer one's slots
      {"def f(a):\n  return [[z for z in x] for x in a]\n", 0,
       "BuildList 0; LoadLocal0 (a); GetIter; ForIter to 30; BuildList 0; LoadLocal3; GetIter; "
       "ForIter to 24; LoadLocal 6; ListAppend 2; Pop; Jump to 13; ListAppend 2; Pop; Jump to 5; "
       "ReturnValue"},
      // consecutive comprehensions reuse the same slots
      {"def f(a):\n  [x for x in a]\n  [y for y in a]\n", 0,
       "BuildList 0; LoadLocal0 (a); GetIter; ForIter to 15; LoadLocal3; ListAppend 2; Pop; Jump "
       "to 5; Pop; BuildList 0; LoadLocal0 (a); GetIter; ForIter to 31; LoadLocal3; ListAppend 2; "
       "Pop; Jump to 21; Pop; LoadNone; ReturnValue"},
      {"def f(r):\n  return [(a, b, c) for a, (b, c) in r]\n", 0,
       "BuildList 0; LoadLocal0 (r); GetIter; ForIter to 32; UnpackSequence 2; LiftToTop 1; "
       "UnpackSequence 2; LiftToTop 1; LoadLocal3; LoadLocal 4; LoadLocal 5; BuildTuple 3; "
       "ListAppend 4; Pop; Pop; Pop; Jump to 5; ReturnValue"},
      {"def f(r):\n  return [b for a, *b in r]\n", 0,
       "BuildList 0; LoadLocal0 (r); GetIter; ForIter to 22; UnpackEx 1 0; LiftToTop 1; LoadLocal "
       "4; ListAppend 3; Pop; Pop; Jump to 5; ReturnValue"},
      {"def f(r):\n  return {k: v for k, v in r}, {s for s in r}\n", 0,
       "BuildDict 0; LoadLocal0 (r); GetIter; ForIter to 22; UnpackSequence 2; LiftToTop 1; "
       "LoadLocal3; LoadLocal 4; DictSetItem 3; Pop; Pop; Jump to 5; BuildSet 0; LoadLocal0 (r); "
       "GetIter; ForIter to 38; LoadLocal 4; SetAdd 2; Pop; Jump to 27; BuildTuple 2; "
       "ReturnValue"},
      // one cell per captured variable, shared by every closure the comprehension makes
      {"fs = [lambda: x for x in range(3)]\n", kModule,
       "BuildList 0; BuildCell; LoadSmallInt 3; CallBuiltinType 10 1 (range); GetIter; ForIter to "
       "30; LoadLocal 4; StoreCell 2; LoadLocal2; MakeClosure 0 0 1; ListAppend 3; Pop; Jump to "
       "10; Pop; StoreGlobal 0 (fs); LoadNone; ReturnValue"},
      // a variable read before its clause binds it raises at run time; the rest is dead
      {"x = [i for i in a if j for j in b]\n", kModule,
       "BuildList 0; LoadGlobal 0 (a); GetIter; ForIter to 13; RaiseUnboundLocal 106 (j); "
       "StoreGlobal 2 (x); LoadNone; ReturnValue"},
      // nothing is emitted for a comprehension in dead code
      {"def f(a):\n  return 1\n  [x for x in a]\n", 0, "LoadSmallInt 1; ReturnValue"},
  };
  check_all(rows);
}

TEST(Comprehensions, Limits) {
  auto comp = [](std::size_t clauses) {
    std::string src = "x = [0";
    for (std::size_t i = 0; i < clauses; ++i) src += fmt::format(" for v{} in r", i);
    return src + "]\n";
  };
  // Each clause keeps an iterator and a variable between the list and the element, so the
  // one-byte append operand is exhausted at 128 clauses, before the clause limit.
  EXPECT_TRUE(compile_text(comp(127)).ok()) << compile_text(comp(127)).why();
  for (std::size_t n : {128, 255}) {
    Compiled deep = compile_text(comp(n));
    ASSERT_TRUE(deep.error) << n;
    EXPECT_EQ(deep.error->message,
              "comprehension target + iterator count exceeds u8 depth operand");
  }
  Compiled over = compile_text(comp(256));
  ASSERT_TRUE(over.error) << over.why();
  EXPECT_EQ(over.error->message, "comprehension has too many nested clauses (256); maximum is 255");
  EXPECT_EQ(over.error->position.start_byte, 5u);  // the element
}

}  // namespace
}  // namespace qor::interp::test
