// Crash safety of the runtime directory and of transaction workspaces: a child process is killed
// just before each call that passes the syscall seam, and the next open (or removal) must complete
// what the killed one left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "commit/support/temp_dir.hpp"
#include "qor/commit/runtime_dir.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::commit {
namespace {

using testing::TempDir;

// Kills the process, as a crash would, when the `nth` call reaches the seam.
class KillAtCall : public hostfs::Syscalls {
 public:
  explicit KillAtCall(int nth) : nth_(nth) {}
  hostfs::IoResult<hostfs::UniqueFd> open(int dir, std::string_view name, int flags,
                                          mode_t mode) override {
    step();
    return hostfs::Syscalls::open(dir, name, flags, mode);
  }
  hostfs::IoResult<void> mkdir(int dir, std::string_view name, mode_t mode) override {
    step();
    return hostfs::Syscalls::mkdir(dir, name, mode);
  }
  hostfs::IoResult<void> fsync(int fd) override {
    step();
    return hostfs::Syscalls::fsync(fd);
  }
  hostfs::IoResult<void> unlink(int dir, std::string_view name) override {
    step();
    return hostfs::Syscalls::unlink(dir, name);
  }
  hostfs::IoResult<void> rmdir(int dir, std::string_view name) override {
    step();
    return hostfs::Syscalls::rmdir(dir, name);
  }

 private:
  void step() {
    if (++seen_ == nth_) ::kill(::getpid(), SIGKILL);
  }
  int nth_;
  int seen_ = 0;
};

// Runs `action` in a child killed at its n-th seam call; true when the child was killed, false
// when it finished (so every step has been tried).
bool killed_at(int nth, const std::function<bool()>& action) {
  pid_t child = ::fork();
  if (child == 0) {
    KillAtCall seam(nth);
    hostfs::ScopedSyscalls installed(seam);
    ::_exit(action() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << nth;
  return false;
}

TEST(CrashSafety, AKilledFirstOpenIsCompletedByTheNextOpen) {
  int steps = 0;
  for (int nth = 1;; ++nth) {
    TempDir w;
    bool killed = killed_at(nth, [&] { return open_runtime_directory(w.path()).has_value(); });
    auto reopened = open_runtime_directory(w.path());
    ASSERT_TRUE(reopened) << "after a kill at step " << nth << ": " << reopened.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(w / ".qor-runtime/transactions"));
    EXPECT_TRUE(std::filesystem::is_regular_file(w / ".qor-runtime/commit.lock"));
    if (!killed) break;
    ++steps;
  }
  EXPECT_GE(steps, 8);  // mkdir, opens, flushes of the lock file, runtime directory and root
}

TEST(CrashSafety, AKilledRemovalIsFinishedByTheNextRemoval) {
  int steps = 0;
  for (int nth = 1;; ++nth) {
    TempDir w;
    auto dirs = open_runtime_directory(w.path());
    ASSERT_TRUE(dirs);
    vfs::TransactionId id;
    ASSERT_TRUE(create_transaction_workspace(dirs->transactions.handle(), id));
    std::string base = ".qor-runtime/transactions/" + id.to_hex();
    w.write(base + "/plan", "p");
    w.write(base + "/stage/a/b", "b");
    w.symlink("../plan", base + "/stage/link");
    bool killed = killed_at(nth, [&] {
      return remove_transaction_workspace(dirs->transactions.handle(), id.to_hex()).has_value();
    });
    auto removed = remove_transaction_workspace(dirs->transactions.handle(), id.to_hex());
    ASSERT_TRUE(removed) << "after a kill at step " << nth << ": " << removed.error().message();
    EXPECT_FALSE(std::filesystem::exists(w / base));
    if (!killed) break;
    ++steps;
  }
  EXPECT_GE(steps, 6);
}

}  // namespace
}  // namespace qor::commit
