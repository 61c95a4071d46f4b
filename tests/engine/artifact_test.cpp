// The pending-artifact file: its layout, limits and refusals, the decoder's offsets, and hostile
// input (every truncation and byte change of valid files, forged counts).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "artifact_fixtures.hpp"

namespace {

using namespace qor::engine;
using namespace qor::engine::testing;
namespace vfs = qor::vfs;
namespace policy = qor::policy;
namespace interp = qor::interp;
using Bytes = std::vector<std::uint8_t>;

// Assembles the eight bytes from `at` on with the lowest byte first, so 02 01 00 00 00 00 00 00
// gives 0x0102. `b.at` throws when a wrong offset runs past the end, so a layout slip fails the
// test instead of reading outside the vector.
std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b.at(at + i)) << (8 * i);
  return v;
}

// For a Corrupt error `value` holds a file offset. The tests below fix two conventions: a field
// that does not fit is reported at its first byte, while a value that was read and then refused is
// reported just after it. The ASSERT leaves only this helper, so a calling loop goes on to its
// next case.
void expect_corrupt(const std::expected<PendingArtifact, ArtifactError>& r, std::uint64_t offset,
                    std::string_view reason, const std::string& context = {}) {
  ASSERT_FALSE(r) << context << ": decoded";
  EXPECT_EQ(r.error().kind, ArtifactError::Kind::Corrupt) << context << ": " << r.error().display();
  EXPECT_EQ(r.error().reason, reason) << context;
  EXPECT_EQ(r.error().value, offset) << context << ": " << r.error().display();
}

// Initialises the eight limits by position, so a new limit needs a value here too. With all of
// them at the maximum, a refusal must come from the one limit a test lowers or from the bytes
// themselves.
ArtifactLimits unlimited() {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return ArtifactLimits{kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax};
}

// Walks the file with `at` from the head to the last byte. After the head come 1 + 1 + 66 + 8 + 4
// + 9 + 8 + 112 + 24 = 233 bytes, and with the 232 of the head that makes 465. Later tests compute
// their offsets from this same layout, so a change of format has to be followed in both places.
TEST(ArtifactFile, AnEmptyArtifactHasTheHeadAndZeroCounts) {
  Bytes b = encoded(empty_artifact());
  ASSERT_EQ(b.size(), 465u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "QORPND02");
  std::size_t at = kArtifactHeadSize;
  EXPECT_EQ(b[at++], 0);  // no intent digest
  EXPECT_EQ(b[at++], 0);  // no intent
  EXPECT_TRUE(std::all_of(b.begin() + at, b.begin() + at + 66, [](auto x) { return x == 0; }));
  at += 66;
  EXPECT_EQ(u64_at(b, at), 0u);  // effects
  at += 8;
  EXPECT_EQ(b[at++], 0);         // evidence complete
  EXPECT_EQ(b[at++], 0);         // evidence truncated
  EXPECT_EQ(b[at++], 0);         // compact receipt
  EXPECT_EQ(b[at++], 1);         // auto-approved
  EXPECT_EQ(u64_at(b, at), 1u);  // result length
  EXPECT_EQ(b[at + 8], 2);       // None
  at += 9;
  EXPECT_EQ(u64_at(b, at), 0u);  // stdout
  // Skips the stdout length, whose text is empty, and the fourteen 8-byte counters and timings.
  // What remains is the three list counts: diff, read set and write set.
  at += 8 + 14 * 8;
  for (int list = 0; list < 3; ++list, at += 8) EXPECT_EQ(u64_at(b, at), 0u);
  EXPECT_EQ(at, b.size());
}

// Measures one write dependency as the growth over the empty file, so the count, which is there
// even for an empty list, drops out. The entry takes 24 + 46 = 70 bytes without a ctime and 24 +
// 62 = 86 with one; the ctime itself accounts for 16.
TEST(ArtifactFile, StampsTakeFortySixOrSixtyTwoBytes) {
  std::size_t empty = encoded(empty_artifact()).size();
  for (bool ctime : {false, true}) {
    PendingArtifact a = empty_artifact();
    a.write_set[path("w")] = stamped(vfs::NodeKind::File, 1, 0644, ctime);
    // The binding has to be renewed after an edit of the diff or the dependency sets, because the
    // decoder compares them with it and refuses a difference as a BindingMismatch.
    bind(a);
    // path (8 + 1), presence byte, kind, size, mode, content tag, then the stamp.
    EXPECT_EQ(encoded(a).size() - empty, 8 + 1 + 1 + 1 + 8 + 4 + 1 + (ctime ? 62u : 46u));
  }
}

TEST(ArtifactFile, RoundTripsEveryFieldAndEncodesDeterministically) {
  PendingArtifact a = full_artifact();
  Bytes b = encoded(a);
  // Encoding the same artifact twice must give identical bytes; the comparisons of whole files
  // further down rest on this.
  EXPECT_EQ(encoded(a), b);
  auto d = decode_pending_artifact(b, {});
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->binding, a.binding);
  EXPECT_EQ(d->intent, a.intent);
  EXPECT_EQ(d->change_metrics, a.change_metrics);
  EXPECT_EQ(d->effects, a.effects);
  EXPECT_EQ(d->evidence_complete, true);
  EXPECT_EQ(d->evidence_truncated, false);
  EXPECT_EQ(d->decision, a.decision);
  EXPECT_TRUE(d->result == a.result);
  EXPECT_EQ(d->stdout_text, a.stdout_text);
  EXPECT_EQ(d->counters, a.counters);
  EXPECT_EQ(d->timings, a.timings);
  EXPECT_EQ(d->diff.changes, a.diff.changes);
  EXPECT_EQ(d->diff.digest, a.binding.diff);
  EXPECT_EQ(d->read_set, a.read_set);
  EXPECT_EQ(d->write_set, a.write_set);
  // The receipt's changes come back equal to the diff's changes. In the file only the one-byte
  // receipt detail tells a full receipt from a compact one.
  EXPECT_EQ(d->receipt_changes, a.diff.changes);
  // The state follows from the decision: this artifact comes back as PendingApproval, and the
  // auto-approved one below as AutoApproved.
  EXPECT_EQ(d->state, qor::store::TransactionState::PendingApproval);
  EXPECT_EQ(d->transaction_id(), vfs::transaction_digest(a.binding));
  // Comparing bytes as well as fields also catches a difference in a field that the list above
  // leaves out.
  EXPECT_EQ(encoded(*d), b);

  // A compact receipt, and a full one of an empty diff, are both written as detail 0.
  a.receipt_changes.clear();
  auto compact = decode_pending_artifact(encoded(a), {});
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->receipt_changes.empty());
  PendingArtifact e = empty_artifact();
  // The offset passes the digest tag, the intent tag, the 66 bytes of metrics, the effect count
  // and the two evidence flags, and so lands on the receipt detail.
  EXPECT_EQ(encoded(e)[kArtifactHeadSize + 1 + 1 + 66 + 8 + 2], 0);
  EXPECT_EQ(decode_pending_artifact(encoded(e), {})->state,
            qor::store::TransactionState::AutoApproved);
}

TEST(ArtifactFile, ADeniedDecisionIsNotEncodable) {
  PendingArtifact a = empty_artifact();
  // The refusal comes from the encoder, so a denied decision never gets as far as bytes.
  a.decision.kind = policy::DecisionKind::Denied;
  auto r = encode_pending_artifact(a, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().display(),
      "pending artifact contains an unsupported value: denied transactions cannot be pending");
}

TEST(ArtifactFile, APendingDecisionWritesItsOwnMetricsAfterTheTag) {
  PendingArtifact a = empty_artifact();
  a.decision.kind = policy::DecisionKind::PendingApproval;
  // The two bytes of each number differ, so a swapped byte order or a shifted field would show.
  // Only the decision's metrics are set, not the artifact's own `change_metrics`, which proves
  // that the block after the tag is the decision's copy.
  a.decision.metrics.touched_paths = 0x0102;
  a.decision.metrics.delete_ratio_bps = 0xA0B0;
  a.decision.risk_flags = {policy::RiskFlag::Rename};
  Bytes b = encoded(a);
  // 232 + 1 + 1 + 66 + 8 + 2 + 1 = 311, the decision tag. An auto-approved decision is the bare
  // tag 1; tag 2 is followed by 66 bytes of metrics, so the flag count sits at `at + 67` and the
  // first flag at `at + 75`.
  std::size_t at = kArtifactHeadSize + 1 + 1 + 66 + 8 + 2 + 1;
  EXPECT_EQ(b[at], 2);
  EXPECT_EQ(u64_at(b, at + 1), 0x0102u);
  EXPECT_EQ(b[at + 1 + 48], 0xB0);  // the u16 ratio sits after the sixth counter
  EXPECT_EQ(b[at + 1 + 49], 0xA0);
  EXPECT_EQ(u64_at(b, at + 67), 1u);
  EXPECT_EQ(b[at + 75], 3);  // rename + 1
}

// One limit of the codec, with the artifact whose measure is exactly `actual`.
struct LimitRow {
  const char* field;
  // A pointer to member lets one loop lower a different limit for each row.
  std::uint64_t ArtifactLimits::*limit;
  // A function rather than a value, so each row builds its own artifact when the loop reaches it.
  std::function<PendingArtifact()> artifact;
  std::uint64_t actual;
};

TEST(ArtifactLimitsTest, EachPassesAtItsMaximumAndFailsOneBelow) {
  // Reads and writes are held to the same `dependencies` limit. An artifact with entries in just
  // one of the two sets makes sure that the message names that set.
  auto only_reads = [] {
    PendingArtifact a = empty_artifact();
    a.read_set[path("r1")] = {};
    a.read_set[path("r2")] = {};
    bind(a);
    return a;
  };
  auto only_writes = [] {
    PendingArtifact a = empty_artifact();
    a.write_set[path("w1")] = std::nullopt;
    a.write_set[path("w2")] = std::nullopt;
    bind(a);
    return a;
  };
  PendingArtifact full = full_artifact();
  // The longest path in the full artifact has 13 characters. A longer path added to that fixture
  // must be entered here, or the row fails at its supposed maximum.
  std::uint64_t longest_path = std::string_view("notes/new.txt").size();
  LimitRow rows[] = {
      {"pending artifact", &ArtifactLimits::total_bytes, full_artifact, encoded(full).size()},
      {"result value", &ArtifactLimits::result_bytes, full_artifact,
       *result_value_size(full.result)},
      {"stdout", &ArtifactLimits::stdout_bytes, full_artifact, full.stdout_text.size()},
      {"diff entries", &ArtifactLimits::diff_entries, full_artifact, full.diff.changes.size()},
      {"read dependencies", &ArtifactLimits::dependencies, only_reads, 2},
      {"write dependencies", &ArtifactLimits::dependencies, only_writes, 2},
      {"path", &ArtifactLimits::path_bytes, full_artifact, longest_path},
      {"intent", &ArtifactLimits::intent_bytes, full_artifact, full.intent->size()},
      {"review effects", &ArtifactLimits::effects, full_artifact, full.effects.size()},
  };
  for (const LimitRow& row : rows) {
    PendingArtifact a = row.artifact();
    // The other limits stay wide open, so the large full artifact can trip only the limit of its
    // row.
    ArtifactLimits at_max = unlimited();
    at_max.*row.limit = row.actual;
    auto bytes = encode_pending_artifact(a, at_max);
    ASSERT_TRUE(bytes) << row.field << ": " << bytes.error().display();
    ASSERT_TRUE(decode_pending_artifact(*bytes, at_max)) << row.field;

    // One below the exact measure is the tightest refusal. For the read dependencies the text is
    // "pending artifact read dependencies is 2; maximum is 1", and writer and reader must give the
    // same one.
    ArtifactLimits below = at_max;
    below.*row.limit = row.actual - 1;
    std::string message = "pending artifact " + std::string(row.field) + " is " +
                          std::to_string(row.actual) + "; maximum is " +
                          std::to_string(row.actual - 1);
    auto refused = encode_pending_artifact(a, below);
    ASSERT_FALSE(refused) << row.field;
    EXPECT_EQ(refused.error().kind, ArtifactError::Kind::LimitExceeded);
    EXPECT_EQ(refused.error().display(), message);
    // Decodes the bytes written under the higher maximum, since the encoder has just refused to
    // produce any under this one.
    auto unread = decode_pending_artifact(*bytes, below);
    ASSERT_FALSE(unread) << row.field;
    EXPECT_EQ(unread.error().display(), message);
  }
}

TEST(ArtifactLimitsTest, TheWriterReportsTheBytesItWouldNeedInTheMiddleOfAField) {
  PendingArtifact a = empty_artifact();
  // In an empty artifact the text starts at 232 + 2 + 66 + 8 + 4 + 9 + 8 = 329, so the writer
  // would need 329 + 5000 = 5329 bytes. The message gives this running total, not the size of the
  // complete file, which would add the counters, timings and counts.
  a.stdout_text = std::string(5000, 'x');
  ArtifactLimits limits;
  limits.total_bytes = 1000;
  auto r = encode_pending_artifact(a, limits);
  ASSERT_FALSE(r);
  // The stdout length is written, then its 5000 bytes would pass the maximum.
  EXPECT_EQ(r.error().display(), "pending artifact pending artifact is 5329; maximum is 1000");
}

TEST(ArtifactLimitsTest, MoreThanThirtyTwoRiskFlagsAreRefusedWhenRead) {
  PendingArtifact a = empty_artifact();
  a.decision.kind = policy::DecisionKind::PendingApproval;
  // Repeated flags break the order as well as the count. That the encoder writes them anyway shows
  // that both rules are enforced on reading, and the message shows that the count is checked
  // first.
  a.decision.risk_flags.assign(33, policy::RiskFlag::Mutation);
  auto r = decode_pending_artifact(encoded(a), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pending artifact risk flags is 33; maximum is 32");
  // Thirty-two pass the count and are then refused for their order.
  a.decision.risk_flags.pop_back();
  r = decode_pending_artifact(encoded(a), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "risk flags are not strictly ordered");
}

TEST(ArtifactDecoder, RefusesTheHeadAtItsOffsets) {
  Bytes good = encoded(full_artifact());
  // Seven bytes cannot hold the 8-byte magic, so the offset is its start, 0. With the magic
  // complete but wrong, the offset is 8, just past it.
  expect_corrupt(decode_pending_artifact(Bytes(good.begin(), good.begin() + 7), {}), 0,
                 "truncated pending artifact", "7 bytes");
  Bytes other = good;
  other[7] = '3';
  expect_corrupt(decode_pending_artifact(other, {}), 8, "invalid pending-artifact header",
                 "QORPND03");
  // The first 100 bytes hold the fields up to offset 72. The field that starts there needs more
  // than the 28 bytes left, and its start is what the error reports.
  expect_corrupt(decode_pending_artifact(Bytes(good.begin(), good.begin() + 100), {}), 72,
                 "truncated pending artifact", "100 bytes");
  // A valid artifact must use up its input. The offset is the old size, which is the position of
  // the first surplus byte.
  Bytes longer = good;
  longer.push_back(0);
  expect_corrupt(decode_pending_artifact(longer, {}), good.size(),
                 "trailing pending-artifact bytes", "one extra byte");

  ArtifactLimits limits;
  limits.total_bytes = good.size() - 1;
  auto r = decode_pending_artifact(good, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArtifactError::Kind::LimitExceeded);
}

TEST(ArtifactDecoder, AVersionOneFileTakesItsDecisionsMetrics) {
  PendingArtifact a = full_artifact();
  // A version-1 file does not bring these fields back, so they are emptied here. Otherwise the
  // comparison of the two re-encoded files below could not hold.
  a.intent.reset();
  a.effects.clear();
  a.evidence_complete = false;
  a.change_metrics = {};
  Bytes v1 = as_version_1(encoded(a), true);
  auto d = decode_pending_artifact(v1, {});
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->change_metrics, a.decision.metrics);
  EXPECT_TRUE(d->effects.empty());
  EXPECT_FALSE(d->intent);
  EXPECT_EQ(d->binding, a.binding);
  EXPECT_TRUE(d->result == a.result);
  // Re-encoding writes version 2.
  a.change_metrics = a.decision.metrics;
  EXPECT_EQ(encoded(*d), encoded(a));

  // An auto-approved decision carries no metrics to borrow, so the result is all zeros and the 9
  // is lost.
  PendingArtifact auto_approved = empty_artifact();
  auto_approved.change_metrics.touched_paths = 9;  // not in a version-1 file
  d = decode_pending_artifact(as_version_1(encoded(auto_approved), false), {});
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->change_metrics, policy::ChangeMetrics{});
}

// The artifact with one write dependency holding `state`, and where that state ends in its file.
Bytes with_write_state(const vfs::NodeState& state) {
  PendingArtifact a = empty_artifact();
  // The write set is the last list in the file and this is its only entry, so the end of the state
  // is the end of the file. The tests below count their offsets back from there.
  a.write_set[path("w")] = state;
  bind(a);
  return encoded(a);
}

TEST(ArtifactDecoder, RefusesMalformedNodeStates) {
  vfs::NodeState dir = directory();
  // The plain directory must decode, or the refusals below would prove nothing about the states
  // they change.
  EXPECT_TRUE(decode_pending_artifact(with_write_state(dir), {}));
  struct Case {
    const char* name;
    vfs::NodeState state;
  } cases[] = {
      {"directory of size 1 without content",
       {vfs::NodeKind::Directory, 1, 0755, vfs::NodeContent::none()}},
      {"file without content", {vfs::NodeKind::File, 0, 0644, vfs::NodeContent::none()}},
      {"symlink without content", {vfs::NodeKind::Symlink, 0, 0777, vfs::NodeContent::none()}},
  };
  for (const Case& c : cases) {
    // The content tag is the last byte of these states, so an error just after the tag is at
    // `b.size()`.
    Bytes b = with_write_state(c.state);
    expect_corrupt(decode_pending_artifact(b, {}), b.size(), "invalid node content encoding",
                   c.name);
  }
  // A directory with a blob: refused just after the tag, before the digest.
  Bytes blob_dir =
      with_write_state({vfs::NodeKind::Directory, 0, 0755, vfs::NodeContent::blob(filled(1))});
  expect_corrupt(decode_pending_artifact(blob_dir, {}), blob_dir.size() - 32,
                 "invalid node content encoding", "directory with a blob");

  vfs::NodeState disagree = stamped(vfs::NodeKind::File, 4, 0644, false);
  // The stamp still says 4. The two sizes can be compared only once the whole stamp is read, hence
  // an offset at the very end of the file.
  disagree.size = 5;
  Bytes b = with_write_state(disagree);
  expect_corrupt(decode_pending_artifact(b, {}), b.size(), "node state and metadata stamp disagree",
                 "stamp of another size");

  // Tags patched into a good file: the state is the last thing in it.
  Bytes good = with_write_state(stamped(vfs::NodeKind::File, 4, 0644, true));
  // A state with a ctime takes 1 kind + 8 size + 4 mode + 1 content tag + 62 stamp = 76 bytes. The
  // presence byte lies one before it, the content tag at +13, the stamp at +14 and the stamp's
  // ctime tag 29 bytes further on.
  std::size_t state_at = good.size() - 76;
  struct Patch {
    const char* reason;
    std::size_t at;
    std::uint8_t byte;
  } patches[] = {
      {"unknown optional-state tag", state_at - 1, 2},
      {"unknown node-kind tag", state_at, 4},
      {"invalid node content encoding", state_at + 13, 3},
      {"unknown stamp node-kind tag", state_at + 14, 0},
      {"unknown optional ctime tag", state_at + 14 + 29, 2},
  };
  for (const Patch& p : patches) {
    // Each patch starts from a fresh copy, so just one byte is wrong and the error can only belong
    // to it.
    Bytes bad = good;
    bad[p.at] = p.byte;
    expect_corrupt(decode_pending_artifact(bad, {}), p.at + 1, p.reason, p.reason);
  }
}

TEST(ArtifactDecoder, RefusesRiskFlagsOutOfOrderOrUnknown) {
  using policy::RiskFlag;
  // A flag is written as its enum value plus one in a single byte. So 7 becomes the unknown byte
  // 8, and 255 wraps round to 0. "Strictly ordered" rules out repeats as well as descending flags.
  struct Case {
    const char* name;
    std::vector<RiskFlag> flags;
    const char* reason;
  } cases[] = {
      {"2 then 1", {RiskFlag::Deletion, RiskFlag::Mutation}, "risk flags are not strictly ordered"},
      {"1 then 1", {RiskFlag::Mutation, RiskFlag::Mutation}, "risk flags are not strictly ordered"},
      {"flag byte 8", {static_cast<RiskFlag>(7)}, "unknown risk-flag tag"},
      {"flag byte 0", {static_cast<RiskFlag>(255)}, "unknown risk-flag tag"},
  };
  for (const Case& c : cases) {
    PendingArtifact a = empty_artifact();
    a.decision.kind = policy::DecisionKind::PendingApproval;
    a.decision.risk_flags = c.flags;
    Bytes b = encoded(a);
    // The flags end just before the 32-byte policy digest, which the file's last 160 bytes
    // follow: result (9), stdout (8), counters and timings (112), three counts (24).
    std::size_t flags_end = b.size() - 9 - 8 - 112 - 24 - 32;
    // An unknown flag is refused as soon as it is read, just after the first flag. The order is
    // judged when the whole list has been read, so that error points to the end of the flags.
    std::size_t offset = std::string_view(c.reason) == "unknown risk-flag tag"
                             ? flags_end - c.flags.size() + 1
                             : flags_end;
    expect_corrupt(decode_pending_artifact(b, {}), offset, c.reason, c.name);
  }
}

TEST(ArtifactDecoder, RefusesDiffsThatAreNotCanonical) {
  // A canonical diff has strictly ascending paths, none of them the root, and two states that
  // differ and are not both absent. Its kind must be the one the two states imply: an absent state
  // followed by a file cannot be a Delete, and the same blob with mode 0755 instead of 0644 is not
  // a Modify.
  struct Case {
    const char* name;
    std::vector<vfs::CanonicalChange> changes;
  } cases[] = {
      {"the same path twice",
       {{path("a"), vfs::ChangeKind::Create, std::nullopt, blob_file(1, 1)},
        {path("a"), vfs::ChangeKind::Create, std::nullopt, blob_file(1, 2)}}},
      {"paths out of order",
       {{path("b"), vfs::ChangeKind::Create, std::nullopt, blob_file(1, 1)},
        {path("a"), vfs::ChangeKind::Create, std::nullopt, blob_file(1, 2)}}},
      {"equal states", {{path("a"), vfs::ChangeKind::Modify, blob_file(1, 1), blob_file(1, 1)}}},
      {"no states", {{path("a"), vfs::ChangeKind::Create, std::nullopt, std::nullopt}}},
      {"the root", {{vfs::VPath::root(), vfs::ChangeKind::Create, std::nullopt, directory()}}},
      {"kind not implied", {{path("a"), vfs::ChangeKind::Delete, std::nullopt, blob_file(1, 1)}}},
      {"a mode change called a modification",
       {{path("a"), vfs::ChangeKind::Modify, blob_file(1, 1, 0644), blob_file(1, 1, 0755)}}},
  };
  for (const Case& c : cases) {
    PendingArtifact a = empty_artifact();
    a.diff.changes = c.changes;
    // The binding is made to match the bad diff, so a mismatch with it cannot be the reason for
    // the refusal.
    bind(a);
    Bytes b = encoded(a);
    // The last 16 bytes are the two zero counts of the read and write sets. The error therefore
    // lies at the end of the diff list: the check runs over the complete list before any
    // dependency is read.
    expect_corrupt(decode_pending_artifact(b, {}), b.size() - 16, "decoded diff is not canonical",
                   c.name);
  }
  // A bad kind byte is refused where it is read.
  PendingArtifact a = empty_artifact();
  // The kind is the last byte of a change, after the path and both states. For this single change
  // the offset just after the tag is thus the same `b.size() - 16` as above.
  a.diff.changes = {{path("a"), static_cast<vfs::ChangeKind>(4), std::nullopt, blob_file(1, 1)}};
  Bytes b = encoded(a);
  expect_corrupt(decode_pending_artifact(b, {}), b.size() - 16, "unknown diff-kind tag");
}

// Finds the last occurrence of `needle` in `hay`.
std::size_t rfind(const Bytes& hay, std::string_view needle) {
  auto it = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end());
  EXPECT_NE(it, hay.end()) << needle;
  return static_cast<std::size_t>(it - hay.begin());
}

TEST(ArtifactDecoder, RefusesDuplicateDependenciesAndBindingMismatches) {
  PendingArtifact a = empty_artifact();
  a.read_set[path("r1")] = vfs::ReadDependency{true, std::nullopt, std::nullopt, std::nullopt};
  a.read_set[path("r2")] = vfs::ReadDependency{true, std::nullopt, std::nullopt, std::nullopt};
  a.write_set[path("w1")] = blob_file(3, 1);
  a.write_set[path("w2")] = std::nullopt;
  bind(a);
  Bytes good = encoded(a);
  ASSERT_TRUE(decode_pending_artifact(good, {}));

  Bytes dup_read = good;
  std::size_t r2 = rfind(good, "r2");
  // Turns "r2" into a second "r1". The repeat is reported only once the rest of its entry has been
  // read.
  dup_read[r2 + 1] = '1';
  // "r2" is followed by its observation byte and two absent digests.
  expect_corrupt(decode_pending_artifact(dup_read, {}), r2 + 2 + 3, "duplicate read dependency");

  Bytes dup_write = good;
  std::size_t w2 = rfind(good, "w2");
  // "w2" has an absent state, which is a single presence byte, so its entry ends three bytes after
  // the start of the name.
  dup_write[w2 + 1] = '1';
  expect_corrupt(decode_pending_artifact(dup_write, {}), w2 + 2 + 1, "duplicate write dependency");

  // Read entries out of order are accepted and end up in path order.
  Bytes swapped = good;
  std::size_t r1 = rfind(good, "r1");
  // Both reads hold the same dependency, so exchanging the names changes their order in the file
  // and nothing else. The sorted set still equals the one that was bound.
  swapped[r1 + 1] = '2';
  swapped[r2 + 1] = '1';
  EXPECT_TRUE(decode_pending_artifact(swapped, {}));

  // One changed byte of a write dependency's node state: its mode.
  Bytes mode = good;
  std::size_t w1 = rfind(good, "w1");
  // Past the 2 bytes of the name, the presence byte, the kind and the 8-byte size lies the low
  // byte of the mode. The flipped bit still gives a well-formed state, so only the comparison with
  // the binding can notice it.
  mode[w1 + 2 + 1 + 1 + 8] ^= 0x01;
  auto r = decode_pending_artifact(mode, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ArtifactError::Kind::BindingMismatch);
  EXPECT_EQ(r.error().display(),
            "pending artifact diff or dependencies do not match its transaction binding");
  // A string length above its limit is reported as such even when the file is shorter.
  Bytes forged = good;
  std::size_t length_at = w1 - 8;
  // The length was 2. Setting its fourth byte to 0x7F makes it 0x7F000002, or 2130706434, so the
  // limit has to be checked before the bytes are asked for.
  forged[length_at + 3] = 0x7F;
  r = decode_pending_artifact(forged, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pending artifact path is 2130706434; maximum is 16384");
}

TEST(ArtifactDecoder, RefusesOtherTagsAtTheirOffsets) {
  PendingArtifact a = full_artifact();
  Bytes good = encoded(a);
  // The full artifact has an intent digest, so the intent tag comes after 1 tag byte and 32 digest
  // bytes. In an empty artifact it comes after the single tag byte.
  std::size_t intent_tag = kArtifactHeadSize + 33;
  std::size_t effects_at = intent_tag + 1 + 8 + a.intent->size() + 66;
  // An effect begins with its 8-byte sequence number, followed by the origin at +8 and the effect
  // tag at +9. Writing 0x40 into the top byte at +7 lifts the first sequence to at least 2^62,
  // above the one after it.
  std::size_t first_effect = effects_at + 8;
  struct Patch {
    const char* reason;
    std::size_t at;
    std::uint8_t byte;
  } patches[] = {
      {"unknown optional-digest tag", kArtifactHeadSize, 2},
      {"unknown optional-intent tag", intent_tag, 2},
      {"unknown effect-origin tag", first_effect + 8, 0},
      {"unknown effect-origin tag", first_effect + 8, 4},
      {"unknown effect tag", first_effect + 9, 8},
      {"effect sequences are not strictly increasing", first_effect + 7, 0x40},
  };
  for (const Patch& p : patches) {
    Bytes bad = good;
    bad[p.at] = p.byte;
    auto r = decode_pending_artifact(bad, {});
    ASSERT_FALSE(r) << p.reason;
    EXPECT_EQ(r.error().reason, p.reason) << r.error().display();
    // The order fails at a later effect than the patched one, so the offset just after the patch
    // does not apply to this case.
    if (std::string_view(p.reason) != "effect sequences are not strictly increasing") {
      EXPECT_EQ(r.error().value, p.at + 1) << p.reason;
    }
  }
  // The evidence flags, the receipt detail and the decision tag follow the effects.
  PendingArtifact e = empty_artifact();
  Bytes b = encoded(e);
  std::size_t flags = kArtifactHeadSize + 2 + 66 + 8;
  struct Tag {
    std::size_t at;
    const char* reason;
  } tags[] = {{flags, "evidence-complete"},
              {flags + 1, "evidence-truncated"},
              {flags + 2, "invalid receipt-detail tag"},
              {flags + 3, "unknown runtime-decision tag"}};
  for (const Tag& t : tags) {
    Bytes bad = b;
    // The value 3 is outside the range of all four bytes: the evidence flags, the receipt detail
    // and the decision tag, which is 1 or 2 in a valid file.
    bad[t.at] = 3;
    expect_corrupt(decode_pending_artifact(bad, {}), t.at + 1, t.reason, t.reason);
  }
}

TEST(ArtifactDecoder, ALengthThatWouldPassTheLargestOffsetOverflows) {
  Bytes b = encoded(empty_artifact());
  std::size_t stdout_at = kArtifactHeadSize + 2 + 66 + 8 + 4 + 9;
  // Confirms that the computed offset really is the empty stdout's length before it is
  // overwritten.
  ASSERT_EQ(u64_at(b, stdout_at), 0u);
  // The text would start at `stdout_at + 8` = 329, and adding 2^64 - 1 to that does not fit in 64
  // bits. Without limits the offset arithmetic must catch this; with the default limits the length
  // is refused before any addition.
  for (int i = 0; i < 8; ++i) b[stdout_at + i] = 0xFF;
  expect_corrupt(decode_pending_artifact(b, unlimited()), stdout_at + 8,
                 "artifact offset overflow");
  auto limited = decode_pending_artifact(b, {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().display(),
            "pending artifact stdout is 18446744073709551615; maximum is 16777216");
}

TEST(ArtifactDecoder, ResultValueRefusalsNameTheCodec) {
  PendingArtifact a = empty_artifact();
  // 1,001 levels cannot be sized.
  interp::PlumoObject deep;
  // Each pass moves the value built so far into a new one-item list. A thousand lists around the
  // innermost value make 1,001 levels.
  for (int i = 0; i < 1000; ++i) {
    plumo::List l;
    l.items.push_back(std::move(deep));
    deep = interp::PlumoObject(std::move(l));
  }
  a.result = std::move(deep);
  auto r = encode_pending_artifact(a, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "cannot size pending result value: value nesting exceeds 1000 levels");

  // The same nesting forged into a file, and one level less with bytes after the value inside
  // its section, which are not examined.
  auto with_section = [](const Bytes& section) {
    Bytes b = encoded(empty_artifact());
    std::size_t result_at = kArtifactHeadSize + 2 + 66 + 8 + 4;
    // Removes the old 8-byte length and the one-byte None, then puts in the length of `section`
    // and its bytes. The length is right for any section, so the artifact's framing holds and a
    // refusal must come from the value inside.
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(result_at),
            b.begin() + static_cast<std::ptrdiff_t>(result_at + 9));
    Bytes field(8);
    for (int i = 0; i < 8; ++i) field[i] = static_cast<std::uint8_t>(section.size() >> (8 * i));
    field.insert(field.end(), section.begin(), section.end());
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(result_at), field.begin(), field.end());
    return b;
  };
  auto lists = [](int levels) {
    Bytes value;
    // Each level but the innermost adds the two bytes 09 01, and 02 is the None at the centre.
    // `lists(3)` is 09 01 09 01 02.
    for (int i = 1; i < levels; ++i) {
      value.push_back(0x09);
      value.push_back(0x01);
    }
    value.push_back(0x02);
    return value;
  };
  auto d = decode_pending_artifact(with_section(lists(1001)), {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(),
            "cannot decode pending result value: value nesting exceeds 1000 levels");
  // Exactly 1,000 levels are still allowed. The two extra bytes count towards the section's
  // length, so the fields after it are still found.
  Bytes trailing = lists(1000);
  trailing.push_back(0xFF);
  trailing.push_back(0xFF);
  d = decode_pending_artifact(with_section(trailing), {});
  ASSERT_TRUE(d) << d.error().display();
  // Drops the None, leaving 09 01 09 01. The section length shrinks with it, so the value codec
  // runs out of data although the file goes on.
  Bytes cut = lists(3);
  cut.pop_back();
  d = decode_pending_artifact(with_section(cut), {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(),
            "cannot decode pending result value: Hit the end of buffer, expected more data");
}

// `ru_maxrss` is the process's high-water mark, in KiB on Linux. It does not fall when memory is
// freed, so even a brief large allocation stays visible.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Every prefix of a valid file is refused; every single-byte change is refused or decodes to an
// artifact whose re-encoding is a fixed point (the unchecked digests, counters and timings still
// decode, and a path may normalise).
void every_truncation_and_byte_change(const Bytes& good) {
  ASSERT_TRUE(decode_pending_artifact(good, {}));
  for (std::size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(decode_pending_artifact(std::span(good).first(n), {})) << "cut to " << n;
  }
  std::size_t decoded = 0;
  Bytes bad = good;
  for (std::size_t at = 0; at < good.size(); ++at) {
    // XOR with 1 to 255 gives each other value of the byte once. For the 465-byte empty artifact
    // that is 465 * 255 = 118,575 decodes, so larger fixtures make these tests slower in
    // proportion.
    for (int x = 1; x < 256; ++x) {
      bad[at] = static_cast<std::uint8_t>(good[at] ^ x);
      auto r = decode_pending_artifact(bad, {});
      if (!r) continue;
      ++decoded;
      // The result is compared with its own re-encoding, not with `bad`, because a normalised path
      // may give other bytes than were read.
      Bytes again = encoded(*r);
      auto r2 = decode_pending_artifact(again, {});
      ASSERT_TRUE(r2) << "byte " << at << " ^ " << x << ": " << r2.error().display();
      ASSERT_EQ(encoded(*r2), again) << "byte " << at << " ^ " << x;
    }
    // Puts the byte back before moving on; otherwise the changes would pile up and no longer be
    // single-byte ones.
    bad[at] = good[at];
  }
  // Guards against an empty pass: if all the changes were refused, the re-encoding checks above
  // would not have run at all.
  EXPECT_GT(decoded, 0u);
}

TEST(ArtifactHostile, EveryTruncationAndByteChangeOfAnEmptyArtifact) {
  every_truncation_and_byte_change(encoded(empty_artifact()));
}

TEST(ArtifactHostile, EveryTruncationAndByteChangeOfAFullArtifact) {
  every_truncation_and_byte_change(encoded(full_artifact()));
}

TEST(ArtifactHostile, EveryTruncationAndByteChangeOfAVersionOneFile) {
  PendingArtifact a = full_artifact();
  a.intent.reset();
  a.binding.intent_digest.reset();
  a.effects.clear();
  a.evidence_complete = false;
  every_truncation_and_byte_change(as_version_1(encoded(a), false));
}

TEST(ArtifactHostile, AForgedCountOfTwoToTheSixtyDoesNotGrowTheProcess) {
  Bytes good = encoded(empty_artifact());
  std::size_t effects_at = kArtifactHeadSize + 2 + 66;
  // The last 24 bytes are the counts of the diff, the reads and the writes, at 441, 449 and 457 in
  // this file. Together with the effect count these are the four list counts that get forged.
  std::size_t diff_at = good.size() - 24;
  long before = peak_rss_kib();
  for (std::size_t at : {effects_at, diff_at, diff_at + 8, diff_at + 16}) {
    Bytes forged = good;
    // 2^60 has only its top byte set, to 0x10. Memory reserved from such a count before the
    // entries are read would be far beyond the bound below.
    for (int i = 0; i < 8; ++i) forged[at + i] = static_cast<std::uint8_t>((1ULL << 60) >> (8 * i));
    // Without limits the count itself is accepted, and the decoder has to fail on the bytes that
    // follow. With the default limits the same file is refused for its count.
    auto r = decode_pending_artifact(forged, unlimited());
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().kind, ArtifactError::Kind::Corrupt) << r.error().display();
    auto limited = decode_pending_artifact(forged, {});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, ArtifactError::Kind::LimitExceeded);
  }
  // The bound is 32 MiB over all eight decodes.
  EXPECT_LT(peak_rss_kib() - before, 32 * 1024) << "KiB of peak RSS growth";
}

}  // namespace
