// Request events over a real blob store: the event id against b3sum, the review contents under
// their budget and the protected patterns, and the equality a hook decision is bound by.

#include "qor/engine/request_event.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pending_world.hpp"
#include "support/b3sum.hpp"

namespace qor::engine {
namespace {

using testing::filled;
using testing::path;
using testing::State;
using testing::World;

// Writes the low byte first, whatever the host's byte order: 16, the length of the tag used below,
// becomes 0x10 followed by seven zero bytes.
std::string u64_le(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}
// Gives the 32 raw digest bytes, not hex, since the raw bytes are what gets hashed.
std::string bytes_of(const vfs::Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes().data()), 32);
}
// "qor\0", the tag with its length, the payload with its length.
std::string framed(std::string_view tag, const std::string& payload) {
  // The explicit length 4 keeps the NUL, which a plain C string conversion would drop. With the
  // 16-byte tag and the 65-byte payload the whole frame is 4 + 8 + 16 + 8 + 65 = 101 bytes.
  return std::string("qor\0", 4) + u64_le(tag.size()) + std::string(tag) + u64_le(payload.size()) +
         payload;
}

struct EventWorld : World {
  policy::Policy policy = *policy::make_policy(
      policy::PolicyProfile::Balanced, policy::profile_thresholds(policy::PolicyProfile::Balanced));
  HookSettings settings = HookSettings::create("reviewer");

  // Writes the bytes to the real blob store and returns a node whose size and digest agree with
  // them, so build can read the content back.
  vfs::NodeState file(const std::string& bytes) {
    const vfs::Digest d =
        *blobs.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return vfs::NodeState{vfs::NodeKind::File, bytes.size(), 0644, vfs::NodeContent::blob(d)};
  }
  // The policy digest is set here because build refuses an artifact bound to another policy.
  PendingArtifact artifact(std::vector<vfs::CanonicalChange> changes,
                           std::vector<vfs::Effect> effects = {}) {
    PendingArtifact a = testing::preview(1);
    a.binding.policy = policy.digest;
    a.diff.changes = std::move(changes);
    a.effects = vfs::EffectLog(effects);
    return a;
  }
  // Puts the budget into a copy of the settings, so it lasts for one call. Changes a test makes to
  // settings itself carry over to its later builds.
  NativeResult<RequestEvent> build(const PendingArtifact& a, std::uint64_t budget,
                                   State state = State::AutoApproved) {
    HookSettings s = settings;
    s.review_content_bytes = budget;
    return RequestEvent::build(policy, blobs, a, s, state);
  }
};

vfs::CanonicalChange created(std::string_view p, vfs::NodeState after) {
  return vfs::CanonicalChange{path(p), vfs::ChangeKind::Create, std::nullopt, std::move(after)};
}

// Keeps order and repeats, so comparing with a list checks which paths are present, their order
// and that none appears twice.
std::vector<std::string> content_paths(const RequestEvent& e) {
  std::vector<std::string> out;
  for (const ReviewContent& c : e.contents) out.push_back(c.path.str());
  return out;
}

// The expected id is computed independently with b3sum. The payload is the transaction id (32
// bytes), the hook digest (32) and one scope byte, 65 in all.
TEST(RequestEvent, EventIdIsTheFramed65BytePayloadAndNamesHookAndScope) {
  EventWorld w;
  const PendingArtifact a = w.artifact({});
  auto event = w.build(a, 0);
  ASSERT_TRUE(event.has_value()) << event.error().display();
  const std::string payload =
      bytes_of(a.transaction_id()) + bytes_of(w.settings.hook_digest) + std::string(1, '\1');
  ASSERT_EQ(payload.size(), 65u);
  EXPECT_EQ(event->event_id.to_hex(), qor::testing::b3sum_hex(framed("request-event-v1", payload)));
  EXPECT_EQ(event->hook_id, w.settings.hook_digest);
  EXPECT_EQ(event->transaction, a.transaction_id());
  EXPECT_EQ(event->schema_version, 1);
  EXPECT_EQ(event->baseline, 0);

  w.settings.scope = HookScope::AllRequests;
  auto all = w.build(a, 0);
  // Keeps the 64 digest bytes and replaces only the last one: the scope byte is 1 for the default
  // settings and 2 for AllRequests.
  EXPECT_EQ(all->event_id.to_hex(),
            qor::testing::b3sum_hex(framed("request-event-v1", payload.substr(0, 64) + '\2')));
  // Replacing the settings also brings back the default scope, so this event differs from the
  // first only in its hook digest.
  w.settings = HookSettings::create("another reviewer");
  EXPECT_NE(w.build(a, 0)->event_id, event->event_id);
  EXPECT_NE(all->event_id, event->event_id);
}

TEST(RequestEvent, ReviewContentsFollowTheBudgetAndAreListedOnce) {
  EventWorld w;
  const vfs::NodeState big = w.file(std::string(20, 'x'));
  const vfs::NodeState small = w.file("small");
  // The 20-byte file exceeds the budget of 10 and is left out, yet the 5-byte file after it is
  // still taken: an oversized file is skipped and does not end the listing.
  auto over = w.build(w.artifact({created("a.txt", big), created("b.txt", small)}), 10);
  ASSERT_TRUE(over.has_value()) << over.error().display();
  EXPECT_EQ(content_paths(*over), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(over->contents[0].bytes, std::vector<std::uint8_t>({'s', 'm', 'a', 'l', 'l'}));
  EXPECT_FALSE(over->content_complete);

  // Written and then read back: the same (path, blob) pair once.
  const vfs::Effect read{1, vfs::EffectOrigin::PlumoOsCall,
                         vfs::EffectOperation::content_read(path("b.txt"), *small.content.blob())};
  // The budget of 100 has room for the 5 bytes twice, so the single entry comes from merging the
  // pair and not from running out of budget.
  auto once = w.build(w.artifact({created("b.txt", small)}, {read}), 100);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(content_paths(*once), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(once->content_complete);
}

TEST(RequestEvent, ProtectedContentsAreNeverCopied) {
  EventWorld w;
  const vfs::NodeState secret = w.file("TOKEN=1");
  const vfs::NodeState config = w.file("[core]");
  // The two files take 7 + 6 = 13 of 1000 bytes, so the budget cannot be what drops .env. The
  // copied .git/config shows that a leading dot alone does not protect a path.
  auto event = w.build(w.artifact({created(".env", secret), created(".git/config", config)}), 1000);
  ASSERT_TRUE(event.has_value()) << event.error().display();
  EXPECT_EQ(content_paths(*event), std::vector<std::string>{".git/config"});
  // The content left out still shows in this flag, so whoever reads the event can tell that
  // something was withheld.
  EXPECT_FALSE(event->content_complete);
}

TEST(RequestEvent, ContentCompletenessWithoutABudget) {
  EventWorld w;
  const vfs::NodeState dir{vfs::NodeKind::Directory, 0, 0755, vfs::NodeContent::none()};
  // Directories have no bytes to show, so nothing is missing even with a budget of 0. The single
  // one-byte file in the next case is enough to make the contents incomplete.
  auto dirs = w.build(w.artifact({created("d", dir), created("d/e", dir)}), 0);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_TRUE(dirs->content_complete);
  EXPECT_TRUE(dirs->contents.empty());

  auto files = w.build(w.artifact({created("d", dir), created("d/f", w.file("f"))}), 0);
  EXPECT_FALSE(files->content_complete);
  EXPECT_TRUE(files->contents.empty());

  // With a budget, a file known only by its stamp cannot be offered.
  auto stamped = w.build(
      w.artifact({created("s", testing::stamped(vfs::NodeKind::File, 3, 0644, false))}), 100);
  // The 3 bytes would fit in the budget; what is lacking is a blob to read them from. The build
  // still succeeds and reports the gap through the flag.
  EXPECT_FALSE(stamped->content_complete);
}

TEST(RequestEvent, RefusedBuilds) {
  EventWorld w;
  PendingArtifact other_policy = w.artifact({});
  other_policy.binding.policy = filled(9);
  auto changed = w.build(other_policy, 0);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind(), NativeErrorKind::HookConfigurationChanged);
  EXPECT_EQ(changed.error().display(), "commit hook configuration changed for transaction " +
                                           other_policy.transaction_id().to_hex());

  PendingArtifact denied = w.artifact({});
  // The state argument stays at its default, AutoApproved, yet the message names Denied: the
  // artifact's own decision is enough to refuse the event.
  denied.decision.kind = policy::DecisionKind::Denied;
  auto refused = w.build(denied, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "transaction " + denied.transaction_id().to_hex() +
                                           " in state Denied cannot accept a hook decision");

  // The digest is well formed but was never written to this store. Unlike a file known only by its
  // stamp, a named blob that cannot be read fails the whole build.
  const vfs::NodeState missing{vfs::NodeKind::File, 3, 0644, vfs::NodeContent::blob(filled(5))};
  auto unreadable = w.build(w.artifact({created("m", missing)}), 100);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), NativeErrorKind::Blob);
}

TEST(RequestEvent, AnyDifferenceFromThePreparedEventIsAMismatch) {
  EventWorld w;
  // The table below alters canonical_diff[0] and contents[0], so the artifact needs one created
  // file, small enough for the budget of 100 used in both builds.
  PendingArtifact a = w.artifact({created("b.txt", w.file("small"))});
  a.decision.kind = policy::DecisionKind::PendingApproval;
  a.decision.risk_flags = {policy::RiskFlag::Mutation};
  a.intent = "tidy";
  const RequestEvent prepared = *w.build(a, 100, State::PendingApproval);
  // A second build from the same artifact must equal the first, or the positive check below would
  // fail before any field is altered.
  const RequestEvent rebuilt = *w.build(a, 100, State::PendingApproval);
  EXPECT_EQ(prepared.baseline, 1);
  EXPECT_EQ(prepared.risk_flags, a.decision.risk_flags);
  const vfs::TransactionId id = a.transaction_id();
  EXPECT_TRUE(check_event_matches(prepared, rebuilt, id, State::PendingApproval).has_value());

  using Change = std::function<void(RequestEvent&)>;
  // Each row alters one part of the event to a value that differs from the built one. A field
  // added to RequestEvent is covered here only once it has a row of its own.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"schema", [](RequestEvent& e) { e.schema_version = 2; }},
      {"evidence complete", [](RequestEvent& e) { e.evidence_complete ^= true; }},
      {"evidence truncated", [](RequestEvent& e) { e.evidence_truncated ^= true; }},
      {"content complete", [](RequestEvent& e) { e.content_complete ^= true; }},
      {"event id", [](RequestEvent& e) { e.event_id = filled(0x42); }},
      {"hook", [](RequestEvent& e) { e.hook_id = filled(0x42); }},
      {"transaction", [](RequestEvent& e) { e.transaction = filled(0x42); }},
      {"state", [](RequestEvent& e) { e.state = State::Approved; }},
      {"baseline", [](RequestEvent& e) { e.baseline = 0; }},
      {"base snapshot", [](RequestEvent& e) { e.binding.base_snapshot = filled(0x42); }},
      {"diff digest", [](RequestEvent& e) { e.binding.diff = filled(0x42); }},
      {"read set", [](RequestEvent& e) { e.binding.read_set = filled(0x42); }},
      {"write set", [](RequestEvent& e) { e.binding.write_set = filled(0x42); }},
      {"program", [](RequestEvent& e) { e.binding.program = filled(0x42); }},
      {"policy", [](RequestEvent& e) { e.binding.policy = filled(0x42); }},
      {"runtime config", [](RequestEvent& e) { e.binding.runtime_config = filled(0x42); }},
      {"intent digest", [](RequestEvent& e) { e.binding.intent_digest = filled(0x42); }},
      {"intent", [](RequestEvent& e) { e.intent = "other"; }},
      {"profile", [](RequestEvent& e) { e.policy_profile = 1; }},
      {"thresholds", [](RequestEvent& e) { e.policy_thresholds.deny_touched_paths += 1; }},
      {"metrics", [](RequestEvent& e) { e.change_metrics.created_paths += 1; }},
      {"risk flags", [](RequestEvent& e) { e.risk_flags.push_back(policy::RiskFlag::Deletion); }},
      {"diff", [](RequestEvent& e) { e.canonical_diff[0].after->mode = 0600; }},
      {"effects", [](RequestEvent& e) { e.effects.push_back(vfs::Effect{}); }},
      {"counters", [](RequestEvent& e) { e.counters.os_calls += 1; }},
      {"content bytes", [](RequestEvent& e) { e.contents[0].bytes.push_back('!'); }},
      {"content path", [](RequestEvent& e) { e.contents[0].path = path("c.txt"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Starts from a fresh copy each time, so a mismatch can be due only to the row being tried.
    RequestEvent other = rebuilt;
    change(other);
    auto result = check_event_matches(prepared, other, id, State::PendingApproval);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), NativeErrorKind::HookEventMismatch);
    EXPECT_EQ(result.error().display(),
              "commit hook event does not match transaction " + id.to_hex());
  }
  // Here the two events are equal, but the id or the state asked for is not theirs. Equality
  // between events is therefore not enough; both must also belong to the expected transaction and
  // state.
  EXPECT_FALSE(check_event_matches(prepared, rebuilt, filled(1), State::PendingApproval));
  EXPECT_FALSE(check_event_matches(prepared, rebuilt, id, State::AutoApproved));
}

}  // namespace
}  // namespace qor::engine
