// Calls: the choice among the call instructions by callee and argument shape, and the argument
// tuple and keyword dict of calls with star arguments.

#include <fmt/format.h>

#include "qor/fault.hpp"
#include "qor/interpreter/bytecode/unit.hpp"
#include "qor/try.hpp"

namespace qor::interp {
namespace {

// Gives, for example, "more than N keyword arguments in method call", with N being kMaxArgs.
std::string too_many(const char* what, const char* where) {
  return fmt::format("more than {} {} in {} call", kMaxArgs, what, where);
}

// The Python name of a builtin type as its callee name, for the types that have one.
std::optional<std::string_view> builtin_type_name(Type t) {
  // A type with a nonzero payload gets no name, whatever its kind; callee_name_id then falls back
  // to kNoCalleeName.
  if (t.payload != 0) return std::nullopt;
  switch (t.kind) {
    case TypeKind::Type:
      return "type";
    case TypeKind::Bool:
      return "bool";
    case TypeKind::Int:
      return "int";
    case TypeKind::Float:
      return "float";
    case TypeKind::Range:
      return "range";
    case TypeKind::Slice:
      return "slice";
    case TypeKind::Str:
      return "str";
    case TypeKind::Bytes:
      return "bytes";
    case TypeKind::List:
      return "list";
    case TypeKind::Tuple:
      return "tuple";
    case TypeKind::Dict:
      return "dict";
    case TypeKind::Set:
      return "set";
    case TypeKind::FrozenSet:
      return "frozenset";
    case TypeKind::Iterator:
      return "iter";
    case TypeKind::Property:
      return "property";
    default:
      return std::nullopt;
  }
}

// Narrows each id to 16 bits without a check, so callers must first pass every name through
// name_operand, as both kw_names lambdas do. The ids keep source order, which has to match the
// order in which the values are pushed.
std::vector<uint16_t> keyword_ids(const std::vector<Keyword>& kws) {
  std::vector<uint16_t> out;
  out.reserve(kws.size());
  for (const Keyword& k : kws) out.push_back(static_cast<uint16_t>(raw(k.key.name)));
  return out;
}

}  // namespace

// Finds the name operand that DictMerge carries. A name from the program goes through name_operand
// and can fail with a compile error; a builtin without a usable name yields kNoCalleeName instead,
// so it does not stop compilation.
std::expected<uint16_t, CompileError> Compiler::callee_name_id(const Callee& callee) const {
  if (!callee.is_builtin) return name_operand(callee.name.name, callee.name.position);
  if (!callee.builtin.is(ValueKind::Builtin)) return kNoCalleeName;
  const Builtins bi = callee.builtin.as_builtin();
  std::optional<std::string> text;
  switch (bi.kind) {
    case Builtins::Kind::Function:
      text = std::string(builtin_name(bi.function));
      break;
    case Builtins::Kind::ExcType:
      text = std::string(exception_kind_name(bi.exc_type));
      break;
    case Builtins::Kind::Type:
      if (auto n = builtin_type_name(bi.type)) text = std::string(*n);
      break;
  }
  if (!text) return kNoCalleeName;
  auto id = interns_.lookup(*text);
  // The text is only looked up, not added to the intern table, so a name that is absent there
  // counts as no name. So does an id of 0xFFFF or more; 0xFFFE is the largest one used.
  if (!id || raw(*id) >= 0xFFFF) return kNoCalleeName;
  return static_cast<uint16_t>(raw(*id));
}

// Pushes the arguments of a purely positional call and returns true with their count. For any
// other shape it returns false before emitting anything, which lets compile_name_call start afresh
// on the general path.
std::expected<std::pair<bool, uint8_t>, CompileError> Compiler::simple_builtin_args(
    const CallArgs& args, const CodeRange& at) {
  using R = std::pair<bool, uint8_t>;
  return std::visit(
      [&](const auto& a) -> std::expected<R, CompileError> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, args::Empty>) {
          return R{true, 0};
        } else if constexpr (std::is_same_v<T, args::One>) {
          QOR_TRY(compile_expr(*a.arg));
          return R{true, 1};
        } else if constexpr (std::is_same_v<T, args::Two>) {
          QOR_TRY(compile_expr(*a.first));
          QOR_TRY(compile_expr(*a.second));
          return R{true, 2};
        } else if constexpr (std::is_same_v<T, args::Args>) {
          // Checked before any argument is compiled; it also keeps the count within the 8-bit
          // operand it is cast to below.
          if (a.args.size() > kMaxArgs)
            return std::unexpected(error_at(too_many("positional arguments", "function"), at));
          for (const ExprNode& e : a.args) QOR_TRY(compile_expr(e));
          return R{true, static_cast<uint8_t>(a.args.size())};
        } else {
          return R{false, 0};
        }
      },
      args.v);
}

// Calls a callee known by name. A builtin function, or a type with a fast index, called with
// positional arguments only is encoded in the call instruction itself and is not pushed. Every
// other case pushes the callee first and leaves the arguments and the call to generic_call.
Status Compiler::compile_name_call(const Callee& callee, const CallArgs& args,
                                   const CodeRange& at) {
  if (callee.is_builtin) {
    const Value& v = callee.builtin;
    std::optional<std::pair<Opcode, uint8_t>> fast;
    if (v.is(ValueKind::Builtin)) {
      const Builtins bi = v.as_builtin();
      if (bi.kind == Builtins::Kind::Function)
        fast = {Opcode::CallBuiltinFunction, static_cast<uint8_t>(bi.function)};
      else if (bi.kind == Builtins::Kind::Type)
        if (auto idx = fast_builtin_type_index(bi.type)) fast = {Opcode::CallBuiltinType, *idx};
    }
    if (fast) {
      auto simple = QOR_TRY(simple_builtin_args(args, at));
      if (simple.first) {
        // Set again after the arguments, since compiling them can move the current location (a
        // nested named call does so). Without this, an error in the call would be reported at an
        // argument.
        b_.set_location(at);
        return b_.emit(fast->first, Operand::u8u8(fast->second, simple.second));
      }
    }
    // Reached by builtins without a fast form and by fast ones called with keywords or stars.
    // add_constant does not merge equal values, so each such call uses up a constant slot.
    auto k = QOR_TRY(b_.add_constant(v));
    QOR_TRY(b_.emit(Opcode::LoadConst, Operand::u16(k)));
  } else {
    const Identifier& id = callee.name;
    // The load is booked at the name alone, so a failure to find it points there and not at the
    // whole call.
    b_.set_location(id.position);
    if (id.scope == NameScope::Global) {
      auto name = QOR_TRY(name_operand(id.name, id.position));
      // The instruction carries both the slot and the name, so a global whose name does not fit
      // the operand is refused here, whatever its arguments are.
      QOR_TRY(b_.emit(Opcode::LoadGlobalCallable, Operand::u16u16(require_slot(id), name)));
    } else {
      QOR_TRY(load_name(id));
    }
  }
  // The callee name is needed only by the star forms; an unrepresentable one fails there.
  const bool needs_name = std::holds_alternative<args::Generalized>(args.v) ||
                          (std::holds_alternative<args::ArgsKwargs>(args.v) &&
                           (std::get<args::ArgsKwargs>(args.v).var_args ||
                            std::get<args::ArgsKwargs>(args.v).var_kwargs));
  // f(*a) and f(**k) look the name up, while f(1, x=2) keeps kNoCalleeName. The default does no
  // harm there, because generic_call puts name_id into DictMerge only.
  uint16_t name_id = kNoCalleeName;
  if (needs_name) {
    auto n = QOR_TRY(callee_name_id(callee));
    name_id = n;
  }
  return generic_call(args, name_id, at);
}

// Emits no load for the callee, so the caller must already have pushed it. With no name at hand,
// DictMerge gets kNoCalleeName.
Status Compiler::compile_indirect_call(const CallArgs& args, const CodeRange& at) {
  return generic_call(args, kNoCalleeName, at);
}

// Builds the operands shared by function and method calls with stars: a tuple of positional
// arguments and, if built_dict comes back true, a dict above it. For f(1, *a, x=2) it pushes 1,
// builds a one-item list, extends it with a, turns it into a tuple, then pushes "x" and 2 and
// builds a one-entry dict. Merging a ** argument is left to the caller.
Status Compiler::extended_args(const args::ArgsKwargs& a, const CodeRange& at, bool& built_dict) {
  const std::size_t npos = a.args ? a.args->size() : 0;
  // Tested before anything is emitted, as the count becomes the 16-bit operand of BuildList.
  if (npos > kMaxCollection) return std::unexpected(error_at(collection_limit_message(npos), at));
  if (a.args)
    for (const ExprNode& e : *a.args) QOR_TRY(compile_expr(e));
  // Emitted even for zero positional arguments: ListExtend needs a list to extend, and f(**k)
  // still passes an empty tuple.
  QOR_TRY(b_.emit(Opcode::BuildList, Operand::u16(static_cast<uint16_t>(npos))));
  if (a.var_args) {
    QOR_TRY(compile_expr(**a.var_args));
    QOR_TRY(b_.emit(Opcode::ListExtend));
  }
  QOR_TRY(b_.emit(Opcode::ListToTuple));
  built_dict = false;
  if (a.kwargs && !a.kwargs->empty()) {
    if (a.kwargs->size() > kMaxCollection)
      return std::unexpected(error_at(collection_limit_message(a.kwargs->size()), at));
    for (const Keyword& k : *a.kwargs) {
      // The key travels as a constant, not as an instruction operand, so unlike the names in
      // CallFunctionKw its id is not checked against 16 bits.
      auto c = QOR_TRY(b_.add_constant(Value::intern_string(k.key.name)));
      QOR_TRY(b_.emit(Opcode::LoadConst, Operand::u16(c)));
      QOR_TRY(compile_expr(*k.value));
    }
    QOR_TRY(b_.emit(Opcode::BuildDict, Operand::u16(static_cast<uint16_t>(a.kwargs->size()))));
    built_dict = true;
  } else if (a.var_kwargs) {
    // With ** alone, the caller's merge still needs a dict to merge into. With neither keywords
    // nor **, no dict is pushed and the flag stays false.
    QOR_TRY(b_.emit(Opcode::BuildDict, Operand::u16(0)));
    built_dict = true;
  }
  return {};
}

// Compiles the arguments and the call for a callee that is already on the stack. Positional
// arguments alone use CallFunction with a count, keywords without stars use CallFunctionKw, and
// star forms pass a tuple and an optional dict to CallFunctionExtended.
Status Compiler::generic_call(const CallArgs& args, uint16_t name_id, const CodeRange& at) {
  auto kw_names =
      [&](const std::vector<Keyword>& kws) -> std::expected<std::vector<uint16_t>, CompileError> {
    for (const Keyword& k : kws) {
      // Called for its check alone: the result is dropped, and keyword_ids may then narrow the ids
      // without loss.
      QOR_TRY(name_operand(k.key.name, at));
    }
    return keyword_ids(kws);
  };
  return std::visit(
      [&](const auto& a) -> Status {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, args::Empty>) {
          b_.set_location(at);
          return b_.emit(Opcode::CallFunction, Operand::u8(0));
        } else if constexpr (std::is_same_v<T, args::One>) {
          QOR_TRY(compile_expr(*a.arg));
          b_.set_location(at);
          return b_.emit(Opcode::CallFunction, Operand::u8(1));
        } else if constexpr (std::is_same_v<T, args::Two>) {
          QOR_TRY(compile_expr(*a.first));
          QOR_TRY(compile_expr(*a.second));
          b_.set_location(at);
          return b_.emit(Opcode::CallFunction, Operand::u8(2));
        } else if constexpr (std::is_same_v<T, args::Args>) {
          if (a.args.size() > kMaxArgs)
            return std::unexpected(error_at(too_many("positional arguments", "function"), at));
          for (const ExprNode& e : a.args) QOR_TRY(compile_expr(e));
          b_.set_location(at);
          return b_.emit(Opcode::CallFunction, Operand::u8(static_cast<uint8_t>(a.args.size())));
        } else if constexpr (std::is_same_v<T, args::Kwargs>) {
          if (a.kwargs.size() > kMaxArgs)
            return std::unexpected(error_at(too_many("keyword arguments", "function"), at));
          // Names are checked before any value is compiled. Only the values go on the stack; the
          // names sit in the instruction in the same order, so f(x=1, y=2) pushes 1 and 2 and
          // carries x, y.
          auto names = QOR_TRY(kw_names(a.kwargs));
          for (const Keyword& k : a.kwargs) QOR_TRY(compile_expr(*k.value));
          b_.set_location(at);
          return b_.emit(Opcode::CallFunctionKw, Operand::call_kw(0, std::move(names)));
        } else if constexpr (std::is_same_v<T, args::ArgsKwargs>) {
          if (a.var_args || a.var_kwargs) {
            bool dict = false;
            QOR_TRY(extended_args(a, at, dict));
            // The explicit keywords are in the dict by now, so f(x=1, **k) evaluates k after 1 and
            // merges it into a dict that already holds x.
            if (a.var_kwargs) {
              QOR_TRY(compile_expr(**a.var_kwargs));
              QOR_TRY(b_.emit(Opcode::DictMerge, Operand::u16(name_id)));
            }
            b_.set_location(at);
            // The flag must agree with what extended_args pushed: f(*a) leaves just a tuple and
            // passes 0, while f(*a, x=1) leaves a dict on top and passes kCallHasKwargs.
            return b_.emit(Opcode::CallFunctionExtended,
                           Operand::u8(dict ? kCallHasKwargs : uint8_t{0}));
          }
          // Either list may be absent and then counts as zero. f(1, x=2) pushes 1 and 2 and emits
          // a positional count of 1 with the single name x.
          const std::size_t npos = a.args ? a.args->size() : 0;
          const std::size_t nkw = a.kwargs ? a.kwargs->size() : 0;
          if (npos > kMaxArgs)
            return std::unexpected(error_at(too_many("positional arguments", "function"), at));
          if (nkw > kMaxArgs)
            return std::unexpected(error_at(too_many("keyword arguments", "function"), at));
          std::vector<uint16_t> names;
          if (a.kwargs) {
            auto n = QOR_TRY(kw_names(*a.kwargs));
            names = std::move(n);
          }
          if (a.args)
            for (const ExprNode& e : *a.args) QOR_TRY(compile_expr(e));
          if (a.kwargs)
            for (const Keyword& k : *a.kwargs) QOR_TRY(compile_expr(*k.value));
          b_.set_location(at);
          return b_.emit(Opcode::CallFunctionKw,
                         Operand::call_kw(static_cast<uint8_t>(npos), std::move(names)));
        } else {
          // Makes a newly added argument shape a build error here, so that it cannot slip into the
          // branch for Generalized.
          static_assert(std::is_same_v<T, args::Generalized>);
          // Stars may stand anywhere among the arguments, so the list starts empty and grows item
          // by item: f(*a, 1, *b) extends, appends and extends again, which keeps evaluation in
          // source order.
          QOR_TRY(b_.emit(Opcode::BuildList, Operand::u16(0)));
          for (const SeqItem& it : a.args) {
            QOR_TRY(compile_expr(*it.value));
            if (it.starred)
              QOR_TRY(b_.emit(Opcode::ListExtend));
            else
              QOR_TRY(b_.emit(Opcode::ListAppend, Operand::u8(0)));
          }
          QOR_TRY(b_.emit(Opcode::ListToTuple));
          if (!a.kwargs.empty()) {
            // Keywords and ** items may alternate too, so each one is merged into this dict in
            // turn; f(**a, x=1, **b) makes three merges.
            QOR_TRY(b_.emit(Opcode::BuildDict, Operand::u16(0)));
            for (const KwargItem& it : a.kwargs) {
              if (const Keyword* k = std::get_if<Keyword>(&it.v)) {
                auto c = QOR_TRY(b_.add_constant(Value::intern_string(k->key.name)));
                QOR_TRY(b_.emit(Opcode::LoadConst, Operand::u16(c)));
                QOR_TRY(compile_expr(*k->value));
                // Wraps the single keyword in a one-entry dict, so that it goes through the same
                // DictMerge as a ** mapping.
                QOR_TRY(b_.emit(Opcode::BuildDict, Operand::u16(1)));
              } else {
                QOR_TRY(compile_expr(*std::get<Box<ExprNode>>(it.v)));
              }
              QOR_TRY(b_.emit(Opcode::DictMerge, Operand::u16(name_id)));
            }
          }
          b_.set_location(at);
          return b_.emit(Opcode::CallFunctionExtended,
                         Operand::u8(a.kwargs.empty() ? uint8_t{0} : kCallHasKwargs));
        }
      },
      args.v);
}

// Mirrors generic_call for a receiver that the caller has already pushed. The attribute is not
// loaded as a value of its own; its name is an operand of every call instruction used here.
Status Compiler::compile_method_call(const AttrName& attr_name, const CallArgs& args,
                                     const CodeRange& at) {
  // Resolved before any argument is compiled, so an attribute name that cannot be encoded fails
  // with nothing emitted for the arguments.
  auto attr_r = QOR_TRY(attr_operand(attr_name, at, "CallAttr requires interned attr name"));
  const uint16_t attr = attr_r;
  auto kw_names =
      [&](const std::vector<Keyword>& kws) -> std::expected<std::vector<uint16_t>, CompileError> {
    for (const Keyword& k : kws) {
      QOR_TRY(name_operand(k.key.name, at));
    }
    return keyword_ids(kws);
  };
  // Narrows n to 8 bits unchecked: callers pass 0, 1, 2 or a size already held to kMaxArgs.
  auto call_attr = [&](std::size_t n) {
    b_.set_location(at);
    return b_.emit(Opcode::CallAttr, Operand::u16u8(attr, static_cast<uint8_t>(n)));
  };
  return std::visit(
      [&](const auto& a) -> Status {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, args::Empty>) {
          return call_attr(0);
        } else if constexpr (std::is_same_v<T, args::One>) {
          QOR_TRY(compile_expr(*a.arg));
          return call_attr(1);
        } else if constexpr (std::is_same_v<T, args::Two>) {
          QOR_TRY(compile_expr(*a.first));
          QOR_TRY(compile_expr(*a.second));
          return call_attr(2);
        } else if constexpr (std::is_same_v<T, args::Args>) {
          if (a.args.size() > kMaxArgs)
            return std::unexpected(error_at(too_many("arguments", "method"), at));
          for (const ExprNode& e : a.args) QOR_TRY(compile_expr(e));
          return call_attr(a.args.size());
        } else if constexpr (std::is_same_v<T, args::Kwargs>) {
          if (a.kwargs.size() > kMaxArgs)
            return std::unexpected(error_at(too_many("keyword arguments", "method"), at));
          // As with functions, the values are pushed in the order of the names; the 0 in the
          // operand below says that no positional arguments precede them.
          auto names = QOR_TRY(kw_names(a.kwargs));
          for (const Keyword& k : a.kwargs) QOR_TRY(compile_expr(*k.value));
          b_.set_location(at);
          return b_.emit(Opcode::CallAttrKw, Operand::call_attr_kw(attr, 0, std::move(names)));
        } else if constexpr (std::is_same_v<T, args::ArgsKwargs>) {
          if (a.var_args || a.var_kwargs) {
            bool dict = false;
            QOR_TRY(extended_args(a, at, dict));
            if (a.var_kwargs) {
              QOR_TRY(compile_expr(**a.var_kwargs));
              // Takes the attribute name where the function form takes the callee name, so no
              // separate name lookup is needed.
              QOR_TRY(b_.emit(Opcode::MethodDictMerge, Operand::u16(attr)));
            }
            b_.set_location(at);
            return b_.emit(Opcode::CallAttrExtended,
                           Operand::u16u8(attr, dict ? kCallHasKwargs : uint8_t{0}));
          }
          // Without stars no tuple or dict is built: o.m(1, x=2) pushes 1 and 2 above the receiver
          // and carries the attribute, the count 1 and the name x.
          const std::size_t npos = a.args ? a.args->size() : 0;
          const std::size_t nkw = a.kwargs ? a.kwargs->size() : 0;
          if (npos > kMaxArgs)
            return std::unexpected(error_at(too_many("positional arguments", "method"), at));
          if (nkw > kMaxArgs)
            return std::unexpected(error_at(too_many("keyword arguments", "method"), at));
          std::vector<uint16_t> names;
          if (a.kwargs) {
            auto n = QOR_TRY(kw_names(*a.kwargs));
            names = std::move(n);
          }
          if (a.args)
            for (const ExprNode& e : *a.args) QOR_TRY(compile_expr(e));
          if (a.kwargs)
            for (const Keyword& k : *a.kwargs) QOR_TRY(compile_expr(*k.value));
          b_.set_location(at);
          return b_.emit(Opcode::CallAttrKw,
                         Operand::call_attr_kw(attr, static_cast<uint8_t>(npos), std::move(names)));
        } else {
          static_assert(std::is_same_v<T, args::Generalized>);
          // Same item-by-item build as in generic_call; a change to the evaluation order in one
          // has to be made in the other.
          QOR_TRY(b_.emit(Opcode::BuildList, Operand::u16(0)));
          for (const SeqItem& it : a.args) {
            QOR_TRY(compile_expr(*it.value));
            if (it.starred)
              QOR_TRY(b_.emit(Opcode::ListExtend));
            else
              QOR_TRY(b_.emit(Opcode::ListAppend, Operand::u8(0)));
          }
          QOR_TRY(b_.emit(Opcode::ListToTuple));
          // Without keyword items no dict is pushed, and the same test below leaves kCallHasKwargs
          // out; the two must stay in step, or the operand would misstate what is on the stack.
          if (!a.kwargs.empty()) {
            QOR_TRY(b_.emit(Opcode::BuildDict, Operand::u16(0)));
            for (const KwargItem& it : a.kwargs) {
              if (const Keyword* k = std::get_if<Keyword>(&it.v)) {
                auto c = QOR_TRY(b_.add_constant(Value::intern_string(k->key.name)));
                QOR_TRY(b_.emit(Opcode::LoadConst, Operand::u16(c)));
                QOR_TRY(compile_expr(*k->value));
                QOR_TRY(b_.emit(Opcode::BuildDict, Operand::u16(1)));
              } else {
                QOR_TRY(compile_expr(*std::get<Box<ExprNode>>(it.v)));
              }
              QOR_TRY(b_.emit(Opcode::MethodDictMerge, Operand::u16(attr)));
            }
          }
          // Moves the location back from the last argument to the whole call, so that an error
          // raised by the method call is reported there.
          b_.set_location(at);
          return b_.emit(Opcode::CallAttrExtended,
                         Operand::u16u8(attr, a.kwargs.empty() ? uint8_t{0} : kCallHasKwargs));
        }
      },
      args.v);
}

}  // namespace qor::interp
