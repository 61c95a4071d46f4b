// A class body whose name is bound on one path only: the class is created without that name,
// as CPython creates it. The front end admits only unconditional class bodies, so the prepared
// body is changed here: `x = 1` becomes `if flag: x = 1`.

#include <gtest/gtest.h>

#include "../vm/harness.hpp"

namespace qor::interp {
namespace {

const char* const kTail =
    "try:\n  print(C.x)\nexcept AttributeError:\n  print('no x')\nprint(C.y)\n";

std::string run_with_guarded_member(bool flag_value) {
  const std::string src = std::string("flag = ") + (flag_value ? "True" : "False") +
                          "\nclass C:\n  x = 1\n  y = 2\n" + kTail;
  Interns interns;
  auto converted = parse_module(src, "main.py", interns);
  if (!converted) return "front end error";
  NameMap names;
  auto prepared = prepare_module(std::move(*converted), names, interns);
  if (!prepared) return "prepare error";
  const StringId flag_name = interns.intern("flag");
  auto flag_slot = names.find(flag_name);
  if (!flag_slot) return "no flag slot";
  auto& cls = std::get<st::ClassDef>((*prepared)[1].v);
  Block& body = std::get<Box<PreparedFunction>>(cls.body)->body;
  for (Stmt& s : body) {
    const auto* a = std::get_if<st::Assign>(&s.v);
    if (!a || interns.get_str(a->target.name) != "x") continue;
    Identifier flag{flag_name, {}, NameScope::Global, *flag_slot};
    st::If guarded{ExprNode{ex::Name{flag}, {}}, Block{}, Block{}};
    guarded.body.push_back(std::move(s));
    s = Stmt{std::move(guarded)};
  }
  auto compiled = compile_module(*prepared, names, interns);
  if (!compiled) return "compile error: " + compiled.error().message;
  Heap heap;
  PrintWriter writer = PrintWriter::collect_text();
  std::string out;
  {
    Vm vm(heap, interns, *compiled->code, compiled->functions, compiled->namespace_size, 1u << 20,
          &writer);
    FrameExit x = vm.run();
    out = *writer.collected_text();
    if (x.kind == FrameExit::Kind::Error) out += "error: " + std::string(x.error->message());
    x.drop_with_heap(heap);
  }
  return out;
}

TEST(ClassNamespace, NameBoundOnSomePathsOnly) {
  // The same class written plainly, under python3.
  const std::string plain = std::string("class C:\n  if flag:\n    x = 1\n  y = 2\n") + kTail;
  EXPECT_EQ(run_with_guarded_member(false), testing::python_oracle("flag = False\n" + plain));
  EXPECT_EQ(run_with_guarded_member(true), testing::python_oracle("flag = True\n" + plain));
  EXPECT_EQ(run_with_guarded_member(false), "no x\n2\n");
}

}  // namespace
}  // namespace qor::interp
