// Definitions: every def, async def, lambda and class body becomes a code object of its own,
// compiled by a fresh unit compiler and appended to the program's function table after its body
// (so nested definitions get smaller ids). The defining code then creates the function object
// with MakeFunction or MakeClosure.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/unit.hpp"
#include "qor/interpreter/bytecode/verify.hpp"
#include "qor/try.hpp"

namespace qor::interp {
namespace {

// Unwraps the payload that preparation must have filled in; holding another alternative here is an
// internal fault, not a user error.
const PreparedFunction& prepared(const FunctionPayload& p) {
  const auto* f = std::get_if<Box<PreparedFunction>>(&p);
  if (!f) throw InternalFault("definition reached the compiler before preparation");
  return **f;
}

}  // namespace

// Compiles the body with its own compiler and returns its index in the function table. It emits
// nothing into the defining code; emit_make does that afterwards with the id. Nested definitions
// are appended while the statements compile: if the table holds 4 entries and the body has one
// nested def, that def gets id 4 and this one id 5.
std::expected<FunctionId, CompileError> Compiler::compile_body(const PreparedFunction& def,
                                                               std::string_view kind_word,
                                                               const st::ClassDef* cls) {
  const CodeRange& at = cls ? cls->position : def.name.position;
  // These limits are tested before compiling because the counts are later narrowed without a
  // check: defaults and closure variables to one byte in emit_make, the namespace size to 16 bits
  // below.
  if (def.defaults.size() > kMaxArgs)
    return std::unexpected(error_at(fmt::format("more than {} {} ({})", kMaxArgs,
                                                "default parameter values", def.defaults.size()),
                                    at));
  if (def.closure_sources.size() > kMaxArgs)
    return std::unexpected(error_at(fmt::format("more than {} {} ({})", kMaxArgs,
                                                "closure variables", def.closure_sources.size()),
                                    at));
  if (def.namespace_size > 0xFFFF)
    return std::unexpected(error_at(
        fmt::format("{} uses too many distinct names ({}); the bytecode format supports up to {}",
                    kind_word, def.namespace_size, 65535),
        at));
  const auto ns = static_cast<uint16_t>(def.namespace_size);
  Compiler body(interns_, functions_, false, ns);
  QOR_TRY(body.compile_stmts(def.body));
  CodeBuilder& bb = body.builder();
  if (cls) {
    // The body ends by calling type(name, (), namespace). Only the names bound when the body
    // ends enter the namespace: a name bound on some paths only is left out.
    bb.set_location(cls->position);
    auto k = QOR_TRY(bb.add_constant(Value::intern_string(cls->name.name)));
    QOR_TRY(bb.emit(Opcode::LoadConst, Operand::u16(k)));
    // The empty tuple is the second argument of the type call. Name, tuple and dict must be pushed
    // in this order.
    QOR_TRY(bb.emit(Opcode::BuildTuple, Operand::u16(0)));
    if (cls->members.size() > kMaxCollection)
      return std::unexpected(error_at(collection_limit_message(cls->members.size()), at));
    QOR_TRY(bb.emit(Opcode::BuildDict, Operand::u16(0)));
    for (const Identifier& m : cls->members) {
      // The slot says where the value lives and the scope byte how to read it, while the key goes
      // on the stack as a constant. Names are recorded for local and cell slots, which belong to
      // this frame, but not for global ones.
      const uint16_t slot = require_slot(m);
      auto mk = QOR_TRY(bb.add_constant(Value::intern_string(m.name)));
      QOR_TRY(bb.emit(Opcode::LoadConst, Operand::u16(mk)));
      uint8_t scope = kMemberLocal;
      switch (m.scope) {
        case NameScope::Local:
          bb.record_local_name(slot, m.name);
          break;
        case NameScope::Global:
          scope = kMemberGlobal;
          break;
        case NameScope::Cell:
          bb.record_local_name(slot, m.name);
          scope = kMemberCell;
          break;
        case NameScope::CompVar:
          throw InternalFault("class namespace member is a comprehension variable");
      }
      QOR_TRY(bb.emit(Opcode::SetClassMember, Operand::u16u8(slot, scope)));
    }
    QOR_TRY(bb.emit(Opcode::CallBuiltinFunction,
                    Operand::u8u8(static_cast<uint8_t>(BuiltinFunction::Type), 3)));
    // The body returns the finished class, which is why compile_class_def can call it and store
    // the result.
    QOR_TRY(bb.emit(Opcode::ReturnValue));
  } else {
    // Reached when the statements run off their end without a return.
    QOR_TRY(bb.emit(Opcode::LoadNone));
    QOR_TRY(bb.emit(Opcode::ReturnValue));
  }
  FunctionDef fd;
  fd.capture_slots.reserve(def.closure_sources.size());
  // Keeps the order of closure_sources, the same order in which emit_make pushes the cells.
  for (const ClosureSource& c : def.closure_sources) fd.capture_slots.push_back(c.slot);
  fd.free_slots = def.free_slots;
  fd.cell_slots = def.cell_slots;
  fd.cell_param_indexes = def.cell_param_indexes;
  fd.signature = def.signature;
  // Replaces whatever flags came with the copied signature, so the binding shape starts out as not
  // computed.
  fd.signature.flags = static_cast<uint8_t>(BindingShape::NotComputed);
  fd.name = cls ? cls->name : def.name;
  // Finishing consumes the body compiler, so bb must not be used past this point. The code is
  // verified before it becomes shared and const.
  Code code = std::move(body).finish(ns);
  verify_bytecode(code);
  fd.code = std::make_shared<const Code>(std::move(code));
  fd.namespace_size = ns;
  fd.default_count = static_cast<uint16_t>(def.defaults.size());
  fd.is_async = def.is_async;
  functions_.push_back(std::move(fd));
  return FunctionId{static_cast<uint32_t>(functions_.size() - 1)};
}

// Pushes the default values, then the closure cells, then emits the opcode that takes them. The
// defaults are compiled into the defining code, so they are evaluated once per execution of the
// definition and not per call.
Status Compiler::emit_make(const PreparedFunction& def, FunctionId id, const CodeRange& at) {
  for (const ExprNode& d : def.defaults) QOR_TRY(compile_expr(d));
  if (raw(id) > 0xFFFF)
    return std::unexpected(
        error_at(fmt::format("module defines too many functions/lambdas ({}); maximum is {}",
                             raw(id) + 1, 65535),
                 at));
  const auto fid = static_cast<uint16_t>(raw(id));
  const auto nd = static_cast<uint8_t>(def.defaults.size());
  // Compiling the defaults moved the location, so it is set back to the definition.
  b_.set_location(at);
  if (def.closure_sources.empty()) return b_.emit(Opcode::MakeFunction, Operand::u16u8(fid, nd));
  for (const ClosureSource& c : def.closure_sources) {
    if (!c.from_comprehension) {
      // Loads the cell itself with a plain local load; LoadCell would push its content, and the
      // closure could not share later changes.
      QOR_TRY(load_local(c.slot));
      continue;
    }
    // For a comprehension variable c.slot is its comprehension id, not a frame slot. The entry
    // holds the slot of the cell on the operand stack. Reserved is accepted too, as a closure may
    // be built before the variable gets its first value.
    const CompVarEntry* e = comp_var(c.slot);
    if (!e || (e->state != CompVarState::Reserved && e->state != CompVarState::Captured))
      throw InternalFault("captured comprehension cell must be active while building closure");
    QOR_TRY(load_local(e->value));
  }
  return b_.emit(Opcode::MakeClosure,
                 Operand::u16u8u8(fid, nd, static_cast<uint8_t>(def.closure_sources.size())));
}

// Shared by def statements and lambdas; kind_word appears in the limit message.
Status Compiler::make_function(const PreparedFunction& def, std::string_view kind_word) {
  auto id = QOR_TRY(compile_body(def, kind_word, nullptr));
  return emit_make(def, id, def.name.position);
}

// Decorators are evaluated in source order before the function is made, then applied from the last
// to the first. With two of them the stack is d0, d1, f; the first call leaves d0, d1(f) and the
// second d0(d1(f)), which is then stored.
Status Compiler::compile_function_def(const st::FunctionDef& s) {
  const PreparedFunction& def = prepared(s.function);
  for (const ExprNode& d : s.decorators) QOR_TRY(compile_expr(d));
  QOR_TRY(make_function(def, "function"));
  for (std::size_t i = s.decorators.size(); i-- > 0;) {
    b_.set_location(s.decorators[i].position);
    QOR_TRY(b_.emit(Opcode::CallFunction, Operand::u8(1)));
  }
  return compile_store(def.name);
}

// Same scheme as for functions, except that the new function is the class body and is called at
// once.
Status Compiler::compile_class_def(const st::ClassDef& s) {
  const PreparedFunction& def = prepared(s.body);
  for (const ExprNode& d : s.decorators) QOR_TRY(compile_expr(d));
  auto id = QOR_TRY(compile_body(def, "class body", &s));
  QOR_TRY(emit_make(def, id, s.position));
  b_.set_location(s.position);
  // Calls the body with no arguments and replaces it on the stack with the class, so the
  // decorators below receive the class and not the body function.
  QOR_TRY(b_.emit(Opcode::CallFunction, Operand::u8(0)));
  for (std::size_t i = s.decorators.size(); i-- > 0;) {
    b_.set_location(s.decorators[i].position);
    QOR_TRY(b_.emit(Opcode::CallFunction, Operand::u8(1)));
  }
  return compile_store(s.name);
}

}  // namespace qor::interp
