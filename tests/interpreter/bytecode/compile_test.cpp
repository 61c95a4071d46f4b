// Statement, expression, call and store compilation, as disassembly goldens of small programs.
// Module code addresses its names as module slots; the function goldens show local slots.

#include <gtest/gtest.h>

#include "compile_fixture.hpp"
#include "verify.hpp"

namespace qor::interp::test {
namespace {

// One program and the exact instruction text expected for it. Jump targets in that text are byte
// offsets, so a change in the length of one instruction shifts the targets of the jumps over it.
struct Golden {
  const char* src;
  const char* listing;  // of the module, or of function 0 when `function` is set
  bool function = false;
};

// Taking the array by reference lets N be deduced, so a table can grow without a count to
// maintain. Beyond the text comparison, the module code and each function are passed to
// verify_code, even when the golden shows just one of them.
template <std::size_t N>
void check_all(const Golden (&rows)[N]) {
  for (const Golden& g : rows) {
    Compiled c = compile_text(g.src);
    // A program that does not compile ends the whole table here, because there is no code to look
    // at. The mismatches below are only recorded, so one run reports all of them up to that point.
    ASSERT_TRUE(c.ok()) << g.src << "\n" << c.why();
    EXPECT_EQ(g.function ? c.listing(0) : c.listing(), g.listing) << g.src;
    EXPECT_EQ(verify_code(c.code()), "") << g.src;
    // The listing covers one code object, so a fault in another function of the program would show
    // up only here.
    for (std::size_t i = 0; i < c.module->functions.size(); ++i)
      EXPECT_EQ(verify_code(c.function(i)), "") << g.src << " function " << i;
  }
}

// Pins the bytes themselves, which the listings cannot do. In `while True: break` the condition's
// jump fills bytes 1 to 3 and break's jump bytes 4 to 6; both land at 7, so they store 3 and 0.
// The break's jump is kept although it goes nowhere, and the loop's backward jump is absent
// because it would be dead. 300 does not fit the one-byte operand of LoadSmallInt and becomes a
// constant.
TEST(CompileBytes, ExactEncodings) {
  struct Case {
    const char* src;
    const char* hex;
    // Even `pass` needs a stack of 1, for the None that the implicit return pushes.
    uint16_t stack;
  } cases[] = {
      {"pass\n", "05 65", 1},
      {"while True: break\n", "06 5A 03 00 58 00 00 05 65", 1},
      {"x = -5\n", "08 05 2F 12 00 00 05 65", 1},  // the front end keeps the unary minus
      {"x = 300\n", "04 00 00 12 00 00 05 65", 1},
  };
  for (const Case& k : cases) {
    Compiled c = compile_text(k.src);
    ASSERT_TRUE(c.ok()) << c.why();
    EXPECT_EQ(hex_bytes(c.code().bytecode), k.hex) << k.src;
    EXPECT_EQ(c.code().stack_size, k.stack) << k.src;
  }
  // No statement set a location: the implicit return has none either.
  EXPECT_TRUE(compile_text("pass\n").code().locations.empty());
  // The implicit return carries the last statement's span.
  Compiled c = compile_text("x = 1\n");
  // The four rows belong to LoadSmallInt, StoreGlobal, LoadNone and ReturnValue. Byte 4 is where
  // the literal `1` starts.
  ASSERT_EQ(c.code().locations.size(), 4u);
  EXPECT_EQ(c.code().locations.back().span.start_byte, 4u);
}

// StoreSubscr wants the value below the object and the index, so augmented assignment has to
// reorder the stack. For `x[i] += v`, Dup2 turns x i into x i x i, BinarySubscr and InplaceAdd
// leave x i new, and Rot3 moves the top below the other two, giving new x i. In this way x and i
// are evaluated once. The attribute form does the same with Dup and Rot2.
TEST(CompileStatements, Sequences) {
  // A value is duplicated only while another use is still to come: `a = b = []` needs one Dup for
  // its two targets, and `from math import pi, tau` one for its two names, the last one consuming
  // the module. An import that cannot be resolved compiles to RaiseImportError, so the failure
  // happens when the statement runs. It also ends the live code: in `import sys, nosuch, os` there
  // is nothing for os and no implicit return.
  const Golden rows[] = {
      {"a = b = []\n",
       "BuildList 0; Dup; StoreGlobal 0 (a); StoreGlobal 1 (b); LoadNone; ReturnValue"},
      {"x[i] += v\n",
       "LoadGlobal 0 (x); LoadGlobal 1 (i); Dup2; BinarySubscr; LoadGlobal 2 (v); InplaceAdd; "
       "Rot3; StoreSubscr; LoadNone; ReturnValue"},
      {"o.at -= 1\n",
       "LoadGlobal 0 (o); Dup; LoadAttr 10001 (at); LoadSmallInt 1; InplaceSub; Rot2; StoreAttr "
       "10001 (at); LoadNone; ReturnValue"},
      {"x //= 2\n",
       "LoadGlobal 0 (x); LoadSmallInt 2; InplaceFloorDiv; StoreGlobal 0 (x); LoadNone; "
       "ReturnValue"},
      {"x[i] = v\n",
       "LoadGlobal 2 (v); LoadGlobal 0 (x); LoadGlobal 1 (i); StoreSubscr; LoadNone; ReturnValue"},
      {"o.at = v\n",
       "LoadGlobal 1 (v); LoadGlobal 0 (o); StoreAttr 10001 (at); LoadNone; ReturnValue"},
      {"import sys, nosuch, os\n",
       "LoadModule 0 (sys); StoreGlobal 0 (sys); RaiseImportError 0 ('nosuch')"},
      {"import math as m\n", "LoadModule 5 (math); StoreGlobal 0 (m); LoadNone; ReturnValue"},
      {"from math import pi, tau\n",
       "LoadModule 5 (math); Dup; LoadAttrImport 1255 (pi); StoreGlobal 0 (pi); LoadAttrImport "
       "1257 (tau); StoreGlobal 1 (tau); LoadNone; ReturnValue"},
      {"from nosuch import a\nb = 1\n", "RaiseImportError 0 ('nosuch')"},
      {"assert x\n", "LoadGlobal 0 (x); Assert 0; LoadNone; ReturnValue"},
      {"assert x, 'm'\n",
       "LoadGlobal 0 (x); JumpIfFalseOrPop to 9; Jump to 14; LoadConst 0 ('m'); AssertFailed 0; "
       "LoadNone; ReturnValue"},
      {"assert a == b\n", "LoadGlobal 0 (a); LoadGlobal 1 (b); Assert 16; LoadNone; ReturnValue"},
      {"assert a is not b\n",
       "LoadGlobal 0 (a); LoadGlobal 1 (b); Assert 23; LoadNone; ReturnValue"},
      {"assert a in b, 'm'\n",
       "LoadGlobal 0 (a); LoadGlobal 1 (b); Dup2; CompareIn; JumpIfTrue to 16; LoadConst 0 ('m'); "
       "AssertFailed 24; Pop; Pop; LoadNone; ReturnValue"},
      // a chained comparison is not one of the two-operand forms
      {"assert a < b < c\n",
       "LoadGlobal 0 (a); LoadGlobal 1 (b); Dup; Rot3; CompareLt; JumpIfFalseOrPop to 19; "
       "LoadGlobal 2 (c); CompareLt; Jump to 21; Rot2; Pop; Assert 0; LoadNone; ReturnValue"},
      {"if a: b()\nelse: c()\n",
       "LoadGlobal 0 (a); JumpIfFalse to 17; LoadGlobalCallable 1 98 (b); CallFunction 0; Pop; "
       "Jump to 25; LoadGlobalCallable 2 99 (c); CallFunction 0; Pop; LoadNone; ReturnValue"},
      {"raise\n", "Reraise"},
      {"raise E\nx = 1\n", "LoadGlobal 0 (E); Raise"},
      {"global x\nnonlocal_ok = 1\n",
       "LoadSmallInt 1; StoreGlobal 0 (nonlocal_ok); LoadNone; ReturnValue"},
      {"@d1\n@d2\ndef f(): pass\n",
       "LoadGlobal 0 (d1); LoadGlobal 1 (d2); MakeFunction 0 0; CallFunction 1; CallFunction 1; "
       "StoreGlobal 2 (f); LoadNone; ReturnValue"},
      // the patched jump revives the code after a body that returned
      {"def f(x):\n  if x:\n    return 1\n  y = 2\n",
       "LoadLocal0 (x); JumpIfFalse to 7; LoadSmallInt 1; ReturnValue; LoadSmallInt 2; StoreLocal "
       "1 (y); LoadNone; ReturnValue",
       true},
      // nothing after a return is compiled, not even its names
      {"def f(x):\n  return g(x)\n  y = h()\n",
       "LoadGlobalCallable 1 103 (g); LoadLocal0 (x); CallFunction 1; ReturnValue", true},
      {"def f():\n  return\n", "LoadNone; ReturnValue", true},
  };
  // The assert rows show that a message is evaluated only on failure. In `assert x, 'm'` the load
  // and the two jumps take 3 bytes each, so the message starts at 9. A true x is popped and the
  // second jump skips to 14, while a false x stays on the stack for AssertFailed. `assert a in b,
  // 'm'` keeps copies of both operands for the report, so its success path has to land on the two
  // Pops at 16.
  check_all(rows);
}

// Paths that meet must bring the same stack depth. ForIter drops its iterator when it is
// exhausted, so a break has to pop that iterator itself before it jumps to the same place. In the
// nested loops both ways out of the inner one meet at 24 with just the outer iterator left, which
// the jump back to 4 relies on.
TEST(CompileStatements, Loops) {
  // In `for i in r: continue` the instructions start at 0, 3, 4, 7 and 10, so the jump goes back
  // to 4 and the loop ends at 13. Only one backward jump appears, because the loop's own one would
  // follow the continue and is dead.
  const Golden rows[] = {
      {"while x: pass\nelse: y()\n",
       "LoadGlobal 0 (x); JumpIfFalse to 9; Jump to 0; LoadGlobalCallable 1 121 (y); CallFunction "
       "0; Pop; LoadNone; ReturnValue"},
      // break skips the else body; the loop's backward jump after it is dead
      {"while x:\n  break\nelse:\n  y()\n",
       "LoadGlobal 0 (x); JumpIfFalse to 9; Jump to 17; LoadGlobalCallable 1 121 (y); "
       "CallFunction 0; Pop; LoadNone; ReturnValue"},
      // continue jumps back to ForIter with the iterator kept
      {"for i in r:\n  continue\n",
       "LoadGlobal 1 (r); GetIter; ForIter to 13; StoreGlobal 0 (i); Jump to 4; LoadNone; "
       "ReturnValue"},
      {"for a, b in r: pass\n",
       "LoadGlobal 2 (r); GetIter; ForIter to 18; UnpackSequence 2; StoreGlobal 0 (a); StoreGlobal "
       "1 (b); Jump to 4; LoadNone; ReturnValue"},
      // a return inside a for loop pops the iterator under the value
      {"def f(r):\n  for i in r:\n    return i\n",
       "LoadLocal0 (r); GetIter; ForIter to 11; StoreLocal 1 (i); LoadLocal1 (i); Rot2; Pop; "
       "ReturnValue; LoadNone; ReturnValue",
       true},
      // break out of nested loops: only the inner iterator is popped
      {"for a in x:\n  for b in y:\n    break\n",
       "LoadGlobal 1 (x); GetIter; ForIter to 27; StoreGlobal 0 (a); LoadGlobal 3 (y); GetIter; "
       "ForIter to 24; StoreGlobal 2 (b); Pop; Jump to 24; Jump to 4; LoadNone; ReturnValue"},
      // attribute and subscript elements of a for target are stored element by element
      {"for o.a, d[k] in r: pass\n",
       "LoadGlobal 3 (r); GetIter; ForIter to 25; UnpackSequence 2; LoadGlobal 0 (o); StoreAttr 97 "
       "(a); LoadGlobal 1 (d); LoadGlobal 2 (k); StoreSubscr; Jump to 4; LoadNone; ReturnValue"},
  };
  // For a loop with an else, a false condition and a break need different targets. In the second
  // row the condition jumps to the else body at 9, while the break jumps to 17, just after it.
  check_all(rows);
}

// In `a < b < c`, Dup and Rot3 turn a b into b a b, so the first comparison leaves b below its
// result. If that is true it is popped, and b is compared with c. If it is false, the jump goes to
// 19 with b still below the result, and Rot2 and Pop remove b. The successful path jumps over
// these two to 21, so both arrive with a single value.
TEST(CompileExpressions, Forms) {
  // LoadSmallInt holds a signed byte, so 127 fits and 128 becomes a constant. -128 would fit as
  // well, but it arrives as a minus applied to 128 and therefore takes the constant and UnaryNeg.
  // Displays without a star push their elements and build once. With a star the collection is
  // started first and then extended or appended to, and a starred tuple is collected in a list
  // that ListToTuple converts.
  const Golden rows[] = {
      {"x = 127, 128, -128\n",
       "LoadSmallInt 127; LoadConst 0 (Int(128)); LoadConst 1 (Int(128)); UnaryNeg; BuildTuple 3; "
       "StoreGlobal 0 (x); LoadNone; ReturnValue"},
      // every literal occurrence is a constant of its own
      {"x = 's', 's', b'b', 1.5, ..., 123456789012345678901234567890\n",
       "LoadConst 0 ('s'); LoadConst 1 ('s'); LoadConst 2 (InternBytes(BytesId(0))); LoadConst 3 "
       "(Float(1.5)); LoadConst 4 (Ellipsis); LoadConst 5 (InternLongInt(LongIntId(0))); "
       "BuildTuple 6; StoreGlobal 0 (x); LoadNone; ReturnValue"},
      {"x = None, True, False\n",
       "LoadNone; LoadTrue; LoadFalse; BuildTuple 3; StoreGlobal 0 (x); LoadNone; ReturnValue"},
      // the middle operand is evaluated once
      {"x = a < b < c\n",
       "LoadGlobal 0 (a); LoadGlobal 1 (b); Dup; Rot3; CompareLt; JumpIfFalseOrPop to 19; "
       "LoadGlobal 2 (c); CompareLt; Jump to 21; Rot2; Pop; StoreGlobal 3 (x); LoadNone; "
       "ReturnValue"},
      {"x = a == b != c is not d\n",
       "LoadGlobal 0 (a); LoadGlobal 1 (b); Dup; Rot3; CompareEq; JumpIfFalseOrPop to 28; "
       "LoadGlobal 2 (c); Dup; Rot3; CompareNe; JumpIfFalseOrPop to 28; LoadGlobal 3 (d); "
       "CompareIsNot; Jump to 30; Rot2; Pop; StoreGlobal 4 (x); LoadNone; ReturnValue"},
      {"x = a and b or c\n",
       "LoadGlobal 0 (a); JumpIfFalseOrPop to 9; LoadGlobal 1 (b); JumpIfTrueOrPop to 15; "
       "LoadGlobal 2 (c); StoreGlobal 3 (x); LoadNone; ReturnValue"},
      {"x = a ** b // c % d << e >> f | g ^ h & i @ j\n",
       "LoadGlobal 0 (a); LoadGlobal 1 (b); BinaryPow; LoadGlobal 2 (c); BinaryFloorDiv; "
       "LoadGlobal 3 (d); BinaryMod; LoadGlobal 4 (e); BinaryLShift; LoadGlobal 5 (f); "
       "BinaryRShift; LoadGlobal 6 (g); LoadGlobal 7 (h); LoadGlobal 8 (i); LoadGlobal 9 (j); "
       "BinaryMatMul; BinaryAnd; BinaryXor; BinaryOr; StoreGlobal 10 (x); LoadNone; ReturnValue"},
      {"x = [*a, 1], (*a,), [1, 2], {*a, 1}, {1}\n",
       "BuildList 0; LoadGlobal 0 (a); ListExtend; LoadSmallInt 1; ListAppend 0; BuildList 0; "
       "LoadGlobal 0 (a); ListExtend; ListToTuple; LoadSmallInt 1; LoadSmallInt 2; BuildList 2; "
       "BuildSet 0; LoadGlobal 0 (a); SetExtend 0; LoadSmallInt 1; SetAdd 0; LoadSmallInt 1; "
       "BuildSet 1; BuildTuple 5; StoreGlobal 1 (x); LoadNone; ReturnValue"},
      {"x = {**a, 'k': 1}, {'k': 1}\n",
       "BuildDict 0; LoadGlobal 0 (a); DictUpdate 0; LoadConst 0 ('k'); LoadSmallInt 1; "
       "DictSetItem 0; LoadConst 1 ('k'); LoadSmallInt 1; BuildDict 1; BuildTuple 2; StoreGlobal 1 "
       "(x); LoadNone; ReturnValue"},
      {"x = f'{x=}', f'{x=:>5}', f'{x:{w}}', f'a{x!r}b'\n",
       "LoadConst 0 ('x='); LoadGlobal 0 (x); FormatValue 2; BuildFString 2; LoadConst 1 ('x='); "
       "LoadGlobal 0 (x); LoadConst 2 (Int(82464)); FormatValue 12; BuildFString 2; LoadGlobal 0 "
       "(x); LoadGlobal 1 (w); FormatValue 0; FormatValue 4; BuildFString 1; LoadConst 3 ('a'); "
       "LoadGlobal 0 (x); FormatValue 2; LoadConst 4 ('b'); BuildFString 3; BuildTuple 4; "
       "StoreGlobal 0 (x); LoadNone; ReturnValue"},
      {"x = f'{x:{w}.{p}}', f'{x!a}', f''\n",
       "LoadGlobal 0 (x); LoadGlobal 1 (w); FormatValue 0; LoadConst 0 ('.'); LoadGlobal 2 (p); "
       "FormatValue 0; BuildFString 3; FormatValue 4; BuildFString 1; LoadGlobal 0 (x); "
       "FormatValue 3; BuildFString 1; BuildFString 0; BuildTuple 3; StoreGlobal 0 (x); LoadNone; "
       "ReturnValue"},
      {"x = a[1:], a[::2], a[i]\n",
       "LoadGlobal 0 (a); LoadSmallInt 1; LoadNone; LoadNone; BuildSlice; BinarySubscr; LoadGlobal "
       "0 (a); LoadNone; LoadNone; LoadSmallInt 2; BuildSlice; BinarySubscr; LoadGlobal 0 (a); "
       "LoadGlobal 1 (i); BinarySubscr; BuildTuple 3; StoreGlobal 2 (x); LoadNone; ReturnValue"},
      {"x = not a, -a, +a, ~a\n",
       "LoadGlobal 0 (a); UnaryNot; LoadGlobal 0 (a); UnaryNeg; LoadGlobal 0 (a); UnaryPos; "
       "LoadGlobal 0 (a); UnaryInvert; BuildTuple 4; StoreGlobal 1 (x); LoadNone; ReturnValue"},
      {"x = (y := 5)\n",
       "LoadSmallInt 5; Dup; StoreGlobal 0 (y); StoreGlobal 1 (x); LoadNone; ReturnValue"},
      {"x = a if b else c\n",
       "LoadGlobal 0 (b); JumpIfFalse to 12; LoadGlobal 1 (a); Jump to 15; LoadGlobal 2 (c); "
       "StoreGlobal 3 (x); LoadNone; ReturnValue"},
      {"x = o.attr\n",
       "LoadGlobal 0 (o); LoadAttr 10001 (attr); StoreGlobal 1 (x); LoadNone; ReturnValue"},
      {"async def f(a):\n  return await a\n", "LoadLocal0 (a); Await; ReturnValue", true},
      // slots 0..3 have their own loads; then one byte; from 256 two bytes
      {"def f(a, b, c, d, e):\n  return a, b, c, d, e\n",
       "LoadLocal0 (a); LoadLocal1 (b); LoadLocal2 (c); LoadLocal3 (d); LoadLocal 4 (e); "
       "BuildTuple 5; ReturnValue",
       true},
  };
  // In `a and b or c` a false a jumps to 9, which is the test of the `or`, not its end: the value
  // is still on the stack, is tested again there, and is popped before c is loaded. In the
  // f-strings a nested spec such as `{w}` is formatted first, so it lies on top of the value when
  // the outer FormatValue runs.
  check_all(rows);
}

// The form of the arguments picks the instruction. Plain positional arguments to a builtin such as
// len use a direct call with an index and a count, and the callee is never pushed. As soon as
// there is a star or a keyword, the builtin is loaded as a constant and called like any other
// object. object and ValueError take that route even with plain arguments.
TEST(CompileCalls, InstructionChoice) {
  // Slot numbers come from the preparation of names and not from the order of evaluation: in
  // `f(*a, **k)` the callee is loaded first although its slot is 2. The second operand of
  // LoadGlobalCallable is the id of the name, as 102 is for f.
  const Golden rows[] = {
      {"x = len(x), len(*a)\n",
       "LoadGlobal 0 (x); CallBuiltinFunction 14 1 (len); LoadConst 0 (Builtin(Function(Len))); "
       "BuildList 0; LoadGlobal 1 (a); ListExtend; ListToTuple; CallFunctionExtended 0; BuildTuple "
       "2; StoreGlobal 0 (x); LoadNone; ReturnValue"},
      // the fast builtin-type index, not the Type number
      {"x = int(x), str(), frozenset(a, b), int(x, base=2)\n",
       "LoadGlobal 0 (x); CallBuiltinType 1 1 (int); CallBuiltinType 3 0 (str); LoadGlobal 1 (a); "
       "LoadGlobal 2 (b); CallBuiltinType 9 2 (frozenset); LoadConst 0 (Builtin(Type(Int))); "
       "LoadGlobal 0 (x); LoadSmallInt 2; CallFunctionKw 1 [1072 (base)]; BuildTuple 4; "
       "StoreGlobal 0 (x); LoadNone; ReturnValue"},
      {"x = type(x), object(), ValueError('m')\n",
       "LoadGlobal 0 (x); CallBuiltinFunction 30 1 (type); LoadConst 0 (Builtin(Type(Object))); "
       "CallFunction 0; LoadConst 1 (Builtin(ExcType(ValueError))); LoadConst 2 ('m'); "
       "CallFunction 1; BuildTuple 3; StoreGlobal 0 (x); LoadNone; ReturnValue"},
      {"f(*a, **k)\n",
       "LoadGlobalCallable 2 102 (f); BuildList 0; LoadGlobal 0 (a); ListExtend; ListToTuple; "
       "BuildDict 0; LoadGlobal 1 (k); DictMerge 102 (f); CallFunctionExtended 1; Pop; LoadNone; "
       "ReturnValue"},
      {"f(a, *b, c=1)\n",
       "LoadGlobalCallable 2 102 (f); LoadGlobal 0 (a); BuildList 1; LoadGlobal 1 (b); ListExtend; "
       "ListToTuple; LoadConst 0 ('c'); LoadSmallInt 1; BuildDict 1; CallFunctionExtended 1; Pop; "
       "LoadNone; ReturnValue"},
      {"f(a, b=1)\nf(b=1, c=2)\n",
       "LoadGlobalCallable 1 102 (f); LoadGlobal 0 (a); LoadSmallInt 1; CallFunctionKw 1 [98 (b)]; "
       "Pop; LoadGlobalCallable 1 102 (f); LoadSmallInt 1; LoadSmallInt 2; CallFunctionKw 0 [98 "
       "(b), 99 (c)]; Pop; LoadNone; ReturnValue"},
      {"o.m(x=1)\no.m(1, 2, 3)\no.m()\n",
       "LoadGlobal 0 (o); LoadSmallInt 1; CallAttrKw 109 (m) 0 [120 (x)]; Pop; LoadGlobal 0 (o); "
       "LoadSmallInt 1; LoadSmallInt 2; LoadSmallInt 3; CallAttr 109 3 (m); Pop; LoadGlobal 0 (o); "
       "CallAttr 109 0 (m); Pop; LoadNone; ReturnValue"},
      {"o.m(a, *b, **c)\n",
       "LoadGlobal 0 (o); LoadGlobal 1 (a); BuildList 1; LoadGlobal 2 (b); ListExtend; "
       "ListToTuple; BuildDict 0; LoadGlobal 3 (c); MethodDictMerge 109 (m); CallAttrExtended 109 "
       "1 (m); Pop; LoadNone; ReturnValue"},
      // a call of any other expression names no callee in its merges
      {"(a or b)(**k)\n",
       "LoadGlobal 0 (a); JumpIfTrueOrPop to 9; LoadGlobal 1 (b); BuildList 0; ListToTuple; "
       "BuildDict 0; LoadGlobal 2 (k); DictMerge 65535; CallFunctionExtended 1; Pop; LoadNone; "
       "ReturnValue"},
      // a local callee loads as a local
      {"def f(g):\n  return g(1)\n", "LoadLocal0 (g); LoadSmallInt 1; CallFunction 1; ReturnValue",
       true},
  };
  // CallFunctionKw gives the number of positional arguments and then the keyword names, whose
  // values lie on the stack in the same order: `f(a, b=1)` has 1 and one name, `f(b=1, c=2)` has 0
  // and two. Once a star is used, arguments travel as one tuple and an optional dict, and the
  // operand of the extended call is 1 when the dict is present. In `f(a, *b, c=1)` the leading a
  // therefore goes into the list too.
  check_all(rows);
}

// Unpacking leaves the first element on top, so the stores follow source order from left to right.
// In `(a, (b, c)) = v` storing a uncovers the inner tuple, which is then unpacked in place. The
// operands of UnpackEx count the targets before and after the starred one: 1 1 for `a, *b, c` and
// 0 1 for `*a, b`.
TEST(CompileTargets, Unpacking) {
  // With several targets the value is duplicated before the first store: `x = a, b = v` stores the
  // copy in x and unpacks the original.
  const Golden rows[] = {
      {"a, *b, c = v\n",
       "LoadGlobal 0 (v); UnpackEx 1 1; StoreGlobal 1 (a); StoreGlobal 2 (b); StoreGlobal 3 (c); "
       "LoadNone; ReturnValue"},
      {"(a, (b, c)) = v\n",
       "LoadGlobal 0 (v); UnpackSequence 2; StoreGlobal 1 (a); UnpackSequence 2; StoreGlobal 2 "
       "(b); StoreGlobal 3 (c); LoadNone; ReturnValue"},
      // attribute and subscript elements are stored after unpacking, their objects evaluated then
      {"a.b, c[0] = v\n",
       "LoadGlobal 0 (v); UnpackSequence 2; LoadGlobal 1 (a); StoreAttr 98 (b); LoadGlobal 2 (c); "
       "LoadSmallInt 0; StoreSubscr; LoadNone; ReturnValue"},
      {"x = a, b = v\n",
       "LoadGlobal 0 (v); Dup; StoreGlobal 1 (x); UnpackSequence 2; StoreGlobal 2 (a); StoreGlobal "
       "3 (b); LoadNone; ReturnValue"},
      {"def f(v):\n  *a, b = v\n  return a\n",
       "LoadLocal0 (v); UnpackEx 0 1; StoreLocal 1 (a); StoreLocal 2 (b); LoadLocal1 (a); "
       "ReturnValue",
       true},
      // inside a function, __name__ is an ordinary local
      {"def f():\n  __name__ = 1\n",
       "LoadSmallInt 1; StoreLocal 0 (__name__); LoadNone; ReturnValue", true},
      {"__file__ = 'x'\n", "LoadConst 0 ('x'); StoreGlobal 0 (__file__); LoadNone; ReturnValue"},
  };
  check_all(rows);
}

// Spans cover the offending target, not the whole statement, and end exclusively. In the `global
// __doc__` row the first two lines take 9 and 17 bytes and the indent two more, so the name runs
// from 28 to 35. That row also shows that the module attribute is protected from inside a function
// once the name is declared global, whereas a local of the same name is allowed.
TEST(CompileErrors, TextsKindsAndPositions) {
  struct Case {
    const char* src;
    const char* message;
    ExcType kind;
    uint32_t start, end;
  } cases[] = {
      {"__name__ = 'x'\n", "cannot reassign read-only module attribute '__name__'",
       ExcType::NotImplementedError, 0, 8},
      {"x = 1\n__debug__, y = v\n", "cannot reassign read-only module attribute '__debug__'",
       ExcType::NotImplementedError, 6, 15},
      {"def f():\n  global __doc__\n  __doc__ = 1\n",
       "cannot reassign read-only module attribute '__doc__'", ExcType::NotImplementedError, 28,
       35},
      {"for __spec__ in r: pass\n", "cannot reassign read-only module attribute '__spec__'",
       ExcType::NotImplementedError, 4, 12},
      {"x @= y\n", "matrix multiplication augmented assignment (@=) is not yet supported",
       ExcType::SyntaxError, 0, 1},
      {"x[0] @= y\n", "matrix multiplication augmented assignment (@=) is not yet supported",
       ExcType::SyntaxError, 0, 4},
      {"x.a @= y\n", "matrix multiplication augmented assignment (@=) is not yet supported",
       ExcType::SyntaxError, 0, 3},
  };
  for (const Case& k : cases) {
    Compiled c = compile_text(k.src);
    // Adding why() shows the text of a front end error when the program was stopped before it
    // reached the compiler.
    ASSERT_TRUE(c.error) << k.src << " " << c.why();
    EXPECT_EQ(c.error->message, k.message) << k.src;
    EXPECT_EQ(c.error->kind, k.kind) << k.src;
    EXPECT_EQ(c.error->position.start_byte, k.start) << k.src;
    EXPECT_EQ(c.error->position.end_byte, k.end) << k.src;
  }
}

// The third program has its break inside a function that is itself in a loop. Loops do not reach
// into nested functions, so it is an error just like a break at the top.
TEST(CompileErrors, BreakAndContinueOutsideLoops) {
  // The front end leaves these to the compiler; CPython reports them too, at the statement.
  for (auto [src, msg] :
       {std::pair{"break\n", "'break' outside loop"},
        std::pair{"def f():\n  continue\n", "'continue' not properly in loop"},
        std::pair{"for x in y:\n  def g():\n    break\n", "'break' outside loop"}}) {
    Compiled c = compile_text(src);
    if (!c.front_end_error.empty()) {
      ADD_FAILURE() << src << " refused by the front end: " << c.front_end_error;
      // Without this the assertion below would fail for the same reason and end the test, leaving
      // the remaining programs unchecked.
      continue;
    }
    ASSERT_TRUE(c.error) << src;
    EXPECT_EQ(c.error->message, msg);
  }
}

// Errors carry byte offsets, so turning one into an exception needs the same source text to find
// the line and column.
TEST(CompileErrors, ExceptionRecord) {
  const std::string src = "x = 1\n__name__ = 2\n";
  Compiled c = compile_text(src);
  ASSERT_TRUE(c.error);
  FrontEndException e = compile_error_to_exception(*c.error, "prog.py", src);
  EXPECT_EQ(e.kind, ExcType::NotImplementedError);
  EXPECT_EQ(e.message, "cannot reassign read-only module attribute '__name__'");
  EXPECT_EQ(e.frame.filename, "prog.py");
  EXPECT_EQ(e.frame.start.line, 2u);
  // The name covers bytes 6 to 14 and its line starts at byte 6. Columns count from 1, which gives
  // 1 and, for the exclusive end, 9.
  EXPECT_EQ(e.frame.start.column, 1u);
  EXPECT_EQ(e.frame.end.column, 9u);
  EXPECT_FALSE(e.frame.hide_frame_name);
  EXPECT_FALSE(e.frame.hide_caret);
  ASSERT_TRUE(e.frame.preview_line);
  // The preview is the source line without its newline.
  EXPECT_EQ(*e.frame.preview_line, "__name__ = 2");

  Compiled b = compile_text("x = 1\nbreak\n");
  ASSERT_TRUE(b.error);
  FrontEndException s = compile_error_to_exception(*b.error, "p", "x = 1\nbreak\n");
  EXPECT_EQ(s.kind, ExcType::SyntaxError);
  // A SyntaxError hides the frame name, unlike the NotImplementedError above.
  EXPECT_TRUE(s.frame.hide_frame_name);
  EXPECT_EQ(s.frame.start.line, 2u);
}

}  // namespace
}  // namespace qor::interp::test
