/*
 * Resolves a name to a builtin value by trying the builtin functions, then a fixed table of types,
 * then the exception kinds. The first match wins, and an unknown name gives the undefined value,
 * not an error.
 */
#include "qor/interpreter/prepare/builtin_names.hpp"

#include <utility>

namespace qor::interp {

Value builtin_from_name(std::string_view name) {
  if (auto f = builtin_function_from_name(name)) return Value::builtin(Builtins::of_function(*f));
  static constexpr std::pair<std::string_view, TypeKind> kTypes[] = {
      {"bool", TypeKind::Bool},     {"int", TypeKind::Int},
      {"float", TypeKind::Float},   {"str", TypeKind::Str},
      {"bytes", TypeKind::Bytes},   {"list", TypeKind::List},
      {"tuple", TypeKind::Tuple},   {"dict", TypeKind::Dict},
      {"set", TypeKind::Set},       {"frozenset", TypeKind::FrozenSet},
      {"range", TypeKind::Range},   {"slice", TypeKind::Slice},
      {"object", TypeKind::Object}, {"property", TypeKind::Property},
      {"iter", TypeKind::Iterator},
  };
  for (const auto& [text, kind] : kTypes)
    if (text == name) return Value::builtin(Builtins::of_type(Type::of(kind)));
  // The loop relies on the exception kinds being numbered from 0 to kExcTypeCount - 1 without
  // gaps.
  for (int i = 0; i < kExcTypeCount; ++i) {
    auto kind = static_cast<ExcType>(i);
    if (exception_kind_name(kind) == name) return Value::builtin(Builtins::of_exc_type(kind));
  }
  return Value::undefined();
}

}  // namespace qor::interp
