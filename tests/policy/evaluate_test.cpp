/*
 * Checks how a policy turns a finished set of changes into a decision, a set of counts and the
 * policy digest. Tests describe changes through a small builder, which sorts them into a canonical
 * diff, fabricates a matching effect log and passes both to the evaluator along with any refused
 * accesses and the size of the base tree. Threshold tests read their limits from the policy under
 * test and probe the values on both sides of each one. The others pin the precedence of denials,
 * the meaning of each risk flag, the ratio arithmetic and the stable tags and texts.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qor/fault.hpp"
#include "qor/policy/policy.hpp"

namespace qor::policy {
namespace {

using K = vfs::ChangeKind;
using R = RiskFlag;
using vfs::NodeKind;
using vfs::NodeState;

// Repeats one letter over the whole digest instead of hashing anything, so a test picks content
// identity and size independently. Two states with different letters differ in content even when
// their sizes are equal.
vfs::Digest digest_of(char c) {
  std::array<std::uint8_t, vfs::Digest::kSize> bytes;
  bytes.fill(static_cast<std::uint8_t>(c));
  return vfs::Digest(bytes);
}

// A file state; states with equal `content` letters and sizes have the same content.
NodeState file(std::uint64_t size, std::uint32_t mode = 0644, char content = 'f') {
  // The default mode 0644 has no execute bit, so a file raises the executable flag only when a
  // test passes another mode.
  return {NodeKind::File, size, mode, vfs::NodeContent::blob(digest_of(content))};
}
// The mode 0777 carries execute bits on purpose: the cases that expect only a symlink flag would
// fail if links were judged by their mode.
NodeState link(std::uint64_t size) {
  return {NodeKind::Symlink, size, 0777, vfs::NodeContent::blob(digest_of('l'))};
}
// Size 0 and empty content mean a directory adds a touched path but nothing to the changed bytes.
NodeState directory(std::uint32_t mode) { return {NodeKind::Directory, 0, mode, {}}; }

// A change list kept as plain data, turned into a checked canonical diff (sorted by path) and an
// effect log when evaluated.
class ChangeSet {
 public:
  // Only records the change. Whether the kind fits the two states is not looked at until diff()
  // builds the canonical diff, so a bad combination shows up at evaluation, not at this call.
  ChangeSet& add(std::string path, K kind, std::optional<NodeState> before,
                 std::optional<NodeState> after) {
    changes_.push_back({std::move(path), kind, std::move(before), std::move(after)});
    return *this;
  }
  // The default file is empty, so large numbers of creations can reach the path thresholds without
  // moving the byte count.
  ChangeSet& create(std::string path, NodeState after = file(0)) {
    return add(std::move(path), K::Create, std::nullopt, std::move(after));
  }
  // Deletes an empty file by default, which still counts as a deletion; the size matters only for
  // the changed bytes.
  ChangeSet& remove(std::string path, NodeState before = file(0)) {
    return add(std::move(path), K::Delete, std::move(before), std::nullopt);
  }
  // `count` zero-byte files "<prefix>00000", "<prefix>00001", ...
  ChangeSet& create_many(const std::string& prefix, std::uint64_t count) {
    // Five-digit padding makes the sorted order match the numeric order for up to 100000 entries,
    // and the index keeps the paths distinct. Two calls on one set need different prefixes, or
    // their paths would collide.
    for (std::uint64_t i = 0; i < count; ++i) create(fmt::format("{}{:05}", prefix, i));
    return *this;
  }
  ChangeSet& remove_many(const std::string& prefix, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) remove(fmt::format("{}{:05}", prefix, i));
    return *this;
  }
  // Rename effects in the log (besides reads, which the policy does not count).
  ChangeSet& renames(std::uint64_t count) {
    // Sets the number rather than adding to it, so a second call replaces the first. It touches
    // the effect log only: a test that models a whole rename must also add the delete and the
    // create itself.
    renames_ = count;
    return *this;
  }

  // Works on copies of the recorded changes, so one set can be evaluated several times under
  // different policies, baselines or refusals.
  vfs::CanonicalDiff diff() const {
    std::vector<vfs::CanonicalChange> changes;
    for (const auto& c : changes_) {
      changes.push_back({vfs::VPath::parse(c.path).value(), c.kind, c.before, c.after});
    }
    // Tests add changes in whatever order reads best, such as "f00000" before ".env", while the
    // diff is ordered by path. This order also decides which protected change is reported first.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    return vfs::CanonicalDiff::from_changes(std::move(changes)).value();
  }

  vfs::EffectLog effects() const {
    vfs::EffectLog log;
    // The sequence number is the log size before the push, so entries are numbered 0, 1, 2 and so
    // on without gaps.
    auto record = [&log](vfs::EffectOperation op) {
      log.push_back({log.size(), vfs::EffectOrigin::PlumoOsCall, std::move(op)});
    };
    // The log holds this read even when nothing changed, so an empty change set is still judged
    // against a log with an entry in it.
    record(vfs::EffectOperation::content_read(vfs::VPath::parse("r").value(), digest_of('r')));
    for (std::uint64_t i = 0; i < renames_; ++i) {
      record(vfs::EffectOperation::rename(vfs::VPath::parse(fmt::format("from{}", i)).value(),
                                          vfs::VPath::parse(fmt::format("to{}", i)).value(),
                                          file(1)));
      // A read after each rename separates the number of renames from the length of the log:
      // renames(2) gives five entries, of which two must be counted.
      record(vfs::EffectOperation::metadata_read(vfs::VPath::parse("r").value(), std::nullopt));
    }
    return log;
  }

  // The default baseline of 1 is a base holding only its root, for which the delete ratio is 0.
  // Tests that care about the ratio have to pass a baseline, and that number includes the root.
  PolicyEvaluation evaluate(const Policy& policy, std::uint64_t baseline_nodes = 1,
                            const std::vector<ProtectedAccess>& refused = {}) const {
    vfs::CanonicalDiff d = diff();
    vfs::EffectLog log = effects();
    return evaluate_policy(policy, {d, log, refused, baseline_nodes});
  }

 private:
  struct Change {
    std::string path;
    K kind;
    std::optional<NodeState> before, after;
  };
  std::vector<Change> changes_;
  std::uint64_t renames_ = 0;
};

// Callers list the flags in the order of the enumeration, which is the order the evaluator reports
// them in.
PolicyDecision pending(std::vector<RiskFlag> flags) {
  return PolicyDecision::pending_approval(std::move(flags));
}
// Takes the limit first and the observed value second; both are part of the decision that gets
// compared, so swapping them fails a test.
PolicyDecision limit(DenyReason reason, std::uint64_t limit, std::uint64_t observed) {
  return PolicyDecision::denied_limit(reason, limit, observed);
}

// The boundary tests run over these profiles and take the numbers from each policy, so a changed
// threshold is still tested exactly at its edge.
const PolicyProfile kProfiles[] = {PolicyProfile::Balanced, PolicyProfile::Strict,
                                   PolicyProfile::Paranoid};

// The two thresholds treat equality differently: reaching the escalation value already needs
// approval, while the denial value itself is still allowed. With Balanced, 50000 paths are pending
// and 50001 are denied with 50001 as the observed count.
TEST(PolicyThresholdBoundaries, TouchedPaths) {
  for (PolicyProfile profile : kProfiles) {
    SCOPED_TRACE(profile_name(profile));
    const Policy policy = policy_for_profile(profile);
    const PolicyThresholds& t = policy.thresholds;
    struct Case {
      std::uint64_t changes;
      PolicyDecision decision;
    } cases[] = {
        {t.escalate_touched_paths - 1, PolicyDecision::auto_approved()},
        {t.escalate_touched_paths, pending({R::LargeTouchedSet})},
        {t.deny_touched_paths, pending({R::LargeTouchedSet})},
        {t.deny_touched_paths + 1,
         limit(DenyReason::TouchedPathLimit, t.deny_touched_paths, t.deny_touched_paths + 1)},
    };
    for (const auto& c : cases) {
      // Empty plain files raise no flag of their own, so the number of paths alone decides the
      // outcome.
      PolicyEvaluation e = ChangeSet().create_many("f", c.changes).evaluate(policy);
      EXPECT_EQ(e.decision, c.decision) << c.changes << " changes";
      EXPECT_EQ(e.metrics.touched_paths, c.changes);
      EXPECT_EQ(e.metrics.created_paths, c.changes);
    }
  }
}

// The edges behave as for touched paths: the escalation value is inclusive and the denial value is
// the last one not denied.
TEST(PolicyThresholdBoundaries, ChangedBytes) {
  for (PolicyProfile profile : kProfiles) {
    SCOPED_TRACE(profile_name(profile));
    const Policy policy = policy_for_profile(profile);
    const PolicyThresholds& t = policy.thresholds;
    struct Case {
      std::uint64_t bytes;
      PolicyDecision decision;
    } cases[] = {
        {t.escalate_changed_bytes - 1, PolicyDecision::auto_approved()},
        {t.escalate_changed_bytes, pending({R::LargeByteChange})},
        {t.deny_changed_bytes, pending({R::LargeByteChange})},
        {t.deny_changed_bytes + 1,
         limit(DenyReason::ChangedByteLimit, t.deny_changed_bytes, t.deny_changed_bytes + 1)},
    };
    for (const auto& c : cases) {
      // One modification: before and after sizes both count.
      std::uint64_t before = c.bytes / 2;
      // An even total gives both states the same size, so the different letters are what makes
      // this a content change. For Balanced's first denied total, 1073741825, the halves are
      // 536870912 and 536870913. The after size is never zero here, which would count as a
      // deletion.
      PolicyEvaluation e =
          ChangeSet()
              .add("big.bin", K::Modify, file(before, 0644, 'b'), file(c.bytes - before, 0644, 'a'))
              .evaluate(policy);
      EXPECT_EQ(e.decision, c.decision) << c.bytes << " bytes";
      EXPECT_EQ(e.metrics.changed_bytes, c.bytes);
      EXPECT_EQ(e.metrics.modified_paths, 1u);
    }
  }
  // Balanced raises the flag at exactly 64 MiB, not one byte below.
  const Policy balanced = builtin_policy_thresholds();
  EXPECT_EQ(ChangeSet().create("a", file(64u << 20)).evaluate(balanced).decision,
            pending({R::LargeByteChange}));
  EXPECT_EQ(ChangeSet().create("a", file((64u << 20) - 1)).evaluate(balanced).decision,
            PolicyDecision::auto_approved());
}

// Tests the absolute deletion limit and the ratio limit apart from each other. That works only
// while three times the ratio minimum stays within the deletion limit, because the deletion limit
// is checked before the ratio and would otherwise be the reason reported.
TEST(PolicyThresholdBoundaries, DeletedPathsAndRatio) {
  for (PolicyProfile profile : kProfiles) {
    SCOPED_TRACE(profile_name(profile));
    const Policy policy = policy_for_profile(profile);
    const PolicyThresholds& t = policy.thresholds;
    // Three times the ratio minimum, against a base sized so that the ratio lands exactly on
    // the limit (the divisor excludes the root).
    const std::uint64_t d = 3 * t.delete_ratio_minimum_paths;
    // With Balanced's 7500 bps and a minimum of m, d is 3m and the base is 4m + 1 nodes. Without
    // the root that is 3m of 4m, exactly 7500 bps.
    const std::uint64_t at_limit_base = d * 10000 / t.deny_delete_ratio_bps + 1;
    // With a remainder, the division above would round the base down and the ratio could land
    // above the limit, so the case would no longer test equality.
    ASSERT_EQ(d * 10000 % t.deny_delete_ratio_bps, 0u);
    // Ten times the deletion limit keeps the ratio near 1000 bps, so the ratio cannot be what
    // denies these cases. For Balanced, 10001 deletions against 100000 nodes give 1000 bps after
    // truncation.
    const std::uint64_t roomy_base = 10 * t.deny_deleted_paths + 1;
    const auto roomy_ratio = [&](std::uint64_t deletions) {
      return static_cast<std::uint16_t>(deletions * 10000 / (roomy_base - 1));
    };
    // The deletion limit is exclusive but the ratio limit is inclusive: landing exactly on it is
    // denied, and one more base node brings the ratio under it. Below the minimum number of
    // deletions the ratio is still reported but cannot deny, so losing every node at 10000 bps is
    // merely pending.
    struct Case {
      const char* what;
      std::uint64_t deletions, baseline;
      PolicyDecision decision;
      std::uint16_t ratio;
    } cases[] = {
        {"at the deletion limit", t.deny_deleted_paths, roomy_base, pending({R::Deletion}),
         roomy_ratio(t.deny_deleted_paths)},
        {"over the deletion limit", t.deny_deleted_paths + 1, roomy_base,
         limit(DenyReason::DeletePathLimit, t.deny_deleted_paths, t.deny_deleted_paths + 1),
         roomy_ratio(t.deny_deleted_paths + 1)},
        {"ratio at the limit", d, at_limit_base,
         limit(DenyReason::DeleteRatioLimit, t.deny_delete_ratio_bps, t.deny_delete_ratio_bps),
         t.deny_delete_ratio_bps},
        {"ratio just under the limit", d, at_limit_base + 1, pending({R::Deletion}),
         static_cast<std::uint16_t>(d * 10000 / at_limit_base)},
        {"everything deleted, one under the minimum", t.delete_ratio_minimum_paths - 1,
         t.delete_ratio_minimum_paths, pending({R::Deletion}), 10000},
        {"everything deleted, at the minimum", t.delete_ratio_minimum_paths,
         t.delete_ratio_minimum_paths + 1,
         limit(DenyReason::DeleteRatioLimit, t.deny_delete_ratio_bps, 10000), 10000},
    };
    for (const auto& c : cases) {
      // Keep the touched-set flag out of the way: deletions alone may exceed its threshold.
      PolicyEvaluation e = ChangeSet().remove_many("d", c.deletions).evaluate(policy, c.baseline);
      PolicyDecision expected = c.decision;
      // A denial carries no risk flags, so only pending expectations need the extra one. The
      // comparison is inclusive, as the escalation threshold is.
      if (expected.kind() == DecisionKind::PendingApproval &&
          c.deletions >= t.escalate_touched_paths) {
        expected = pending({R::Deletion, R::LargeTouchedSet});
      }
      EXPECT_EQ(e.decision, expected) << c.what;
      EXPECT_EQ(e.metrics.deleted_paths, c.deletions) << c.what;
      EXPECT_EQ(e.metrics.delete_ratio_bps, c.ratio) << c.what;
    }
  }
}

TEST(PolicyThresholdBoundaries, BalancedDeleteRatioExamples) {
  const Policy balanced = builtin_policy_thresholds();
  // 100 of 133 base nodes besides the root: 7518 bps.
  PolicyEvaluation hundred = ChangeSet().remove_many("n", 100).evaluate(balanced, 134);
  EXPECT_EQ(hundred.metrics.delete_ratio_bps, 7518);
  EXPECT_EQ(hundred.decision, limit(DenyReason::DeleteRatioLimit, 7500, 7518));
  // 990000 / 133 is 7443.6, cut to 7443. One deletion fewer on the same base therefore falls below
  // the 7500 limit and needs approval instead of being denied.
  PolicyEvaluation ninety_nine = ChangeSet().remove_many("n", 99).evaluate(balanced, 134);
  EXPECT_EQ(ninety_nine.metrics.delete_ratio_bps, 7443);
  EXPECT_EQ(ninety_nine.decision, pending({R::Deletion}));
}

// A file modified from some bytes to none is as lost as a deleted one: it counts with the
// deletions for the deletion limit, the ratio and the flag, though `deleted_paths` and
// `modified_paths` still count the diff's own kinds.
TEST(PolicyThresholdBoundaries, EmptiedFilesCountAsDeletions) {
  // Each file goes from 7 bytes to none under a different letter, so it is a real content change.
  // Callers use a prefix other than that of their deletions to keep the paths distinct.
  const auto truncate_many = [](ChangeSet& set, const std::string& prefix, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      set.add(fmt::format("{}{:05}", prefix, i), K::Modify, file(7, 0644, 'x'), file(0, 0644, 'e'));
    }
  };
  for (PolicyProfile profile : kProfiles) {
    SCOPED_TRACE(profile_name(profile));
    const Policy policy = policy_for_profile(profile);
    const PolicyThresholds& t = policy.thresholds;
    // Each mix of deletions and truncations is judged as that many deletions.
    struct Case {
      // The baseline includes the root. The second and third rows both lose 200 of 251 nodes, 7968
      // bps, with and without real deletions. The last two rows both lose one more than the
      // deletion limit on a base large enough to keep the ratio near 100 bps; in the last one
      // neither kind exceeds the limit alone.
      std::uint64_t deletions, truncations, baseline;
    } cases[] = {
        {0, 1, 251},
        {0, 200, 252},
        {100, 100, 252},
        {0, t.delete_ratio_minimum_paths, t.delete_ratio_minimum_paths + 1},
        {0, t.deny_deleted_paths + 1, 100 * t.deny_deleted_paths},
        {1, t.deny_deleted_paths, 100 * t.deny_deleted_paths},
    };
    for (const auto& c : cases) {
      const std::uint64_t lost = c.deletions + c.truncations;
      SCOPED_TRACE(
          fmt::format("{} deleted, {} emptied of {}", c.deletions, c.truncations, c.baseline));
      // Evaluates the mix next to a set that really deletes the same number of files, so the
      // expected result comes from the deletion rules and not from a second copy of the
      // thresholds.
      ChangeSet mixed;
      mixed.remove_many("d", c.deletions);
      truncate_many(mixed, "t", c.truncations);
      ChangeSet deleted;
      deleted.remove_many("d", lost);
      PolicyEvaluation e = mixed.evaluate(policy, c.baseline);
      PolicyEvaluation reference = deleted.evaluate(policy, c.baseline);
      // A denial is compared whole, including its observed value, so emptied files must be part of
      // the number reported. With Balanced, 1 deletion and 10000 truncations must be reported as
      // 10001.
      if (reference.decision.kind() == DecisionKind::Denied) {
        EXPECT_EQ(e.decision, reference.decision);
      } else {
        // Only the byte counts differ, and those stay far below the byte thresholds.
        EXPECT_EQ(e.decision.kind(), DecisionKind::PendingApproval);
        EXPECT_EQ(e.decision.risk_flags(), reference.decision.risk_flags());
      }
      EXPECT_EQ(e.metrics.delete_ratio_bps, reference.metrics.delete_ratio_bps);
      // These two counts keep following the kind of each change, so they differ from the reference
      // although the ratio is the same.
      EXPECT_EQ(e.metrics.deleted_paths, c.deletions);
      EXPECT_EQ(e.metrics.modified_paths, c.truncations);
    }
  }
}

TEST(PolicyThresholdBoundaries, OnlyEmptyingANonEmptyFileCountsAsDeletion) {
  const Policy balanced = builtin_policy_thresholds();
  // The rule needs a regular file on both sides, a size above zero before and zero after. The link
  // row drops from 5 to 0 bytes and is still no deletion, and a file cut to one byte keeps
  // something, so it is not lost either.
  struct Case {
    const char* what;
    K kind;
    NodeState before, after;
    std::vector<RiskFlag> flags;  // empty: auto-approved
  } cases[] = {
      {"emptied", K::Modify, file(5), file(0, 0644, 'e'), {R::Deletion}},
      {"emptied and made executable",
       K::Modify,
       file(5),
       file(0, 0755, 'e'),
       {R::Deletion, R::ExecutableChange}},
      {"shortened to one byte", K::Modify, file(5), file(1, 0644, 'o'), {}},
      {"an empty file's mode changed",
       K::MetadataChange,
       file(0, 0644, 'e'),
       file(0, 0600, 'e'),
       {}},
      {"an empty file grown", K::Modify, file(0, 0644, 'e'), file(3), {}},
      {"a link retargeted",
       K::Modify,
       link(5),
       NodeState{NodeKind::Symlink, 0, 0777, vfs::NodeContent::blob(digest_of('m'))},
       {R::SymlinkChange}},
  };
  for (const auto& c : cases) {
    // A baseline of 2 leaves one node besides the root, so a single counted loss shows as 10000
    // bps and anything else as 0. One loss is too few for the ratio to deny, which is why the
    // emptied rows stay pending.
    PolicyEvaluation e = ChangeSet().add("f", c.kind, c.before, c.after).evaluate(balanced, 2);
    if (c.flags.empty()) {
      EXPECT_EQ(e.decision, PolicyDecision::auto_approved()) << c.what;
    } else {
      EXPECT_EQ(e.decision, pending(c.flags)) << c.what;
    }
    // Relies on the rows listing the deletion flag first when they have it.
    const bool counted = !c.flags.empty() && c.flags.front() == R::Deletion;
    EXPECT_EQ(e.metrics.delete_ratio_bps, counted ? 10000 : 0) << c.what;
    EXPECT_EQ(e.metrics.deleted_paths, 0u) << c.what;
  }
}

// Calls the ratio function directly to reach inputs that no diff could hold.
TEST(DeleteRatio, EdgesOfTheArithmetic) {
  struct Case {
    // Baselines 0 and 1 leave no nodes besides the root, so neither may lead to an underflow or a
    // division by zero. In the last row the product with 10000 exceeds 64 bits: held at the
    // maximum and divided by the maximum less one it gives 1, whereas a wrapped product of 8384
    // would give 0.
    std::uint64_t deleted, baseline;
    std::uint16_t ratio;
  } cases[] = {
      {0, 0, 0},
      {5, 1, 0},  // a workspace holding only its root
      {1, 2, 10000},
      {5, 2, 10000},  // capped
      {1, 3, 5000},
      {1, 10002, 0},                                          // integer division
      {std::numeric_limits<std::uint64_t>::max(), 3, 10000},  // saturating product
      {std::numeric_limits<std::uint64_t>::max() / 10000 + 1,
       std::numeric_limits<std::uint64_t>::max(), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delete_ratio_bps(c.deleted, c.baseline), c.ratio) << c.deleted << "/" << c.baseline;
  }
}

// Each step breaks several rules at once and then drops the strongest, so the reason reported
// shows which rule is checked first.
TEST(PolicyDecisionOrder, DenialsInTheirOrder) {
  const Policy balanced = builtin_policy_thresholds();
  const ProtectedAccess refused{".env", "**/.env", AccessKind::ContentRead};
  const ProtectedAccess second{"id_rsa", "**/id_rsa", AccessKind::ContentRead};

  // A refused access denies even an empty diff, and the first refusal is reported.
  PolicyEvaluation read_only = ChangeSet().evaluate(balanced, 10, {refused, second});
  EXPECT_EQ(read_only.decision,
            PolicyDecision::denied_access(DenyReason::ProtectedAccessAttempt, refused));
  EXPECT_EQ(read_only.decision.text(), "protected_access_attempt");

  // A refused access outranks a protected change, which outranks every limit.
  ChangeSet protected_and_big;
  // This adds up to 50003 touched paths and 2 GiB, beyond both Balanced limits, plus one protected
  // path. The unsigned literal matters: 2u << 30 is 2147483648, which does not fit a signed 32-bit
  // int.
  protected_and_big.create_many("f", 50001).create(".env").create("z", file(2u << 30));
  EXPECT_EQ(protected_and_big.evaluate(balanced, 10, {second}).decision,
            PolicyDecision::denied_access(DenyReason::ProtectedAccessAttempt, second));
  // The same set without a refusal falls through to the protected path, still ahead of the path
  // and byte limits.
  PolicyEvaluation mutation = protected_and_big.evaluate(balanced, 10);
  EXPECT_EQ(mutation.decision,
            PolicyDecision::denied_access(DenyReason::ProtectedMutation,
                                          {".env", "**/.env", AccessKind::Create}));
  // The counts are computed whatever the decision.
  EXPECT_EQ(mutation.metrics.touched_paths, 50003u);
  EXPECT_EQ(mutation.metrics.changed_bytes, 2u << 30);
  EXPECT_EQ(mutation.digest, balanced.digest);

  // Touched paths before bytes before deletions before the ratio.
  ChangeSet all_limits;
  // All four limits are broken: 50002 paths, 2 GiB, 10001 deletions and a ratio of 10000 bps, as
  // the baseline has 10001 nodes besides the root. The next two sets drop the path excess and then
  // the byte excess, while the ratio stays over its limit throughout.
  all_limits.remove_many("d", 10001).create_many("f", 40000).create("z", file(2u << 30));
  EXPECT_EQ(all_limits.evaluate(balanced, 10002).decision,
            limit(DenyReason::TouchedPathLimit, 50000, 50002));
  ChangeSet bytes_and_deletes;
  bytes_and_deletes.remove_many("d", 10001).create("z", file(2u << 30));
  EXPECT_EQ(bytes_and_deletes.evaluate(balanced, 10002).decision,
            limit(DenyReason::ChangedByteLimit, 1u << 30, (2u << 30)));
  EXPECT_EQ(ChangeSet().remove_many("d", 10001).evaluate(balanced, 10002).decision,
            limit(DenyReason::DeletePathLimit, 10000, 10001));
}

TEST(PolicyDecisionOrder, ProtectedChangesUseTheChangeKindsAccess) {
  const Policy balanced = builtin_policy_thresholds();
  struct Case {
    const char* path;
    // A metadata change is reported as a Modify access, the same as a content change.
    K kind;
    std::optional<NodeState> before, after;
    // Holds the path, pattern and access the denial must name; no value means the path is not
    // protected.
    std::optional<ProtectedAccess> hit;
  } cases[] = {
      {".env", K::Create, std::nullopt, file(3), {{".env", "**/.env", AccessKind::Create}}},
      {"a/id_rsa",
       K::Delete,
       file(3),
       std::nullopt,
       {{"a/id_rsa", "**/id_rsa", AccessKind::Delete}}},
      {".git/config",
       K::Modify,
       file(3),
       file(4),
       {{".git/config", "**/.git/**", AccessKind::Modify}}},
      {".git/hooks/pre-commit",
       K::MetadataChange,
       file(3),
       file(3, 0755),
       {{".git/hooks/pre-commit", "**/.git/**", AccessKind::Modify}}},
      {"sub/.git/config",
       K::Modify,
       file(3),
       file(4, 0644, 'g'),
       {{"sub/.git/config", "**/.git/**", AccessKind::Modify}}},
      {"a/b/c/.git/hooks/post-checkout",
       K::Create,
       std::nullopt,
       file(9, 0755),
       {{"a/b/c/.git/hooks/post-checkout", "**/.git/**", AccessKind::Create}}},
      {"sub/.qor-runtime/data/transactions.qor",
       K::Modify,
       file(818),
       file(0, 0644, 'e'),
       {{"sub/.qor-runtime/data/transactions.qor", "**/.qor-runtime/**", AccessKind::Modify}}},
      {"Config/.ENV",
       K::Create,
       std::nullopt,
       file(3),
       {{"Config/.ENV", "**/.env", AccessKind::Create}}},
      {"sub/.gitignore", K::Modify, file(3), file(4, 0644, 'g'), std::nullopt},
      {"notes.txt", K::Create, std::nullopt, file(3), std::nullopt},
  };
  for (const auto& c : cases) {
    PolicyEvaluation e = ChangeSet().add(c.path, c.kind, c.before, c.after).evaluate(balanced, 5);
    if (c.hit) {
      EXPECT_EQ(e.decision, PolicyDecision::denied_access(DenyReason::ProtectedMutation, *c.hit))
          << c.path;
    } else {
      // Only rules out a denial, as these rows are about matching and not about which flags a
      // harmless change raises.
      EXPECT_NE(e.decision.kind(), DecisionKind::Denied) << c.path;
    }
  }
  // The first protected change in diff order is the one reported.
  ChangeSet two;
  // The two files match different protected patterns, so the reported pattern shows which of them
  // was picked.
  two.create("a.pem", file(1)).create("b.key", file(1));
  EXPECT_EQ(two.evaluate(balanced).decision.access(),
            (ProtectedAccess{"a.pem", "**/*.pem", AccessKind::Create}));
}

TEST(PolicyRiskFlags, CountsAndFlagsPerKindOfChange) {
  const Policy balanced = builtin_policy_thresholds();
  struct Case {
    const char* what;
    ChangeSet changes;
    PolicyDecision decision;
    // Compared as a whole, and fields left out of a row are zero, so a count that rises
    // unexpectedly also fails. With 10 nodes besides the root, one deletion is 1000 bps.
    ChangeMetrics metrics;  // delete_ratio_bps against a base of 11 nodes
  };
  std::vector<Case> cases;
  cases.push_back({"no change", ChangeSet(), PolicyDecision::auto_approved(), {}});
  cases.push_back({"plain create",
                   ChangeSet().create("a.txt", file(10)),
                   PolicyDecision::auto_approved(),
                   {.touched_paths = 1, .created_paths = 1, .changed_bytes = 10}});
  cases.push_back({"modify 10 into 12 bytes",
                   ChangeSet().add("a.txt", K::Modify, file(10), file(12, 0644, 'n')),
                   PolicyDecision::auto_approved(),
                   {.touched_paths = 1, .modified_paths = 1, .changed_bytes = 22}});
  // A mode change counts as a modified path, and both sizes are added although the content stays
  // the same: 5 + 5 gives 10 bytes. The owner's execute bit in 0744 is enough to make the file
  // executable.
  cases.push_back(
      {"chmod +x",
       ChangeSet().add("run.sh", K::MetadataChange, file(5), file(5, 0744)),
       pending({R::ExecutableChange}),
       {.touched_paths = 1, .modified_paths = 1, .changed_bytes = 10, .executable_changes = 1}});
  cases.push_back(
      {"removing every execute bit",
       ChangeSet().add("run.sh", K::MetadataChange, file(5, 0751), file(5, 0640)),
       pending({R::ExecutableChange}),
       {.touched_paths = 1, .modified_paths = 1, .changed_bytes = 10, .executable_changes = 1}});
  // What counts is whether a file has any execute bit before and after. From 0755 to 0711 it has
  // some on both sides, so nothing is flagged, unlike 0751 to 0640 above.
  cases.push_back({"execute bits changed but still executable",
                   ChangeSet().add("run.sh", K::MetadataChange, file(5, 0755), file(5, 0711)),
                   PolicyDecision::auto_approved(),
                   {.touched_paths = 1, .modified_paths = 1, .changed_bytes = 10}});
  cases.push_back(
      {"creating an executable",
       ChangeSet().create("tool", file(7, 0755)),
       pending({R::ExecutableChange}),
       {.touched_paths = 1, .created_paths = 1, .changed_bytes = 7, .executable_changes = 1}});
  // Deleting counts as an executable change too, because the file was executable before and is
  // gone afterwards.
  cases.push_back({"deleting an executable",
                   ChangeSet().remove("tool", file(7, 0700)),
                   pending({R::Deletion, R::ExecutableChange}),
                   {.touched_paths = 1,
                    .deleted_paths = 1,
                    .changed_bytes = 7,
                    .delete_ratio_bps = 1000,
                    .executable_changes = 1}});
  cases.push_back({"creating a directory with execute bits",
                   ChangeSet().create("dir", directory(0755)),
                   PolicyDecision::auto_approved(),
                   {.touched_paths = 1, .created_paths = 1}});
  cases.push_back({"removing a directory with execute bits",
                   ChangeSet().remove("dir", directory(0700)),
                   pending({R::Deletion}),
                   {.touched_paths = 1, .deleted_paths = 1, .delete_ratio_bps = 1000}});
  cases.push_back(
      {"creating a symbolic link",
       ChangeSet().create("ln", link(6)),
       pending({R::SymlinkChange}),
       {.touched_paths = 1, .created_paths = 1, .changed_bytes = 6, .symlink_changes = 1}});
  // The link's 0777 does not make it executable, so the file stops being one and both flags are
  // raised. The bytes are 4 before plus 6 after.
  cases.push_back({"an executable file replaced by a link",
                   ChangeSet().add("x", K::Modify, file(4, 0777), link(6)),
                   pending({R::ExecutableChange, R::SymlinkChange}),
                   {.touched_paths = 1,
                    .modified_paths = 1,
                    .changed_bytes = 10,
                    .executable_changes = 1,
                    .symlink_changes = 1}});
  // The size falls from 4 to 0, yet this is no emptied file because the result is a directory, so
  // the ratio stays 0. The directory's execute bits are ignored as well.
  cases.push_back({"a plain file replaced by a directory with execute bits",
                   ChangeSet().add("x", K::Modify, file(4), directory(0755)),
                   PolicyDecision::auto_approved(),
                   {.touched_paths = 1, .modified_paths = 1, .changed_bytes = 4}});
  // The rename count comes from the effect log and not from pairing the delete with the create.
  // The 3 bytes are counted once on each side, giving 6.
  cases.push_back({"rename: a delete, a create and one rename effect",
                   ChangeSet().remove("a", file(3)).create("b", file(3)).renames(1),
                   pending({R::Deletion, R::Rename}),
                   {.touched_paths = 2,
                    .created_paths = 1,
                    .deleted_paths = 1,
                    .renamed_paths = 1,
                    .changed_bytes = 6,
                    .delete_ratio_bps = 1000}});
  for (const auto& c : cases) {
    PolicyEvaluation e = c.changes.evaluate(balanced, 11);
    EXPECT_EQ(e.decision, c.decision) << c.what;
    EXPECT_EQ(e.metrics, c.metrics) << c.what;
    EXPECT_EQ(e.digest, balanced.digest) << c.what;
  }
}

// Only a regular file counts as an executable: a new folder (0755) and a link are no
// executable change under any profile, a new executable file and chmod +x of a file are.
TEST(PolicyRiskFlags, OnlyRegularFilesAreExecutableChangesUnderEveryProfile) {
  struct Case {
    const char* what;
    ChangeSet changes;
    // The expected flags must hold for every profile, so the rows stay small enough in paths and
    // bytes to remain under even the lowest escalation thresholds.
    std::vector<RiskFlag> flags;  // empty: auto-approved
    std::uint64_t executable_changes;
  };
  std::vector<Case> cases;
  cases.push_back({"mkdir", ChangeSet().create("pkg", directory(0755)), {}, 0});
  cases.push_back({"mkdir of nested folders",
                   ChangeSet().create("a", directory(0755)).create("a/b", directory(0775)),
                   {},
                   0});
  cases.push_back({"symlink", ChangeSet().create("ln", link(5)), {R::SymlinkChange}, 0});
  cases.push_back({"chmod +x of a file",
                   ChangeSet().add("run.sh", K::MetadataChange, file(5), file(5, 0755)),
                   {R::ExecutableChange},
                   1});
  cases.push_back({"a new executable file",
                   ChangeSet().create("tool", file(3, 0700)),
                   {R::ExecutableChange},
                   1});
  cases.push_back({"a package folder with a plain module",
                   ChangeSet().create("pkg", directory(0755)).create("pkg/m.py", file(9)),
                   {},
                   0});
  for (PolicyProfile profile :
       {PolicyProfile::Balanced, PolicyProfile::Strict, PolicyProfile::Paranoid}) {
    const Policy policy = policy_for_profile(profile);
    for (const auto& c : cases) {
      PolicyEvaluation e = c.changes.evaluate(policy, 100);
      PolicyDecision want = c.flags.empty() ? PolicyDecision::auto_approved() : pending(c.flags);
      EXPECT_EQ(e.decision, want) << c.what << " under " << profile_name(profile);
      EXPECT_EQ(e.metrics.executable_changes, c.executable_changes)
          << c.what << " under " << profile_name(profile);
      EXPECT_EQ(e.digest, policy.digest);
    }
  }
}

TEST(PolicyRiskFlags, ReviewRequiredFlagsEveryNonEmptyChangeSet) {
  // Starts from the Balanced thresholds and changes one switch, so the mutation flag can only come
  // from that switch; a single plain create is auto-approved without it.
  PolicyThresholds t = profile_thresholds(PolicyProfile::Balanced);
  t.review_required = true;
  auto policy = make_policy(PolicyProfile::Balanced, t);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(ChangeSet().evaluate(*policy).decision, PolicyDecision::auto_approved());
  EXPECT_EQ(ChangeSet().create("a").evaluate(*policy).decision, pending({R::Mutation}));
  // One deletion and 500 creations make 501 touched paths. The baseline of 1000 keeps the ratio at
  // 10 bps, far from a denial.
  EXPECT_EQ(ChangeSet().remove("a").create_many("f", 500).evaluate(*policy, 1000).decision,
            pending({R::Mutation, R::Deletion, R::LargeTouchedSet}));
}

TEST(PolicyRiskFlags, EveryFlagAtOnceInAscendingOrder) {
  PolicyThresholds t = profile_thresholds(PolicyProfile::Paranoid);
  t.review_required = true;
  auto policy = make_policy(PolicyProfile::Paranoid, t);
  ASSERT_TRUE(policy.has_value());
  ChangeSet changes;
  // Each flag has a source here: the link's 1 MiB plus one byte for the bytes, 33 paths for the
  // touched set, one deletion, two rename effects, an executable and a link. They are added out of
  // order, so the ascending result has to come from the evaluator.
  changes.create("ln", link(1 << 20))
      .create("tool", file(1, 0755))
      .remove("old")
      .create_many("f", 30)
      .renames(2);
  EXPECT_EQ(changes.evaluate(*policy, 1000).decision,
            pending({R::Mutation, R::Deletion, R::Rename, R::ExecutableChange, R::SymlinkChange,
                     R::LargeTouchedSet, R::LargeByteChange}));
}

TEST(PolicyRiskFlags, ChangedBytesSaturate) {
  const Policy balanced = builtin_policy_thresholds();
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The sum already overflows inside the first change. Wrapping arithmetic would turn max - 1 plus
  // 5 into 3, and adding max would leave 2, a total small enough to be approved.
  PolicyEvaluation e = ChangeSet()
                           .add("a", K::Modify, file(max - 1), file(5))
                           .create("b", file(max))
                           .evaluate(balanced);
  EXPECT_EQ(e.metrics.changed_bytes, max);
  EXPECT_EQ(e.decision, limit(DenyReason::ChangedByteLimit, 1u << 30, max));
}

TEST(PolicyDecision, TagsAndTexts) {
  const ProtectedAccess access{"p", "q", AccessKind::Create};
  struct Case {
    PolicyDecision decision;
    // The tag follows the specific outcome: 0 to 5 for the denials listed, then 6 for approval and
    // 7 for pending. Likewise text() names the reason, while decision_text() knows only the kind,
    // so those six denials share "denied". The limits 1 and 2 affect neither.
    std::uint8_t tag;
    const char* text;
    const char* decision_text;
  } cases[] = {
      {PolicyDecision::denied_access(DenyReason::ProtectedAccessAttempt, access), 0,
       "protected_access_attempt", "denied"},
      {PolicyDecision::denied_access(DenyReason::ProtectedMutation, access), 1,
       "protected_mutation", "denied"},
      {limit(DenyReason::TouchedPathLimit, 1, 2), 2, "touched_path_limit", "denied"},
      {limit(DenyReason::ChangedByteLimit, 1, 2), 3, "changed_byte_limit", "denied"},
      {limit(DenyReason::DeletePathLimit, 1, 2), 4, "delete_path_limit", "denied"},
      {limit(DenyReason::DeleteRatioLimit, 1, 2), 5, "delete_ratio_limit", "denied"},
      {PolicyDecision::auto_approved(), 6, "auto_approved", "auto_approved"},
      {pending({R::Deletion}), 7, "pending_approval", "pending_approval"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decision.tag(), c.tag);
    EXPECT_EQ(c.decision.text(), c.text);
    EXPECT_EQ(decision_text(c.decision.kind()), c.decision_text);
  }
  const char* flags[] = {"mutation",          "deletion",       "rename",
                         "executable_change", "symlink_change", "large_touched_set",
                         "large_byte_change"};
  // Uses the array index as the enumerator's value, so this fixes the order of the flags as well
  // as their names.
  for (std::uint8_t i = 0; i < std::size(flags); ++i) {
    EXPECT_EQ(risk_flag_text(static_cast<RiskFlag>(i)), flags[i]);
  }
  EXPECT_EQ(deny_reason_text(DenyReason::CaptureLimit), "capture_limit");
  // A value past the last has no text: a fault of the caller, never a read past the table.
  EXPECT_THROW(deny_reason_text(static_cast<DenyReason>(7)), InternalFault);
  EXPECT_THROW(risk_flag_text(static_cast<RiskFlag>(std::size(flags))), InternalFault);
  // The three decision kinds occupy 0 to 2, which makes 3 the first value without a text.
  EXPECT_THROW(decision_text(static_cast<DecisionKind>(3)), InternalFault);
}

}  // namespace
}  // namespace qor::policy
