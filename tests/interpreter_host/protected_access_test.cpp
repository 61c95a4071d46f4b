// The protected-pattern step of the bridge checks every access kind of an operation in one pass
// over the patterns, and refuses exactly as a pass per kind in the operation's order would: the
// first kind that any pattern forbids, with the first such pattern in set order. The run's memo
// of its last allowed access answers only the same question again.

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

// Through the run's memo, each check in turn gives what a check without it gives, while the
// question changes in each of its parts: the path, the kinds, and the pattern set. A repeated
// allowed access is answered from the memo, a repeated refusal is refused again.
TEST(ProtectedAccessCheck, TheRunsMemoAnswersOnlyTheSameQuestion) {
  const auto create = access_bit(AccessKind::Create);
  const auto modify = access_bit(AccessKind::Modify);
  const auto read = access_bit(AccessKind::ContentRead);
  OsBridgeConfig custom = OsBridgeConfig::create("/workspace");
  custom.protected_patterns = policy::ProtectedPatternSet({
      pattern("data/**", read),
      pattern("data/keep", create | modify),
      pattern("ab*", create),
  });
  OsBridgeConfig builtin = OsBridgeConfig::create("/workspace");
  builtin.protected_patterns = policy::builtin_protected_patterns();
  enum Kinds { Write, Read, Delete };
  struct Row {
    const OsBridgeConfig* config;
    const char* path;
    Kinds kinds;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {&custom, "data/other", Write, true},
      {&custom, "data/other", Write, true},  // from the memo
      {&custom, "data/other", Read, false},  // other kinds
      {&custom, "data/other", Write, true},
      {&custom, "data/keep", Write, false},  // another path
      {&custom, "data/keep", Write, false},  // a refusal is not kept
      {&custom, "data/othe", Write, true},   // a prefix of the kept path
      {&custom, "data/other", Write, true},  // the kept path extends it
      {&custom, "abc", Read, true},
      {&custom, "abc", Write, false},
      {&custom, ".git/config", Write, true},
      {&builtin, ".git/config", Write, false},  // another pattern set
      {&builtin, ".git/config", Read, true},
      {&custom, ".git/config", Read, true},
      {&builtin, ".git/config", Write, false},
      {&builtin, "notes.txt", Write, true},
      {&builtin, "notes.txt", Delete, true},
      {&builtin, ".env", Delete, false},
      {&custom, ".env", Delete, true},
      {&builtin, ".env", Delete, false},
  };
  auto check = [](const OsBridgeConfig& config, const vfs::VPath& path, Kinds kinds,
                  RunBudget* budget) {
    auto run = [&](std::initializer_list<AccessKind> list) {
      return budget ? detail::check_access(path, list, config, *budget)
                    : detail::check_access(path, list, config);
    };
    auto checked = kinds == Write  ? run({AccessKind::Create, AccessKind::Modify})
                   : kinds == Read ? run({AccessKind::ContentRead})
                                   : run({AccessKind::Delete});
    std::optional<ProtectedAccess> denied;
    if (!checked) denied = std::get<outcome::ProtectedDenied>(checked.error()).access;
    return denied;
  };
  RunBudget budget(custom.limits);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + row.path);
    vfs::VPath path = vfs::VPath::parse(row.path).value();
    auto with_memo = check(*row.config, path, row.kinds, &budget);
    EXPECT_EQ(with_memo, check(*row.config, path, row.kinds, nullptr));
    EXPECT_EQ(!with_memo.has_value(), row.allowed);
  }
  // The memo holds the last allowed access.
  EXPECT_EQ(budget.last_allowed_access.path, ".env");
  EXPECT_EQ(budget.last_allowed_access.patterns, &custom.protected_patterns);
  EXPECT_EQ(budget.last_allowed_access.kinds, access_bit(AccessKind::Delete));
}

}  // namespace
}  // namespace qor::host
