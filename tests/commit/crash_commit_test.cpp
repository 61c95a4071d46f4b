// Crash injection over a commit of every operation kind, over a commit that replaces a file by a
// directory and a directory tree by a file, over one that puts a link in a directory tree's place
// beside dependencies below another link, and over the recovery of an interrupted one: a child
// process commits (or recovers) and is killed at a named checkpoint or right after its n-th
// mutating system call; the parent then opens the workspace again and runs start-up recovery.
// Whatever the moment, the tree ends exactly as before (transaction Failed) or exactly as after
// (transaction Committed), nothing of the commit is left in the runtime directory, and a second
// recovery pass has nothing to do.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commit/commit_world.hpp"
#include "commit/support/kill_after.hpp"
#include "hostfs/support/syscall_trace.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::commit {
namespace {

using store::TransactionState;
using testing::CommitWorld;
using Layout = testing::CommitWorld::Layout;
using testing::KillAfter;
using testing::killed_in_child;
using testing::scratch_base;
using testing::tree_of;

// Start-up recovery in a freshly opened runtime, then the invariants; `committed` says which
// tree is expected.
void expect_recovered(CommitWorld& world, bool committed, const std::string& label) {
  world.reopen();
  auto pass = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
  ASSERT_TRUE(pass) << label << ": " << pass.error().message();
  ASSERT_TRUE(pass->conflicts.empty()) << label << ": " << pass->conflicts[0].reason;
  EXPECT_EQ(tree_of(world.w), committed ? world.after : world.before) << label;
  EXPECT_EQ(world.state(), committed ? TransactionState::Committed : TransactionState::Failed)
      << label;
  EXPECT_EQ(world.runtime_leftovers(), std::vector<std::string>{}) << label;
  auto again = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
  ASSERT_TRUE(again) << label;
  EXPECT_EQ(*again, RecoveryReport{}) << label;
}

class CrashCommit : public ::testing::TestWithParam<Layout> {
 protected:
  CommitWorld world_of() { return CommitWorld(scratch_base(), GetParam()); }
  int operations() { return static_cast<int>(world_of().plan.operations.size()); }
};

INSTANTIATE_TEST_SUITE_P(Layouts, CrashCommit,
                         ::testing::Values(Layout::EveryKind, Layout::Replacements,
                                           Layout::LinkInPlace),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           switch (info.param) {
                             case Layout::EveryKind:
                               return "EveryKind";
                             case Layout::Replacements:
                               return "Replacements";
                             case Layout::LinkInPlace:
                               return "LinkInPlace";
                           }
                           return "Unknown";
                         });

TEST_P(CrashCommit, KilledAtEveryCheckpoint) {
  const int operations = this->operations();
  std::vector<hostfs::Checkpoint> points;
  {
    CommitWorld world = world_of();
    hostfs::fault::start_recording();
    ASSERT_TRUE(world.commit().result);
    points = hostfs::fault::recorded();
  }
  std::vector<std::pair<hostfs::Checkpoint, int>> hits;
  std::map<hostfs::Checkpoint, int> seen;
  for (hostfs::Checkpoint p : points) {
    if (hostfs::checkpoint_name(p).starts_with("commit.")) hits.emplace_back(p, ++seen[p]);
  }
  // Every commit row of the table, each as often as its reach says.
  std::map<hostfs::Checkpoint, int> expected;
  for (const auto& row : hostfs::all_checkpoints()) {
    if (!row.name.starts_with("commit.")) continue;
    expected[row.point] = row.reach == hostfs::CheckpointReach::kPerOperation ? operations : 1;
  }
  ASSERT_EQ(seen, expected);
  // The commit passes its checkpoints in the order of the invariants they witness.
  for (std::size_t i = 1; i < points.size(); ++i) {
    auto number = [](hostfs::Checkpoint p) {
      return std::stoi(std::string(hostfs::checkpoint_invariant(p).substr(1)));
    };
    if (!hostfs::checkpoint_name(points[i]).starts_with("commit.") ||
        !hostfs::checkpoint_name(points[i - 1]).starts_with("commit.")) {
      continue;
    }
    if (number(points[i]) < number(points[i - 1])) {
      // Only the per-operation rows start over, at the next operation's intent.
      EXPECT_EQ(points[i], hostfs::Checkpoint::CommitIntentSynced)
          << hostfs::checkpoint_name(points[i - 1]) << " -> " << hostfs::checkpoint_name(points[i]);
    }
  }
  bool marker_durable = false;
  for (const auto& [point, nth] : hits) {
    // "commit.IntentSynced (C7)": the label names the invariant that the recovered tree proves.
    std::string name = std::string(hostfs::checkpoint_name(point)) + " (" +
                       std::string(hostfs::checkpoint_invariant(point)) + ")";
    if (point == hostfs::Checkpoint::CommitCommitMarkerSynced) marker_durable = true;
    CommitWorld world = world_of();
    bool killed = killed_in_child([&, point = point, nth = nth] {
      hostfs::fault::arm(point, static_cast<std::uint64_t>(nth));
      (void)world.commit();
    });
    ASSERT_TRUE(killed) << name;
    expect_recovered(world, marker_durable, name + " #" + std::to_string(nth));
  }
}

TEST_P(CrashCommit, KilledAfterEveryMutatingSystemCall) {
  int n = 1;
  for (;; ++n) {
    CommitWorld world = world_of();
    bool killed = killed_in_child([&] {
      KillAfter seam(n);
      hostfs::ScopedSyscalls installed(seam);
      (void)world.commit();
    });
    if (!killed) break;
    // Whether the commit counts as done is recovery's decision (a durable completion marker).
    world.reopen();
    auto pass = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
    auto label = "after call " + std::to_string(n);
    ASSERT_TRUE(pass) << label << ": " << pass.error().message();
    ASSERT_TRUE(pass->conflicts.empty()) << label << ": " << pass->conflicts[0].reason;
    bool committed = world.state() == TransactionState::Committed;
    expect_recovered(world, committed, label);
    ASSERT_LT(n, 2000) << "the commit never finished";
  }
  EXPECT_GT(n, 60);  // the whole commit was walked
}

// A rollback killed after any of its own mutating calls is finished by the next pass: operations
// already undone are recognised, not taken for conflicts.
TEST_P(CrashCommit, RecoveryKilledAfterEveryMutatingSystemCall) {
  const int operations = this->operations();
  for (int n = 1;; ++n) {
    CommitWorld world = world_of();
    // The commit dies after its last operation's done record, before the markers are cleared.
    ASSERT_TRUE(killed_in_child([&] {
      hostfs::fault::arm(hostfs::Checkpoint::CommitDoneSynced,
                         static_cast<std::uint64_t>(operations));
      (void)world.commit();
    }));
    world.reopen();
    bool killed = killed_in_child([&] {
      KillAfter seam(n);
      hostfs::ScopedSyscalls installed(seam);
      (void)recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
    });
    expect_recovered(world, false, "recovery killed after call " + std::to_string(n));
    if (!killed) break;
    ASSERT_LT(n, 2000);
  }
}

// Killed while the staged files' flushes run side by side, after the k-th of them has returned,
// or after all of them but before "stage" is flushed: StageSynced was not reached, the journal
// holds no record, and recovery leaves the old tree with the transaction Failed.
TEST_P(CrashCommit, KilledBetweenTheStagedFlushesAndStageSynced) {
  int staged = 0;
  {
    CommitWorld world = world_of();
    for (const CommitOperation& op : world.plan.operations) {
      if (op.kind == CommitOperationKind::InstallFile ||
          op.kind == CommitOperationKind::InstallSymlink) {
        ++staged;
      }
    }
  }
  ASSERT_GT(staged, 0);
  for (int k = 1; k <= staged + 1; ++k) {
    CommitWorld world = world_of();
    const std::string stage = world.w + "/.qor-runtime/transactions/" +
                              transaction_workspace_name(world.plan.transaction_id) + "/stage";
    bool killed = killed_in_child([&] {
      hostfs::testing::TracingSyscalls seam;
      std::atomic<int> flushed{0};
      // The k-th staged flush to return, or (k past them) the flush of "stage" itself, before it
      // is made.
      seam.after(
          "fsync", "",
          [&](const hostfs::testing::TracedCall& c) {
            if (c.path.starts_with(stage + "/") && ++flushed == k) ::kill(::getpid(), SIGKILL);
          },
          0);
      seam.before(
          "fsync", "",
          [&](const hostfs::testing::TracedCall& c) {
            if (c.path == stage) ::kill(::getpid(), SIGKILL);
          },
          0);
      hostfs::ScopedSyscalls installed(seam);
      (void)world.commit();
    });
    ASSERT_TRUE(killed) << k;
    expect_recovered(world, false, "after staged flush " + std::to_string(k));
  }
}

}  // namespace
}  // namespace qor::commit
