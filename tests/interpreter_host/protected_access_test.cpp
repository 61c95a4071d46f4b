// The protected-pattern step of the bridge checks every access kind of an operation in one pass
// over the patterns, and refuses exactly as a pass per kind in the operation's order would: the
// first kind that any pattern forbids, with the first such pattern in set order.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter_host/bridge_steps.hpp"
#include "qor/policy/policy.hpp"

namespace qor::host {
namespace {

using policy::access_bit;
using policy::AccessKind;
using policy::ProtectedAccess;

// One pass per kind, in order, through the set's own lookup.
std::optional<ProtectedAccess> per_kind(const policy::ProtectedPatternSet& set,
                                        const vfs::VPath& path,
                                        std::initializer_list<AccessKind> kinds) {
  for (AccessKind kind : kinds) {
    if (auto hit = set.matches(path, kind)) return hit;
  }
  return std::nullopt;
}

std::optional<ProtectedAccess> one_pass(const OsBridgeConfig& config, const vfs::VPath& path,
                                        std::initializer_list<AccessKind> kinds) {
  auto checked = detail::check_access(path, kinds, config);
  if (checked) return std::nullopt;
  return std::get<outcome::ProtectedDenied>(checked.error()).access;
}

policy::ProtectedPattern pattern(const char* text, policy::AccessMask mask) {
  return policy::compile_protected_pattern(text, mask).value();
}

TEST(ProtectedAccessCheck, OnePassRefusesAsAPassPerKindInOrder) {
  const auto create = access_bit(AccessKind::Create);
  const auto modify = access_bit(AccessKind::Modify);
  const auto read = access_bit(AccessKind::ContentRead);
  // In set order an earlier pattern may forbid only the later kind of a pair: the later pattern
  // forbidding the earlier kind must still win.
  OsBridgeConfig custom = OsBridgeConfig::create("/workspace");
  custom.protected_patterns = policy::ProtectedPatternSet({
      pattern("**/*.log", modify),
      pattern("**/out/**", create),
      pattern("a*", modify | read),
      pattern("ab*", create),
      pattern("data/**", read),
      pattern("data/keep", create | modify),
  });
  OsBridgeConfig builtin = OsBridgeConfig::create("/workspace");
  builtin.protected_patterns = policy::builtin_protected_patterns();

  const std::vector<const char*> paths = {"x.log",      "out/x.log",   "a",
                                          "ab",         "abc.log",     "data/keep",
                                          "data/other", "data",        "plain.txt",
                                          ".env",       ".git/config", "sub/.env.local",
                                          "id_rsa",     "k.pem",       ".qor-runtime/commit.lock",
                                          "."};
  // The kinds of open(), reads, writes, deletes and renames; an initializer list cannot outlive
  // its expression, so each row is spelt out where it is used.
  auto compare = [](const OsBridgeConfig& config, const vfs::VPath& path, int row) {
    auto same = [&](std::initializer_list<AccessKind> kinds) {
      auto expected = per_kind(config.protected_patterns, path, kinds);
      EXPECT_EQ(one_pass(config, path, kinds), expected);
      return expected.has_value();
    };
    switch (row) {
      case 0:
        return same({AccessKind::Create, AccessKind::Modify});
      case 1:
        return same({AccessKind::Modify, AccessKind::Create});
      case 2:
        return same({AccessKind::ContentRead});
      case 3:
        return same({AccessKind::ContentRead, AccessKind::Create, AccessKind::Modify});
      case 4:
        return same({AccessKind::Delete});
      default:
        return same({AccessKind::RenameSource});
    }
  };
  std::size_t refusals = 0;
  for (const OsBridgeConfig* config : {&custom, &builtin}) {
    for (const char* text : paths) {
      vfs::VPath path = vfs::VPath::parse(text).value();
      for (int row = 0; row < 6; ++row) {
        SCOPED_TRACE(std::string(text) + " kinds #" + std::to_string(row));
        refusals += compare(*config, path, row);
      }
    }
  }
  EXPECT_GT(refusals, 20u);  // the table exercises refusals, not only passes

  // The rows the order decides, spelt out.
  auto at = [](const char* text) { return vfs::VPath::parse(text).value(); };
  EXPECT_EQ(one_pass(custom, at("abc.log"), {AccessKind::Create, AccessKind::Modify}),
            (ProtectedAccess{"abc.log", "ab*", AccessKind::Create}));
  EXPECT_EQ(one_pass(custom, at("abc.log"), {AccessKind::Modify, AccessKind::Create}),
            (ProtectedAccess{"abc.log", "**/*.log", AccessKind::Modify}));
  EXPECT_EQ(one_pass(custom, at("data/keep"), {AccessKind::Create, AccessKind::Modify}),
            (ProtectedAccess{"data/keep", "data/keep", AccessKind::Create}));
}

}  // namespace
}  // namespace qor::host
