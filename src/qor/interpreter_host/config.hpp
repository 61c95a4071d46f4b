#pragma once
// The configuration one run's OS calls are answered under: the virtual root the program sees the
// workspace at, the script name, the protected path patterns, the execution limits and the
// virtual environment. Built once per run and read-only during it.

#include <map>
#include <string>

#include "qor/interpreter_host/budget.hpp"
#include "qor/policy/policy.hpp"

namespace qor::host {

inline constexpr std::string_view kScriptName = "<qor>";

struct OsBridgeConfig {
  // Absolute and in normal form: starts with "/", no trailing "/" unless it is "/", no empty,
  // "." or ".." component. Compared byte for byte with normalised program paths.
  std::string virtual_root;
  std::string script_name;
  policy::ProtectedPatternSet protected_patterns;
  ExecutionLimits limits;
  // Exactly HOME and PWD, in key order.
  std::map<std::string, std::string> environment;

  // The built-in patterns, the default limits, HOME "/home/qor" and PWD the root.
  static OsBridgeConfig create(std::string virtual_root);
};

}  // namespace qor::host
