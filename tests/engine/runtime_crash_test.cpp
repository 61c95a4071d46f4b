// Crash injection over an automatic request: a forked child opens its own in-process runtime core
// on the workspace, arms one commit checkpoint and runs a request whose auto-approved outcome is
// committed at once; the checkpoint kills it. The parent's next open runs start-up recovery and
// must leave exactly the old tree (transaction Failed) when the child died before its completion
// marker was durable, and exactly the new tree (Committed) from then on, with nothing left in
// "transactions".

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine/execute_world.hpp"

namespace qor::engine::testing {
namespace {

using store::TransactionState;

// Auto-approved under the balanced policy: a directory, two new files and one modified file.
constexpr const char* kAutoProgram =
    "qor_mkdir('d')\n"
    "qor_write('d/new.txt', 'new\\n')\n"
    "qor_write('a.txt', qor_read('a.txt') + 'more\\n')\n"
    "qor_write('b.txt', 'b')\n";

void seed(const Workspace& ws) {
  ws.write("a.txt", "alpha\n");
  ws.write("keep/k.txt", "k\n");
  // The runtime directory exists before the first capture, so every run sees the same root.
  auto core = open_core(ws, Engine::InProcess);
}

using commit::testing::killed_in_child;

// A reference run: the old and new trees and the checkpoints an automatic request passes.
struct ReferenceRun {
  commit::testing::Tree before, after;
  std::vector<hostfs::Checkpoint> points;
};

void reference_run(ReferenceRun& out) {
  Workspace ws;
  seed(ws);
  out.before = ws.tree();
  auto core = open_core(ws, Engine::InProcess);
  ASSERT_TRUE(core);
  hostfs::fault::start_recording();
  auto ran = core->execute(request(kAutoProgram, RunMode::Auto));
  out.points = hostfs::fault::recorded();
  ASSERT_TRUE(ran) << failure_of(ran);
  ASSERT_EQ(ran->state, TransactionState::Committed);
  out.after = ws.tree();
  ASSERT_NE(out.before, out.after);
}

// The id the next request on a fresh runtime of `ws` will have: a preview binds the same
// transaction, and leaves nothing durable behind.
void next_transaction_id(const Workspace& ws, vfs::TransactionId& id) {
  auto core = open_core(ws, Engine::InProcess);
  ASSERT_TRUE(core);
  auto previewed = core->execute(request(kAutoProgram));
  ASSERT_TRUE(previewed) << failure_of(previewed);
  id = previewed->transaction;
}

TEST(RuntimeCrash, AnAutomaticRequestKilledAtEveryCommitCheckpoint) {
  ReferenceRun reference;
  ASSERT_NO_FATAL_FAILURE(reference_run(reference));
  const auto& [before, after, points] = reference;
  std::vector<std::pair<hostfs::Checkpoint, int>> hits;
  std::map<hostfs::Checkpoint, int> seen;
  for (hostfs::Checkpoint p : points) {
    if (hostfs::checkpoint_name(p).starts_with("commit.")) hits.emplace_back(p, ++seen[p]);
  }
  ASSERT_EQ(seen.size(), 11u) << "every commit checkpoint is passed";

  bool marker_durable = false;
  for (const auto& [point, nth] : hits) {
    const std::string label = std::string(hostfs::checkpoint_name(point)) + " #" +
                              std::to_string(nth) + " (" +
                              std::string(hostfs::checkpoint_invariant(point)) + ")";
    SCOPED_TRACE(label);
    if (point == hostfs::Checkpoint::CommitCommitMarkerSynced) marker_durable = true;
    Workspace ws;
    seed(ws);
    ASSERT_EQ(ws.tree(), before);
    vfs::TransactionId id;
    ASSERT_NO_FATAL_FAILURE(next_transaction_id(ws, id));
    const bool killed = killed_in_child([&, point = point, nth = nth] {
      auto core = RuntimeCore::open(config_for(ws, Engine::InProcess));
      if (!core) ::_exit(3);
      hostfs::fault::arm(point, static_cast<std::uint64_t>(nth));
      (void)(*core)->execute(request(kAutoProgram, RunMode::Auto));
    });
    ASSERT_TRUE(killed);

    auto core = open_core(ws, Engine::InProcess);
    ASSERT_TRUE(core);
    EXPECT_TRUE(core->startup_recovery().conflicts.empty());
    EXPECT_EQ(ws.tree(), marker_durable ? after : before);
    auto record = core->store().get(id);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->state,
              marker_durable ? TransactionState::Committed : TransactionState::Failed);
    EXPECT_EQ(ws.transactions(), std::vector<std::string>{});
  }
}

// A commit killed after its reservation is durable and before its transaction workspace exists
// (Reserved, then Revalidating: the two store frames right before the plan) leaves nothing for
// recovery to roll back. It held the coordination lock from before the reservation, so the next
// open, under that lock, knows the record was abandoned and fails it.
TEST(RuntimeCrash, ACommitKilledBetweenItsReservationAndItsWorkspaceIsFailedByTheNextOpen) {
  ReferenceRun reference;
  ASSERT_NO_FATAL_FAILURE(reference_run(reference));
  const auto& [before, after, points] = reference;
  std::vector<int> frames;  // the hit number of each store frame flushed before the plan
  int frame = 0;
  for (hostfs::Checkpoint p : points) {
    if (p == hostfs::Checkpoint::CommitPlanSynced) break;
    if (p == hostfs::Checkpoint::LogFrameSynced) frames.push_back(++frame);
  }
  ASSERT_GE(frames.size(), 2u);
  const struct {
    const char* name;
    int nth;
  } cases[] = {{"Reserved", frames[frames.size() - 2]}, {"Revalidating", frames.back()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    seed(ws);
    vfs::TransactionId id;
    ASSERT_NO_FATAL_FAILURE(next_transaction_id(ws, id));
    const bool killed = killed_in_child([&, nth = c.nth] {
      auto core = RuntimeCore::open(config_for(ws, Engine::InProcess));
      if (!core) ::_exit(3);
      hostfs::fault::arm(hostfs::Checkpoint::LogFrameSynced, static_cast<std::uint64_t>(nth));
      (void)(*core)->execute(request(kAutoProgram, RunMode::Auto));
    });
    ASSERT_TRUE(killed);
    auto core = open_core(ws, Engine::InProcess);
    ASSERT_TRUE(core);
    EXPECT_TRUE(core->startup_recovery().conflicts.empty());
    // Counted only for a Reserved or Revalidating record without a workspace.
    EXPECT_EQ(core->startup_recovery().abandoned_reservations, 1u);
    EXPECT_EQ(ws.tree(), before);
    auto record = core->store().get(id);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->state, TransactionState::Failed);
    EXPECT_EQ(ws.transactions(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qor::engine::testing
