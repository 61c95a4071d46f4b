// Recovery passes over transaction workspaces left in each state a crash or a person can leave
// them in: what is finished, what is rolled back, what is cleaned up, and what is a conflict.

#include "qor/commit/recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "commit/commit_world.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::commit {
namespace {

using store::TransactionState;
using testing::CommitWorld;
using testing::killed_in_child;
using testing::tree_of;

// A world whose commit was killed at the nth hit of a checkpoint.
void crash_at(CommitWorld& world, hostfs::Checkpoint point, int nth = 1) {
  ASSERT_TRUE(killed_in_child([&] {
    hostfs::fault::arm(point, static_cast<std::uint64_t>(nth));
    (void)world.commit();
  }));
  world.reopen();
}

std::string workspace_of(CommitWorld& world) {
  return world.w + "/.qor-runtime/transactions/" +
         transaction_workspace_name(world.plan.transaction_id);
}

CommitResult<RecoveryReport> pass(CommitWorld& world, bool startup = false) {
  return recover_interrupted_commits(world.cap(), *world.store, {.startup = startup});
}

TEST(Recovery, EmptyAndIgnoredEntries) {
  CommitWorld world(testing::scratch_base());
  world.tmp.write("w/.qor-runtime/transactions/file", "x");
  world.tmp.symlink("/etc", "w/.qor-runtime/transactions/link");
  auto report = pass(world);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, RecoveryReport{});
}

// Workspaces that never got a durable journal applied nothing: they are removed and their
// transaction fails, instead of failing every pass until someone deletes them.
TEST(Recovery, WorkspacesWithoutADurableJournalAreDiscarded) {
  struct Case {
    const char* name;
    std::function<void(CommitWorld&)> make;
  };
  std::vector<Case> cases{
      {"directory without a plan",
       [](CommitWorld& w) {
         ASSERT_TRUE(w.store->transition(w.plan.transaction_id, TransactionState::Reserved,
                                         TransactionState::Revalidating));
         std::filesystem::create_directory(workspace_of(w));
       }},
      {"torn plan",
       [](CommitWorld& w) {
         ASSERT_TRUE(w.store->transition(w.plan.transaction_id, TransactionState::Reserved,
                                         TransactionState::Revalidating));
         std::filesystem::create_directory(workspace_of(w));
         w.tmp.write(workspace_of(w).substr(w.tmp.path().size() + 1) + "/plan", "QORC");
       }},
      {"plan without journal",
       [](CommitWorld& w) { crash_at(w, hostfs::Checkpoint::CommitPlanSynced); }},
      {"torn journal magic",
       [](CommitWorld& w) {
         crash_at(w, hostfs::Checkpoint::CommitPlanSynced);
         w.tmp.write(workspace_of(w).substr(w.tmp.path().size() + 1) + "/journal", "QORL");
       }},
  };
  for (const Case& c : cases) {
    CommitWorld world(testing::scratch_base());
    c.make(world);
    auto report = pass(world);
    ASSERT_TRUE(report) << c.name << ": " << report.error().message();
    EXPECT_TRUE(report->conflicts.empty()) << c.name;
    EXPECT_EQ(report->cleaned, 1u) << c.name;
    EXPECT_EQ(world.state(), TransactionState::Failed) << c.name;
    EXPECT_EQ(tree_of(world.w), world.before) << c.name;
    EXPECT_TRUE(world.runtime_leftovers().empty()) << c.name;
  }
}

// A commit reserves under the exclusive lock and holds it until its transaction workspace
// exists, so under the lock a pass holds, a Reserved or Revalidating transaction without a
// workspace was abandoned. Start-up fails it; a later pass leaves the store alone.
TEST(Recovery, AbandonedReservationsFailAtStartupOnly) {
  for (TransactionState state : {TransactionState::Reserved, TransactionState::Revalidating}) {
    SCOPED_TRACE(static_cast<int>(state));
    CommitWorld world(testing::scratch_base());
    if (state == TransactionState::Revalidating) {
      ASSERT_TRUE(world.store->transition(world.plan.transaction_id, TransactionState::Reserved,
                                          TransactionState::Revalidating));
    }
    auto report = pass(world);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->abandoned_reservations, 0u);
    EXPECT_EQ(world.state(), state);
    report = pass(world, true);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->abandoned_reservations, 1u);
    EXPECT_EQ(world.state(), TransactionState::Failed);
  }
}

TEST(Recovery, MarkerAndStoreStateDisagreements) {
  {
    // Crash after the Committed state, before the removal: finished and cleaned.
    CommitWorld world(testing::scratch_base());
    crash_at(world, hostfs::Checkpoint::CommitCommittedStatePersisted);
    auto report = pass(world);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->finalized_commits, 1u);
    EXPECT_EQ(report->cleaned, 1u);
    EXPECT_EQ(tree_of(world.w), world.after);
  }
  {
    // A torn (empty) marker was never flushed: the commit is rolled back.
    CommitWorld world(testing::scratch_base());
    crash_at(world, hostfs::Checkpoint::CommitVerified);
    world.tmp.write(workspace_of(world).substr(world.tmp.path().size() + 1) + "/commit-complete",
                    "");
    auto report = pass(world);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->rolled_back, 1u);
    EXPECT_EQ(tree_of(world.w), world.before);
    EXPECT_EQ(world.state(), TransactionState::Failed);
  }
  {
    // The marker is there but the store says Failed: a conflict, nothing changes.
    CommitWorld world(testing::scratch_base());
    crash_at(world, hostfs::Checkpoint::CommitCommitMarkerSynced);
    ASSERT_TRUE(world.store->transition(world.plan.transaction_id, TransactionState::Committing,
                                        TransactionState::RecoveryRequired));
    ASSERT_TRUE(world.store->transition(
        world.plan.transaction_id, TransactionState::RecoveryRequired, TransactionState::Failed));
    auto report = pass(world);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->conflicts.size(), 1u);
    EXPECT_EQ(report->conflicts[0].reason, "commit marker exists while transaction is Failed");
    EXPECT_EQ(report->conflicts[0].path, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(workspace_of(world)));
  }
  {
    // A workspace under another transaction's name ends the pass.
    CommitWorld world(testing::scratch_base());
    crash_at(world, hostfs::Checkpoint::CommitPlanSynced);
    std::string other = world.w + "/.qor-runtime/transactions/" + std::string(64, '0');
    std::filesystem::rename(workspace_of(world), other);
    world.tmp.write(other.substr(world.tmp.path().size() + 1) + "/journal", "QORLOG01");
    auto report = pass(world);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(),
              "transaction " + world.plan.transaction_id.to_hex() +
                  " recovery conflict: transaction directory name does not match durable plan");
  }
}

// A person's change after the commit's done record, then a crash: the rollback refuses to touch
// what it cannot prove is the commit's own, and the person's data stays.
TEST(Recovery, InterferenceAfterTheDoneRecordKeepsTheUsersData) {
  {
    CommitWorld world(testing::scratch_base());
    crash_at(world, hostfs::Checkpoint::CommitDoneSynced, 7);  // every operation applied, no marker
    world.tmp.write("w/old.txt", "edited by hand");
    auto report = pass(world);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->conflicts.size(), 1u);
    EXPECT_EQ(report->conflicts[0].reason, "installed node content changed before rollback");
    EXPECT_EQ(report->conflicts[0].path, testing::P("old.txt"));
    EXPECT_EQ(world.tmp.read("w/old.txt"), "edited by hand");
    EXPECT_EQ(world.state(), TransactionState::RecoveryRequired);
  }
  {
    // The quarantined path was taken again before the crash was recovered.
    CommitWorld world(testing::scratch_base());
    crash_at(world, hostfs::Checkpoint::CommitDoneSynced, 2);  // both quarantines done
    world.tmp.write("w/old.txt", "a new file");
    auto report = pass(world);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->conflicts.size(), 1u);
    EXPECT_EQ(report->conflicts[0].reason, "rollback destination is occupied");
    EXPECT_EQ(world.tmp.read("w/old.txt"), "a new file");
    EXPECT_EQ(testing::file_bytes(workspace_of(world) + "/quarantine/00000001"), "old");
    // The walk stopped at the conflict, before the earlier quarantine of "gone".
    EXPECT_EQ(testing::file_bytes(workspace_of(world) + "/quarantine/00000000/x"), "x");
  }
}

}  // namespace
}  // namespace qor::commit
