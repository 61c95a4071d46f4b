#pragma once
// The instruction set shared by the compiler and the virtual machine: the opcodes, the operand
// shape each one carries, the byte layout of every shape, the stack effect the compiler books,
// and the operand value tables both sides read (module ids, comparison codes, the builtin-type
// index of `CallBuiltinType`, flag bits). The opcodes, their shapes, stack effects and meanings
// are one table, opcodes.def; the enum, the name and shape tables, the stack effect, the
// terminators and the dispatch loop's jump table are all generated from it.
//
// An instruction is one opcode byte followed by its operand bytes; the opcode alone fixes the
// operand's shape, so a byte string decodes front to back without any side table. Multi-byte
// fields are little-endian. A jump's `Offset` counts from the first byte after the jump: the
// target of a jump whose opcode byte sits at p is p + 3 + v.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

// The opcodes, numbered by their row in opcodes.def.
enum class Opcode : uint8_t {
#define QOR_OPCODE(name, shape, effect, flow, meaning) name,
#include "qor/interpreter/bytecode/opcodes.def"
};
inline constexpr int kOpcodeCount = 0
#define QOR_OPCODE(name, shape, effect, flow, meaning) +1
#include "qor/interpreter/bytecode/opcodes.def"
    ;

// The operand shapes, numbered as the encoding knows them.
enum class OperandShape : uint8_t {
  None,
  U8,
  I8,
  U16,
  Offset,
  U8U8,
  U16U8,
  U16U16,
  U16U8U8,
  CallKw,
  CallAttrKw,
};

// The most keyword names one call instruction can carry (the count is one byte).
inline constexpr std::size_t kMaxKwNames = 255;

// One operand. Fields by shape: U8, I8 (as int8 in `a`), U16: `a`; Offset: `offset`;
// U8U8, U16U8, U16U16: `a`, `b`; U16U8U8: `a`, `b`, `c`; CallKw: `b` = pos_count, `kwname_ids`;
// CallAttrKw: `a` = attr_name_id, `b` = pos_count, `kwname_ids`.
struct Operand {
  OperandShape shape = OperandShape::None;
  uint16_t a = 0;
  uint16_t b = 0;
  uint8_t c = 0;
  int16_t offset = 0;
  std::vector<uint16_t> kwname_ids;

  static Operand none() { return {}; }
  static Operand u8(uint8_t v) { return with(OperandShape::U8, v); }
  static Operand i8(int8_t v) {
    return with(OperandShape::I8, static_cast<uint16_t>(static_cast<uint8_t>(v)));
  }
  static Operand u16(uint16_t v) { return with(OperandShape::U16, v); }
  static Operand jump(int16_t v) {
    Operand o;
    o.shape = OperandShape::Offset;
    o.offset = v;
    return o;
  }
  static Operand u8u8(uint8_t x, uint8_t y) { return with(OperandShape::U8U8, x, y); }
  static Operand u16u8(uint16_t x, uint8_t y) { return with(OperandShape::U16U8, x, y); }
  static Operand u16u16(uint16_t x, uint16_t y) { return with(OperandShape::U16U16, x, y); }
  static Operand u16u8u8(uint16_t x, uint8_t y, uint8_t z) {
    Operand o = with(OperandShape::U16U8U8, x, y);
    o.c = z;
    return o;
  }
  static Operand call_kw(uint8_t pos_count, std::vector<uint16_t> names) {
    Operand o = with(OperandShape::CallKw, 0, pos_count);
    o.kwname_ids = std::move(names);
    return o;
  }
  static Operand call_attr_kw(uint16_t attr_name_id, uint8_t pos_count,
                              std::vector<uint16_t> names) {
    Operand o = with(OperandShape::CallAttrKw, attr_name_id, pos_count);
    o.kwname_ids = std::move(names);
    return o;
  }

  int8_t as_i8() const { return static_cast<int8_t>(static_cast<uint8_t>(a)); }
  friend bool operator==(const Operand&, const Operand&) = default;

 private:
  static Operand with(OperandShape s, uint16_t x, uint16_t y = 0) {
    Operand o;
    o.shape = s;
    o.a = x;
    o.b = y;
    return o;
  }
};

// The opcode's name as written in diagnostics ("LoadConst").
std::string_view opcode_name(Opcode op);
// The opcode whose name this is.
std::optional<Opcode> opcode_from_name(std::string_view name);
// The shape's variant name ("U16U8").
std::string_view operand_shape_name(OperandShape s);
// The operand shape the opcode carries.
OperandShape opcode_shape(Opcode op);
// The text form of an operand: "U8(5)", "Offset(RelativeOffset(-3))",
// "CallKw(pos_count: 2, kwname_ids: [10004, 10007])".
std::string operand_text(const Operand& operand);

// The change of the operand-stack depth after the instruction on its fall-through path. A shape
// the opcode does not carry is an internal failure.
int stack_effect(Opcode op, const Operand& operand);
// The opcodes whose flow in opcodes.def is Stop: Jump, Raise, Reraise, ReturnValue,
// RaiseImportError, RaiseUnboundLocal and AssertFailed never fall through.
bool is_terminator(Opcode op);
// Jump, JumpIfTrue, JumpIfFalse, JumpIfTrueOrPop, JumpIfFalseOrPop and ForIter.
bool is_jump(Opcode op);

enum class EncodeStatus : uint8_t { Ok, TooManyKeywordNames };
// Appends the instruction's bytes. More than 255 keyword names is the one refusal (nothing is
// appended then); a shape the opcode does not carry is an internal failure "wrong operand shape
// for {}".
EncodeStatus encode_instruction(std::vector<uint8_t>& out, Opcode op, const Operand& operand);

// One decoded instruction.
struct Instruction {
  Opcode op = Opcode::Nop;
  Operand operand;
  uint32_t offset = 0;  // of the opcode byte
  uint32_t length = 0;  // of the whole instruction
  // For a jump, its target offset (may lie outside the code when the bytes are corrupt).
  int64_t jump_target() const { return int64_t{offset} + 3 + operand.offset; }
};
// Decodes the instruction at `at`; nothing when the byte is no opcode or the code ends inside
// the instruction.
std::optional<Instruction> decode_instruction(std::span<const uint8_t> code, std::size_t at);

// Little-endian field reads for the dispatch loop (the caller knows the bytes are there).
inline uint16_t read_u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline int16_t read_i16(const uint8_t* p) { return static_cast<int16_t>(read_u16(p)); }

// Operand value tables.

// Operand of `LoadModule`.
enum class ModuleId : uint8_t {
  Sys,
  Typing,
  Asyncio,
  Pathlib,
  Os,
  Math,
  Json,
  Re,
  Datetime,
  Unicodedata,
  Itertools,
  Dataclasses,
  Collections,
  Functools,
  Base64,
  Binascii,
};
inline constexpr int kModuleIdCount = 16;
// The import name of a module ("sys"), and the module of an import name.
std::string_view module_id_name(ModuleId m);
std::optional<ModuleId> module_id_from_name(std::string_view name);

// Comparison codes: code c is compared by opcode CompareEq + c.
inline constexpr uint8_t kCmpEq = 0, kCmpNe = 1, kCmpLt = 2, kCmpLe = 3, kCmpGt = 4, kCmpGe = 5,
                         kCmpIs = 6, kCmpIsNot = 7, kCmpIn = 8, kCmpNotIn = 9;
inline constexpr Opcode compare_opcode(uint8_t code) {
  return static_cast<Opcode>(static_cast<uint8_t>(Opcode::CompareEq) + code);
}

// `Assert` and `AssertFailed` flags: with kAssertCompare set, bits 0-3 hold a comparison code
// and the two operands are on the stack; without it one tested value is.
inline constexpr uint8_t kAssertCompare = 0x10;

// `FormatValue` flags: bits 0-1 the conversion (0 none, 1 str, 2 repr, 3 ascii), bit 2 a spec
// value lies on the stack above the value, bit 3 that spec is a packed constant spec.
inline constexpr uint8_t kFormatConversionMask = 0x03;
inline constexpr uint8_t kFormatHasSpec = 0x04;
inline constexpr uint8_t kFormatPackedSpec = 0x08;

// `CallFunctionExtended` and `CallAttrExtended` flags: a keyword dict lies above the tuple.
inline constexpr uint8_t kCallHasKwargs = 0x01;

// `DictMerge` callee name when the callee has no 16-bit name.
inline constexpr uint16_t kNoCalleeName = 0xFFFF;

// The builtin-type index of `CallBuiltinType`: the fourteen builtin types callable with plain
// positional arguments.
inline constexpr int kFastBuiltinTypeCount = 14;
// The type at an index (0 bool, 1 int, 2 float, 3 str, 4 bytes, 5 list, 6 tuple, 7 dict, 8 set,
// 9 frozenset, 10 range, 11 slice, 12 iterator, 13 Path); nothing for 14 or more.
std::optional<Type> fast_builtin_type(uint8_t index);
// The index of a type, nothing when the type is not in the table.
std::optional<uint8_t> fast_builtin_type_index(Type t);

// Scope byte of `SetClassMember`.
inline constexpr uint8_t kMemberLocal = 0, kMemberGlobal = 1, kMemberCell = 2;

}  // namespace qor::interp
