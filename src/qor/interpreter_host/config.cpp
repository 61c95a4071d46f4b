/*
 * Builds a run's default configuration from its virtual root, which is taken as given.
 */
#include "qor/interpreter_host/config.hpp"

namespace qor::host {

OsBridgeConfig OsBridgeConfig::create(std::string virtual_root) {
  OsBridgeConfig c;
  c.environment = {{"HOME", "/home/qor"}, {"PWD", virtual_root}};
  // Moved only after PWD has copied it.
  c.virtual_root = std::move(virtual_root);
  c.script_name = std::string(kScriptName);
  c.protected_patterns = policy::builtin_protected_patterns();
  return c;
}

}  // namespace qor::host
