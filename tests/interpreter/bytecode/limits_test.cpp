// The format limits at their boundaries: the largest accepted value compiles, one more fails
// with its exact message, kind and position.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compile_fixture.hpp"
#include "qor/interpreter/bytecode/compiler.hpp"
#include "verify.hpp"

namespace qor::interp::test {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// "a0, a1, ..." with an optional suffix per item.
std::string items(const char* prefix, std::size_t n, const char* suffix = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += fmt::format("{}{}{}{}", i ? ", " : "", prefix, i, suffix);
  return out;
}

void expect_error(const Compiled& c, const std::string& message, const char* what) {
  ASSERT_TRUE(c.error) << what << ": " << (c.ok() ? "compiled" : c.front_end_error);
  EXPECT_EQ(c.error->message, message) << what;
  EXPECT_EQ(c.error->kind, ExcType::SyntaxError) << what;
}

void expect_ok(const Compiled& c, const char* what) {
  ASSERT_TRUE(c.ok()) << what << ": " << c.why();
  EXPECT_EQ(verify_code(c.code()), "") << what;
}

TEST(Limits, ModuleNames) {
  Interns interns;
  std::vector<StringId> names;
  for (int i = 0; i < 65536; ++i) names.push_back(interns.intern(fmt::format("n{}", i)));
  FunctionTable fns;
  auto ok = compile_module(Block{}, std::span(names).first(65535), interns, fns);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->namespace_size, 65535);
  EXPECT_EQ(ok->local_names.size(), 65535u);
  auto bad = compile_module(Block{}, names, interns, fns);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "module uses too many distinct names (65536); the bytecode format supports up to "
            "65535");
  EXPECT_EQ(bad.error().position.start_byte, 0u);
  EXPECT_EQ(bad.error().position.end_byte, 0u);
  EXPECT_EQ(raw(bad.error().position.filename), 0u);
}

TEST(Limits, InternedNameIdsInOperands) {
  // Places `name` at exactly `id` by interning filler strings first.
  auto at_id = [](const char* name, uint32_t id) {
    return [=](Interns& in) {
      in.intern("<qor>");
      for (uint32_t i = 0; kFirstRunString + in.run_string_count() < id; ++i)
        in.intern(fmt::format("filler{}", i));
      ASSERT_EQ(raw(in.intern(name)), id);
    };
  };
  const std::string msg =
      "module has too many distinct names; the bytecode format supports up to 65536 interned "
      "strings";
  struct Case {
    const char* src;
    const char* name;
  } cases[] = {
      {"o.zzattr\n", "zzattr"},       // LoadAttr
      {"o.zzattr = 1\n", "zzattr"},   // StoreAttr
      {"o.zzattr += 1\n", "zzattr"},  // augmented attribute
      {"o.zzattr()\n", "zzattr"},     // CallAttr
      {"f(zzkw=1)\n", "zzkw"},        // keyword name
      {"o.m(zzkw=1)\n", "zzkw"},      // method keyword name
      {"zzfun()\n", "zzfun"},         // LoadGlobalCallable
      {"zzfun(**k)\n", "zzfun"},      // callee name of a merge
      {"from math import zzname\n", "zzname"},
      {"a, o.zzattr = v\n", "zzattr"},  // attribute element of an unpacking
  };
  for (const Case& k : cases) {
    Compiled fits = compile_text(k.src, at_id(k.name, 65535));
    expect_ok(fits, k.src);
    Compiled over = compile_text(k.src, at_id(k.name, 65536));
    expect_error(over, msg, k.src);
  }
  // A comprehension variable read outside its comprehension names itself in the error opcode.
  Compiled unbound = compile_text("x = [zzv for zzv in r]\n[zzv for q in r if zzv for zzv in r]\n",
                                  at_id("zzv", 65536));
  expect_error(unbound, msg, "RaiseUnboundLocal");
}

TEST(Limits, Constants) {
  expect_ok(compile_text(repeat("x = 1.5\n", 65536)), "65536 constants");
  Compiled over = compile_text(repeat("x = 1.5\n", 65537));
  expect_error(over, "function has too many constants; maximum is 65536 per function",
               "65537 constants");
  EXPECT_EQ(over.error->position.start_byte, 65536u * 8 + 4);  // at the literal
}

TEST(Limits, StackDepth) {
  // A flat tuple of n items needs a depth of n, one more below it one more; the error comes at
  // the item that exceeds.
  expect_ok(compile_text("x = (" + items("", 65535) + ")\n"), "depth 65535");
  const std::string src = "x = [0, (" + items("", 65535) + ")]\n";
  Compiled over = compile_text(src);
  expect_error(over, "function too large: required stack exceeds u16::MAX", "depth 65536");
  EXPECT_EQ(src.substr(over.error->position.start_byte, 5), "65534");
}

TEST(Limits, CollectionSizeBeforeTheStack) {
  // 65535 elements fit both limits; 65536 plain elements are refused by their count, at the
  // display, before their depth of 65536 reaches the stack limit.
  expect_ok(compile_text("x = [" + items("", 65535) + "]\n"), "list of 65535");
  for (const char* open : {"[", "(", "{"}) {
    const char close = *open == '[' ? ']' : *open == '(' ? ')' : '}';
    const std::string src = "x = " + std::string(open) + items("", 65536) + close + "\n";
    Compiled over = compile_text(src);
    expect_error(over, "collection literal has too many elements (65536); maximum is 65535", open);
    EXPECT_EQ(over.error->position.start_byte, 4u) << open;
  }
  expect_error(compile_text("x = {" + items("", 65536, ": 0") + "}\n"),
               "collection literal has too many elements (65536); maximum is 65535",
               "dict of 65536");
  // Two values per pair: 32768 pairs fit the count and need a depth of 65536.
  expect_error(compile_text("x = {" + items("", 32768, ": 0") + "}\n"),
               "function too large: required stack exceeds u16::MAX", "dict of 32768");
}

TEST(Limits, JumpDistances) {
  // Module statements: "x = 1" is 5 bytes, "x" is 4 bytes.
  auto body = [](std::size_t assigns, std::size_t exprs) {
    return repeat("  x = 1\n", assigns) + repeat("  x\n", exprs);
  };
  // Forward: the if's jump spans its body.
  expect_ok(compile_text("if c:\n" + body(6551, 3)), "forward 32767");
  Compiled far = compile_text("if c:\n" + body(6552, 2));
  expect_error(far, "function too large: jump offset exceeds i16 range", "forward 32768");
  EXPECT_EQ(far.error->position.start_byte, 3u);  // the jump's own span: the test `c`
  // Backward: the loop's jump covers the condition (3), its exit jump (3), the body and itself.
  expect_ok(compile_text("while c:\n" + body(6551, 1)), "backward -32768");
  Compiled back = compile_text("while c:\n" + body(6552, 0));
  expect_error(back, "function too large: jump offset exceeds i16 range", "backward -32769");
}

TEST(Limits, CallArguments) {
  struct Case {
    std::string fits, over, message;
  } cases[] = {
      {"f(" + items("", 255) + ")\n", "f(" + items("", 256) + ")\n",
       "more than 255 positional arguments in function call"},
      {"len(" + items("", 255) + ")\n", "len(" + items("", 256) + ")\n",
       "more than 255 positional arguments in function call"},
      {"f(" + items("a", 255, "=0") + ")\n", "f(" + items("a", 256, "=0") + ")\n",
       "more than 255 keyword arguments in function call"},
      {"f(0, " + items("a", 255, "=0") + ")\n", "f(0, " + items("a", 256, "=0") + ")\n",
       "more than 255 keyword arguments in function call"},
      {"f(" + items("", 255) + ", k=0)\n", "f(" + items("", 256) + ", k=0)\n",
       "more than 255 positional arguments in function call"},
      {"o.m(" + items("", 255) + ")\n", "o.m(" + items("", 256) + ")\n",
       "more than 255 arguments in method call"},
      {"o.m(" + items("a", 255, "=0") + ")\n", "o.m(" + items("a", 256, "=0") + ")\n",
       "more than 255 keyword arguments in method call"},
      {"o.m(" + items("", 255) + ", k=0)\n", "o.m(" + items("", 256) + ", k=0)\n",
       "more than 255 positional arguments in method call"},
      {"o.m(0, " + items("a", 255, "=0") + ")\n", "o.m(0, " + items("a", 256, "=0") + ")\n",
       "more than 255 keyword arguments in method call"},
  };
  for (const Case& k : cases) {
    expect_ok(compile_text(k.fits), k.message.c_str());
    Compiled over = compile_text(k.over);
    expect_error(over, k.message, k.message.c_str());
    if (over.error) {
      EXPECT_EQ(over.error->position.start_byte, 0u) << "at the call";
    }
  }
  // With a star, the positional values go into a list: 256 of them are fine.
  expect_ok(compile_text("f(" + items("", 300) + ", *a)\n"), "star call");
}

TEST(Limits, UnpackingTargets) {
  const std::string msg255 = "too many targets in tuple unpacking ({}); maximum is 255";
  expect_ok(compile_text(items("a", 255) + " = v\n"), "255 targets");
  Compiled over = compile_text(items("a", 256) + " = v\n");
  expect_error(over, fmt::format(fmt::runtime(msg255), 256), "256 targets");
  expect_ok(compile_text(items("a", 255) + ", *s, " + items("b", 255) + " = v\n"), "255+*+255");
  expect_error(compile_text(items("a", 256) + ", *s = v\n"), fmt::format(fmt::runtime(msg255), 256),
               "256 before the star");
  expect_error(compile_text("*s, " + items("b", 256) + " = v\n"),
               fmt::format(fmt::runtime(msg255), 256), "256 after the star");
  expect_error(compile_text("for " + items("a", 256) + " in r: pass\n"),
               fmt::format(fmt::runtime(msg255), 256), "for target");
}

TEST(Limits, DeletableExceptNameSlot) {
  // The except name takes the function's slot after the `n` locals assigned before it.
  auto fn = [](std::size_t n) {
    std::string src = "def f():\n";
    for (std::size_t i = 0; i < n; ++i) src += fmt::format("  v{} = 0\n", i);
    return src + "  try:\n    pass\n  except E as e:\n    pass\n";
  };
  Compiled fits = compile_text(fn(255));
  expect_ok(fits, "slot 255");
  EXPECT_NE(fits.listing(0).find("DeleteLocal 255 (e)"), std::string::npos);
  Compiled over = compile_text(fn(256));
  expect_error(over,
               "cannot delete local variable in function with more than 256 locals (slot 256)",
               "slot 256");
}

}  // namespace
}  // namespace qor::interp::test
