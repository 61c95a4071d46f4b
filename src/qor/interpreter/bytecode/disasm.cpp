/*
 * Turns Code into readable text in two forms: listing joins the instructions on one line, while
 * disassemble gives each its own line and adds source ranges and the side tables. Both step
 * through the bytes with decode_instruction, advance by the decoded length and hand the result to
 * instruction_text, which picks the layout by operand shape and the annotation by opcode.
 * Annotator carries the optional lookup tables; when a table is absent or a slot lies outside it,
 * the annotation is empty and the raw number stands alone.
 */
#include "qor/interpreter/bytecode/disasm.hpp"

#include <fmt/format.h>

namespace qor::interp {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    // Plain char may be signed, so a byte such as 0xC3 could compare as negative and be taken for
    // a control character; the unsigned copy avoids that. Bytes from 0x80 up pass through
    // unchanged, which keeps UTF-8 text intact.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '\'' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u == 0x7F) {
      // A newline (0x0A) becomes the four characters \x0a, so a quoted constant stays on one line.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string name_of(StringId id, const Interns* interns) {
  if (!interns) return {};
  const uint32_t r = raw(id);
  // An id read from bytecode may belong to no string, so it is matched against the three valid
  // ranges before get_str is called. The last range tests r >= kFirstRunString first because the
  // unsigned subtraction would wrap for a smaller r.
  const bool known = r < 128 ||
                     (r >= kFirstStaticString && r < kFirstStaticString + kStaticStringCount) ||
                     (r >= kFirstRunString && r - kFirstRunString < interns->run_string_count());
  if (!known) return "?";
  return std::string(interns->get_str(id));
}

std::string constant_text(const Value& v, const Interns* interns) {
  // A string constant holds an id, so its text can be shown just when the intern table is at hand;
  // without it the value's debug form is used.
  if (v.is(ValueKind::InternString) && interns) return quoted(name_of(v.as_string_id(), interns));
  return v.fmt_debug();
}

struct Annotator {
  const Code* code;
  const Interns* interns;
  std::span<const StringId> module_names;

  std::string name(uint32_t id) const {
    if (!interns) return {};
    return " (" + name_of(StringId{id}, interns) + ")";
  }
  std::string local(uint32_t slot) const {
    // A raw id of 0 marks a slot that has no recorded name; it gets no annotation, and disassemble
    // leaves it out of its locals line too.
    if (!interns || !code || slot >= code->local_names.size() || raw(code->local_names[slot]) == 0)
      return {};
    return name(raw(code->local_names[slot]));
  }
  std::string global(uint32_t slot) const {
    if (!interns || slot >= module_names.size()) return {};
    return name(raw(module_names[slot]));
  }
  std::string constant(uint32_t index) const {
    if (!code || index >= code->constants.size()) return {};
    return " (" + constant_text(code->constants[index], interns) + ")";
  }
};

// The ids are string ids, not slots, so they are looked up directly: "[10004, 10007]" without
// interns, and with them a name in parentheses follows each number.
std::string names_list(const std::vector<uint16_t>& ids, const Annotator& an) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
    if (an.interns) out += an.name(ids[i]);
  }
  return out + "]";
}

}  // namespace

std::string instruction_text(const Instruction& ins, const Code* code, const Interns* interns,
                             std::span<const StringId> module_names) {
  const Annotator an{code, interns, module_names};
  const Operand& o = ins.operand;
  std::string out(opcode_name(ins.op));
  using O = Opcode;
  // These four opcodes hold the slot in the opcode itself, so there is no operand to print. The
  // subtraction gives the slot, for example LoadLocal2 - LoadLocal0 = 2, and relies on the four
  // being consecutive in opcodes.def.
  switch (ins.op) {
    case O::LoadLocal0:
    case O::LoadLocal1:
    case O::LoadLocal2:
    case O::LoadLocal3:
      return out + an.local(static_cast<uint32_t>(ins.op) - static_cast<uint32_t>(O::LoadLocal0));
    default:
      break;
  }
  switch (o.shape) {
    case OperandShape::None:
      return out;
    case OperandShape::I8:
      return fmt::format("{} {}", out, o.as_i8());
    case OperandShape::Offset:
      // Prints the absolute target, not the stored distance: a jump at offset 5 with operand 4
      // reads "to 12", since 5 + 3 + 4 = 12.
      return fmt::format("{} to {}", out, ins.jump_target());
    case OperandShape::U8:
    case OperandShape::U16: {
      out += fmt::format(" {}", o.a);
      // The same number means different things by opcode: an index into the constants, a slot of
      // this code, a slot of the module, or a string id. A new opcode that needs an annotation has
      // to be added to the matching group; otherwise it prints the bare number.
      switch (ins.op) {
        case O::LoadConst:
        case O::RaiseImportError:
          return out + an.constant(o.a);
        case O::LoadLocal:
        case O::LoadLocalW:
        case O::StoreLocal:
        case O::StoreLocalW:
        case O::DeleteLocal:
        case O::LoadCell:
        case O::StoreCell:
        case O::DeleteCell:
          return out + an.local(o.a);
        case O::LoadGlobal:
        case O::StoreGlobal:
        case O::DeleteGlobal:
          return out + an.global(o.a);
        case O::LoadAttr:
        case O::LoadAttrImport:
        case O::StoreAttr:
        case O::RaiseUnboundLocal:
        case O::MethodDictMerge:
          return out + an.name(o.a);
        case O::DictMerge:
          return o.a == kNoCalleeName ? out : out + an.name(o.a);
        case O::LoadModule:
          // module_id_name indexes its table without a range check, so a number outside it has to
          // be stopped here.
          return o.a < kModuleIdCount
                     ? out + " (" + std::string(module_id_name(static_cast<ModuleId>(o.a))) + ")"
                     : out;
        default:
          return out;
      }
    }
    case OperandShape::U8U8:
      out += fmt::format(" {} {}", o.a, o.b);
      if (ins.op == O::CallBuiltinFunction && o.a < kBuiltinFunctionCount)
        out += " (" + std::string(builtin_name(static_cast<BuiltinFunction>(o.a))) + ")";
      if (ins.op == O::CallBuiltinType) {
        if (auto t = fast_builtin_type(static_cast<uint8_t>(o.a)))
          out += " (" + std::string(t->name()) + ")";
      }
      return out;
    case OperandShape::U16U8:
      out += fmt::format(" {} {}", o.a, o.b);
      if (ins.op == O::CallAttr || ins.op == O::CallAttrExtended) out += an.name(o.a);
      if (ins.op == O::SetClassMember) {
        // The scope byte decides which name table the slot belongs to: kMemberGlobal looks in the
        // module names, the other scopes in the code's own local names.
        out += o.b == kMemberGlobal ? an.global(o.a) : an.local(o.a);
      }
      return out;
    case OperandShape::U16U16:
      out += fmt::format(" {} {}", o.a, o.b);
      // Just the second field is a string id; the first is printed as a plain number.
      if (ins.op == O::LoadGlobalCallable) out += an.name(o.b);
      return out;
    case OperandShape::U16U8U8:
      return fmt::format("{} {} {} {}", out, o.a, o.b, o.c);
    case OperandShape::CallKw:
      return fmt::format("{} {} {}", out, o.b, names_list(o.kwname_ids, an));
    case OperandShape::CallAttrKw:
      return fmt::format("{} {}{} {} {}", out, o.a, an.name(o.a), o.b,
                         names_list(o.kwname_ids, an));
  }
  return out;
}

std::string listing(const Code& code, const Interns* interns,
                    std::span<const StringId> module_names) {
  std::string out;
  std::size_t at = 0;
  while (at < code.bytecode.size()) {
    if (!out.empty()) out += "; ";
    auto ins = decode_instruction(code.bytecode, at);
    // Without a decoded length the start of the next instruction is unknown, so the walk ends here
    // and keeps the text gathered so far.
    if (!ins) return out + fmt::format("<bad bytes at {}>", at);
    out += instruction_text(*ins, &code, interns, module_names);
    at += ins->length;
  }
  return out;
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return out;
}

std::string exception_rows(const Code& code) {
  std::string out;
  for (const ExceptionTableEntry& e : code.exceptions)
    out += fmt::format("{}..{} -> {} depth {} exc {} {}\n", e.start, e.end, e.handler,
                       e.stack_depth, e.exception_depth, e.cleanup ? "cleanup" : "push");
  return out;
}

std::string disassemble(const Code& code, const Interns* interns,
                        std::span<const StringId> module_names) {
  std::string out = fmt::format("namespace {}, stack {}\n", code.namespace_size, code.stack_size);
  std::size_t at = 0;
  // Index into code.locations that moves forward together with at, so the table is walked once.
  // This needs the entries in ascending offset order.
  std::size_t loc = 0;
  while (at < code.bytecode.size()) {
    auto ins = decode_instruction(code.bytecode, at);
    if (!ins) {
      out += fmt::format("<bad bytes at {}>\n", at);
      break;
    }
    while (loc < code.locations.size() && code.locations[loc].offset < at) ++loc;
    std::string where;
    // A range is printed just for an entry that starts exactly at this instruction; an instruction
    // between two entries shows none.
    if (loc < code.locations.size() && code.locations[loc].offset == at) {
      const CodeRange& r = code.locations[loc].span;
      where = fmt::format("  @{}..{}", r.start_byte, r.end_byte);
    }
    out +=
        fmt::format("{:6} {}{}\n", at, instruction_text(*ins, &code, interns, module_names), where);
    at += ins->length;
  }
  if (!code.constants.empty()) {
    out += "constants:";
    for (std::size_t i = 0; i < code.constants.size(); ++i)
      out += fmt::format(" {} {}{}", i, constant_text(code.constants[i], interns),
                         i + 1 < code.constants.size() ? "," : "");
    out += "\n";
  }
  if (!code.exceptions.empty()) {
    out += "exceptions:\n";
    std::string rows = exception_rows(code);
    std::size_t start = 0;
    while (start < rows.size()) {
      // Each row from exception_rows ends in a newline, so find succeeds for every start inside
      // rows, and the substring takes the newline along.
      std::size_t nl = rows.find('\n', start);
      out += "  " + rows.substr(start, nl - start + 1);
      start = nl + 1;
    }
  }
  if (interns) {
    // Gathered before the heading is written, so a code object whose slots are all unnamed gets no
    // "locals:" line.
    std::string names;
    for (std::size_t i = 0; i < code.local_names.size(); ++i)
      if (raw(code.local_names[i]) != 0)
        names += fmt::format(" {}={}", i, name_of(code.local_names[i], interns));
    if (!names.empty()) out += "locals:" + names + "\n";
  }
  return out;
}

}  // namespace qor::interp
