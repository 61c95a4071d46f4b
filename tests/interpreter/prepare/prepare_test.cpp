// Name preparation: scopes and slots of representative programs, the builtin rule, the scope
// errors with CPython 3.11's texts and lines, and determinism of the slots across processes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qor/interpreter/front/prepare/preparer.hpp"
#include "tree_dump.hpp"

namespace qor::interp {
namespace {

struct Prepared {
  std::string dump;
  std::string module_names;
};

Prepared prepared(const std::string& src, std::vector<std::string> inputs = {}) {
  Interns interns;
  auto converted = parse_module(src, "<qor>", interns);
  if (!converted) return {"convert error: " + converted.error().message, ""};
  NameMap module = NameMap::with_capacity(inputs.size());
  for (const std::string& n : inputs) (void)name_slot_lookup(module, interns.intern(n), {});
  auto out = prepare_module(std::move(*converted), module, interns);
  if (!out) return {"error: " + convert_error_message(out.error()), ""};
  std::string names;
  for (StringId n : module.names())
    names += (names.empty() ? "" : ",") + std::string(interns.get_str(n));
  return {test::Dump(interns).block(*out), names};
}

TEST(PrepareSlots, FunctionsClosuresComprehensionsAndClasses) {
  const std::pair<const char*, const char*> rows[] = {
      // parameters first, then the body's names in the order preparation meets them
      {"def f(a, *, b, **k):\n  c = a\n  return c\n",
       "[fn f@G0 size=4 [c@L3 = a@L0; return c@L3]]"},
      // a captured parameter gets a cell slot after the parameters
      {"def f(x): return lambda: x\n",
       "[fn f@G0 size=2 cells=1(p0) [return (fn <lambda> size=1 free=0<-1 [return x@C0])]]"},
      // a cell known before the body is prepared: every use is a cell access
      {"def f():\n  x = 1\n  raise E(lambda: x)\n",
       "[fn f@G0 size=1 cells=0 [x@C0 = 1; raise E@G1One((fn <lambda> size=1 free=0<-0 "
       "[return x@C0]))]]"},
      // through a default only: v is a cell of outer, mid captures it, inner captures nothing
      {"def outer():\n  v = 1\n  def mid():\n    def inner(a=v): return a\n    return inner\n"
       "  return mid\n",
       "[fn outer@G0 size=2 cells=0 [v@C0 = 1; fn mid@L1 size=2 free=1<-0 [fn inner@L0 size=1 "
       "defaults=[v@C1] [return a@L0]; return inner@L0]; return mid@L1]]"},
      // nonlocal makes the enclosing binding a cell
      {"def f():\n  x = 1\n  def g():\n    nonlocal x\n    x = 2\n  return g\n",
       "[fn f@G0 size=2 cells=0 [x@C0 = 1; fn g@L1 size=1 free=0<-0 [x@C0 = 2]; return g@L1]]"},
      // the inner lambda captures the outer lambda's parameter; return a reads the module's a
      {"def f():\n  g = lambda a: (lambda: a)\n  return a\n",
       "[fn f@G0 size=1 [g@L0 = (fn <lambda> size=2 cells=1(p0) [return (fn <lambda> size=1 "
       "free=0<-1 [return a@C0])]); return a@G1]]"},
      // comprehension variables: own numbering; the first iterable is the enclosing scope's
      {"def f(x):\n  return [x for x in x if x]\n",
       "[fn f@G0 size=1 [return [x@V0 for x@V0 in x@L0 if x@V0]]]"},
      {"def f(a, b):\n  return [i + j for i in a for j in range(i)]\n",
       "[fn f@G0 size=2 [return [(i@V0 + j@V1) for i@V0 in a@L0 for j@V1 in range@G1One(i@V0)]]]"},
      // a condition of the first generator sees the second generator's target
      {"[i for i in a if j for j in b]\n", "[[i@V0 for i@V0 in a@G0 if j@V1 for j@V1 in b@G1]]"},
      // two comprehensions one after the other reuse slots; a nested one takes later slots
      {"def f(a):\n  [x for x in a]\n  [y for y in a]\n  return [[z for z in x] for x in a]\n",
       "[fn f@G0 size=1 [[x@V0 for x@V0 in a@L0]; [y@V0 for y@V0 in a@L0]; return [[z@V1 for "
       "z@V1 in x@V0] for x@V0 in a@L0]]]"},
      // walrus in a comprehension binds in the enclosing function; at module level a global
      {"def f(a):\n  [(y := v) for v in a]\n  return y\n",
       "[fn f@G0 size=2 [[(y@L1 := v@V0) for v@V0 in a@L0]; return y@L1]]"},
      {"[(y := v) for v in a]\n", "[[(y@G0 := v@V0) for v@V0 in a@G1]]"},
      // a lambda in a module-level comprehension captures the comprehension variable
      {"fs = [lambda: i for i in r]\n",
       "[fs@G1 = [(fn <lambda> size=1 free=0<-V0 [return i@C0]) for i@V0 in r@G0 captured=0]]"},
      // class members take class slots in the order the body meets them
      {"x = 0\nclass C:\n  y = x\n  x = 1\n  z = x\n  def m(self): return x\n",
       "[x@G0 = 0; class C@G1 members=(__doc__@L0,y@L1,x@L2,z@L3,m@L4,__annotations__@L5) fn "
       "C@G1 size=6 [__doc__@L0 = None; y@L1 = x@G0; x@L2 = 1; z@L3 = x@L2; fn m@L4 size=1 "
       "[return x@G0]; __annotations__@L5 = {}]]"},
      // free variables of a class body come first in its namespace
      {"def f(v):\n  class C:\n    w = v\n  return C\n",
       "[fn f@G0 size=3 cells=1(p0) [class C@L2 members=(__doc__@L1,w@L2,__annotations__@L3) fn "
       "C@L2 size=4 free=0<-1 [__doc__@L1 = None; w@L2 = v@C0; __annotations__@L3 = {}]; return "
       "C@L2]]"},
  };
  for (const auto& [src, want] : rows) EXPECT_EQ(prepared(src).dump, want) << src;
}

TEST(PrepareBuiltins, ModuleLevelRule) {
  const std::pair<const char*, const char*> rows[] = {
      {"len(x)\n", "[builtin:Builtin(Function(Len))One(x@G0)]"},
      {"len(x)\nlen = 5\nlen(x)\n",
       "[builtin:Builtin(Function(Len))One(x@G0); len@G1 = 5; len@G1One(x@G0)]"},
      {"def f(): return len(x)\n", "[fn f@G0 size=0 [return len@G2One(x@G1)]]"},
      {"[len for len in a if len]\n", "[[len@V0 for len@V0 in a@G0 if len@V0]]"},
      {"ValueError\nint\n", "[builtin:Builtin(ExcType(ValueError)); builtin:Builtin(Type(Int))]"},
  };
  for (const auto& [src, want] : rows) EXPECT_EQ(prepared(src).dump, want) << src;
  // An input name holds the first module slot and hides the builtin of the same name.
  Prepared p = prepared("print(len)\n", {"len"});
  EXPECT_EQ(p.dump, "[builtin:Builtin(Function(Print))One(len@G0)]");
  EXPECT_EQ(p.module_names, "len");
}

TEST(PrepareShape, DropsPassGlobalNonlocalAndPreparesDefaultsOutside) {
  EXPECT_EQ(prepared("pass\nglobal q\nif a:\n  pass\n").dump, "[if a@G0 []]");
  EXPECT_EQ(prepared("def f(a=a, *, b=b): return a\n").dump,
            "[fn f@G0 size=2 defaults=[a@G1, b@G2] [return a@L0]]");
  EXPECT_EQ(prepared("self.a, self.b = a, b\n").dump,
            "[(self@G2.a, self@G2.b) = tuple(a@G0, b@G1)]");
}

constexpr const char* kIterableWalrus =
    "assignment expression cannot be used in a comprehension iterable expression";

struct ScopeError {
  const char* source;
  const char* message;
  uint32_t line;
};

TEST(PrepareErrors, ScopeErrorsWithCPythonTextsAndLines) {
  // Texts and lines as CPython 3.11's compile() reports them.
  const ScopeError rows[] = {
      {"def f():\n    x = 1\n    global x\n", "name 'x' is assigned to before global declaration",
       3},
      {"def f():\n    print(x)\n    global x\n", "name 'x' is used prior to global declaration", 3},
      {"def f():\n    for x in y:\n        pass\n    global x\n",
       "name 'x' is assigned to before global declaration", 4},
      {"def f():\n    def g():\n        x = 1\n        nonlocal x\n    x = 2\n",
       "name 'x' is assigned to before nonlocal declaration", 4},
      {"def f():\n    x = 2\n    def g():\n        print(x)\n        nonlocal x\n",
       "name 'x' is used prior to nonlocal declaration", 5},
      {"def f():\n    nonlocal x\n", "no binding for nonlocal 'x' found", 2},
      {"x = 1\ndef f():\n    nonlocal x\n", "no binding for nonlocal 'x' found", 3},
      {"y = 1\nnonlocal x\n", "nonlocal declaration not allowed at module level", 2},
      {"def f(a, a):\n    pass\n", "duplicate argument 'a' in function definition", 1},
      {"def f(a, *, b, **a):\n    pass\n", "duplicate argument 'a' in function definition", 1},
      {"g = lambda a, b, a: 0\n", "duplicate argument 'a' in function definition", 1},
      // Here CPython 3.11 names the use; the assignment is reported first by design.
      {"def f():\n    x = 1\n    print(x)\n    global x\n",
       "name 'x' is assigned to before global declaration", 4},
      // An assignment expression may not rebind an iteration variable of its comprehension
      // or of an enclosing one, in the element, a key or a condition.
      {"s = {x := x for x in 'ab'}\n",
       "assignment expression cannot rebind comprehension iteration variable 'x'", 1},
      {"def f():\n    return [[x := 1 for y in 'a'] for x in 'b']\n",
       "assignment expression cannot rebind comprehension iteration variable 'x'", 2},
      {"r = [x for x in 'ab' if (x := 'c')]\n",
       "assignment expression cannot rebind comprehension iteration variable 'x'", 1},
      {"d = {(k := 1): v for k, v in [(1, 2)]}\n",
       "assignment expression cannot rebind comprehension iteration variable 'k'", 1},
      // Nor appear anywhere in a comprehension's iterable: the first or a later one, inside a
      // nested comprehension or a lambda there; the iterable's check comes first.
      {"r = [x for x in (y := [1, 2])]\n", kIterableWalrus, 1},
      {"r = [x for x in [1] for z in (y := [2])]\n", kIterableWalrus, 1},
      {"r = [x for x in [(z := 1) for y in 'a']]\n", kIterableWalrus, 1},
      {"r = [q for q in [x for x in (y := 'a')]]\n", kIterableWalrus, 1},
      {"r = [x for x in (lambda: (y := [1]))()]\n", kIterableWalrus, 1},
      {"def f():\n    return {k: v for k, v in (d := {}).items()}\n", kIterableWalrus, 2},
      {"r = [x for x in [\n  1, (y := 2)]]\n", kIterableWalrus, 2},
      {"r = [x for x in (x := 'ab')]\n", kIterableWalrus, 1},
      // A class member that a method captures from an enclosing function is refused.
      {"def f():\n  x = 1\n  class C:\n    x = 2\n    def m(self): return x\n",
       "The plumo syntax parser does not yet support class member 'x' that shadows a captured "
       "variable of the same name from an enclosing scope",
       3},
  };
  for (const ScopeError& r : rows) {
    SCOPED_TRACE(r.source);
    Interns interns;
    auto converted = parse_module(r.source, "<qor>", interns);
    ASSERT_TRUE(converted.has_value());
    NameMap module;
    auto out = prepare_module(std::move(*converted), module, interns);
    ASSERT_FALSE(out.has_value());
    FrontEndException e = convert_parse_errors(out.error(), "<qor>", r.source);
    EXPECT_EQ(e.message, r.message);
    EXPECT_EQ(e.frame.start.line, r.line);
  }
}

TEST(PrepareLimits, TooManyModuleNames) {
  // Input names fill the first 65535 module slots.
  std::vector<std::string> inputs;
  for (int i = 0; i < 65535; ++i) inputs.push_back("v" + std::to_string(i));
  EXPECT_EQ(prepared("a = 1\n", inputs).dump, "[a@G65535 = 1]");
  EXPECT_EQ(prepared("a = b\n", inputs).dump,
            "error: too many distinct names in scope; maximum is 65536 per scope");
}

// A program whose cells and free variables are many, so that any dependence of their slots on
// hash iteration order shows between processes (the hash seeds differ per process).
const char* kManyCells =
    "def f(a, b, c, d, e):\n"
    "  g = h = i = j = k = 1\n"
    "  def inner():\n"
    "    return [a, b, c, d, e, g, h, i, j, k]\n"
    "  return lambda: (k, j, i, h, g, e, d, c, b, a, inner)\n";

TEST(PrepareDeterminism, SameSlotsInAnotherProcess) {
  std::string here = prepared(kManyCells).dump;
  ASSERT_EQ(here.rfind("error", 0), std::string::npos);
  std::string cmd =
      std::string("'") + ::testing::internal::GetArgvs()[0] +
      "' --gtest_filter=PrepareDeterminism.DISABLED_PrintSlots --gtest_also_run_disabled_tests";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  pclose(pipe);
  EXPECT_NE(output.find("SLOTS<" + here + ">"), std::string::npos) << output;
}

TEST(PrepareDeterminism, DISABLED_PrintSlots) {
  std::printf("SLOTS<%s>\n", prepared(kManyCells).dump.c_str());
}

}  // namespace
}  // namespace qor::interp
