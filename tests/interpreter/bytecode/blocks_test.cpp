// Try, with and the early exits that leave them: the inline finally copies, the exception-table
// rows (one per protected piece, inner constructs first) and the cleanup of except names.

#include <gtest/gtest.h>

#include "compile_fixture.hpp"
#include "verify.hpp"

namespace qor::interp::test {
namespace {

struct Golden {
  const char* src;
  const char* listing;  // of function 0
  const char* rows;     // its exception table
};

template <std::size_t N>
void check_all(const Golden (&rows)[N]) {
  for (const Golden& g : rows) {
    Compiled c = compile_text(g.src);
    ASSERT_TRUE(c.ok()) << g.src << "\n" << c.why();
    EXPECT_EQ(c.listing(0), g.listing) << g.src;
    EXPECT_EQ(exception_rows(c.function(0)), g.rows) << g.src;
    EXPECT_EQ(verify_code(c.function(0)), "") << g.src;
  }
}

TEST(Blocks, TryExceptRows) {
  const Golden rows[] = {
      // a continue splits the body's protection: two rows, one handler, the backward jump at 11
      // uncovered
      {"def f(r):\n  for x in r:\n    try:\n      if x:\n        continue\n      g()\n    except "
       "E:\n      pass\n",
       "LoadLocal0 (r); GetIter; ForIter to 42; StoreLocal 1 (x); LoadLocal1 (x); JumpIfFalse to "
       "14; Jump to 2; LoadGlobalCallable 1 103 (g); CallFunction 0; Pop; Jump to 39; LoadGlobal 2 "
       "(E); CheckExcMatch; JumpIfFalse to 38; Pop; ClearException; Jump to 39; Reraise; Reraise; "
       "Jump to 2; LoadNone; ReturnValue",
       "7..11 -> 25 depth 1 exc 0 push\n14..25 -> 25 depth 1 exc 0 push\n"},
      // a continue that ends the body leaves an empty second piece: one row
      {"def f(r):\n  for x in r:\n    try:\n      g()\n      continue\n    except E:\n      pass\n",
       "LoadLocal0 (r); GetIter; ForIter to 35; StoreLocal 1 (x); LoadGlobalCallable 1 103 (g); "
       "CallFunction 0; Pop; Jump to 2; LoadGlobal 2 (E); CheckExcMatch; JumpIfFalse to 31; Pop; "
       "ClearException; Jump to 32; Reraise; Reraise; Jump to 2; LoadNone; ReturnValue",
       "7..15 -> 18 depth 1 exc 0 push\n"},
      // nested: the inner statement's rows come first; the named clause unbinds its name on both
      // exits and its body is protected by a cleanup row
      {"def f():\n  try:\n    try:\n      a()\n    except A:\n      pass\n  except B as e:\n    "
       "b()\n",
       "LoadGlobalCallable 1 97 (a); CallFunction 0; Pop; Jump to 25; LoadGlobal 2 (A); "
       "CheckExcMatch; JumpIfFalse to 24; Pop; ClearException; Jump to 25; Reraise; Reraise; Jump "
       "to 61; LoadGlobal 3 (B); CheckExcMatch; JumpIfFalse to 60; StoreLocal 0 (e); "
       "LoadGlobalCallable 4 98 (b); CallFunction 0; Pop; LoadNone; StoreLocal 0 (e); DeleteLocal "
       "0 (e); ClearException; Jump to 61; LoadNone; StoreLocal 0 (e); DeleteLocal 0 (e); Reraise; "
       "Reraise; LoadNone; ReturnValue",
       "0..11 -> 11 depth 0 exc 0 push\n37..45 -> 54 depth 0 exc 0 cleanup\n0..28 -> 28 depth 0 "
       "exc 0 push\n"},
      // a try inside an except clause runs with one exception being handled
      {"def f():\n  try:\n    a()\n  except:\n    try:\n      b()\n    except:\n      pass\n",
       "LoadGlobalCallable 1 97 (a); CallFunction 0; Pop; Jump to 34; Pop; LoadGlobalCallable 2 98 "
       "(b); CallFunction 0; Pop; Jump to 29; Pop; ClearException; Jump to 29; Reraise; "
       "ClearException; Jump to 34; Reraise; LoadNone; ReturnValue",
       "12..23 -> 23 depth 0 exc 1 push\n12..29 -> 33 depth 0 exc 0 cleanup\n0..11 -> 11 depth 0 "
       "exc 0 push\n"},
      // a body that returns needs no jump over the handlers; a returned call gets a Nop first
      {"def f():\n  try:\n    return g()\n  except E:\n    pass\n",
       "LoadGlobalCallable 1 103 (g); CallFunction 0; Nop; ReturnValue; LoadGlobal 2 (E); "
       "CheckExcMatch; JumpIfFalse to 22; Pop; ClearException; Jump to 23; Reraise; Reraise; "
       "LoadNone; ReturnValue",
       "0..8 -> 9 depth 0 exc 0 push\n"},
      {"def f():\n  try:\n    return x\n  except E:\n    pass\n",
       "LoadGlobal 1 (x); ReturnValue; LoadGlobal 2 (E); CheckExcMatch; JumpIfFalse to 17; Pop; "
       "ClearException; Jump to 18; Reraise; Reraise; LoadNone; ReturnValue",
       "0..3 -> 4 depth 0 exc 0 push\n"},
      // the else body is not protected
      {"def f():\n  try:\n    a()\n  except E as e:\n    b()\n  else:\n    c()\n",
       "LoadGlobalCallable 1 97 (a); CallFunction 0; Pop; Jump to 44; LoadGlobal 2 (E); "
       "CheckExcMatch; JumpIfFalse to 43; StoreLocal 0 (e); LoadGlobalCallable 3 98 (b); "
       "CallFunction 0; Pop; LoadNone; StoreLocal 0 (e); DeleteLocal 0 (e); ClearException; Jump "
       "to 52; LoadNone; StoreLocal 0 (e); DeleteLocal 0 (e); Reraise; Reraise; "
       "LoadGlobalCallable 4 99 (c); CallFunction 0; Pop; LoadNone; ReturnValue",
       "20..28 -> 37 depth 0 exc 0 cleanup\n0..11 -> 11 depth 0 exc 0 push\n"},
  };
  check_all(rows);
}

TEST(Blocks, FinallyCopies) {
  const Golden rows[] = {
      // exception-path copy first, then the normal path
      {"def f():\n  try:\n    a()\n  finally:\n    c()\n",
       "LoadGlobalCallable 1 97 (a); CallFunction 0; Pop; Jump to 20; LoadGlobalCallable 2 99 (c); "
       "CallFunction 0; Pop; Reraise; LoadGlobalCallable 2 99 (c); CallFunction 0; Pop; LoadNone; "
       "ReturnValue",
       "0..11 -> 11 depth 0 exc 0 cleanup\n"},
      // reached by return, break, an exception and the normal exit: four copies; the code of each
      // early exit is not covered by the statement it leaves
      {"def f(r):\n  for x in r:\n    try:\n      if x:\n        return 1\n      if g():\n        "
       "break\n    finally:\n      c()\n",
       "LoadLocal0 (r); GetIter; ForIter to 69; StoreLocal 1 (x); LoadLocal1 (x); JumpIfFalse to "
       "24; LoadSmallInt 1; LoadGlobalCallable 2 99 (c); CallFunction 0; Pop; Rot2; Pop; "
       "ReturnValue; LoadGlobalCallable 1 103 (g); CallFunction 0; JumpIfFalse to 46; "
       "LoadGlobalCallable 2 99 (c); CallFunction 0; Pop; Pop; Jump to 69; Jump to 58; "
       "LoadGlobalCallable 2 99 (c); CallFunction 0; Pop; Reraise; LoadGlobalCallable 2 99 (c); "
       "CallFunction 0; Pop; Jump to 2; LoadNone; ReturnValue",
       "7..13 -> 49 depth 1 exc 0 cleanup\n24..34 -> 49 depth 1 exc 0 cleanup\n46..49 -> 49 depth "
       "1 exc 0 cleanup\n"},
      // return inside try/finally inside with: the copy under a pending value, then the exit call
      {"def f(m):\n  with m:\n    try:\n      return 1\n    finally:\n      c()\n",
       "LoadLocal0 (m); BeforeWith; Nop; Pop; LoadSmallInt 1; LoadGlobalCallable 1 99 (c); "
       "CallFunction 0; Pop; Rot2; WithExit; Pop; ReturnValue; LoadGlobalCallable 1 99 (c); "
       "CallFunction 0; Pop; Reraise; WithExceptStart; JumpIfTrue to 34; Pop; Pop; Reraise; Pop; "
       "Pop; ClearException; LoadNone; ReturnValue",
       "4..6 -> 18 depth 1 exc 0 cleanup\n3..14 -> 27 depth 1 exc 0 push\n18..27 -> 27 depth 1 exc "
       "0 push\n"},
      // a return inside the copy made for another return drops the older value first
      {"def f():\n  try:\n    return 1\n  finally:\n    return 2\n",
       "LoadSmallInt 1; LoadSmallInt 2; Rot2; Pop; ReturnValue; LoadSmallInt 2; ClearException; "
       "ReturnValue",
       "0..2 -> 7 depth 0 exc 0 cleanup\n"},
      // a finally body of only `pass` keeps the structure
      {"def f():\n  try:\n    pass\n  finally:\n    pass\n",
       "Jump to 4; Reraise; LoadNone; ReturnValue", "0..3 -> 3 depth 0 exc 0 cleanup\n"},
      // try, except and finally: the handlers are inside the finally's protection
      {"def f():\n  try:\n    a()\n  except E:\n    b()\n  finally:\n    c()\n",
       "LoadGlobalCallable 1 97 (a); CallFunction 0; Pop; Jump to 33; LoadGlobal 2 (E); "
       "CheckExcMatch; JumpIfFalse to 32; Pop; LoadGlobalCallable 3 98 (b); CallFunction 0; Pop; "
       "ClearException; Jump to 33; Reraise; Reraise; Jump to 45; LoadGlobalCallable 4 99 (c); "
       "CallFunction 0; Pop; Reraise; LoadGlobalCallable 4 99 (c); CallFunction 0; Pop; LoadNone; "
       "ReturnValue",
       "19..27 -> 31 depth 0 exc 0 cleanup\n0..11 -> 11 depth 0 exc 0 push\n0..36 -> 36 depth 0 "
       "exc 0 cleanup\n"},
  };
  check_all(rows);
}

TEST(Blocks, With) {
  const Golden rows[] = {
      {"def f(m):\n  with m as v:\n    return g()\n",
       "LoadLocal0 (m); BeforeWith; Nop; StoreLocal 1 (v); LoadGlobalCallable 1 103 (g); "
       "CallFunction 0; Nop; Rot2; WithExit; Pop; ReturnValue; WithExceptStart; JumpIfTrue to 24; "
       "Pop; Pop; Reraise; Pop; Pop; ClearException; LoadNone; ReturnValue",
       "3..13 -> 17 depth 1 exc 0 push\n"},
      {"def f(m):\n  with m as (a, b):\n    c()\n",
       "LoadLocal0 (m); BeforeWith; Nop; UnpackSequence 2; StoreLocal 1 (a); StoreLocal 2 (b); "
       "LoadGlobalCallable 1 99 (c); CallFunction 0; Pop; WithExit; Pop; Jump to 32; "
       "WithExceptStart; JumpIfTrue to 29; Pop; Pop; Reraise; Pop; Pop; ClearException; LoadNone; "
       "ReturnValue",
       "3..17 -> 22 depth 1 exc 0 push\n"},
      // break out of a with inside a loop calls the exit first
      {"def f(m):\n  while m:\n    with m:\n      break\n",
       "LoadLocal0 (m); JumpIfFalse to 26; LoadLocal0 (m); BeforeWith; Nop; Pop; WithExit; Pop; "
       "Jump to 26; WithExceptStart; JumpIfTrue to 20; Pop; Pop; Reraise; Pop; Pop; "
       "ClearException; Jump to 0; LoadNone; ReturnValue",
       "7..8 -> 13 depth 1 exc 0 push\n"},
  };
  check_all(rows);
}

TEST(Blocks, InlineFinallyLimit) {
  // Each `try: pass / finally: pass` copies its body twice; a body that returns costs two (the
  // return's copy and the exception path), its normal-path copy being dead and uncounted.
  auto fn = [](int plain, bool returning) {
    std::string src = "def f():\n";
    for (int i = 0; i < plain; ++i) src += "  try:\n    pass\n  finally:\n    pass\n";
    if (returning) src += "  try:\n    return 1\n  finally:\n    pass\n";
    return src;
  };
  EXPECT_TRUE(compile_text(fn(512, false)).ok());
  EXPECT_TRUE(compile_text(fn(511, true)).ok()) << compile_text(fn(511, true)).why();
  for (auto [plain, returning] : {std::pair{513, false}, std::pair{512, true}}) {
    Compiled c = compile_text(fn(plain, returning));
    ASSERT_TRUE(c.error) << plain;
    EXPECT_EQ(c.error->message, "too many inline finally copies; maximum is 1024");
    EXPECT_EQ(c.error->kind, ExcType::SyntaxError);
  }
  // The counter is per unit: two functions of 1024 copies each are fine.
  EXPECT_TRUE(compile_text(fn(512, false) + fn(512, false).replace(4, 1, "g")).ok());
}

}  // namespace
}  // namespace qor::interp::test
