// Start-up recovery through the runtime core on crashed commits: the worker is checked before the
// pass touches anything, a conflict fails the open with its whole report, and with the set-aside
// flag the conflicting transaction workspace is moved whole out of "transactions" so that this
// and every later open goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "commit/commit_world.hpp"
#include "commit/support/kill_after.hpp"
#include "engine/runtime_world.hpp"

namespace qor::engine {
namespace {

using commit::testing::CommitWorld;
using commit::testing::KillAfter;
using commit::testing::killed_in_child;
using commit::testing::tree_of;
using store::TransactionState;
using testing::inode_of;
using testing::picture_of;
using testing::trusted_config;
namespace fs = std::filesystem;

// The world's commit killed once every operation is applied and before its completion marker.
void crash_after_the_last_operation(CommitWorld& world) {
  ASSERT_TRUE(killed_in_child([&] {
    hostfs::fault::arm(hostfs::Checkpoint::CommitDoneSynced, 7);
    (void)world.commit();
  }));
  world.reopen();
}

RuntimeConfig config_of(CommitWorld& world) { return trusted_config(world.w, world.tmp / "store"); }

std::string transactions_of(CommitWorld& world) { return world.w + "/.qor-runtime/transactions"; }

std::string workspace_of(CommitWorld& world) {
  return transactions_of(world) + "/" +
         commit::transaction_workspace_name(world.plan.transaction_id);
}

std::string set_aside_path(CommitWorld& world, const std::string& suffix = "") {
  return world.w + "/.qor-runtime/conflict-" + world.plan.transaction_id.to_hex() + suffix;
}

bool empty_directory(const std::string& path) {
  return fs::is_directory(path) && fs::directory_iterator(path) == fs::directory_iterator();
}

TEST(RuntimeRecovery, AWorkerThatFailsItsCheckStopsTheOpenBeforeRecovery) {
  CommitWorld world(commit::testing::scratch_base());
  crash_after_the_last_operation(world);
  const auto workspace_before = picture_of(workspace_of(world));
  const auto tree_before = tree_of(world.w);
  ASSERT_EQ(world.state(), TransactionState::Committing);

  RuntimeConfig config = config_of(world);
  config.worker_executable = testing::version_script(world.tmp / "worker", "0.0.21");
  auto core = RuntimeCore::open(config);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), NativeErrorKind::Worker);
  EXPECT_EQ(core.error().display(),
            "Plumo worker Spawn failure: worker must report exact Plumo 0.0.22; got \"0.0.21\"");
  // Nothing of the interrupted commit was touched: no rollback, no state change.
  EXPECT_EQ(picture_of(workspace_of(world)), workspace_before);
  EXPECT_EQ(tree_of(world.w), tree_before);
  EXPECT_EQ(world.state(), TransactionState::Committing);
  // The store was opened before the check: the data directory holds its files.
  EXPECT_TRUE(fs::exists(world.tmp / "store/blobs"));

  // A worker that passes lets the same open recover the commit.
  config.worker_executable = testing::version_script(world.tmp / "worker", "0.0.22");
  core = RuntimeCore::open(config);
  ASSERT_TRUE(core) << core.error().display();
  ASSERT_NE((*core)->worker_host(), nullptr);
  EXPECT_EQ((*core)->startup_recovery().rolled_back, 1u);
  EXPECT_EQ((*core)->startup_recovery().cleaned, 1u);
  EXPECT_EQ(tree_of(world.w), world.before);
  EXPECT_EQ(world.state(), TransactionState::Failed);
  EXPECT_TRUE(empty_directory(transactions_of(world)));
}

// A person's edit after the last done record, then the crash: recovery cannot prove the file is
// the commit's own and leaves everything in place.
void make_conflict(CommitWorld& world) {
  crash_after_the_last_operation(world);
  world.tmp.write("w/old.txt", "edited by hand");
}

TEST(RuntimeRecovery, AConflictFailsTheOpenWithTheWholeReport) {
  CommitWorld world(commit::testing::scratch_base());
  make_conflict(world);
  const auto workspace_before = picture_of(workspace_of(world));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto core = RuntimeCore::open(config_of(world));
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind(), NativeErrorKind::AmbiguousStartupRecovery);
    EXPECT_EQ(core.error().display(), "startup recovery left 1 ambiguous transaction(s)");
    const auto* ambiguous = core.error().get<native_error::AmbiguousStartupRecovery>();
    ASSERT_NE(ambiguous, nullptr);
    ASSERT_NE(ambiguous->report, nullptr);
    const commit::RecoveryReport& report = *ambiguous->report;
    ASSERT_EQ(report.conflicts.size(), 1u);
    EXPECT_EQ(report.conflicts[0].id, world.plan.transaction_id);
    EXPECT_EQ(report.conflicts[0].path, commit::testing::P("old.txt"));
    EXPECT_EQ(report.conflicts[0].reason, "installed node content changed before rollback");
    EXPECT_EQ(report.rolled_back + report.finalized_commits + report.cleaned, 0u);
    // Every open meets the same workspace again, unchanged, with the person's data.
    EXPECT_EQ(picture_of(workspace_of(world)), workspace_before);
    EXPECT_EQ(world.tmp.read("w/old.txt"), "edited by hand");
    EXPECT_EQ(world.state(), TransactionState::RecoveryRequired);
  }
}

TEST(RuntimeRecovery, WithTheFlagTheConflictIsSetAsideWholeAndLaterOpensNeedNoFlag) {
  CommitWorld world(commit::testing::scratch_base());
  make_conflict(world);
  // The first pass already moved the state to RecoveryRequired; the picture is taken after it.
  ASSERT_FALSE(RuntimeCore::open(config_of(world)));
  const auto workspace_before = picture_of(workspace_of(world));
  const ino_t inode_before = inode_of(workspace_of(world));
  const auto tree_before = tree_of(world.w);

  RuntimeConfig flagged = config_of(world);
  flagged.set_aside_conflicts = true;
  {
    auto core = RuntimeCore::open(flagged);
    ASSERT_TRUE(core) << core.error().display();
    const commit::RecoveryReport& report = (*core)->startup_recovery();
    ASSERT_EQ(report.conflicts.size(), 1u);
    EXPECT_EQ(report.conflicts[0].id, world.plan.transaction_id);
  }
  // The same directory under its new name, every byte, mode and link unchanged.
  EXPECT_EQ(inode_of(set_aside_path(world)), inode_before);
  EXPECT_EQ(picture_of(set_aside_path(world)), workspace_before);
  EXPECT_TRUE(empty_directory(transactions_of(world)));
  EXPECT_EQ(tree_of(world.w), tree_before);
  EXPECT_EQ(world.tmp.read("w/old.txt"), "edited by hand");
  EXPECT_EQ(world.state(), TransactionState::RecoveryRequired);

  // Later opens, without the flag, find nothing to recover and leave the set-aside tree alone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto core = RuntimeCore::open(config_of(world));
    ASSERT_TRUE(core) << core.error().display();
    EXPECT_EQ((*core)->startup_recovery(), commit::RecoveryReport{});
    auto pass = (*core)->recover();
    ASSERT_TRUE(pass) << pass.error().display();
    EXPECT_EQ(*pass, commit::RecoveryReport{});
  }
  EXPECT_EQ(picture_of(set_aside_path(world)), workspace_before);
  EXPECT_EQ(world.state(), TransactionState::RecoveryRequired);
}

TEST(RuntimeRecovery, ASetAsideNeverReplacesATakenName) {
  struct Row {
    const char* name;
    std::vector<std::string> taken;  // suffixes of names already present
    std::string expected;            // the suffix the workspace gets
  };
  const std::vector<Row> rows{
      {"free", {}, ""},
      {"taken by an earlier conflict", {""}, "-2"},
      {"taken twice", {"", "-2"}, "-3"},
      {"a gap is used", {"", "-3"}, "-2"},
  };
  for (const Row& row : rows) {
    CommitWorld world(commit::testing::scratch_base());
    make_conflict(world);
    for (const std::string& suffix : row.taken) {
      world.tmp.write(set_aside_path(world, suffix).substr(world.tmp.path().size() + 1) + "/keep",
                      "earlier" + suffix);
    }
    const auto workspace_before = picture_of(workspace_of(world));
    RuntimeConfig flagged = config_of(world);
    flagged.set_aside_conflicts = true;
    auto core = RuntimeCore::open(flagged);
    ASSERT_TRUE(core) << row.name << ": " << core.error().display();
    EXPECT_TRUE(empty_directory(transactions_of(world))) << row.name;
    for (const std::string& suffix : row.taken) {
      EXPECT_EQ(picture_of(set_aside_path(world, suffix)),
                (testing::Picture{{"keep", std::to_string(S_IFREG | 0644) + " earlier" + suffix}}))
          << row.name;
    }
    EXPECT_EQ(picture_of(set_aside_path(world, row.expected)), workspace_before) << row.name;
  }
}

// The flagged open killed right after each of its mutating calls (the pass's store transition,
// the move, the flushes), then opened again with the flag: the workspace ends set aside exactly
// once, under the first name, unchanged; nothing else is in the runtime directory.
TEST(RuntimeRecovery, ASetAsideKilledAtAnyCallEndsSetAsideOnce) {
  int n = 1;
  for (;; ++n) {
    const std::string label = "killed after call " + std::to_string(n);
    CommitWorld world(commit::testing::scratch_base());
    make_conflict(world);
    const auto workspace_before = picture_of(workspace_of(world));
    RuntimeConfig flagged = config_of(world);
    flagged.set_aside_conflicts = true;
    const bool killed = killed_in_child([&] {
      KillAfter seam(n);
      hostfs::ScopedSyscalls installed(seam);
      (void)RuntimeCore::open(flagged);
    });
    world.reopen();
    auto core = RuntimeCore::open(flagged);
    ASSERT_TRUE(core) << label << ": " << core.error().display();
    EXPECT_TRUE(empty_directory(transactions_of(world))) << label;
    EXPECT_EQ(picture_of(set_aside_path(world)), workspace_before) << label;
    std::vector<std::string> runtime;
    for (const auto& entry : fs::directory_iterator(world.w + "/.qor-runtime")) {
      runtime.push_back(entry.path().filename().string());
    }
    std::sort(runtime.begin(), runtime.end());
    EXPECT_EQ(runtime,
              (std::vector<std::string>{
                  "commit.lock", "conflict-" + world.plan.transaction_id.to_hex(), "transactions"}))
        << label;
    EXPECT_EQ(world.tmp.read("w/old.txt"), "edited by hand") << label;
    EXPECT_EQ(world.state(), TransactionState::RecoveryRequired) << label;
    if (!killed) break;
    ASSERT_LT(n, 500) << "the open never finished";
  }
  EXPECT_GT(n, 3);  // the move and both flushes were walked
}

}  // namespace
}  // namespace qor::engine
