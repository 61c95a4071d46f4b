// Requests through the real worker when the worker fails: killed mid-run, the request fails with
// the crash and the next one gets a fresh worker; stopped, it is killed when the run's allowance
// (max_duration_ms plus one second) has passed; healthy, one worker process serves request after
// request.

#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/execute_world.hpp"
#include "interpreter_host/worker_fixture.hpp"

namespace qor::engine::testing {
namespace {

using host::testing::children_of_self;
using host::testing::process_state;

// Sends `signal` to every worker of this process when the host first opens "a.txt": while it
// serves the program's read of that file, in the middle of the run.
class SignalWorkersOnRead : public hostfs::Syscalls {
 public:
  explicit SignalWorkersOnRead(int signal) : signal_(signal) {}
  hostfs::IoResult<hostfs::UniqueFd> open(int dir, std::string_view name, int flags,
                                          mode_t mode) override {
    if (name == "a.txt" && !(flags & O_CREAT) && signalled_.empty()) {
      signalled_ = children_of_self();
      for (pid_t pid : signalled_) ::kill(pid, signal_);
    }
    return hostfs::Syscalls::open(dir, name, flags, mode);
  }
  const std::vector<pid_t>& signalled() const { return signalled_; }

 private:
  int signal_;
  std::vector<pid_t> signalled_;
};

// The system call a process is blocked in ("0 ..." for read), or "running".
std::string current_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string line;
  std::getline(in, line);
  return line;
}

// While the host serves the program's read of "a.txt", watches the worker from another thread:
// once it has been seen blocked reading the reply and then running again (the program's busy
// loop after the call), it is killed. The host is then waiting for the worker's next event.
class KillWorkerAfterTheCall : public hostfs::Syscalls {
 public:
  ~KillWorkerAfterTheCall() override {
    if (watcher_.joinable()) watcher_.join();
  }
  hostfs::IoResult<hostfs::UniqueFd> open(int dir, std::string_view name, int flags,
                                          mode_t mode) override {
    if (name == "a.txt" && !(flags & O_CREAT) && !watcher_.joinable()) {
      const auto workers = children_of_self();
      if (workers.size() == 1) {
        const pid_t pid = workers[0];
        watcher_ = std::thread([this, pid] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (std::chrono::steady_clock::now() < until && !blocked_) {
            // Waiting for the reply: sleeping in ppoll on its input, or in a blocking read.
            const std::string call = current_syscall(pid);
            if (call.starts_with("0 ") || call.starts_with(std::to_string(SYS_ppoll) + " ")) {
              blocked_ = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          while (std::chrono::steady_clock::now() < until) {
            if (current_syscall(pid).starts_with("running")) {
              ::kill(pid, SIGKILL);
              killed_ = pid;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
        // The reply is sent only once the worker has been seen waiting for it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!blocked_ && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    return hostfs::Syscalls::open(dir, name, flags, mode);
  }
  pid_t killed() {
    if (watcher_.joinable()) watcher_.join();
    return killed_;
  }

 private:
  std::thread watcher_;
  std::atomic<bool> blocked_{false};
  std::atomic<pid_t> killed_{0};
};

TEST(WorkerFaults, AWorkerKilledMidRunFailsThatRequestOnly) {
  Workspace ws;
  ws.write("a.txt", "alpha\n");
  auto core = open_core(ws, Engine::Worker);
  ASSERT_TRUE(core);
  const auto stored = store_files(ws);
  ExecuteRequest busy = request("x = qor_read('a.txt')\nwhile True:\n    pass\n");
  busy.budget.duration = host::Duration{60, 0};
  KillWorkerAfterTheCall kill;
  NativeResult<ReceiptData> ran = [&] {
    hostfs::ScopedSyscalls seam(kill);
    return core->execute(busy);
  }();
  const pid_t killed = kill.killed();
  ASSERT_NE(killed, 0);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), NativeErrorKind::Worker);
  EXPECT_EQ(ran.error().display(),
            "Plumo worker Crashed failure: worker exited before a turn-ending event");
  EXPECT_EQ(store_files(ws), stored);
  EXPECT_EQ(process_state(killed), 0) << "the killed worker was reaped";

  auto next = core->execute(request("qor_write('b.txt', qor_read('a.txt'))\n", RunMode::Auto));
  ASSERT_TRUE(next) << failure_of(next);
  EXPECT_EQ(ws.read("b.txt"), "alpha\n");
  const auto workers = children_of_self();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_NE(workers[0], killed);
}

TEST(WorkerFaults, AStoppedWorkerIsKilledWhenItsAllowanceHasPassed) {
  Workspace ws;
  ws.write("a.txt", "alpha\n");
  auto core = open_core(ws, Engine::Worker);
  ASSERT_TRUE(core);
  ExecuteRequest r = request("qor_read('a.txt')\n");
  r.budget.duration = host::Duration{1, 0};
  SignalWorkersOnRead stop(SIGSTOP);
  const auto started = std::chrono::steady_clock::now();
  NativeResult<ReceiptData> ran = [&] {
    hostfs::ScopedSyscalls seam(stop);
    return core->execute(r);
  }();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(stop.signalled().size(), 1u);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), NativeErrorKind::Worker);
  EXPECT_TRUE(ran.error().display().starts_with("Plumo worker Timeout failure: "))
      << ran.error().display();
  // Never before the allowance: one second of duration plus the one of the worker's margin.
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_EQ(process_state(stop.signalled()[0]), 0) << "the stopped worker was killed and reaped";
  EXPECT_TRUE(children_of_self().empty());
}

TEST(WorkerFaults, OneWorkerServesAHundredRequests) {
  Workspace ws;
  ws.write("a.txt", "alpha\n");
  RuntimeConfig config = config_for(ws, Engine::Worker);
  config.max_preview_entries = 128;
  auto core = open_core(config);
  ASSERT_TRUE(core);
  std::optional<pid_t> worker;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    auto ran = core->execute(request("qor_read('a.txt') + '" + std::to_string(i) + "'\n"));
    ASSERT_TRUE(ran) << failure_of(ran);
    EXPECT_EQ(ran->result, interp::PlumoObject::str("alpha\n" + std::to_string(i)));
    const auto workers = children_of_self();
    ASSERT_EQ(workers.size(), 1u);
    if (!worker) worker = workers[0];
    ASSERT_EQ(workers[0], *worker);
  }
}

}  // namespace
}  // namespace qor::engine::testing
