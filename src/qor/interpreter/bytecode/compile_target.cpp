// Stores: names by scope, attribute and subscript targets, tuple and list unpacking, and the
// unbinding of an except clause's name.

#include <fmt/format.h>

#include <array>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/unit.hpp"
#include "qor/try.hpp"

namespace qor::interp {
namespace {

// Module attributes a program may read but not rebind.
constexpr std::array<std::string_view, 6> kReadOnlyModuleNames = {
    "__name__", "__spec__", "__doc__", "__package__", "__annotations__", "__debug__"};

}  // namespace

// Stores the value on top of the stack, picking the opcode from the scope already resolved for the
// identifier. A refused name is a compile error, so it fails even if the assignment would never
// run.
Status Compiler::compile_store(const Identifier& id) {
  const uint16_t slot = require_slot(id);
  auto check_module_attr_store = [&]() -> Status {
    const std::string_view text = interns_.get_str(id.name);
    for (std::string_view n : kReadOnlyModuleNames)
      if (text == n)
        return std::unexpected(
            CompileError{fmt::format("cannot reassign read-only module attribute '{}'", text),
                         id.position, ExcType::NotImplementedError});
    return {};
  };
  switch (id.scope) {
    case NameScope::Local:
      // Names local to the module body live in the global slots, so they take the global opcode
      // and the read-only check. Inside a function, a local called `__name__` is allowed.
      if (is_module_) {
        QOR_TRY(check_module_attr_store());
        b_.record_local_name(slot, id.name);
        return b_.emit(Opcode::StoreGlobal, Operand::u16(slot));
      }
      b_.record_local_name(slot, id.name);
      // The short form has a one-byte operand: slot 255 still fits, slot 256 needs the wide form.
      if (slot < 256) return b_.emit(Opcode::StoreLocal, Operand::u8(static_cast<uint8_t>(slot)));
      return b_.emit(Opcode::StoreLocalW, Operand::u16(slot));
    case NameScope::Global:
      // Needed here as well, since `global __name__` in a function would otherwise get round the
      // module-level check.
      QOR_TRY(check_module_attr_store());
      return b_.emit(Opcode::StoreGlobal, Operand::u16(slot));
    case NameScope::Cell:
      return b_.emit(Opcode::StoreCell, Operand::u16(slot));
    case NameScope::CompVar:
      throw InternalFault(
          "compile_store called with NameScope::CompVar — comp targets are stored via "
          "compile_comp_target_unpack");
  }
  throw InternalFault("compile_store: unknown name scope");
}

// Expects the value already on the stack. Object and index are pushed above it, which gives the
// same operand order as a single subscript or attribute assignment.
Status Compiler::compile_assign_target(const AssignTarget& t) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, assign::Name>) {
          return compile_store(x.ident);
        } else if constexpr (std::is_same_v<T, assign::Subscript>) {
          QOR_TRY(compile_expr(*x.object));
          QOR_TRY(compile_expr(*x.index));
          b_.set_location(x.position);
          return b_.emit(Opcode::StoreSubscr);
        } else if constexpr (std::is_same_v<T, assign::Attr>) {
          const StringId* id = std::get_if<StringId>(&x.attr);
          if (!id)
            return std::unexpected(
                error_at("internal error: attribute name in AST must be interned", x.position));
          auto name = QOR_TRY(name_operand(*id, x.position));
          QOR_TRY(compile_expr(*x.object));
          b_.set_location(x.position);
          return b_.emit(Opcode::StoreAttr, Operand::u16(name));
        } else {
          return compile_unpack_assign(x.items, x.position);
        }
      },
      t.v);
}

// Replaces the sequence on top of the stack with one value per target and stores them one after
// another. Nested targets come back here through store_unpack_target.
Status Compiler::compile_unpack_assign(const std::vector<UnpackTarget>& targets,
                                       const CodeRange& at) {
  std::optional<std::size_t> star;
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (std::holds_alternative<target::Starred>(targets[i].v)) star = i;
  b_.set_location(at);
  auto too_many = [&](std::size_t n) {
    return std::unexpected(error_at(
        fmt::format("too many targets in tuple unpacking ({}); maximum is {}", n, kMaxArgs), at));
  };
  if (star) {
    // The starred target belongs to neither side. For `a, *b, c, d` the star is at 1, so before is
    // 1 and after is 2.
    const std::size_t before = *star, after = targets.size() - *star - 1;
    // Each side is limited separately, and the checks come before the counts are narrowed to one
    // byte for the operand.
    if (before > kMaxArgs) return too_many(before);
    if (after > kMaxArgs) return too_many(after);
    QOR_TRY(b_.emit(Opcode::UnpackEx,
                    Operand::u8u8(static_cast<uint8_t>(before), static_cast<uint8_t>(after))));
  } else {
    if (targets.size() > kMaxArgs) return too_many(targets.size());
    QOR_TRY(b_.emit(Opcode::UnpackSequence, Operand::u8(static_cast<uint8_t>(targets.size()))));
  }
  // Stores run left to right, so the unpack opcode has to leave the first target's value on top.
  for (const UnpackTarget& t : targets) QOR_TRY(store_unpack_target(t));
  return {};
}

// Consumes exactly one value from the top of the stack. For loops and with statements use it for
// their targets too.
Status Compiler::store_unpack_target(const UnpackTarget& t) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        // A starred name needs no special store, because UnpackEx has already gathered its items
        // into one value.
        if constexpr (std::is_same_v<T, target::Name> || std::is_same_v<T, target::Starred>) {
          return compile_store(x.ident);
        } else if constexpr (std::is_same_v<T, target::Tuple>) {
          // The nested sequence is on top at this moment. In `(a, b), c` it is unpacked and stored
          // to a and b first, which uncovers the value for c.
          return compile_unpack_assign(x.items, x.position);
        } else if constexpr (std::is_same_v<T, target::Subscript>) {
          QOR_TRY(compile_expr(*x.object));
          QOR_TRY(compile_expr(*x.index));
          b_.set_location(x.position);
          return b_.emit(Opcode::StoreSubscr);
        } else {
          const StringId* id = std::get_if<StringId>(&x.attr);
          if (!id)
            return std::unexpected(
                error_at("internal error: attribute name in AST must be interned", x.position));
          auto name = QOR_TRY(name_operand(*id, x.position));
          QOR_TRY(compile_expr(*x.object));
          b_.set_location(x.position);
          return b_.emit(Opcode::StoreAttr, Operand::u16(name));
        }
      },
      t.v);
}

// Unbinds an except clause's name when its handler is left, on the normal, failing and early-exit
// paths alike. A clause without a name emits nothing.
Status Compiler::clear_name(const std::optional<Identifier>& id) {
  if (!id) return {};
  // Storing None first makes sure the delete finds a bound name. A nested handler using the same
  // name, for instance, has already deleted it by the time the outer one gets here.
  QOR_TRY(b_.emit(Opcode::LoadNone));
  QOR_TRY(compile_store(*id));
  const uint16_t slot = require_slot(*id);
  switch (id->scope) {
    case NameScope::Cell:
      return b_.emit(Opcode::DeleteCell, Operand::u16(slot));
    case NameScope::Global:
      return b_.emit(Opcode::DeleteGlobal, Operand::u16(slot));
    case NameScope::Local:
      // Must mirror compile_store, which puts module-level locals in global slots.
      if (is_module_) return b_.emit(Opcode::DeleteGlobal, Operand::u16(slot));
      // Storing has a wide form but DeleteLocal takes a single byte. An except name in slot 255
      // compiles, and one in slot 256 is refused here.
      if (slot > 255)
        return std::unexpected(error_at(
            fmt::format(
                "cannot delete local variable in function with more than {} locals (slot {})", 256,
                slot),
            id->position));
      return b_.emit(Opcode::DeleteLocal, Operand::u8(static_cast<uint8_t>(slot)));
    case NameScope::CompVar:
      throw InternalFault("no syntax exists to `del` a comprehension variable");
  }
  throw InternalFault("clear_name: unknown name scope");
}

}  // namespace qor::interp
