// Deep and long inputs: the nesting limit stops deep recursion before the stack can overflow,
// and long left-deep chains parse and are released without recursion.

#include <gtest/gtest.h>

#include <string>

#include "qor/interpreter/front/parse.hpp"

namespace qor::interp {
namespace {

// Reserves the full size first, so inputs of a million pieces are built without regrowing the
// string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Checks the exact message, because most of these inputs are also malformed and would be rejected
// anyway. Labels show only 40 characters, as the sources can be very large.
void expect_too_deep(const std::string& src) {
  auto r = parse_module_source(src);
  ASSERT_FALSE(r.has_value()) << src.substr(0, 40);
  EXPECT_EQ(r.error().message, "Source is too deeply nested") << src.substr(0, 40);
}

// Each opener enters nesting by a different construct. The brackets are never closed, so the limit
// has to be reported before any missing closer.
TEST(Nesting, HundredThousandOpenersHitTheLimit) {
  for (const char* open :
       {"(", "[", "{", "-", "~", "not ", "await (", "lambda: ", "[*", "f(", "a[", "{1: "}) {
    SCOPED_TRACE(open);
    expect_too_deep("x = " + repeat(open, 100000) + "1");
  }
  expect_too_deep("x = 2" + repeat(" ** 2", 100000));
  expect_too_deep("x = " + repeat("f'{", 100000));
  expect_too_deep("x = " + repeat("a if b else ", 100000) + "c");
  expect_too_deep("match x:\n  case " + repeat("[", 100000));
  expect_too_deep("for " + repeat("[", 100000));
  expect_too_deep("def f(x=" + repeat("(", 100000));
}

// Line i is indented by i spaces, so each `if` sits inside the one before it.
TEST(Nesting, DeepBlocksHitTheLimit) {
  std::string src;
  for (int i = 0; i < 1000; ++i) src += std::string(i, ' ') + "if x:\n";
  src += std::string(1000, ' ') + "pass\n";
  expect_too_deep(src);
}

TEST(Nesting, LimitBoundary) {
  // The statement's expression is one level; each pair of parentheses one more.
  EXPECT_TRUE(parse_module_source("x = " + repeat("(", 199) + "1" + repeat(")", 199)).has_value());
  // 1 + 200 = 201 levels, one too many; the 199 pairs above reach exactly 200.
  expect_too_deep("x = " + repeat("(", 200) + "1" + repeat(")", 200));
}

TEST(Nesting, MillionTermSumIsLeftDeepAndReleasedFlat) {
  constexpr int kTerms = 1000000;
  std::string src = "x = 1" + repeat(" + 1", kTerms - 1) + "\n";
  auto r = parse_module_source(src);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto* assign = static_cast<ast::AssignStmt*>(r->module->body[0]);
  int ops = 0;
  ast::Expr* e = assign->value;
  // Walks down the left operands in a loop; recursion over a million levels could overflow the
  // stack.
  while (e->kind == ast::ExprKind::BinOp) {
    ++ops;
    e = static_cast<ast::BinOpExpr*>(e)->left;
  }
  EXPECT_EQ(ops, kTerms - 1);
  // The end offset is exclusive and leaves out the final newline.
  EXPECT_EQ(assign->value->range.end, src.size() - 1);
  // Destroying `r` releases the arena's blocks; no node is visited.
}

// These inputs are long but not nested, so the limit must not count their links or items.
TEST(Nesting, LongChainsAndLists) {
  auto attrs = parse_module_source("x = a" + repeat(".b", 1000000));
  ASSERT_TRUE(attrs.has_value());
  auto calls = parse_module_source("x = f" + repeat("()", 300000));
  ASSERT_TRUE(calls.has_value());
  auto items = parse_module_source("x = [" + repeat("1, ", 300000) + "]");
  ASSERT_TRUE(items.has_value());
  auto ands = parse_module_source("x = a" + repeat(" and a", 300000));
  ASSERT_TRUE(ands.has_value());
  std::string elifs = "if a: pass\n" + repeat("elif a: pass\n", 100000);
  auto chain = parse_module_source(elifs);
  ASSERT_TRUE(chain.has_value());
  // The first statement spans the whole elif chain, up to the last newline.
  EXPECT_EQ(chain->module->body[0]->range.end, elifs.size() - 1);
  auto stmts = parse_module_source(repeat("x = 1\n", 300000));
  ASSERT_TRUE(stmts.has_value());
  EXPECT_EQ(stmts->module->body.size(), 300000u);
}

}  // namespace
}  // namespace qor::interp
