// Crash safety by fault injection: a child process runs a fixed sequence of store operations and
// acknowledges each one over a pipe; it is killed with SIGKILL at every durable step (through the
// store's named fault points) or at random moments, and the data directory is reopened. Every
// reopen must succeed and hold exactly the acknowledged operations, plus at most the one that was
// in flight.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "qor/hostfs/hostfs.hpp"
#include "qor/store/blob_store.hpp"
#include "qor/store/transaction_store.hpp"
#include "store/op_sequence.hpp"
#include "store/store_fixture.hpp"

namespace qor::store {
namespace {

using testing::apply;
using testing::kScenarioOps;
using testing::kSmallLog;
using testing::progress_of;
using testing::ScratchDir;
namespace fs = std::filesystem;

// Reopens the directory and returns the progress it holds; fails the test if it cannot.
std::uint64_t reopen_progress(const ScratchDir& dir, std::uint64_t max_bytes) {
  auto store = TransactionStore::open(dir.pin(), max_bytes, 1'000'000);
  if (!store) throw std::runtime_error("reopen failed: " + store.error().message());
  std::uint64_t progress = 0;
  auto r = store->run_step([&](const auto& records) {
    progress = progress_of(records);
    return StoreStepOutcome{};
  });
  if (!r) throw std::runtime_error("read failed: " + r.error().message());
  return progress;
}

struct ChildRun {
  int status = 0;
  std::uint64_t acknowledged = 0;  // operations the child reported as done
};

// Runs operations [first, first + count) in a child with the given log limit. `arm` runs in the
// child before anything else; `kill_after` (when set) makes the parent kill the child after that
// many acknowledgements and `spin` busy iterations.
ChildRun run_child(const ScratchDir& dir, std::uint64_t first, std::uint64_t count,
                   std::uint64_t max_bytes, const std::function<void()>& arm,
                   std::optional<std::uint64_t> kill_after = std::nullopt, std::uint64_t spin = 0) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    arm();
    auto store = TransactionStore::open(dir.pin(), max_bytes, 1'000'000);
    if (!store) ::_exit(2);
    for (std::uint64_t i = first; i < first + count; ++i) {
      if (!apply(*store, i)) ::_exit(3);
      char ack = 1;
      if (::write(fds[1], &ack, 1) != 1) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  char ack;
  while (true) {
    if (kill_after && run.acknowledged == *kill_after) {
      for (volatile std::uint64_t k = 0; k < spin;) k = k + 1;
      ::kill(pid, SIGKILL);
      kill_after.reset();
    }
    ssize_t n = ::read(fds[0], &ack, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ++run.acknowledged;
  }
  ::close(fds[0]);
  if (kill_after) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

TEST(StoreCrash, KilledAtEveryDurableStepReopensWithTheAcknowledgedPrefix) {
  // Which durable steps the scenario passes, in order, from an empty directory.
  std::vector<hostfs::Checkpoint> points;
  {
    ScratchDir dir(true);
    hostfs::fault::start_recording();
    auto store = TransactionStore::open(dir.pin(), kSmallLog, 1'000'000);
    ASSERT_TRUE(store);
    for (std::uint64_t i = 0; i < kScenarioOps; ++i) ASSERT_TRUE(apply(*store, i)) << i;
    points = hostfs::fault::recorded();
  }
  // The scenario passes every state-log and state-control step of the table but the repairs.
  std::set<hostfs::Checkpoint> passed(points.begin(), points.end());
  for (const auto& row : hostfs::all_checkpoints()) {
    if (!row.name.starts_with("log.") && !row.name.starts_with("control.")) continue;
    EXPECT_EQ(passed.contains(row.point), row.reach != hostfs::CheckpointReach::kRepair)
        << row.name;
  }

  std::map<hostfs::Checkpoint, std::uint64_t> seen;
  for (hostfs::Checkpoint point : points) {
    std::uint64_t nth = ++seen[point];
    SCOPED_TRACE(std::string(hostfs::checkpoint_name(point)) + " #" + std::to_string(nth) + " (" +
                 std::string(hostfs::checkpoint_invariant(point)) + ")");
    ScratchDir dir(true);
    ChildRun run =
        run_child(dir, 0, kScenarioOps, kSmallLog, [&] { hostfs::fault::arm(point, nth); });
    ASSERT_TRUE(killed(run.status)) << "status " << run.status;
    std::uint64_t progress = reopen_progress(dir, kSmallLog);
    EXPECT_TRUE(progress == run.acknowledged || progress == run.acknowledged + 1)
        << "acknowledged " << run.acknowledged << ", found " << progress;
    // The store carries on from there.
    {
      auto store = TransactionStore::open(dir.pin(), kSmallLog, 1'000'000);
      ASSERT_TRUE(store);
      for (std::uint64_t i = progress; i < kScenarioOps; ++i) ASSERT_TRUE(apply(*store, i)) << i;
    }
    EXPECT_EQ(reopen_progress(dir, kSmallLog), kScenarioOps);
  }
}

TEST(StoreCrash, RandomKillsNeverLoseAnAcknowledgedRecord) {
  ScratchDir dir(true);
  std::mt19937_64 random(0x71c0ffee);
  constexpr int kRounds = 300;
  std::uint64_t progress = 0;
  int mid_run_kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A log limit just above what the directory holds, so that compactions come every few
    // operations.
    std::uint64_t largest = 0;
    for (const char* name : {"transactions.qor", "transactions.alt.qor"}) {
      if (fs::exists(dir / name))
        largest = std::max<std::uint64_t>(largest, fs::file_size(dir / name));
    }
    std::uint64_t max_bytes = largest + 512;
    std::uint64_t kill_after = random() % 12;
    std::uint64_t spin = random() % 20000;
    ChildRun run = run_child(
        dir, progress, 24, max_bytes, [] {}, kill_after, spin);
    ASSERT_TRUE(killed(run.status) || testing::exited_cleanly(run.status))
        << "status " << run.status;
    if (killed(run.status)) ++mid_run_kills;
    std::uint64_t found = reopen_progress(dir, max_bytes);
    ASSERT_TRUE(found == progress + run.acknowledged || found == progress + run.acknowledged + 1)
        << "started at " << progress << ", acknowledged " << run.acknowledged << ", found "
        << found;
    progress = found;
  }
  // Whether a kill lands mid-run depends on scheduling (a loaded machine lets more children
  // finish first); the per-round checks above are the invariant, this only shows that kills
  // did interrupt runs.
  EXPECT_GT(mid_run_kills, kRounds / 10);
  EXPECT_TRUE(fs::exists(dir / "transactions.alt.qor"));  // compactions happened
}

TEST(BlobCrash, KilledAtEveryDurableStepLeavesOnlyCompleteBlobs) {
  const std::vector<std::string> contents = {"first blob", std::string(50000, 'b'), "first blob",
                                             ""};
  auto write_all = [&](const ScratchDir& dir, int ack_fd) {
    auto store = BlobStore::open(dir.pin());
    if (!store) ::_exit(2);
    for (const auto& c : contents) {
      auto d = store->write({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()});
      if (!d) ::_exit(3);
      char ack = 1;
      if (ack_fd >= 0 && ::write(ack_fd, &ack, 1) != 1) ::_exit(4);
    }
  };
  std::vector<hostfs::Checkpoint> points;
  {
    ScratchDir dir(true);
    hostfs::fault::start_recording();
    write_all(dir, -1);
    points = hostfs::fault::recorded();
  }
  // Every blob step of the table is passed.
  std::set<hostfs::Checkpoint> passed(points.begin(), points.end());
  for (const auto& row : hostfs::all_checkpoints()) {
    if (!row.name.starts_with("blob.")) continue;
    EXPECT_TRUE(passed.contains(row.point)) << row.name;
  }
  std::map<hostfs::Checkpoint, std::uint64_t> seen;
  for (hostfs::Checkpoint point : points) {
    std::uint64_t nth = ++seen[point];
    SCOPED_TRACE(std::string(hostfs::checkpoint_name(point)) + " #" + std::to_string(nth) + " (" +
                 std::string(hostfs::checkpoint_invariant(point)) + ")");
    ScratchDir dir(true);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int status = testing::run_in_child([&] {
      ::close(fds[0]);
      hostfs::fault::arm(point, nth);
      write_all(dir, fds[1]);
    });
    ::close(fds[1]);
    std::uint64_t acknowledged = 0;
    char ack;
    while (::read(fds[0], &ack, 1) == 1) ++acknowledged;
    ::close(fds[0]);
    ASSERT_TRUE(killed(status)) << status;
    auto store = BlobStore::open(dir.pin());
    ASSERT_TRUE(store);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      vfs::Digest d = vfs::blake3_digest(contents[i]);
      auto read = store->read(d, UINT64_MAX);
      if (i < acknowledged) {
        ASSERT_TRUE(read) << i << ": " << read.error().message();
      }
      // A blob name exists only for its complete content.
      if (read) {
        EXPECT_EQ(std::string(read->begin(), read->end()), contents[i]);
      }
      auto again = store->write(
          {reinterpret_cast<const std::uint8_t*>(contents[i].data()), contents[i].size()});
      ASSERT_TRUE(again) << again.error().message();
    }
  }
}

}  // namespace
}  // namespace qor::store
