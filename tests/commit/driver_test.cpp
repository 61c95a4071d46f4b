// The commit driver end to end on a plan of every operation kind: the tree it leaves, the states
// it sets, the failures it settles, and the order of its flushes.

#include "qor/commit/driver.hpp"

#include <gtest/gtest.h>

#include "commit/commit_world.hpp"
#include "hostfs/support/syscall_trace.hpp"

namespace qor::commit {
namespace {

using store::TransactionState;
using testing::CommitWorld;
using testing::tree_of;

TEST(CommitDriver, CommitsEveryKindAndCleansUp) {
  CommitWorld world;
  auto report = world.commit();
  ASSERT_TRUE(report.result) << report.result.error().message();
  EXPECT_EQ(report.result->commit_operations, 7u);
  EXPECT_EQ(report.result->verified_paths, 6u);
  EXPECT_FALSE(report.result->cleanup_pending);
  EXPECT_EQ(tree_of(world.w), world.after);
  EXPECT_EQ(world.state(), TransactionState::Committed);
  EXPECT_TRUE(world.runtime_leftovers().empty());
}

TEST(CommitDriver, StaleDependencyLeavesTheWorkspaceAlone) {
  CommitWorld world;
  world.tmp.write("w/old.txt", "edited");
  auto report = world.commit();
  ASSERT_FALSE(report.result);
  EXPECT_EQ(report.result.error().message(), "commit dependencies are stale (1 conflict(s))");
  EXPECT_EQ(world.state(), TransactionState::Stale);
  EXPECT_EQ(world.tmp.read("w/old.txt"), "edited");
  EXPECT_TRUE(world.runtime_leftovers().empty());
}

TEST(CommitDriver, ExistingTransactionWorkspaceIsKept) {
  CommitWorld world;
  world.tmp.mkdir("w/.qor-runtime/transactions/" +
                  transaction_workspace_name(world.plan.transaction_id));
  auto report = world.commit();
  ASSERT_FALSE(report.result);
  EXPECT_EQ(report.result.error().message(), "transaction workspace already exists for " +
                                                 world.plan.transaction_id.to_hex() +
                                                 "; recovery is required");
  EXPECT_EQ(world.state(), TransactionState::Failed);
  EXPECT_EQ(world.runtime_leftovers().size(), 1u);
  EXPECT_EQ(tree_of(world.w), world.before);
}

TEST(CommitDriver, PlanAboveItsLimitFailsBeforeAnyDirectory) {
  CommitWorld world;
  world.cap().commit.max_commit_plan_bytes = 200;
  auto report = world.commit();
  ASSERT_FALSE(report.result);
  EXPECT_EQ(report.result.error().message().rfind("commit plan is ", 0), 0u);
  EXPECT_EQ(world.state(), TransactionState::Failed);
  EXPECT_TRUE(world.runtime_leftovers().empty());
}

// An EIO before the Committing state fails the transaction with nothing changed; one after it
// needs recovery, and exactly one recovery pass restores the old tree.
TEST(CommitDriver, InjectedIoErrorsBeforeAndAfterCommitting) {
  {
    CommitWorld world;
    hostfs::testing::TracingSyscalls trace;
    trace.fail("fsync", "/stage", EIO);
    {
      hostfs::ScopedSyscalls installed(trace);
      auto report = world.commit();
      ASSERT_FALSE(report.result);
      EXPECT_EQ(report.result.error().message(),
                "sync commit staging directory: Input/output error (os error 5)");
    }
    EXPECT_EQ(world.state(), TransactionState::Failed);
    EXPECT_EQ(tree_of(world.w), world.before);
    EXPECT_TRUE(world.runtime_leftovers().empty());
  }
  {
    CommitWorld world;
    hostfs::testing::TracingSyscalls trace;
    trace.fail("fsync", "/journal", EIO, 4);  // after create: intent 0, done 0, then intent 1
    {
      hostfs::ScopedSyscalls installed(trace);
      auto report = world.commit();
      ASSERT_FALSE(report.result);
      EXPECT_EQ(report.result.error().message(),
                "transaction " + world.plan.transaction_id.to_hex() +
                    " requires recovery: sync commit intent: Input/output error (os error 5)");
    }
    EXPECT_EQ(world.state(), TransactionState::RecoveryRequired);
    EXPECT_NE(tree_of(world.w), world.before);
    auto pass = recover_interrupted_commits(world.cap(), *world.store);
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_TRUE(pass->conflicts.empty());
    EXPECT_EQ(pass->rolled_back, 1u);
    EXPECT_EQ(pass->cleaned, 1u);
    EXPECT_EQ(world.state(), TransactionState::Failed);
    EXPECT_EQ(tree_of(world.w), world.before);
    EXPECT_TRUE(world.runtime_leftovers().empty());
  }
}

TEST(CommitDriver, InstallPathTakenAfterRevalidationKeepsTheUsersFile) {
  CommitWorld world;
  hostfs::testing::TracingSyscalls trace;
  // Just before the link that installs new/f, another process creates the file.
  trace.before("link", "/stage/00000002",
               [&](const hostfs::testing::TracedCall&) { world.tmp.write("w/new/f", "user"); });
  {
    hostfs::ScopedSyscalls installed(trace);
    auto report = world.commit();
    ASSERT_FALSE(report.result);
    EXPECT_NE(report.result.error().message().find(
                  "install committed file at new/f: File exists (os error 17)"),
              std::string::npos)
        << report.result.error().message();
  }
  EXPECT_EQ(world.state(), TransactionState::RecoveryRequired);
  auto pass = recover_interrupted_commits(world.cap(), *world.store);
  ASSERT_TRUE(pass);
  // The file at the install path is not the staged inode, so recovery refuses to touch it and
  // leaves the transaction for a person.
  ASSERT_EQ(pass->conflicts.size(), 1u);
  EXPECT_EQ(pass->conflicts[0].reason, "incomplete file install is not the staged inode");
  EXPECT_EQ(pass->conflicts[0].path, testing::P("new/f"));
  EXPECT_EQ(world.tmp.read("w/new/f"), "user");
}

TEST(CommitDriver, PreviewDiscardFailureIsReportedBesideSuccess) {
  struct FailingPreview : PreviewMap {
    std::expected<void, std::string> discard_preview(const vfs::TransactionId&) override {
      return std::unexpected(std::string("preview map is poisoned"));
    }
  } preview;
  CommitWorld world;
  CommitRequest request{world.cap(), *world.store, world.reservation, world.plan,
                        world.reads, world.writes, "/blobs",          &preview};
  auto report = commit_transaction(request);
  ASSERT_TRUE(report.result);
  EXPECT_EQ(report.preview_error, "preview map is poisoned");
  EXPECT_EQ(world.state(), TransactionState::Committed);
}

// Every node the commit creates, links or renames in the workspace, and its parent directory,
// are flushed before the next journal record or the completion marker is written.
TEST(CommitDriver, NodesAndParentsAreFlushedBeforeTheNextRecord) {
  CommitWorld world;
  hostfs::testing::TracingSyscalls trace;
  {
    hostfs::ScopedSyscalls installed(trace);
    ASSERT_TRUE(world.commit().result);
  }
  auto calls = trace.calls();
  auto parent_of = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
  std::size_t checked = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    std::string node;
    if ((c.op == "rename" || c.op == "link") && c.to.starts_with(world.w + "/") &&
        !c.to.starts_with(world.w + "/.qor-runtime")) {
      node = c.to;
    } else if (c.op == "mkdir" && !c.path.starts_with(world.w + "/.qor-runtime")) {
      node = c.path;
    } else if (c.op == "rename" && c.to.find("/quarantine/") != std::string::npos) {
      node = c.to;
    } else {
      continue;
    }
    bool node_flushed = false, parent_flushed = false;
    std::size_t j = i + 1;
    for (; j < calls.size(); ++j) {
      const auto& d = calls[j];
      if (d.op == "write" &&
          (d.path.ends_with("/journal") || d.path.ends_with("/commit-complete"))) {
        break;
      }
      if (d.op != "fsync") continue;
      if (d.path == node) node_flushed = true;
      if (d.path == parent_of(node)) parent_flushed = true;
    }
    ASSERT_LT(j, calls.size()) << "no record after " << node;
    EXPECT_TRUE(node_flushed || c.op == "rename") << node;
    EXPECT_TRUE(parent_flushed) << node;
    ++checked;
  }
  EXPECT_EQ(checked, 6u);  // two quarantines, one directory, two links, one symbolic link
}

// The staged files are flushed concurrently, each after its last write, and every one of those
// flushes has completed before "stage" is flushed for StageSynced and before the journal's first
// record: nothing that needs the staged bytes comes before them.
TEST(CommitDriver, StagedFilesAreFlushedBeforeTheStageDirectory) {
  CommitWorld world;
  hostfs::testing::TracingSyscalls trace;
  {
    hostfs::ScopedSyscalls installed(trace);
    ASSERT_TRUE(world.commit().result);
  }
  auto calls = trace.calls();
  const std::string stage = world.w + "/.qor-runtime/transactions/" +
                            transaction_workspace_name(world.plan.transaction_id) + "/stage";
  std::map<std::string, std::size_t> last_write, flushed_at;
  std::size_t stage_synced = calls.size(), first_record = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    bool staged = c.path.starts_with(stage + "/") && !c.path.ends_with(".link");
    if (staged && c.op == "write") last_write[c.path] = i;
    if (staged && c.op == "fsync") flushed_at[c.path] = i;
    if (c.op == "fsync" && c.path == stage && stage_synced == calls.size()) stage_synced = i;
    if (c.op == "write" && c.path.ends_with("/journal") && first_record == calls.size() &&
        i > stage_synced) {
      first_record = i;
    }
  }
  ASSERT_EQ(last_write.size(), 3u);  // two files and the content of one link
  ASSERT_LT(stage_synced, calls.size());
  for (const auto& [path, written] : last_write) {
    ASSERT_TRUE(flushed_at.count(path)) << path;
    EXPECT_GT(flushed_at[path], written) << path;
    EXPECT_LT(flushed_at[path], stage_synced) << path;
    EXPECT_LT(flushed_at[path], first_record) << path;
  }
}

}  // namespace
}  // namespace qor::commit
