/*
 * Holds the opcode tables and converts instructions to and from bytes. opcodes.def is expanded
 * twice here: into kOps, which answers name, shape and flow queries by opcode number, and into the
 * cases of stack_effect. encode_instruction and decode_instruction mirror each other and both take
 * the expected shape from opcode_shape, so a change to a shape's layout must be made in both and
 * in payload_length. An operand that does not fit its opcode throws InternalFault, undecodable
 * bytes give an empty optional, and too many keyword names give a status.
 */
#include "qor/interpreter/bytecode/op.hpp"

#include <fmt/format.h>

#include <array>

#include "qor/fault.hpp"

namespace qor::interp {
namespace {

using S = OperandShape;

// The flow column of opcodes.def is pasted after "Flow::", so these names must match the words
// used there.
enum class Flow : uint8_t { Next, Stop };

struct OpInfo {
  std::string_view name;
  OperandShape shape;
  Flow flow;
};

// Name, shape and flow per opcode, in opcode order.
constexpr std::array<OpInfo, kOpcodeCount> kOps = {{
#define QOR_OPCODE(name, shape, effect, flow, meaning) {#name, S::shape, Flow::flow},
#include "qor/interpreter/bytecode/opcodes.def"
}};

// Indexed by the numeric value of OperandShape; the order has to follow that enum.
constexpr std::array<std::string_view, 11> kShapeNames = {
    "None",  "U8",     "I8",      "U16",    "Offset",    "U8U8",
    "U16U8", "U16U16", "U16U8U8", "CallKw", "CallAttrKw"};

// Indexed by the numeric value of ModuleId and searched the other way by module_id_from_name, so
// the order has to follow that enum.
constexpr std::array<std::string_view, kModuleIdCount> kModuleNames = {
    "sys",         "typing",    "asyncio",  "pathlib",     "os",        "math",
    "json",        "re",        "datetime", "unicodedata", "itertools", "dataclasses",
    "collections", "functools", "base64",   "binascii"};

// The position of a kind is the number written into bytecode, so reordering the entries changes
// what existing operands mean.
constexpr std::array<TypeKind, kFastBuiltinTypeCount> kFastTypes = {
    TypeKind::Bool,  TypeKind::Int,   TypeKind::Float,    TypeKind::Str, TypeKind::Bytes,
    TypeKind::List,  TypeKind::Tuple, TypeKind::Dict,     TypeKind::Set, TypeKind::FrozenSet,
    TypeKind::Range, TypeKind::Slice, TypeKind::Iterator, TypeKind::Path};

// Counts the bytes after the opcode byte; k is the number of keyword names and matters for the two
// keyword shapes alone. CallKw with 2 names takes 2 + 2 * 2 = 6 bytes: the positional count, the
// name count and two 16-bit ids.
std::size_t payload_length(OperandShape s, std::size_t k) {
  switch (s) {
    case S::None:
      return 0;
    case S::U8:
    case S::I8:
      return 1;
    case S::U16:
    case S::Offset:
    case S::U8U8:
      return 2;
    case S::U16U8:
      return 3;
    case S::U16U16:
    case S::U16U8U8:
      return 4;
    case S::CallKw:
      return 2 + 2 * k;
    case S::CallAttrKw:
      return 4 + 2 * k;
  }
  return 0;
}

// Low byte first, as read_u16 expects: 10004 (0x2714) is written as 14 27.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

[[noreturn]] void wrong_variant(Opcode op, const Operand& operand) {
  throw InternalFault(
      fmt::format("Opcode::stack_effect: opcode {} paired with wrong operand variant {} (or "
                  "missing arm)",
                  opcode_name(op), operand_text(operand)));
}

}  // namespace

std::string_view opcode_name(Opcode op) {
  auto i = static_cast<std::size_t>(op);
  if (i >= kOps.size()) throw InternalFault(fmt::format("invalid opcode byte {}", i));
  return kOps[i].name;
}

std::optional<Opcode> opcode_from_name(std::string_view name) {
  // The row index is the opcode's number, because the enum and kOps are expanded from the same
  // rows.
  for (std::size_t i = 0; i < kOps.size(); ++i)
    if (kOps[i].name == name) return static_cast<Opcode>(i);
  return std::nullopt;
}

std::string_view operand_shape_name(OperandShape s) {
  return kShapeNames[static_cast<std::size_t>(s)];
}

OperandShape opcode_shape(Opcode op) {
  auto i = static_cast<std::size_t>(op);
  if (i >= kOps.size()) throw InternalFault(fmt::format("invalid opcode byte {}", i));
  return kOps[i].shape;
}

std::string operand_text(const Operand& o) {
  auto names = [&] {
    std::string out = "[";
    for (std::size_t i = 0; i < o.kwname_ids.size(); ++i)
      out += fmt::format("{}{}", i ? ", " : "", o.kwname_ids[i]);
    return out + "]";
  };
  switch (o.shape) {
    case S::None:
      return "None";
    case S::U8:
    case S::U16:
      return fmt::format("{}({})", operand_shape_name(o.shape), o.a);
    case S::I8:
      return fmt::format("I8({})", o.as_i8());
    case S::Offset:
      return fmt::format("Offset(RelativeOffset({}))", o.offset);
    case S::U8U8:
    case S::U16U8:
    case S::U16U16:
      return fmt::format("{}({}, {})", operand_shape_name(o.shape), o.a, o.b);
    case S::U16U8U8:
      return fmt::format("U16U8U8({}, {}, {})", o.a, o.b, o.c);
    case S::CallKw:
      return fmt::format("CallKw(pos_count: {}, kwname_ids: {})", o.b, names());
    case S::CallAttrKw:
      return fmt::format("CallAttrKw(attr_name_id: {}, pos_count: {}, kwname_ids: {})", o.a, o.b,
                         names());
  }
  return "?";
}

int stack_effect(Opcode op, const Operand& o) {
  // Checked first because an effect may be computed from operand fields, and those of another
  // shape would give a wrong depth without any sign of it.
  if (o.shape != opcode_shape(op)) wrong_variant(op, o);
  // The effect expressions of opcodes.def are expanded inside this function and refer to the
  // operand through these short local names, so renaming one here means changing the table as
  // well.
  const int a = o.a, b = o.b, c = o.c;
  const int k = static_cast<int>(o.kwname_ids.size());
  switch (op) {
#define QOR_OPCODE(name, shape, effect, flow, meaning) \
  case Opcode::name:                                   \
    return (effect);
#include "qor/interpreter/bytecode/opcodes.def"
  }
  wrong_variant(op, o);
}

// Unlike opcode_name and opcode_shape, a number outside the table gives false here and does not
// throw.
bool is_terminator(Opcode op) {
  auto i = static_cast<std::size_t>(op);
  return i < kOps.size() && kOps[i].flow == Flow::Stop;
}

bool is_jump(Opcode op) { return opcode_shape(op) == S::Offset; }

EncodeStatus encode_instruction(std::vector<uint8_t>& out, Opcode op, const Operand& o) {
  const OperandShape want = opcode_shape(op);
  // The name count is narrowed to one byte further down, so 256 names would be recorded as 0 with
  // 256 ids behind it. Both this test and the shape test come before the first push_back, which
  // leaves out unchanged when either one stops the call.
  if ((want == S::CallKw || want == S::CallAttrKw) && o.kwname_ids.size() > kMaxKwNames)
    return EncodeStatus::TooManyKeywordNames;
  if (o.shape != want)
    throw InternalFault(fmt::format("wrong operand shape for {}", opcode_name(op)));
  out.push_back(static_cast<uint8_t>(op));
  switch (o.shape) {
    case S::None:
      break;
    case S::U8:
    case S::I8:
      // An I8 operand already lies in a as its byte pattern, so -3 is written as FD and as_i8
      // restores the sign.
      out.push_back(static_cast<uint8_t>(o.a));
      break;
    case S::U16:
      put16(out, o.a);
      break;
    case S::Offset:
      // The cast keeps the two's complement bits: an offset of -3 becomes 0xFFFD, written as FD FF
      // and turned back by read_i16.
      put16(out, static_cast<uint16_t>(o.offset));
      break;
    case S::U8U8:
      out.push_back(static_cast<uint8_t>(o.a));
      out.push_back(static_cast<uint8_t>(o.b));
      break;
    case S::U16U8:
      put16(out, o.a);
      out.push_back(static_cast<uint8_t>(o.b));
      break;
    case S::U16U16:
      put16(out, o.a);
      put16(out, o.b);
      break;
    case S::U16U8U8:
      put16(out, o.a);
      out.push_back(static_cast<uint8_t>(o.b));
      out.push_back(o.c);
      break;
    case S::CallKw:
      out.push_back(static_cast<uint8_t>(o.b));
      out.push_back(static_cast<uint8_t>(o.kwname_ids.size()));
      for (uint16_t id : o.kwname_ids) put16(out, id);
      break;
    case S::CallAttrKw:
      put16(out, o.a);
      out.push_back(static_cast<uint8_t>(o.b));
      out.push_back(static_cast<uint8_t>(o.kwname_ids.size()));
      for (uint16_t id : o.kwname_ids) put16(out, id);
      break;
  }
  return EncodeStatus::Ok;
}

std::optional<Instruction> decode_instruction(std::span<const uint8_t> code, std::size_t at) {
  if (at >= code.size() || code[at] >= kOpcodeCount) return std::nullopt;
  Instruction ins;
  ins.op = static_cast<Opcode>(code[at]);
  ins.offset = static_cast<uint32_t>(at);
  const OperandShape s = opcode_shape(ins.op);
  // Bytes left after the opcode byte; it cannot wrap, since at < code.size() was established
  // above.
  const std::size_t rest = code.size() - at - 1;
  std::size_t k = 0;
  if (s == S::CallKw || s == S::CallAttrKw) {
    // Position of the name count within the payload: CallKw has one byte before it (the positional
    // count), CallAttrKw three (a 16-bit name id and the positional count). The count must be read
    // before the payload length can be known.
    const std::size_t count_at = s == S::CallKw ? 1 : 3;
    if (rest <= count_at) return std::nullopt;
    k = code[at + 1 + count_at];
  }
  const std::size_t len = payload_length(s, k);
  // After this test the whole payload is known to be present, so the reads below need no bounds
  // checks of their own.
  if (rest < len) return std::nullopt;
  const uint8_t* p = code.data() + at + 1;
  Operand& o = ins.operand;
  o.shape = s;
  switch (s) {
    case S::None:
      break;
    case S::U8:
    case S::I8:
      o.a = p[0];
      break;
    case S::U16:
      o.a = read_u16(p);
      break;
    case S::Offset:
      o.offset = read_i16(p);
      break;
    case S::U8U8:
      o.a = p[0];
      o.b = p[1];
      break;
    case S::U16U8:
      o.a = read_u16(p);
      o.b = p[2];
      break;
    case S::U16U16:
      o.a = read_u16(p);
      o.b = read_u16(p + 2);
      break;
    case S::U16U8U8:
      o.a = read_u16(p);
      o.b = p[2];
      o.c = p[3];
      break;
    case S::CallKw:
      o.b = p[0];
      // The ids start after the two count bytes. With payload 02 01 14 27, b is 2, k is 1 and the
      // single id is 10004; the instruction's length comes to 1 + 4 = 5.
      for (std::size_t i = 0; i < k; ++i) o.kwname_ids.push_back(read_u16(p + 2 + 2 * i));
      break;
    case S::CallAttrKw:
      o.a = read_u16(p);
      o.b = p[2];
      for (std::size_t i = 0; i < k; ++i) o.kwname_ids.push_back(read_u16(p + 4 + 2 * i));
      break;
  }
  ins.length = static_cast<uint32_t>(1 + len);
  return ins;
}

// There is no range check, so a caller holding a raw number must compare it with kModuleIdCount
// first, as instruction_text does.
std::string_view module_id_name(ModuleId m) { return kModuleNames[static_cast<std::size_t>(m)]; }

std::optional<ModuleId> module_id_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModuleNames.size(); ++i)
    if (kModuleNames[i] == name) return static_cast<ModuleId>(i);
  return std::nullopt;
}

std::optional<Type> fast_builtin_type(uint8_t index) {
  if (index >= kFastBuiltinTypeCount) return std::nullopt;
  return Type::of(kFastTypes[index]);
}

std::optional<uint8_t> fast_builtin_type_index(Type t) {
  // The table stores kinds alone, so a type with a payload is rejected even when its kind is
  // listed; fast_builtin_type could not give that payload back.
  if (t.payload != 0) return std::nullopt;
  for (std::size_t i = 0; i < kFastTypes.size(); ++i)
    if (kFastTypes[i] == t.kind) return static_cast<uint8_t>(i);
  return std::nullopt;
}

}  // namespace qor::interp
