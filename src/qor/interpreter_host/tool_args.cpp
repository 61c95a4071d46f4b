/*
 * Turns the raw argument lists of a tool call into checked C++ values. bind_tool_args first pairs
 * each given value with a declared parameter, without looking at the value's type; converters such
 * as required_path_arg and int_arg then fetch one value at a time through ToolArgs::get and check
 * it. Bad input from the program travels back as a Python error outcome in the error side of a
 * Step, while InternalFault is thrown for mistakes in a tool's own declaration or lookups.
 */
#include "qor/interpreter_host/tool_args.hpp"

#include <fmt/format.h>

#include "qor/fault.hpp"

namespace qor::host::detail {

namespace plumo = interp::plumo;
using interp::ExcType;
using interp::PlumoObject;

OsCallOutcome type_error(std::string message) {
  return outcome::PythonError{ExcType::TypeError, std::move(message), std::nullopt};
}

OsCallOutcome value_error(std::string message) {
  return outcome::PythonError{ExcType::ValueError, std::move(message), std::nullopt};
}

// The quote character is passed on so that the escaping matches the outer quotes added here.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  interp::append_str_repr_body(out, name, '"');
  out += '"';
  return out;
}

// bind_tool_args has refused a parameter given both ways, so the positional value and the keyword
// slot never compete. A null result therefore means the program left the parameter out; an
// explicit None is a value and comes back non-null.
const PlumoObject* ToolArgs::get(std::string_view name) const {
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (declared[i] != name) continue;
    if (i < positional.size()) return &positional[i];
    return keywords[i];
  }
  throw InternalFault(fmt::format("{}() has no parameter {}", tool, name));
}

// Omitted parameters are not an error here: their slots stay null, and each converter decides
// between a default and an error.
Step<ToolArgs> bind_tool_args(std::string_view tool, std::span<const PlumoObject> args,
                              std::span<const interp::PlumoPair> kwargs,
                              std::span<const std::string_view> declared) {
  // The keyword slots are a fixed array, so a longer declaration could write past its end below.
  if (declared.size() > kMaxToolParameters) throw InternalFault("too many tool parameters");
  if (args.size() > declared.size()) {
    return std::unexpected(type_error(fmt::format("{}() takes at most {} arguments ({} given)",
                                                  tool, declared.size(), args.size())));
  }
  ToolArgs out{tool, args, declared, {}};
  for (const interp::PlumoPair& pair : kwargs) {
    if (!pair.key.is<plumo::Str>()) {
      return std::unexpected(type_error(fmt::format("{}() keywords must be strings", tool)));
    }
    const std::string& key = pair.key.as<plumo::Str>().text;
    std::size_t i = 0;
    while (i < declared.size() && declared[i] != key) ++i;
    if (i == declared.size()) {
      return std::unexpected(
          type_error(fmt::format("{}() got an unexpected keyword argument {}", tool, quoted(key))));
    }
    // Position i is already filled when a positional reached it or an earlier keyword named it. In
    // qor_read("a", path="b") there is one positional and path has i = 0, so 0 < 1 refuses the
    // call.
    if (i < args.size() || out.keywords[i] != nullptr) {
      return std::unexpected(
          type_error(fmt::format("{}() got multiple values for argument {}", tool, quoted(key))));
    }
    out.keywords[i] = &pair.value;
  }
  return out;
}

// The cases follow the order of the alternatives in the value's variant, so adding or moving an
// alternative means renumbering here. Named tuples, exceptions and class instances supply their
// own name; the returned view may point into the value and must not outlive it.
std::string_view python_type_name(const PlumoObject& v) {
  switch (v.data.index()) {
    case 0:
      return "ellipsis";
    case 1:
      return "NotImplementedType";
    case 2:
      return "NoneType";
    case 3:
      return "bool";
    case 4:
    case 5:
      return "int";
    case 6:
      return "float";
    case 7:
      return "str";
    case 8:
      return "bytes";
    case 9:
      return "list";
    case 10:
      return "tuple";
    case 11:
      return v.as<plumo::NamedTuple>().type_name;
    case 12:
      return "dict";
    case 13:
      return "set";
    case 14:
      return "frozenset";
    case 15:
      return "date";
    case 16:
      return "datetime";
    case 17:
      return "time";
    case 18:
      return "timedelta";
    case 19:
      return "timezone";
    case 20:
      return interp::exception_kind_name(v.as<plumo::Exception>().exc_type);
    case 21:
      return "type";
    case 22:
      return "builtin_function_or_method";
    case 23:
      return "PosixPath";
    case 24:
      return "TextIOWrapper";
    case 25:
      return v.as<plumo::ClassInstance>().rec->type.name;
    case 26:
      return "function";
    default:
      return "object";
  }
}

namespace {

OsCallOutcome missing(const ToolArgs& a, std::string_view name) {
  return type_error(fmt::format("{}() missing required argument {}", a.tool, quoted(name)));
}

Step<std::string> path_text(const ToolArgs& a, std::string_view name, const PlumoObject& v) {
  if (v.is<plumo::Str>()) return v.as<plumo::Str>().text;
  if (v.is<plumo::Path>()) return v.as<plumo::Path>().text;
  return std::unexpected(type_error(fmt::format("{}() argument {} must be str or Path, not {}",
                                                a.tool, quoted(name), python_type_name(v))));
}

}  // namespace

Step<std::string> required_path_arg(const ToolArgs& a, std::string_view name) {
  const PlumoObject* v = a.get(name);
  if (v == nullptr) return std::unexpected(missing(a, name));
  return path_text(a, name, *v);
}

// Only an omitted argument selects the root: an explicit None reaches path_text and gives a
// TypeError naming NoneType.
Step<std::string> optional_path_arg(const ToolArgs& a, std::string_view name,
                                    const OsBridgeConfig& config) {
  const PlumoObject* v = a.get(name);
  if (v == nullptr) return config.virtual_root;
  return path_text(a, name, *v);
}

Step<std::string> required_str_arg(const ToolArgs& a, std::string_view name) {
  const PlumoObject* v = a.get(name);
  if (v == nullptr) return std::unexpected(missing(a, name));
  if (v->is<plumo::Str>()) return v->as<plumo::Str>().text;
  return std::unexpected(type_error(fmt::format("{}() argument {} must be str, not {}", a.tool,
                                                quoted(name), python_type_name(*v))));
}

Step<std::uint64_t> int_arg(const ToolArgs& a, std::string_view name, std::uint64_t fallback) {
  const PlumoObject* v = a.get(name);
  if (v == nullptr) return fallback;
  if (!v->is<plumo::Int>()) {
    return std::unexpected(type_error(fmt::format("{}() argument {} must be int, not {}", a.tool,
                                                  quoted(name), python_type_name(*v))));
  }
  std::int64_t n = v->as<plumo::Int>().value;
  // Refused before the cast, which would turn -1 into 18446744073709551615.
  if (n < 0) {
    return std::unexpected(value_error(
        fmt::format("{}() argument {} must be a non-negative integer", a.tool, quoted(name))));
  }
  return static_cast<std::uint64_t>(n);
}

// No truthiness is applied: 1 or None is a TypeError, not true or false.
Step<bool> bool_arg(const ToolArgs& a, std::string_view name, bool fallback) {
  const PlumoObject* v = a.get(name);
  if (v == nullptr) return fallback;
  if (v->is<plumo::Bool>()) return v->as<plumo::Bool>().value;
  return std::unexpected(type_error(fmt::format("{}() argument {} must be bool, not {}", a.tool,
                                                quoted(name), python_type_name(*v))));
}

}  // namespace qor::host::detail
