#pragma once
// The store's file formats written out byte by byte, independently of the code under test, with
// BLAKE3 checksums from b3sum.

#include <cstdint>
#include <optional>
#include <string>

#include "store/store_fixture.hpp"
#include "support/b3sum.hpp"

namespace qor::store::testing {

inline std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string b3(const std::string& bytes) {
  return hex_bytes(qor::testing::b3sum_hex(bytes));
}

inline std::string filled(char c, std::size_t n = 32) { return std::string(n, c); }

// One control slot: generation, index byte, checksum of the two.
inline std::string control_slot(std::uint64_t generation, std::uint8_t index) {
  std::string head = le64(generation) + std::string(1, static_cast<char>(index));
  return head + b3(head);
}

inline std::string control_file(const std::string& slot0, const std::string& slot1) {
  return "QORCT001" + slot0 + slot1;
}

struct GrantBytes {
  std::string principal;
  std::uint64_t issued;
  std::uint64_t expires;
};

// A current-form record body.
inline std::string record_body(const std::string& id, const std::string& base, std::uint8_t tag,
                               const std::optional<std::string>& artifact,
                               const std::optional<GrantBytes>& grant) {
  std::string b = id + base + std::string(1, static_cast<char>(tag));
  b += artifact ? "\x01" + *artifact : std::string(1, '\0');
  if (grant) {
    b += "\x01" + grant->principal + le64(grant->issued) + le64(grant->expires);
  } else {
    b += std::string(1, '\0');
  }
  return b;
}

// A legacy-form body: no artifact, approval flag at 65.
inline std::string legacy_body(const std::string& id, const std::string& base, std::uint8_t tag,
                               const std::optional<GrantBytes>& grant) {
  std::string b = id + base + std::string(1, static_cast<char>(tag));
  if (grant) {
    b += "\x01" + grant->principal + le64(grant->issued) + le64(grant->expires);
  } else {
    b += std::string(1, '\0');
  }
  return b;
}

inline std::string frame(const std::string& body) {
  return le32(static_cast<std::uint32_t>(body.size())) + body + b3(body);
}

}  // namespace qor::store::testing
