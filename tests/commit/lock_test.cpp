// The coordination lock: threads of one runtime exclude each other as processes do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commit/support/temp_dir.hpp"
#include "commit/support/threads.hpp"
#include "hostfs/support/syscall_trace.hpp"
#include "qor/commit/runtime_dir.hpp"

namespace qor::commit {
namespace {

using hostfs::testing::TracingSyscalls;
using testing::TempDir;

// Whether another open file description (another process, as far as flock is concerned) could
// take the lock in the given form right now.
bool others_can_lock(const TempDir& w, int operation) {
  hostfs::UniqueFd other(::open((w / ".qor-runtime/commit.lock").c_str(), O_RDWR | O_CLOEXEC));
  if (::flock(other.get(), operation | LOCK_NB) != 0) return false;
  ::flock(other.get(), LOCK_UN);
  return true;
}

TEST(CoordinationLock, SharedHoldersKeepTheFileLockUntilTheLastReleases) {
  TempDir w;
  auto dirs = open_runtime_directory(w.path());
  ASSERT_TRUE(dirs);
  CoordinationLock& lock = *dirs->lock;

  auto first = lock.lock_shared();
  ASSERT_TRUE(first);
  std::atomic<bool> second_held{false}, release_second{false};
  std::thread other([&] {
    auto second = lock.lock_shared();
    ASSERT_TRUE(second);
    second_held = true;
    while (!release_second) std::this_thread::yield();
  });
  while (!second_held) std::this_thread::yield();
  EXPECT_FALSE(others_can_lock(w, LOCK_EX));
  EXPECT_TRUE(others_can_lock(w, LOCK_SH));
  first->release();
  EXPECT_FALSE(others_can_lock(w, LOCK_EX));  // the second holder still holds the file lock
  release_second = true;
  other.join();
  EXPECT_TRUE(others_can_lock(w, LOCK_EX));
}

TEST(CoordinationLock, ExclusiveShutsOutOtherDescriptions) {
  TempDir w;
  auto dirs = open_runtime_directory(w.path());
  ASSERT_TRUE(dirs);
  {
    auto held = dirs->lock->lock_exclusive();
    ASSERT_TRUE(held);
    EXPECT_FALSE(others_can_lock(w, LOCK_SH));
  }
  EXPECT_TRUE(others_can_lock(w, LOCK_SH));
}

// A commit on one thread waits for a capture in progress on another thread of the same runtime;
// without the in-process lock its flock would convert the capture's shared lock at once.
TEST(CoordinationLock, CommitWaitsForACaptureInProgress) {
  TempDir w;
  auto dirs = open_runtime_directory(w.path());
  ASSERT_TRUE(dirs);
  CoordinationLock& lock = *dirs->lock;

  std::atomic<bool> capturing{false};
  std::atomic<bool> exclusive_while_capturing{false};
  hostfs::testing::TracingSyscalls trace;
  trace.before(
      "flock", "/commit.lock",
      [&](const hostfs::testing::TracedCall& call) {
        if (call.flags == LOCK_EX && capturing) exclusive_while_capturing = true;
      },
      0);
  hostfs::ScopedSyscalls installed(trace);

  auto capture = lock.lock_shared();
  ASSERT_TRUE(capture);
  capturing = true;
  std::atomic<bool> commit_started{false}, commit_locked{false};
  std::thread commit([&] {
    commit_started = true;
    auto held = lock.lock_exclusive();
    ASSERT_TRUE(held);
    commit_locked = true;
  });
  while (!commit_started) std::this_thread::yield();
  // Give the committing thread every chance to get through while the capture runs.
  testing::give_a_chance_to_pass(commit_locked);
  EXPECT_FALSE(commit_locked);
  capturing = false;
  capture->release();
  commit.join();
  EXPECT_TRUE(commit_locked);
  EXPECT_FALSE(exclusive_while_capturing);

  std::vector<int> operations;
  for (const auto& c : trace.calls()) operations.push_back(c.flags);
  EXPECT_EQ(operations, (std::vector<int>{LOCK_SH, LOCK_UN, LOCK_EX, LOCK_UN}));
}

TEST(CoordinationLock, AFailedFileLockReleasesTheThreadLock) {
  TempDir w;
  auto dirs = open_runtime_directory(w.path());
  ASSERT_TRUE(dirs);
  {
    hostfs::testing::TracingSyscalls trace;
    trace.fail("flock", "/commit.lock", ENOLCK);
    hostfs::ScopedSyscalls installed(trace);
    auto failed = dirs->lock->lock_exclusive();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error, ENOLCK);
  }
  // Neither form is left blocked by the failure.
  EXPECT_TRUE(dirs->lock->lock_shared());
  EXPECT_TRUE(dirs->lock->lock_exclusive());
}

}  // namespace
}  // namespace qor::commit
