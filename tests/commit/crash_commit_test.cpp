// Crash injection over a commit of every operation kind, and over the recovery of an interrupted
// one: a child process commits (or recovers) and is killed at a named checkpoint or right after
// its n-th mutating system call; the parent then opens the workspace again and runs start-up
// recovery. Whatever the moment, the tree ends exactly as before (transaction Failed) or exactly
// as after (transaction Committed), nothing of the commit is left in the runtime directory, and a
// second recovery pass has nothing to do.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commit/commit_world.hpp"
#include "qor/commit/syscalls.hpp"
#include "qor/store/fault_points.hpp"

namespace qor::commit {
namespace {

using store::TransactionState;
using testing::CommitWorld;
using testing::killed_in_child;
using testing::scratch_base;
using testing::tree_of;

// Kills the process right after its n-th mutating call (opens that create included).
class KillAfter : public Syscalls {
 public:
  explicit KillAfter(int n) : n_(n) {}
  store::IoResult<store::UniqueFd> open(int d, std::string_view name, int flags,
                                        mode_t mode) override {
    auto r = Syscalls::open(d, name, flags, mode);
    if (flags & O_CREAT) count();
    return r;
  }
  store::IoResult<void> mkdir(int d, std::string_view n, mode_t m) override {
    return counted(Syscalls::mkdir(d, n, m));
  }
  store::IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    return counted(Syscalls::write(fd, b));
  }
  store::IoResult<void> fsync(int fd) override { return counted(Syscalls::fsync(fd)); }
  store::IoResult<void> rename(int a, std::string_view f, int b, std::string_view t,
                               unsigned flags) override {
    return counted(Syscalls::rename(a, f, b, t, flags));
  }
  store::IoResult<void> link(int a, std::string_view f, int b, std::string_view t) override {
    return counted(Syscalls::link(a, f, b, t));
  }
  store::IoResult<void> symlink(std::string_view t, int d, std::string_view n) override {
    return counted(Syscalls::symlink(t, d, n));
  }
  store::IoResult<void> unlink(int d, std::string_view n) override {
    return counted(Syscalls::unlink(d, n));
  }
  store::IoResult<void> rmdir(int d, std::string_view n) override {
    return counted(Syscalls::rmdir(d, n));
  }
  store::IoResult<void> chmod(int fd, mode_t m) override { return counted(Syscalls::chmod(fd, m)); }
  store::IoResult<void> truncate(int fd, std::uint64_t s) override {
    return counted(Syscalls::truncate(fd, s));
  }

 private:
  template <typename R>
  R counted(R r) {
    count();
    return r;
  }
  void count() {
    if (++seen_ == n_) ::kill(::getpid(), SIGKILL);
  }
  int n_;
  int seen_ = 0;
};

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

TEST(CrashCommit, KilledAtEveryCheckpoint) {
  std::vector<std::string> points;
  {
    CommitWorld world(scratch_base());
    store::fault::start_recording();
    ASSERT_TRUE(world.commit().result);
    points = store::fault::recorded();
  }
  std::vector<std::pair<std::string, int>> hits;
  std::map<std::string, int> seen;
  for (const std::string& p : points) {
    if (p.starts_with("commit.")) hits.emplace_back(p, ++seen[p]);
  }
  ASSERT_EQ(hits.size(), 8u + 3u * 7u);
  bool marker_durable = false;
  for (const auto& [name, nth] : hits) {
    if (name == "commit.CommitMarkerSynced") marker_durable = true;
    CommitWorld world(scratch_base());
    bool killed = killed_in_child([&, name = name, nth = nth] {
      store::fault::arm(name, static_cast<std::uint64_t>(nth));
      (void)world.commit();
    });
    ASSERT_TRUE(killed) << name;
    expect_recovered(world, marker_durable, name + " #" + std::to_string(nth));
  }
}

TEST(CrashCommit, KilledAfterEveryMutatingSystemCall) {
  int n = 1;
  for (;; ++n) {
    CommitWorld world(scratch_base());
    bool killed = killed_in_child([&] {
      KillAfter seam(n);
      ScopedSyscalls installed(seam);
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
TEST(CrashCommit, RecoveryKilledAfterEveryMutatingSystemCall) {
  for (int n = 1;; ++n) {
    CommitWorld world(scratch_base());
    // The commit dies after its last operation's done record, before the markers are cleared.
    ASSERT_TRUE(killed_in_child([&] {
      store::fault::arm("commit.DoneSynced", 7);
      (void)world.commit();
    }));
    world.reopen();
    bool killed = killed_in_child([&] {
      KillAfter seam(n);
      ScopedSyscalls installed(seam);
      (void)recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
    });
    expect_recovered(world, false, "recovery killed after call " + std::to_string(n));
    if (!killed) break;
    ASSERT_LT(n, 2000);
  }
}

}  // namespace
}  // namespace qor::commit
