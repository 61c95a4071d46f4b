#pragma once
// math.sqrt, sin and cos of one number computed where the call's operands lie, wherever no error
// can arise; every other call (another function, an argument out of the domain or of another
// kind) is left to the general call, which answers it and raises what it raises.

#include <cmath>
#include <optional>

#include "qor/interpreter/core/value.hpp"

namespace qor::interp {

// A float, or an int converted as the math functions convert it (to the nearest double).
[[gnu::always_inline]] inline std::optional<double> math_as_double(const Value& v) {
  if (v.is(ValueKind::Float)) return v.as_float();
  if (v.is(ValueKind::Int)) return static_cast<double>(v.as_int());
  return std::nullopt;
}

// `code(arg)` for math.sqrt of a number not below zero and math.sin and cos of a finite one;
// nothing for anything else.
[[gnu::always_inline]] inline std::optional<double> math_code_at_once(MathFunctionCode code,
                                                                      const Value& arg) {
  auto x = math_as_double(arg);
  if (!x) return std::nullopt;
  switch (code) {
    case MathFunctionCode::Sqrt:
      if (*x >= 0.0) return std::sqrt(*x);
      break;
    case MathFunctionCode::Sin:
      if (std::isfinite(*x)) return std::sin(*x);
      break;
    case MathFunctionCode::Cos:
      if (std::isfinite(*x)) return std::cos(*x);
      break;
    default:
      break;
  }
  return std::nullopt;
}

[[gnu::always_inline]] inline std::optional<double> math_at_once(ModuleFunction f,
                                                                 const Value& arg) {
  if (f.module != BuiltinModule::Math) return std::nullopt;
  return math_code_at_once(static_cast<MathFunctionCode>(f.function), arg);
}

// `math_at_once` for a module member value `fn`, told apart by its bits alone: nothing unless
// it is math.sqrt, sin or cos.
[[gnu::always_inline]] inline std::optional<double> math_value_at_once(const Value& fn,
                                                                       const Value& arg) {
  constexpr auto math = [](MathFunctionCode c) {
    return Value::module_function({BuiltinModule::Math, static_cast<uint8_t>(c)});
  };
  for (MathFunctionCode c :
       {MathFunctionCode::Sqrt, MathFunctionCode::Sin, MathFunctionCode::Cos}) {
    if (fn.bits_equal(math(c))) return math_code_at_once(c, arg);
  }
  return std::nullopt;
}

}  // namespace qor::interp
