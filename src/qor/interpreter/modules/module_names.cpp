// One table of names per module, in the order of the module's function numbers.

#include "qor/interpreter/modules/module_names.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "qor/fault.hpp"

namespace qor::interp {

namespace {

// Turns a module function's numeric codes into text for display. The module code selects a row and
// the function code a position within it, so the order of rows and of names is the lookup key, and
// moving an entry silently renames functions. The rows are built once, on first use, and are only
// read after that. The qualified name is joined from the other two lookups.
struct ModuleNames {
  std::string_view module;
  // A view of a backing array, not a container: the array lives as long as the static object
  // initialized from the braces, so a row built as a temporary and copied out would dangle.
  std::initializer_list<std::string_view> functions;
};

const std::array<ModuleNames, kBuiltinModuleCount>& name_tables() {
  // An extra row fails to compile, but a missing one leaves a trailing row with an empty name and
  // no functions.
  static const std::array<ModuleNames, kBuiltinModuleCount> tables{{
      {"asyncio", {"gather", "run"}},
      {"collections", {"namedtuple"}},
      {"json", {"loads", "dumps"}},
      {"math",
       {"floor",  "ceil",     "trunc",    "sqrt",      "isqrt",     "cbrt",      "pow",   "exp",
        "exp2",   "expm1",    "log",      "log1p",     "log2",      "log10",     "fabs",  "isnan",
        "isinf",  "isfinite", "copysign", "isclose",   "nextafter", "ulp",       "sin",   "cos",
        "tan",    "asin",     "acos",     "atan",      "atan2",     "sinh",      "cosh",  "tanh",
        "asinh",  "acosh",    "atanh",    "degrees",   "radians",   "factorial", "gcd",   "lcm",
        "comb",   "perm",     "fmod",     "remainder", "modf",      "frexp",     "ldexp", "gamma",
        "lgamma", "erf",      "erfc"}},
      {"os",
       {"getenv", "listdir", "stat", "mkdir", "makedirs", "remove", "unlink", "rmdir", "rename",
        "replace", "fspath"}},
      {"re",
       {"compile", "search", "match", "fullmatch", "findall", "sub", "split", "finditer",
        "escape"}},
      {"unicodedata", {"category", "name", "lookup", "combining", "normalize", "is_normalized"}},
      {"itertools",
       {"count", "repeat", "pairwise", "compress", "islice", "chain", "cycle", "takewhile",
        "dropwhile", "filterfalse", "starmap"}},
      // The plain decorator, is_dataclass, and the decorator configured with options.
      {"dataclasses", {"dataclass", "is_dataclass", "dataclass"}},
      {"functools", {"reduce"}},
      {"base64",
       {"b64encode",         "b64decode",         "standard_b64encode", "standard_b64decode",
        "urlsafe_b64encode", "urlsafe_b64decode", "b32encode",          "b32decode",
        "b32hexencode",      "b32hexdecode",      "b16encode",          "b16decode",
        "encodebytes",       "decodebytes",       "b85encode",          "b85decode",
        "z85encode",         "z85decode",         "a85encode",          "a85decode"}},
      {"binascii",
       {"hexlify", "unhexlify", "b2a_hex", "a2b_hex", "b2a_base64", "a2b_base64", "crc32"}},
  }};
  return tables;
}

}  // namespace

// For the math row, code 3 gives "sqrt". Names need not be unique: dataclasses codes 0 and 2 both
// give "dataclass", so a name can't be mapped back to a code.
std::string_view module_function_display_name(ModuleFunction f) {
  const auto& fns = name_tables()[static_cast<std::size_t>(f.module)].functions;
  // The pointer indexing below has no bounds check of its own.
  if (f.function >= fns.size()) throw InternalFault("ModuleFunction: function code out of range");
  return fns.begin()[f.function];
}

std::string_view builtin_module_name(BuiltinModule m) {
  return name_tables()[static_cast<std::size_t>(m)].module;
}

// Throws InternalFault for an out-of-range function code, through the display name lookup.
std::string module_function_qualified_name(ModuleFunction f) {
  return fmt::format("{}.{}", builtin_module_name(f.module), module_function_display_name(f));
}

}  // namespace qor::interp
