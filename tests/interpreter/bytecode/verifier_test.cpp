// The check of a code object before it may run: hand-built broken bytecode of each kind is
// refused with its own internal fault, good hand-built and compiled code passes, and a program
// is checked as a whole (module code and every function's).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile_fixture.hpp"
#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/op.hpp"
#include "qor/interpreter/bytecode/verify.hpp"

namespace qor::interp::test {
namespace {

// One instruction's bytes, or raw bytes spliced in as they are.
struct Piece {
  // The bytes are not required to form a whole instruction; the truncation cases depend on that.
  std::vector<uint8_t> bytes;
  // Goes through the real encoder, so these pieces are well formed by construction. The default
  // operand lets an opcode without one be written as just {O::LoadNone}.
  Piece(Opcode op, const Operand& operand = Operand::none()) {  // NOLINT: a table of pieces
    EXPECT_EQ(encode_instruction(bytes, op, operand), EncodeStatus::Ok);
  }
  // A braced list of byte values comes here and skips the encoder. That is why the tables cast an
  // opcode to uint8_t when they want its byte without a complete operand.
  Piece(std::initializer_list<uint8_t> raw) : bytes(raw) {}  // NOLINT
};

// Lays the pieces end to end without checking them, so broken code reaches the verifier unchanged.
// Every offset in the tables is a byte offset: after a one-byte LoadNone, the next piece starts at
// 1.
Code code_of(std::vector<Piece> pieces, std::vector<ExceptionTableEntry> rows = {}) {
  Code c;
  for (const Piece& p : pieces) c.bytecode.insert(c.bytecode.end(), p.bytes.begin(), p.bytes.end());
  c.exceptions = std::move(rows);
  c.constants = {Value::from_int(7)};  // one constant: LoadConst 0 names it
  // A fixed figure, not worked out from the pieces.
  c.stack_size = 4;
  return c;
}

// The fault `verify_bytecode` raises, "" when the code passes.
std::string fault_of(const Code& c) {
  try {
    verify_bytecode(c);
    return "";
  } catch (const InternalFault& f) {
    // The text is copied into the returned string while the fault still exists. Exceptions of
    // other types are not caught and fail the test.
    return f.what();
  }
}

// All three numbers are byte offsets, not instruction counts. In row(1, 4, 3) the range spans a
// three-byte LoadConst at 1, and the handler 3 points at the last byte of its operand.
ExceptionTableEntry row(uint32_t start, uint32_t end, uint32_t handler) {
  ExceptionTableEntry e;
  e.start = start;
  e.end = end;
  e.handler = handler;
  return e;
}

// This text and the two after it carry no offset, so many rows can share them. The other faults
// name an opcode or a position and are spelled out in their rows.
constexpr const char* kInvalidOpcode = "invalid opcode in bytecode";
constexpr const char* kTruncated =
    "internal error: entered unreachable code: instruction IP is out of bounds of the bytecode";
// Covers both directions: a target before byte 0, and one at or past the end of the code.
constexpr const char* kJumpOut = "jump resulted in negative or overflowing IP";

// Each row is meant to hold one defect, so that the expected fault cannot be hidden by another.
// The JumpIfFalse row, for instance, jumps to 1 + 3 - 4 = 0, a valid target, which leaves falling
// off the end as its only fault.
TEST(Verifier, BrokenCodeIsRefused) {
  using O = Opcode;
  // ReturnValue as a bare byte, for use in a raw piece.
  const uint8_t ret = static_cast<uint8_t>(O::ReturnValue);
  struct Case {
    const char* what;
    Code code;
    std::string fault;
  };
  // Jump distances count from the end of the jump instruction, which is three bytes long. A
  // jump(1) at 0 goes to 0 + 3 + 1 = 4, the operand byte of the LoadSmallInt at 3. A jump(2) over
  // LoadNone and ReturnValue goes to 5, the length of the code, and is refused as out of bounds.
  // In the constant rows the message gives the index and then the table size, so "1 of 1" is
  // already one too far.
  const Case cases[] = {
      {"empty", code_of({}), "bytecode refused: empty code object"},
      {"no opcode first", code_of({{200}}), kInvalidOpcode},
      {"no opcode after an instruction", code_of({{O::LoadNone}, {255}, {O::ReturnValue}}),
       kInvalidOpcode},
      {"the first byte past the opcodes", code_of({{static_cast<uint8_t>(kOpcodeCount)}, {ret}}),
       kInvalidOpcode},
      // An operand cut off by the end, for each width of operand.
      {"U8 without its byte", code_of({{O::LoadNone}, {static_cast<uint8_t>(O::LoadLocal)}}),
       kTruncated},
      {"I8 without its byte", code_of({{static_cast<uint8_t>(O::LoadSmallInt)}}), kTruncated},
      {"U16 with one byte", code_of({{static_cast<uint8_t>(O::LoadConst), 0}}), kTruncated},
      {"Offset with one byte", code_of({{static_cast<uint8_t>(O::Jump), 0}}), kTruncated},
      {"U16U16 with three bytes", code_of({{static_cast<uint8_t>(O::LoadGlobalCallable), 0, 0, 1}}),
       kTruncated},
      {"U16U8U8 with three bytes", code_of({{static_cast<uint8_t>(O::MakeClosure), 0, 0, 1}}),
       kTruncated},
      {"CallKw without its name count", code_of({{static_cast<uint8_t>(O::CallFunctionKw), 1}}),
       kTruncated},
      {"CallKw with one of two names",
       code_of({{static_cast<uint8_t>(O::CallFunctionKw), 1, 2, 5, 0}}), kTruncated},
      {"CallAttrKw with a name short by a byte",
       code_of({{static_cast<uint8_t>(O::CallAttrKw), 3, 0, 0, 1, 5}}), kTruncated},
      // The end of the code reached by falling through.
      {"ends in a push", code_of({{O::LoadNone}}),
       "bytecode refused: the code ends in LoadNone, which falls through"},
      {"ends in a conditional jump", code_of({{O::LoadTrue}, {O::JumpIfFalse, Operand::jump(-4)}}),
       "bytecode refused: the code ends in JumpIfFalse, which falls through"},
      {"ends in a call", code_of({{O::LoadNone}, {O::CallFunction, Operand::u8(0)}}),
       "bytecode refused: the code ends in CallFunction, which falls through"},
      // Jump targets.
      {"jump before the code", code_of({{O::Jump, Operand::jump(-4)}}), kJumpOut},
      {"jump far before the code", code_of({{O::Jump, Operand::jump(-32768)}}), kJumpOut},
      {"jump to the end", code_of({{O::Jump, Operand::jump(2)}, {O::LoadNone}, {O::ReturnValue}}),
       kJumpOut},
      {"jump past the end", code_of({{O::Jump, Operand::jump(100)}, {O::ReturnValue}}), kJumpOut},
      {"jump into an operand",
       code_of({{O::Jump, Operand::jump(1)}, {O::LoadSmallInt, Operand::i8(7)}, {O::ReturnValue}}),
       "bytecode refused: the jump at 0 lands inside an instruction, at 4"},
      {"backward jump into its own operand",
       code_of({{O::LoadNone}, {O::ReturnValue}, {O::Jump, Operand::jump(-2)}}),
       "bytecode refused: the jump at 2 lands inside an instruction, at 3"},
      {"ForIter past the end",
       code_of({{O::LoadNone}, {O::ForIter, Operand::jump(1)}, {O::ReturnValue}}), kJumpOut},
      {"JumpIfTrueOrPop into a wide operand",
       code_of({{O::LoadTrue},
                {O::JumpIfTrueOrPop, Operand::jump(2)},
                {O::LoadConst, Operand::u16(0)},
                {O::ReturnValue}}),
       "bytecode refused: the jump at 1 lands inside an instruction, at 6"},
      // Constants.
      {"a constant past the table",
       code_of({{O::LoadNone}, {O::LoadConst, Operand::u16(1)}, {O::ReturnValue}}),
       "bytecode refused: the LoadConst at 1 names constant 1 of 1"},
      {"a constant far past the table",
       code_of({{O::LoadConst, Operand::u16(0xFFFF)}, {O::ReturnValue}}),
       "bytecode refused: the LoadConst at 0 names constant 65535 of 1"},
      // Exception handlers.
      {"handler past the end", code_of({{O::LoadNone}, {O::ReturnValue}}, {row(0, 1, 2)}),
       "bytecode refused: the handler at 2 of the row 0..1 is no instruction"},
      {"handler inside an instruction",
       code_of({{O::LoadSmallInt, Operand::i8(1)}, {O::ReturnValue}}, {row(0, 2, 1)}),
       "bytecode refused: the handler at 1 of the row 0..2 is no instruction"},
      {"second row's handler broken",
       code_of({{O::LoadNone}, {O::LoadConst, Operand::u16(0)}, {O::ReturnValue}},
               {row(0, 1, 4), row(1, 4, 3)}),
       "bytecode refused: the handler at 3 of the row 1..4 is no instruction"},
  };
  // The whole text is compared, so the offsets in the message are checked along with the kind of
  // fault.
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.code), c.fault) << c.what;
}

// The counterpart to the table above: code close to the refused rows that must still pass, to
// catch a check that is too strict.
TEST(Verifier, GoodHandBuiltCodePasses) {
  using O = Opcode;
  struct Case {
    const char* what;
    Code code;
  };
  // The loop row ends in a Jump at 1 whose target is 1 + 3 - 4 = 0, the first byte; ending in a
  // jump is allowed because it does not fall through. The next row's jump(1) reaches 4, the final
  // ReturnValue, one byte short of the target refused above. The rows test structure only: a lone
  // ReturnValue passes with nothing pushed before it, and MakeClosure may name function 0 although
  // verify_bytecode receives no function table.
  const Case cases[] = {
      {"a lone return", code_of({{O::ReturnValue}})},
      {"push and return", code_of({{O::LoadNone}, {O::ReturnValue}})},
      {"a loop back to the first byte", code_of({{O::Nop}, {O::Jump, Operand::jump(-4)}})},
      {"a jump to the last instruction",
       code_of({{O::Jump, Operand::jump(1)}, {O::LoadNone}, {O::ReturnValue}})},
      {"ends in a raise", code_of({{O::LoadNone}, {O::Raise}})},
      {"ends in AssertFailed",
       code_of({{O::LoadTrue}, {O::LoadNone}, {O::AssertFailed, Operand::u8(0)}})},
      {"every operand width", code_of({{O::LoadSmallInt, Operand::i8(-1)},
                                       {O::LoadConst, Operand::u16(0)},
                                       {O::LoadGlobalCallable, Operand::u16u16(0, 1)},
                                       {O::MakeClosure, Operand::u16u8u8(0, 0, 0)},
                                       {O::CallFunctionKw, Operand::call_kw(0, {5, 6})},
                                       {O::CallAttrKw, Operand::call_attr_kw(1, 0, {7})},
                                       {O::ReturnValue}})},
      {"a handler at an instruction",
       code_of({{O::LoadNone}, {O::LoadNone}, {O::ReturnValue}}, {row(0, 1, 1), row(1, 2, 2)})},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.code), "") << c.what;
}

// Compiled code of every construct with jumps or handlers passes, module and functions alike;
// compiling already checked it once when it made each code object.
TEST(Verifier, CompiledCodePasses) {
  // The empty program matters here: an empty code object is refused, so compiling "" still has to
  // produce at least one instruction that does not fall through.
  const char* programs[] = {
      "x = 1\n",
      "",
      "for i in range(3):\n  if i == 1:\n    continue\n  if i > 5:\n    break\nelse:\n  pass\n",
      "i = 0\nwhile i < 10:\n  i += 1\n",
      "try:\n  x = 1 / 0\nexcept ZeroDivisionError as e:\n  x = 2\nelse:\n  x = 3\nfinally:\n"
      "  x = 4\n",
      "def f(a, b=2, *args, **kw):\n  return [x * a for x in args if x] + [b]\n",
      "def outer():\n  n = 0\n  def inner():\n    nonlocal n\n    n += 1\n    return n\n"
      "  return inner\n",
      "class P:\n  def __init__(self, x):\n    self.x = x\n  def m(self):\n    return self.x\n",
      "ys = {k: v for k, v in [(1, 2)]}\nzs = {v for v in ys}\nws = sorted(ys, key=lambda k: -k)\n",
      "async def g(x):\n  return x\nasync def main():\n  return await g(1)\n",
      "with open('f') as h:\n  pass\n",
      "a = 1 if True else 2\nb = a and 3 or 4\nassert a == 1, 'no'\n",
      "import math\nfrom math import sqrt\nprint(f'{sqrt(4.0):.2f}')\n",
      "x = [1, 2, 3]\nfirst, *rest = x\nx[1:2]\n",
  };
  for (const char* src : programs) {
    Compiled c = compile_text(src);
    // An ASSERT, because the lines below use the compiled module and its functions. One program
    // that fails to compile ends the test for those after it.
    ASSERT_TRUE(c.ok()) << src << ": " << c.why();
    EXPECT_EQ(fault_of(c.code()), "") << src;
    // Function bodies are separate code objects, so the check of the module code above says
    // nothing about them. Programs without functions skip this loop.
    for (std::size_t i = 0; i < c.module->functions.size(); ++i)
      EXPECT_EQ(fault_of(c.function(i)), "") << src << " function " << i;
    // Puts the same code through the whole-program entry point, which must accept what the single
    // checks accepted.
    EXPECT_NO_THROW(verify_program_code(c.code(), c.module->functions)) << src;
  }
}

// A program is checked whole: a broken function, or one without code, refuses it even when the
// module code is sound.
TEST(Verifier, ProgramWithABrokenFunctionIsRefused) {
  using O = Opcode;
  // Sound in every row, so a fault can only come from the function table.
  Code module = code_of({{O::LoadNone}, {O::ReturnValue}});
  struct Case {
    const char* what;
    // May be null, which stands for a function that has no code. Such an entry must be refused,
    // not skipped.
    SharedCode function_code;
    std::string fault;
  };
  const Case cases[] = {
      {"sound", std::make_shared<const Code>(code_of({{O::LoadNone}, {O::ReturnValue}})), ""},
      {"falls off its end", std::make_shared<const Code>(code_of({{O::LoadNone}})),
       "bytecode refused: the code ends in LoadNone, which falls through"},
      {"no opcode", std::make_shared<const Code>(code_of({{201}})), kInvalidOpcode},
      {"no code", nullptr, "bytecode refused: a function without code"},
  };
  // A new table is built for each row, so nothing carries over from the one before.
  for (const Case& c : cases) {
    FunctionTable fns(2);
    // The first function is sound and the one under test comes second, so a check that stopped
    // after the first entry would miss the fault.
    fns[0].code = std::make_shared<const Code>(module);
    fns[1].code = c.function_code;
    // Stays empty when nothing is thrown, which is what the "sound" row expects.
    std::string got;
    try {
      verify_program_code(module, fns);
    } catch (const InternalFault& f) {
      got = f.what();
    }
    // The message for a broken function is the same one verify_bytecode gives for that code by
    // itself; it does not say which function was at fault.
    EXPECT_EQ(got, c.fault) << c.what;
  }
}

}  // namespace
}  // namespace qor::interp::test
