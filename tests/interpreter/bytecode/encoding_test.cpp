// The instruction encoding: byte layouts of every operand shape, opcode numbers, stack effects,
// decoding back, the keyword-name limit and the shape check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/disasm.hpp"
#include "qor/interpreter/bytecode/op.hpp"

namespace qor::interp {
namespace {

// Encodes one instruction into an empty buffer and gives it back as hex text. The status check is
// an EXPECT, so a refused operand is recorded as a failure and the caller still gets the text of
// whatever was written.
std::string encoded(Opcode op, const Operand& o) {
  std::vector<uint8_t> out;
  EXPECT_EQ(encode_instruction(out, op, o), EncodeStatus::Ok);
  return hex_bytes(out);
}

// Consecutive ids counting up from `first`, for the keyword-name tests. ids(256) runs from 10000
// to 10255; the cast would wrap past 65535, so keep first + n within 65536 if the ids must stay
// distinct.
std::vector<uint16_t> ids(std::size_t n, uint16_t first = 10000) {
  std::vector<uint16_t> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<uint16_t>(first + i));
  return v;
}

// Each row is checked in both directions: the operand must encode to the listed bytes, and those
// bytes must decode to an equal operand. Negative values are two's complement, so i8(-128) is 80
// and jump(-3) is FD FF.
TEST(Encoding, ByteLayoutOfEveryShape) {
  struct Case {
    Opcode op;
    Operand operand;
    // The opcode byte comes first, and two-byte values follow with the low byte first: u16(0x1234)
    // after LoadConst reads 04 34 12. In a keyword call the counts precede the ids, so call_kw(2,
    // {10004, 10007}) is 53, then 02 positional, 02 names, then 14 27 and 17 27.
    const char* hex;
  } cases[] = {
      {Opcode::Pop, Operand::none(), "00"},
      {Opcode::ReturnValue, Operand::none(), "65"},
      {Opcode::LoadSmallInt, Operand::i8(-128), "08 80"},
      {Opcode::LoadSmallInt, Operand::i8(127), "08 7F"},
      {Opcode::LoadSmallInt, Operand::i8(-1), "08 FF"},
      {Opcode::LoadLocal, Operand::u8(200), "0D C8"},
      {Opcode::LoadConst, Operand::u16(0x1234), "04 34 12"},
      {Opcode::LoadLocalW, Operand::u16(65535), "0E FF FF"},
      {Opcode::Jump, Operand::jump(0), "58 00 00"},
      {Opcode::Jump, Operand::jump(-3), "58 FD FF"},
      {Opcode::ForIter, Operand::jump(32767), "5E FF 7F"},
      {Opcode::JumpIfFalse, Operand::jump(-32768), "5A 00 80"},
      {Opcode::CallBuiltinFunction, Operand::u8u8(14, 1), "51 0E 01"},
      {Opcode::UnpackEx, Operand::u8u8(1, 2), "68 01 02"},
      {Opcode::CallAttr, Operand::u16u8(0x03EA, 2), "54 EA 03 02"},
      {Opcode::LoadGlobalCallable, Operand::u16u16(1, 10000), "16 01 00 10 27"},
      {Opcode::MakeClosure, Operand::u16u8u8(300, 2, 1), "60 2C 01 02 01"},
      {Opcode::CallFunctionKw, Operand::call_kw(2, {10004, 10007}), "53 02 02 14 27 17 27"},
      {Opcode::CallFunctionKw, Operand::call_kw(0, {}), "53 00 00"},
      {Opcode::CallAttrKw, Operand::call_attr_kw(1002, 0, {}), "55 EA 03 00 00"},
      {Opcode::CallAttrKw, Operand::call_attr_kw(0x0102, 3, {0xABCD}), "55 02 01 03 01 CD AB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.op, c.operand), c.hex) << opcode_name(c.op);
    std::vector<uint8_t> bytes;
    encode_instruction(bytes, c.op, c.operand);
    auto back = decode_instruction(bytes, 0);
    // Has to be an ASSERT, because the lines after it read through `back`. A failed decode
    // therefore ends the test and the remaining rows are not run.
    ASSERT_TRUE(back) << opcode_name(c.op);
    EXPECT_EQ(back->op, c.op);
    EXPECT_EQ(back->operand, c.operand) << operand_text(back->operand);
    // The length counts the opcode byte as well as the operand: 1 for Pop, 3 for LoadConst, 7 for
    // CallFunctionKw with two names.
    EXPECT_EQ(back->length, bytes.size());
  }
}

TEST(Encoding, OpcodeNumbersAndNames) {
  // Numbers as the instruction table lists them, spread over the whole range.
  const std::pair<int, const char*> known[] = {
      {0, "Pop"},
      {4, "LoadConst"},
      {8, "LoadSmallInt"},
      {13, "LoadLocal"},
      {16, "StoreLocalW"},
      {21, "DeleteLocal"},
      {22, "LoadGlobalCallable"},
      {23, "BinaryAdd"},
      {35, "BinaryMatMul"},
      {36, "CompareEq"},
      {45, "CompareNotIn"},
      {46, "UnaryNot"},
      {50, "InplaceAdd"},
      {61, "InplaceRShift"},
      {62, "BuildList"},
      {66, "FormatValue"},
      {71, "DictMerge"},
      {76, "StoreSubscr"},
      {80, "CallFunction"},
      {83, "CallFunctionKw"},
      {87, "CallAttrExtended"},
      {88, "Jump"},
      {94, "ForIter"},
      {96, "MakeClosure"},
      {101, "ReturnValue"},
      {104, "UnpackEx"},
      {106, "LoadModule"},
      {108, "Dup2"},
      {112, "BeforeWith"},
      {115, "LiftToTop"},
      {118, "Assert"},
      {119, "AssertFailed"},
      {120, "BuildCell"},
      {121, "DeleteCell"},
      {122, "SetClassMember"},
  };
  // Fixed numbers are needed beside the loop below. If two opcodes swapped places, their names
  // would still map back to themselves there, but bytecode would change its meaning.
  for (auto [n, name] : known) {
    EXPECT_EQ(opcode_name(static_cast<Opcode>(n)), name);
    EXPECT_EQ(opcode_from_name(name), static_cast<Opcode>(n));
  }
  for (int i = 0; i < kOpcodeCount; ++i)
    EXPECT_EQ(opcode_from_name(opcode_name(static_cast<Opcode>(i))), static_cast<Opcode>(i));
  // kOpcodeCount is one past the last opcode. Asking for its name raises an internal fault instead
  // of returning some placeholder text.
  EXPECT_THROW(opcode_name(static_cast<Opcode>(kOpcodeCount)), InternalFault);
}

// The effect is the net change in stack height, values pushed minus values popped. Where the
// operand carries a count or a flag, several rows of the same opcode show how the result moves
// with it.
TEST(Encoding, StackEffects) {
  struct Case {
    Opcode op;
    Operand operand;
    // BuildDict with 3 pairs takes six values and leaves one, so -5. CallFunction with 3 arguments
    // also takes the callee: four off, one on, -3. CallBuiltinFunction has no callee on the stack,
    // so one argument gives 0. In FormatValue the bit 4 costs one more value, and in Assert and
    // AssertFailed the bit 0x10 does; the low bits leave the effect alone. UnpackEx(1, 1) replaces
    // one value by three, so 2.
    int effect;
  } cases[] = {
      {Opcode::Pop, Operand::none(), -1},
      {Opcode::Dup2, Operand::none(), 2},
      {Opcode::Rot3, Operand::none(), 0},
      {Opcode::LoadGlobalCallable, Operand::u16u16(0, 0), 1},
      {Opcode::StoreSubscr, Operand::none(), -3},
      {Opcode::StoreAttr, Operand::u16(5), -2},
      {Opcode::BuildSlice, Operand::none(), -2},
      {Opcode::BuildDict, Operand::u16(0), 1},
      {Opcode::BuildDict, Operand::u16(3), -5},
      {Opcode::BuildTuple, Operand::u16(1), 0},
      {Opcode::BuildList, Operand::u16(4), -3},
      {Opcode::BuildFString, Operand::u16(0), 1},
      {Opcode::FormatValue, Operand::u8(2), 0},
      {Opcode::FormatValue, Operand::u8(4), -1},
      {Opcode::FormatValue, Operand::u8(12 | 3), -1},
      {Opcode::CallFunction, Operand::u8(0), 0},
      {Opcode::CallFunction, Operand::u8(3), -3},
      {Opcode::CallBuiltinFunction, Operand::u8u8(14, 1), 0},
      {Opcode::CallBuiltinType, Operand::u8u8(1, 0), 1},
      {Opcode::CallFunctionKw, Operand::call_kw(2, {10004, 10007}), -4},
      {Opcode::CallAttr, Operand::u16u8(1002, 2), -2},
      {Opcode::CallAttrKw, Operand::call_attr_kw(1002, 1, {1, 2, 3}), -4},
      {Opcode::CallFunctionExtended, Operand::u8(0), -1},
      {Opcode::CallFunctionExtended, Operand::u8(1), -2},
      {Opcode::CallAttrExtended, Operand::u16u8(7, 1), -2},
      {Opcode::CallAttrExtended, Operand::u16u8(7, 0), -1},
      {Opcode::Jump, Operand::jump(5), 0},
      {Opcode::JumpIfTrueOrPop, Operand::jump(5), -1},
      {Opcode::ForIter, Operand::jump(5), 1},
      {Opcode::MakeFunction, Operand::u16u8(0, 0), 1},
      {Opcode::MakeFunction, Operand::u16u8(0, 3), -2},
      {Opcode::MakeClosure, Operand::u16u8u8(300, 2, 1), -2},
      {Opcode::UnpackSequence, Operand::u8(0), -1},
      {Opcode::UnpackSequence, Operand::u8(3), 2},
      {Opcode::UnpackEx, Operand::u8u8(1, 1), 2},
      {Opcode::Assert, Operand::u8(0), -1},
      {Opcode::Assert, Operand::u8(0x10 | 2), -2},
      {Opcode::AssertFailed, Operand::u8(0), -2},
      {Opcode::AssertFailed, Operand::u8(0x10), -3},
      {Opcode::BeforeWith, Operand::none(), 1},
      {Opcode::WithExceptStart, Operand::none(), 1},
      {Opcode::ListAppend, Operand::u8(3), -1},
      {Opcode::DictSetItem, Operand::u8(0), -2},
      {Opcode::DeleteLocal, Operand::u8(0), 0},
      {Opcode::SetClassMember, Operand::u16u8(0, 0), -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stack_effect(c.op, c.operand), c.effect) << opcode_name(c.op);
}

// Collects the names over the whole opcode range, so an opcode wrongly added to a group shows up
// just as a missing one does. The expected texts are in numeric order with a space after each
// name, the last included.
TEST(Encoding, TerminatorsAndJumps) {
  std::string terminators, jumps;
  for (int i = 0; i < kOpcodeCount; ++i) {
    auto op = static_cast<Opcode>(i);
    if (is_terminator(op)) terminators += std::string(opcode_name(op)) + " ";
    if (is_jump(op)) jumps += std::string(opcode_name(op)) + " ";
  }
  // Jump stands in both lists, since it leaves for its target and never continues with the next
  // instruction. The conditional jumps and ForIter are absent here because they can fall through.
  EXPECT_EQ(terminators,
            "Jump Raise Reraise ReturnValue RaiseImportError RaiseUnboundLocal AssertFailed ");
  EXPECT_EQ(jumps, "Jump JumpIfTrue JumpIfFalse JumpIfTrueOrPop JumpIfFalseOrPop ForIter ");
}

TEST(Encoding, KeywordNameLimitAndShapeCheck) {
  std::vector<uint8_t> out;
  EXPECT_EQ(encode_instruction(out, Opcode::CallFunctionKw, Operand::call_kw(0, ids(255))),
            EncodeStatus::Ok);
  // One byte each for the opcode, the positional count and the name count, then two bytes per id:
  // 3 + 510 = 513.
  EXPECT_EQ(out.size(), 3u + 2 * 255);
  // The name count is a single byte, which is where the limit comes from: 255 is the largest value
  // it holds, and 256 would wrap to 0.
  EXPECT_EQ(out[2], 255);
  // Emptied so that the check after the two refusals speaks of those alone.
  out.clear();
  EXPECT_EQ(encode_instruction(out, Opcode::CallFunctionKw, Operand::call_kw(0, ids(256))),
            EncodeStatus::TooManyKeywordNames);
  EXPECT_EQ(encode_instruction(out, Opcode::CallAttrKw, Operand::call_attr_kw(1, 0, ids(256))),
            EncodeStatus::TooManyKeywordNames);
  // A refused instruction must leave no partial bytes behind, or whatever is encoded next would
  // follow half an instruction.
  EXPECT_TRUE(out.empty());

  // A wrong operand shape is reported by an exception, unlike too many names, which comes back as
  // a status the caller can handle. LoadConst takes a U16, so a U8 is a mismatch even though the
  // value 1 would fit.
  try {
    encode_instruction(out, Opcode::LoadConst, Operand::u8(1));
    // Reached only when nothing was thrown. It ends the test at once, so the stack_effect check
    // below is skipped in that case.
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "wrong operand shape for LoadConst");
  }
  try {
    (void)stack_effect(Opcode::BuildList, Operand::none());
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(),
                 "Opcode::stack_effect: opcode BuildList paired with wrong operand variant None "
                 "(or missing arm)");
  }
}

// These texts also appear in the failure messages of the layout test. Each starts with the name of
// the operand's shape, so U8(5) and a U16 of the same value can be told apart.
TEST(Encoding, OperandTexts) {
  EXPECT_EQ(operand_text(Operand::none()), "None");
  EXPECT_EQ(operand_text(Operand::u8(5)), "U8(5)");
  EXPECT_EQ(operand_text(Operand::i8(-5)), "I8(-5)");
  EXPECT_EQ(operand_text(Operand::jump(-3)), "Offset(RelativeOffset(-3))");
  EXPECT_EQ(operand_text(Operand::u16u8u8(300, 2, 1)), "U16U8U8(300, 2, 1)");
  EXPECT_EQ(operand_text(Operand::call_kw(2, {10004, 10007})),
            "CallKw(pos_count: 2, kwname_ids: [10004, 10007])");
  EXPECT_EQ(operand_text(Operand::call_attr_kw(1002, 0, {})),
            "CallAttrKw(attr_name_id: 1002, pos_count: 0, kwname_ids: [])");
}

TEST(Encoding, DecodingRefusesTruncatedAndUnknownBytes) {
  // The keyword row needs 3 + 2 * 2 = 7 bytes and has 5. The CallAttrKw row needs at least 5,
  // namely the opcode, a two-byte name id and two counts, and has 3.
  const std::vector<std::vector<uint8_t>> bad = {
      {},                              // nothing
      {123},                           // no opcode
      {0xFF},                          // no opcode
      {0x04, 0x01},                    // LoadConst cut inside its operand
      {0x53, 0x00, 0x02, 0x10, 0x27},  // CallFunctionKw announcing two names, holding one
      {0x55, 0x01, 0x00},              // CallAttrKw cut before its name count
  };
  // Bad bytes give an empty result and no exception, so a caller has to test the result before
  // using it.
  for (const auto& b : bad) EXPECT_FALSE(decode_instruction(b, 0)) << hex_bytes(b);
}

TEST(Encoding, ValueTables) {
  EXPECT_EQ(module_id_from_name("sys"), ModuleId::Sys);
  EXPECT_EQ(module_id_from_name("binascii"), ModuleId::Binascii);
  EXPECT_EQ(static_cast<int>(*module_id_from_name("math")), 5);
  EXPECT_EQ(static_cast<int>(*module_id_from_name("collections")), 12);
  // An unknown module name gives no id at all, so callers must not read the result untested.
  EXPECT_FALSE(module_id_from_name("numpy"));
  EXPECT_EQ(compare_opcode(kCmpNotIn), Opcode::CompareNotIn);
  EXPECT_EQ(compare_opcode(kCmpIs), Opcode::CompareIs);

  const std::pair<TypeKind, int> fast[] = {
      {TypeKind::Bool, 0},      {TypeKind::Int, 1},       {TypeKind::Str, 3},   {TypeKind::Dict, 7},
      {TypeKind::FrozenSet, 9}, {TypeKind::Iterator, 12}, {TypeKind::Path, 13},
  };
  // The index and the type must map to each other in both directions, so that an index written
  // into an operand leads back to the same type.
  for (auto [kind, index] : fast) {
    EXPECT_EQ(fast_builtin_type_index(Type::of(kind)), index);
    EXPECT_EQ(fast_builtin_type(static_cast<uint8_t>(index)), Type::of(kind));
  }
  // Types outside the table have no index, and neither has an exception type such as KeyError.
  EXPECT_FALSE(fast_builtin_type_index(Type::of(TypeKind::Deque)));
  EXPECT_FALSE(fast_builtin_type_index(Type::exception(ExcType::KeyError)));
  // 13 is the highest index pinned above, and 14 already yields no type.
  EXPECT_FALSE(fast_builtin_type(14));
}

}  // namespace
}  // namespace qor::interp
