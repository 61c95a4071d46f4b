// The commit entry of the runtime core on real temporary workspaces: a previewed transaction is
// made durable before it is reserved and committed, and forgets its preview; a transaction that
// is not reservable, or whose workspace changed since the preview, is refused with the store's or
// the driver's text and leaves the workspace as it was.

#include "engine/execute_world.hpp"

namespace qor::engine::testing {
namespace {

using store::TransactionState;

struct Previewed {
  Workspace ws;
  std::shared_ptr<RuntimeCore> core;
  vfs::TransactionId id;

  explicit Previewed(const std::string& program) {
    ws.write("a.txt", "alpha\n");
    ws.write("old.txt", "old\n");
    core = open_core(ws, Engine::InProcess);
    if (!core) return;
    auto ran = core->execute(request(program));
    EXPECT_TRUE(ran) << failure_of(ran);
    if (ran) id = ran->transaction;
  }
};

TEST(CommitEntry, APreviewIsPersistedThenCommittedAndForgotten) {
  Previewed p("qor_write('a.txt', 'rewritten')\nqor_mkdir('n')\nqor_write('n/new.txt', 'x')\n");
  ASSERT_TRUE(p.core);
  ASSERT_FALSE(has_record(*p.core, p.id));
  auto committed = p.core->commit(p.id, 0);
  ASSERT_TRUE(committed) << failure_of(committed);
  EXPECT_EQ(committed->transaction, p.id);
  EXPECT_EQ(committed->state, TransactionState::Committed);
  ASSERT_TRUE(committed->commit);
  EXPECT_EQ(committed->commit->verified_paths, 3u);
  EXPECT_EQ(p.ws.read("a.txt"), "rewritten");
  EXPECT_EQ(p.ws.read("n/new.txt"), "x");
  // The record names the artifact that was persisted before the reservation.
  auto record = p.core->store().get(p.id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, TransactionState::Committed);
  ASSERT_TRUE(record->artifact);
  auto bytes = p.core->blobs().read(*record->artifact, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(bytes);
  auto artifact = decode_pending_artifact(*bytes, p.core->config().artifact_limits);
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->transaction_id(), p.id);
  EXPECT_EQ(p.core->previews().usage()->entries, 0u);
  EXPECT_EQ(p.ws.transactions(), std::vector<std::string>{});
  EXPECT_GT(committed->timings.commit, 0u);
  EXPECT_GE(committed->timings.total, committed->timings.commit);

  auto again = p.core->commit(p.id, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), NativeErrorKind::Store);
  EXPECT_EQ(again.error().display(),
            "transaction " + p.id.to_hex() + " is not reservable from Committed");
}

TEST(CommitEntry, APendingApprovalIsNotReservableWithoutItsApproval) {
  Previewed p("qor_remove('old.txt')\n");
  ASSERT_TRUE(p.core);
  const auto before = p.ws.tree();
  auto committed = p.core->commit(p.id, 0);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), NativeErrorKind::Store);
  EXPECT_EQ(committed.error().display(),
            "transaction " + p.id.to_hex() + " is not reservable from PendingApproval");
  EXPECT_EQ(p.core->store().get(p.id)->state, TransactionState::PendingApproval);
  EXPECT_EQ(p.ws.tree(), before);
  EXPECT_EQ(p.ws.transactions(), std::vector<std::string>{});
}

TEST(CommitEntry, AFileChangedAfterThePreviewMakesTheCommitStale) {
  // The program writes a.txt without reading it; another writer changes it afterwards.
  Previewed p("qor_write('a.txt', 'from the program')\n");
  ASSERT_TRUE(p.core);
  p.ws.write("a.txt", "changed meanwhile\n");
  auto committed = p.core->commit(p.id, 0);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), NativeErrorKind::Commit);
  EXPECT_TRUE(committed.error().display().starts_with("commit dependencies are stale ("))
      << committed.error().display();
  const auto* failure = committed.error().get<native_error::Commit>();
  ASSERT_NE(failure, nullptr);
  const auto* stale = failure->error.get<commit::CommitError::Stale>();
  ASSERT_NE(stale, nullptr);
  ASSERT_FALSE(stale->conflicts.empty());
  EXPECT_EQ(stale->conflicts[0].path.str(), "a.txt");
  EXPECT_EQ(p.core->store().get(p.id)->state, TransactionState::Stale);
  EXPECT_EQ(p.ws.read("a.txt"), "changed meanwhile\n");
  EXPECT_EQ(p.ws.transactions(), std::vector<std::string>{});
  // A commit that got past its reservation forgets the preview, failed or not.
  EXPECT_EQ(p.core->previews().usage()->entries, 0u);
}

TEST(CommitEntry, AHookThatCoversAPreviewMakesItDurableAndAsksForADecision) {
  Workspace ws;
  ws.write("a.txt", "alpha\n");
  const HookSettings hook = hook_of(HookScope::AllRequests);
  auto core = open_core(ws, Engine::InProcess, hook);
  ASSERT_TRUE(core);
  auto ran = core->execute(request("qor_write('new.txt', 'n')\n"));
  ASSERT_TRUE(ran) << failure_of(ran);
  ASSERT_FALSE(has_record(*core, ran->transaction));
  auto committed = core->commit_or_prepare_hook(ran->transaction, 1000);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), NativeErrorKind::HookRequired);
  EXPECT_EQ(committed.error().display(),
            "commit hook " + hook.hook_digest.to_hex() + " must decide request event " +
                request_event_id(ran->transaction, hook.hook_digest, hook.scope).to_hex() +
                " for transaction " + ran->transaction.to_hex());
  EXPECT_EQ(core->store().get(ran->transaction)->state, TransactionState::AutoApproved);
  EXPECT_FALSE(ws.exists("new.txt"));
}

}  // namespace
}  // namespace qor::engine::testing
