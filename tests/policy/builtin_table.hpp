#pragma once
// The built-in protected patterns in set order with their masks, written out by hand: "*" (0x2A)
// sorts before "." (0x2E), "." before "/" (0x2F), and "-" (0x2D) before "/".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qor::policy::testing {

inline const std::vector<std::pair<std::string, std::uint16_t>>& builtin_rows() {
  static const std::vector<std::pair<std::string, std::uint16_t>> rows = {
      {"**/*.key", 255},
      {"**/*.pem", 255},
      {"**/*_credentials.json", 255},
      {"**/.env", 255},
      {"**/.env.*", 255},
      {"**/.env.*/**", 255},
      {"**/.env/**", 255},
      {"**/.git/**", 248},
      {"**/.qor-runtime-owner", 255},
      {"**/.qor-runtime/**", 255},
      {"**/.ssh/**", 255},
      {"**/credentials.json", 255},
      {"**/id_rsa", 255},
      {"**/id_rsa.pub", 255},
      {"**/secrets/**", 255},
      {"*.key", 255},
      {"*.pem", 255},
      {".env", 255},
      {".env.*", 255},
      {".env.*/**", 255},
      {".env/**", 255},
      {".git", 248},
      {".git/**", 248},
      {".qor-runtime", 255},
      {".qor-runtime-owner", 255},
      {".qor-runtime/**", 255},
  };
  return rows;
}

}  // namespace qor::policy::testing
