/*
 * Turns the compact codes of builtins, types and module functions into names, and unpacks a
 * value's bytes into the structs that describe them. The name tables are indexed directly by
 * enumerator or function code, so their order is part of the encoding. The unpacking methods
 * mirror the packing factories in `Value`, and the debug renderers are layered on them: a value's
 * text is built from the text of the builtin, type or module function inside it.
 */
#include "qor/interpreter/core/value.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "qor/fault.hpp"
#include "qor/interpreter/core/intern.hpp"

namespace qor::interp {

namespace {

// Indexed by `BuiltinFunction`, so the order must match the enum. An entry too many fails to
// compile, but a forgotten one only leaves an empty name at the end, and every entry after the gap
// shifts.
constexpr std::array<std::string_view, kBuiltinFunctionCount> kBuiltinNames = {
    "abs",       "all",        "any",
    "bin",       "chr",        "divmod",
    "enumerate", "filter",     "getattr",
    "hasattr",   "hash",       "hex",
    "id",        "isinstance", "len",
    "map",       "max",        "min",
    "next",      "oct",        "open",
    "ord",       "pow",        "print",
    "repr",      "reversed",   "round",
    "setattr",   "sorted",     "sum",
    "type",      "zip",        "object.__setattr__",
};

// Enumerator spellings for debug text, in the same order as `kBuiltinNames`; a new builtin needs a
// row in both tables.
constexpr std::array<std::string_view, kBuiltinFunctionCount> kBuiltinVariants = {
    "Abs",    "All",     "Any",     "Bin",  "Chr",           "Divmod", "Enumerate",
    "Filter", "Getattr", "Hasattr", "Hash", "Hex",           "Id",     "Isinstance",
    "Len",    "Map",     "Max",     "Min",  "Next",          "Oct",    "Open",
    "Ord",    "Pow",     "Print",   "Repr", "Reversed",      "Round",  "Setattr",
    "Sorted", "Sum",     "Type",    "Zip",  "ObjectSetattr",
};

struct TypeNames {
  std::string_view variant;
  std::string_view python;
};

// Expanded from the same rows as the `TypeKind` enum, so a kind's number is its index here.
constexpr std::array<TypeNames, kTypeKindCount> kTypeNames = {{
#define QOR_TYPE_KIND(kind, python, code, byte) {#kind, python},
#define QOR_TYPE_KIND_SHARING(kind, python, code) {#kind, python},
#define QOR_TYPE_KIND_UNCODED(kind, python) {#kind, python},
#include "qor/interpreter/core/type_kinds.def"
}};

// The variant names of each module's functions, in code order.
// clang-format off
#define QOR_BUILTIN_MODULE(module, import_name) constexpr std::string_view k##module##Variants[] = {
// A function's position in its module's array is its code, because the `FunctionCode` enums expand
// the same rows in the same order.
#define QOR_MODULE_FUNCTION(module, function, name, import, arm) #function,
#define QOR_BUILTIN_MODULE_END(module) };
#include "qor/interpreter/core/module_functions.def"
// clang-format on

struct ModuleTable {
  std::string_view variant;
  std::span<const std::string_view> functions;
};

constexpr std::array<ModuleTable, kBuiltinModuleCount> kModuleTables = {{
#define QOR_BUILTIN_MODULE(module, import_name) {#module, k##module##Variants},
#include "qor/interpreter/core/module_functions.def"
}};

}  // namespace

std::string_view builtin_name(BuiltinFunction f) {
  return kBuiltinNames[static_cast<std::size_t>(f)];
}

// A linear, case-sensitive search in which the matching index is itself the code. Unknown text
// gives nothing.
std::optional<BuiltinFunction> builtin_function_from_name(std::string_view text) {
  for (std::size_t i = 0; i < kBuiltinNames.size(); ++i) {
    if (kBuiltinNames[i] == text) return static_cast<BuiltinFunction>(i);
  }
  return std::nullopt;
}

std::string_view type_kind_variant_name(TypeKind k) {
  return kTypeNames[static_cast<std::size_t>(k)].variant;
}

std::string_view Type::name() const {
  // One table row cannot name a particular class or exception, so these two kinds are refused;
  // `write_name` takes the heap and handles them.
  if (kind == TypeKind::Instance || kind == TypeKind::Exception) {
    throw InternalFault(fmt::format("Type::name called on {} (needs the heap)", fmt_debug()));
  }
  return kTypeNames[static_cast<std::size_t>(kind)].python;
}

// Must not call `name()` for an Instance or Exception: that method calls back here to build its
// failure text, and the two would recurse without end.
std::string Type::fmt_debug() const {
  if (kind == TypeKind::Instance) return fmt::format("Instance(HeapId({}))", payload);
  if (kind == TypeKind::Exception) {
    return fmt::format("Exception({})", exc_type_variant_name(exc_type()));
  }
  return std::string(type_kind_variant_name(kind));
}

int ModuleFunction::function_count(BuiltinModule m) {
  return static_cast<int>(kModuleTables[static_cast<std::size_t>(m)].functions.size());
}

std::string_view ModuleFunction::function_variant_name(BuiltinModule m, uint8_t function) {
  const auto& fns = kModuleTables[static_cast<std::size_t>(m)].functions;
  // The bound is the module's own function count, so a code that is valid in one module can be
  // refused in another.
  if (function >= fns.size()) throw InternalFault("ModuleFunction: function code out of range");
  return fns[function];
}

std::string ModuleFunction::fmt_debug() const {
  std::string_view mod = kModuleTables[static_cast<std::size_t>(module)].variant;
  std::string_view fn = function_variant_name(module, function);
  if (is_configured_dataclass()) {
    return fmt::format("{}({}(DataclassOptions {{ eq: {}, frozen: {} }}))", mod, fn, options.eq,
                       options.frozen);
  }
  return fmt::format("{}({})", mod, fn);
}

std::string Builtins::fmt_debug() const {
  switch (kind) {
    case Kind::Function:
      return fmt::format("Function({})", kBuiltinVariants[static_cast<std::size_t>(function)]);
    case Kind::ExcType:
      return fmt::format("ExcType({})", exc_type_variant_name(exc_type));
    case Kind::Type:
      return fmt::format("Type({})", type.fmt_debug());
  }
  return {};
}

// Reverses `Value::builtin`: `a_` holds the member kind and `b_` its code. `u_` matters only for a
// type, where it carries the class id or exception kind.
Builtins Value::as_builtin() const {
  switch (static_cast<Builtins::Kind>(a_)) {
    case Builtins::Kind::Function:
      return Builtins::of_function(static_cast<BuiltinFunction>(b_));
    case Builtins::Kind::ExcType:
      return Builtins::of_exc_type(static_cast<ExcType>(b_));
    case Builtins::Kind::Type:
      return Builtins::of_type(Type{static_cast<TypeKind>(b_), u_});
  }
  throw InternalFault("Value::as_builtin on a corrupt value");
}

ModuleFunction Value::as_module_function() const {
  ModuleFunction f{static_cast<BuiltinModule>(a_), b_, DataclassOptions{}};
  if (f.is_configured_dataclass()) {
    // Bit 0 is eq and bit 1 is frozen, so eq=False with frozen=True is stored as 2. Other
    // functions keep the default options, which lets two results for one function compare equal.
    f.options = DataclassOptions{(c_ & 1) != 0, (c_ & 2) != 0};
  }
  return f;
}

// Reads only the value's own bytes and the static tables, never the heap, so a `Ref` prints its id
// and not its contents.
std::string Value::fmt_debug() const {
  switch (kind_) {
    case ValueKind::Undefined:
      return "Undefined";
    case ValueKind::Ellipsis:
      return "Ellipsis";
    case ValueKind::NotImplemented:
      return "NotImplemented";
    case ValueKind::None:
      return "None";
    case ValueKind::Bool:
      return fmt::format("Bool({})", as_bool());
    case ValueKind::Int:
      return fmt::format("Int({})", as_int());
    case ValueKind::Float:
      return fmt::format("Float({})", as_float());
    case ValueKind::InternString:
      return fmt::format("InternString(StringId({}))", d_);
    case ValueKind::InternBytes:
      return fmt::format("InternBytes(BytesId({}))", d_);
    case ValueKind::InternLongInt:
      return fmt::format("InternLongInt(LongIntId({}))", d_);
    case ValueKind::Builtin:
      return fmt::format("Builtin({})", as_builtin().fmt_debug());
    case ValueKind::ModuleFunction:
      return fmt::format("ModuleFunction({})", as_module_function().fmt_debug());
    case ValueKind::DefFunction:
      return fmt::format("DefFunction(FunctionId({}))", d_);
    case ValueKind::Marker: {
      // The enumerator lookup is made only for ids 1000 to 1497, such as 1084 for `kStdoutMarker`;
      // another id prints as "?".
      std::string_view name = d_ >= 1000 && d_ < 1498
                                  ? static_string_enumerator(static_cast<uint16_t>(d_))
                                  : std::string_view("?");
      return fmt::format("Marker(Marker({}))", name);
    }
    case ValueKind::Property:
      // The text is fixed because `PropertyKind` has a single member; a second one would require
      // reading `as_property()` here.
      return "Property(Os(GetEnviron))";
    case ValueKind::Ref:
      return fmt::format("Ref(HeapId({}))", u_);
  }
  return "?";
}

RunError no_attribute_error_owned(std::string type_name, std::string_view attr) {
  return RunError::exc(ExcType::AttributeError,
                       fmt::format("'{}' object has no attribute '{}'", type_name, attr), true);
}

}  // namespace qor::interp
