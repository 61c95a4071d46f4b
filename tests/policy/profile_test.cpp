/*
 * Checks the shipped policy profiles, the digest that identifies a policy, and the validation of
 * its thresholds. Expected digests come from a byte framing assembled here by hand and hashed
 * through a test helper, so the policy code must agree with it on the order and width of every
 * field. Further tests change one input at a time to see whether the digest follows, and push
 * thresholds to and past their limits to see which kind of error is named.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "policy/builtin_table.hpp"
#include "qor/policy/policy.hpp"
#include "support/b3sum.hpp"

namespace qor::policy {
namespace {

using qor::testing::b3sum_hex;

// Writes the low `width` bytes of the value, lowest byte first: le(7500, 2) gives 0x4c 0x1d, as
// 7500 is 0x1d4c. Higher bytes are dropped, and the width must not exceed 8, since shifting a
// 64-bit value by 64 or more is undefined.
std::string le(std::uint64_t value, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return s;
}

// The members stand in the order in which framed_policy writes them. Six of them share one type,
// so two values swapped in a row would still compile.
struct ProfileRow {
  PolicyProfile profile;
  const char* name;
  std::uint64_t escalate_touched, escalate_bytes, deny_touched, deny_bytes, deny_deleted,
      ratio_minimum;
  std::uint16_t ratio_bps;
};

// The numbers are written out instead of being read from profile_thresholds, so that a changed
// threshold shows up as a failure. Ratios are in hundredths of a percent, 7500 being 75%. The
// order of the rows matters too: the empty-set test below picks Paranoid by index 2.
constexpr ProfileRow kProfiles[] = {
    {PolicyProfile::Balanced, "balanced", 500, 67108864, 50000, 1073741824, 10000, 100, 7500},
    {PolicyProfile::Strict, "strict", 100, 8388608, 10000, 268435456, 2000, 25, 5000},
    {PolicyProfile::Paranoid, "paranoid", 25, 1048576, 5000, 134217728, 500, 10, 2500},
};

using PatternRows = std::vector<std::pair<std::string, std::uint16_t>>;

// The whole "policy-v1" framing of one profile and a pattern list, byte by byte, under the
// rules named "qor-policy-v2".
std::string framed_policy(const ProfileRow& p, const PatternRows& patterns) {
  // The 13 is the byte length of the name that follows, and must change along with it.
  std::string payload = le(13, 8) + "qor-policy-v2";
  // The profile takes one byte, holding its enum value plus one, so reordering the enum would
  // change the digests.
  payload += le(static_cast<std::uint64_t>(p.profile) + 1, 1);
  for (std::uint64_t v : {p.escalate_touched, p.escalate_bytes, p.deny_touched, p.deny_bytes,
                          p.deny_deleted, p.ratio_minimum}) {
    payload += le(v, 8);
  }
  payload += le(p.ratio_bps, 2);
  payload += le(patterns.size(), 8);
  // Each text is preceded by its length, which keeps neighbouring entries apart without a
  // separator. An entry takes 8 bytes, the text, and 2 bytes of mask.
  for (const auto& [text, mask] : patterns) payload += le(text.size(), 8) + text + le(mask, 2);
  const std::string tag = "policy-v1";
  // The explicit length of 4 keeps the NUL after "qor"; without it the string would end after
  // three bytes.
  return std::string("qor\0", 4) + le(tag.size(), 8) + tag + le(payload.size(), 8) + payload;
}

TEST(PolicyProfiles, ThresholdsNamesAndDigests) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.name);
    PolicyThresholds t = profile_thresholds(p.profile);
    EXPECT_EQ(t,
              (PolicyThresholds{p.escalate_touched, p.escalate_bytes, p.deny_touched, p.deny_bytes,
                                p.deny_deleted, p.ratio_minimum, p.ratio_bps, false}));
    EXPECT_EQ(profile_name(p.profile), p.name);
    EXPECT_EQ(profile_from_name(p.name), p.profile);

    Policy policy = policy_for_profile(p.profile);
    EXPECT_EQ(policy.profile, p.profile);
    EXPECT_EQ(policy.thresholds, t);
    EXPECT_EQ(policy.patterns, builtin_protected_patterns());
    // Ties the digest to the hand-made framing and the expected rows, so a change in pattern
    // order, text or mask fails here as well.
    EXPECT_EQ(policy.digest.to_hex(), b3sum_hex(framed_policy(p, testing::builtin_rows())));
  }
  Policy balanced = builtin_policy_thresholds();
  EXPECT_EQ(balanced.profile, PolicyProfile::Balanced);
  EXPECT_EQ(balanced.digest, policy_for_profile(PolicyProfile::Balanced).digest);
}

// Names must match exactly: other capitals, a trailing space or a missing last letter are refused,
// not corrected.
TEST(PolicyProfiles, UnknownNamesAreRefused) {
  for (const char* name : {"", "Balanced", "STRICT", "paranoid ", "default", "balance"}) {
    EXPECT_FALSE(profile_from_name(name).has_value()) << '"' << name << '"';
  }
}

// Every variant starts from a fresh copy of the base thresholds, so a different digest can come
// only from the one input that was changed.
TEST(PolicyDigest, BindsProfileThresholdsAndPatternsButNotReviewRequired) {
  const PolicyThresholds base = profile_thresholds(PolicyProfile::Balanced);
  const ProtectedPatternSet patterns = builtin_protected_patterns();
  const vfs::Digest reference = policy_digest(PolicyProfile::Balanced, base, patterns);

  PolicyThresholds review = base;
  review.review_required = true;
  EXPECT_EQ(policy_digest(PolicyProfile::Balanced, review, patterns), reference);

  EXPECT_NE(policy_digest(PolicyProfile::Strict, base, patterns), reference);
  // Member pointers let one loop raise each 64-bit threshold in turn. The ratio has a different
  // type and is therefore checked on its own below. A new 64-bit threshold has to be added to this
  // list to be covered.
  std::uint64_t PolicyThresholds::*fields[] = {
      &PolicyThresholds::escalate_touched_paths, &PolicyThresholds::escalate_changed_bytes,
      &PolicyThresholds::deny_touched_paths,     &PolicyThresholds::deny_changed_bytes,
      &PolicyThresholds::deny_deleted_paths,     &PolicyThresholds::delete_ratio_minimum_paths};
  for (auto field : fields) {
    PolicyThresholds changed = base;
    changed.*field += 1;
    EXPECT_NE(policy_digest(PolicyProfile::Balanced, changed, patterns), reference);
  }
  PolicyThresholds ratio = base;
  ratio.deny_delete_ratio_bps += 1;
  EXPECT_NE(policy_digest(PolicyProfile::Balanced, ratio, patterns), reference);

  std::vector<ProtectedPattern> list = patterns.patterns();
  // This shows something only while the last pattern's own mask differs from kDenyMutations.
  list.back().access_mask = kDenyMutations;
  EXPECT_NE(policy_digest(PolicyProfile::Balanced, base, ProtectedPatternSet(list)), reference);
  // Removing the altered entry leaves the others as shipped, so this difference comes from the
  // missing pattern alone.
  list.pop_back();
  EXPECT_NE(policy_digest(PolicyProfile::Balanced, base, ProtectedPatternSet(list)), reference);
}

TEST(PolicyDigest, EmptyPatternSetFramesACountOfZero) {
  const ProfileRow& p = kProfiles[2];
  const std::string framed = framed_policy(p, {});
  // Checks the hand-made framing before it is hashed: 29 bytes of prefix, tag and lengths, then 80
  // of payload. The 48 is six thresholds of 8 bytes, and the last 8 is the pattern count, which is
  // written even when it is zero.
  ASSERT_EQ(framed.size(), 4u + 8 + 9 + 8 + (8 + 13 + 1 + 48 + 2 + 8));
  EXPECT_EQ(policy_digest(PolicyProfile::Paranoid, profile_thresholds(PolicyProfile::Paranoid),
                          ProtectedPatternSet())
                .to_hex(),
            b3sum_hex(framed));
}

// Limits are inclusive. With Strict's denial limit of 10000 touched paths, an escalation at 10000
// is accepted and one at 10001 is refused; zero is refused for each escalation, the ratio minimum
// and the ratio. Each case breaks one rule, so the named error does not depend on the order of the
// checks.
TEST(ThresholdValidation, EachKindOfInconsistencyIsNamed) {
  using K = ThresholdKind;
  const PolicyThresholds base = profile_thresholds(PolicyProfile::Strict);
  struct Case {
    const char* what;
    void (*mutate)(PolicyThresholds&);
    std::optional<ThresholdKind> error;
  } cases[] = {
      {"as shipped", [](PolicyThresholds&) {}, std::nullopt},
      {"escalation at the denial limit",
       [](PolicyThresholds& t) {
         t.escalate_touched_paths = t.deny_touched_paths;
         t.escalate_changed_bytes = t.deny_changed_bytes;
         t.delete_ratio_minimum_paths = t.deny_deleted_paths;
         t.deny_delete_ratio_bps = 10000;
       },
       std::nullopt},
      {"no touched-path escalation", [](PolicyThresholds& t) { t.escalate_touched_paths = 0; },
       K::TouchedPathThreshold},
      {"touched escalation above denial",
       [](PolicyThresholds& t) { t.escalate_touched_paths = t.deny_touched_paths + 1; },
       K::TouchedPathThreshold},
      {"no byte escalation", [](PolicyThresholds& t) { t.escalate_changed_bytes = 0; },
       K::ChangedByteThreshold},
      {"byte escalation above denial",
       [](PolicyThresholds& t) { t.escalate_changed_bytes = t.deny_changed_bytes + 1; },
       K::ChangedByteThreshold},
      {"no ratio minimum", [](PolicyThresholds& t) { t.delete_ratio_minimum_paths = 0; },
       K::DeleteThreshold},
      {"ratio minimum above deletion limit",
       [](PolicyThresholds& t) { t.delete_ratio_minimum_paths = t.deny_deleted_paths + 1; },
       K::DeleteThreshold},
      {"zero ratio", [](PolicyThresholds& t) { t.deny_delete_ratio_bps = 0; }, K::DeleteRatio},
      {"ratio above 100%", [](PolicyThresholds& t) { t.deny_delete_ratio_bps = 10001; },
       K::DeleteRatio},
  };
  for (const auto& c : cases) {
    PolicyThresholds t = base;
    c.mutate(t);
    auto built = make_policy(PolicyProfile::Strict, t);
    if (!c.error) {
      ASSERT_TRUE(built.has_value()) << c.what;
      // make_policy was given no patterns, so the digest is recomputed over those it chose itself.
      EXPECT_EQ(built->digest, policy_digest(PolicyProfile::Strict, t, built->patterns));
      continue;
    }
    ASSERT_FALSE(built.has_value()) << c.what;
    EXPECT_EQ(built.error(), *c.error) << c.what;
  }
}

}  // namespace
}  // namespace qor::policy
