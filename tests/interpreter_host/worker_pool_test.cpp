// The pool of a worker host: 100 runs in one process, last in first out, every worker of eight
// runs at once pooled and one past the bound killed, a worker that died idle skipped at check-out,
// an unanswered reset failing Timeout and killing the worker, kill -9 of a busy worker failing its
// turn well before the deadline, and, once the host is gone, no child, no zombie and no reader
// thread left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>

#include "worker_fixture.hpp"

namespace qor::host::testing {
namespace {

using std::chrono::steady_clock;

std::unique_ptr<WorkerHost> open_host(const std::string& path) {
  auto host = check_worker_version(
      WorkerHostConfig{OsBridgeConfig::create("/workspace"), path, std::nullopt, 4});
  EXPECT_TRUE(host) << host.error().display();
  return host ? std::move(*host) : nullptr;
}

// What a run's first step and the engine's reset do to a worker, without the run itself.
void configure(WorkerHandle& worker) {
  ASSERT_TRUE(
      write_worker_request(worker, encode_configure_request(ExecutionLimits{}), in_seconds(20)));
  auto ack = await_acknowledgement(worker, in_seconds(20), "configure");
  ASSERT_TRUE(ack) << ack.error().display();
}

std::unique_ptr<WorkerHandle> checkout(WorkerHost& host) {
  auto worker = checkout_or_spawn_worker(host);
  EXPECT_TRUE(worker) << worker.error().display();
  return worker ? std::move(*worker) : nullptr;
}

void wait_until_zombie(pid_t pid) {
  while (process_state(pid) != 'Z') std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(WorkerPool, HundredRunsUseOneRealWorker) {
  auto host = open_host(QOR_WORKER_EXE);
  ASSERT_TRUE(host);
  pid_t first = 0;
  for (int run = 0; run < 100; ++run) {
    auto worker = checkout(*host);
    ASSERT_TRUE(worker);
    if (run == 0) first = worker->pid();
    EXPECT_EQ(worker->pid(), first);
    configure(*worker);
    ASSERT_TRUE(reset_worker(*worker, Duration{5, 0}));
    ASSERT_TRUE(checkin_worker(*host, std::move(worker)));
  }
  EXPECT_EQ(host->idle_count(), 1u);
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{first});
  host.reset();
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
  EXPECT_EQ(reader_threads(), 0);
}

TEST(WorkerPool, LastInFirstOutAndAllThatRanAtOnceStayPooled) {
  auto host = open_host(QOR_WORKER_EXE);
  ASSERT_TRUE(host);
  // Eight at once, twice the configured four: all eight wait for the next eight runs.
  std::vector<std::unique_ptr<WorkerHandle>> out;
  for (int i = 0; i < 8; ++i) out.push_back(checkout(*host));
  std::vector<pid_t> pids;
  for (auto& w : out) pids.push_back(w->pid());
  EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()).size(), 8u);
  for (auto& w : out) ASSERT_TRUE(checkin_worker(*host, std::move(w)));
  EXPECT_EQ(host->idle_count(), 8u);
  // The most recently returned comes out first, and a second round of eight starts nothing.
  auto a = checkout(*host);
  auto b = checkout(*host);
  EXPECT_EQ(a->pid(), pids[7]);
  EXPECT_EQ(b->pid(), pids[6]);
  ASSERT_TRUE(checkin_worker(*host, std::move(b)));
  EXPECT_EQ(checkout(*host)->pid(), pids[6]);
  ASSERT_TRUE(checkin_worker(*host, std::move(a)));
  out.clear();
  for (int i = 0; i < 8; ++i) out.push_back(checkout(*host));
  std::set<pid_t> second;
  for (auto& w : out) second.insert(w->pid());
  // pids[6] was dropped above (the checked-out handle went out of scope): one new worker.
  std::set<pid_t> first(pids.begin(), pids.end());
  std::vector<pid_t> fresh;
  std::set_difference(second.begin(), second.end(), first.begin(), first.end(),
                      std::back_inserter(fresh));
  EXPECT_EQ(fresh.size(), 1u);
  out.clear();
  host.reset();
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
  EXPECT_EQ(reader_threads(), 0);
}

TEST(WorkerPool, TheIdleWorkersAreBounded) {
  struct Case {
    std::uint64_t configured;
    std::uint64_t capacity;
  };
  // 0 keeps none; a small count is raised to what concurrency may keep; a larger one stands.
  for (const Case& c :
       {Case{0, 0}, Case{1, kMaxIdleForConcurrency}, Case{4, kMaxIdleForConcurrency},
        Case{kMaxIdleForConcurrency + 3, kMaxIdleForConcurrency + 3}}) {
    SCOPED_TRACE(c.configured);
    auto host = check_worker_version(WorkerHostConfig{OsBridgeConfig::create("/workspace"),
                                                      QOR_WORKER_EXE, std::nullopt, c.configured});
    ASSERT_TRUE(host) << host.error().display();
    EXPECT_EQ((*host)->idle_capacity(), c.capacity);
  }
  // One more at once than the bound: the last one returned is killed and reaped.
  auto host = open_host(QOR_WORKER_EXE);
  ASSERT_TRUE(host);
  std::vector<std::unique_ptr<WorkerHandle>> out;
  for (std::uint64_t i = 0; i <= kMaxIdleForConcurrency; ++i) {
    out.push_back(checkout(*host));
    ASSERT_TRUE(out.back());
  }
  const pid_t last = out.back()->pid();
  for (auto& w : out) ASSERT_TRUE(checkin_worker(*host, std::move(w)));
  EXPECT_EQ(host->idle_count(), kMaxIdleForConcurrency);
  EXPECT_EQ(process_state(last), 0);
  host.reset();
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
  EXPECT_EQ(reader_threads(), 0);
}

TEST(WorkerPool, UnansweredResetTimesOutAndKillsTheWorker) {
  ScriptDir dir;
  // Reads the reset and never answers.
  auto host = open_host(dir.fake("mute", {"(\"read\",)"}));
  ASSERT_TRUE(host);
  auto worker = checkout(*host);
  ASSERT_TRUE(worker);
  const auto started = steady_clock::now();
  auto reset = reset_worker(*worker, Duration{0, 300000000});
  EXPECT_EQ(failure_text(reset),
            "Plumo worker Timeout failure: worker wall-clock deadline exceeded");
  EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(300));
  ASSERT_TRUE(worker->exit_status());
  EXPECT_EQ(WTERMSIG(*worker->exit_status()), SIGKILL);
  // An allowance past what the clock holds saturates: the reset of the killed worker fails on
  // its pipe, not on the deadline.
  const std::string saturated = failure_text(reset_worker(*worker, Duration{UINT64_MAX, 0}));
  EXPECT_EQ(saturated.find("deadline"), std::string::npos) << saturated;
}

TEST(WorkerPool, KilledWorkersAreReplaced) {
  ScriptDir dir;
  // Acknowledges Configure and Reset; spins on anything that starts a run.
  auto host = open_host(dir.fake("busy", {"(\"serve\",)"}));
  ASSERT_TRUE(host);

  // kill -9 while the worker is busy: the turn fails at once, not at its deadline.
  auto busy = checkout(*host);
  ASSERT_TRUE(busy);
  configure(*busy);
  ASSERT_TRUE(
      write_worker_request(*busy, encode_run_request("while True: pass", {}, {}), in_seconds(20)));
  const pid_t busy_pid = busy->pid();
  std::thread killer([busy_pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(busy_pid, SIGKILL);
  });
  const auto started = steady_clock::now();
  EXPECT_EQ(failure_text(next_child_event(*busy, in_seconds(60))),
            "Plumo worker Crashed failure: worker exited before a turn-ending event");
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(20));
  killer.join();
  busy.reset();  // the engine drops a worker after such a failure
  EXPECT_EQ(process_state(busy_pid), 0);

  // The next run gets a fresh worker.
  auto fresh = checkout(*host);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->pid(), busy_pid);
  configure(*fresh);
  ASSERT_TRUE(reset_worker(*fresh, Duration{5, 0}));
  const pid_t idle_pid = fresh->pid();
  ASSERT_TRUE(checkin_worker(*host, std::move(fresh)));

  // A pooled worker killed while idle is skipped (and reaped) at check-out.
  ASSERT_EQ(::kill(idle_pid, SIGKILL), 0);
  wait_until_zombie(idle_pid);
  auto after_idle = checkout(*host);
  ASSERT_TRUE(after_idle);
  EXPECT_NE(after_idle->pid(), idle_pid);
  EXPECT_EQ(process_state(idle_pid), 0);
  configure(*after_idle);
  EXPECT_EQ(host->idle_count(), 0u);
  ASSERT_TRUE(checkin_worker(*host, std::move(after_idle)));

  // Once the host goes: no child, no zombie, every reader joined.
  host.reset();
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
  EXPECT_EQ(reader_threads(), 0);
}

// An idle worker that wrote an event nobody asked for would hand it to the next run as that
// run's answer: it is dropped at check-out like a dead one.
TEST(WorkerPool, WorkerThatWroteWhileIdleIsNotReused) {
  ScriptDir dir;
  auto host =
      open_host(dir.fake("chatty", {"(\"read\",)", raw_step(frame(len_field(kEventAck, {}))),
                                    raw_step(frame(len_field(kEventPrint, {})))}));
  ASSERT_TRUE(host);
  auto worker = checkout(*host);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(reset_worker(*worker, Duration{5, 0}));
  while (!worker->channel().stopped_or_pending()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const pid_t chatty = worker->pid();
  ASSERT_TRUE(checkin_worker(*host, std::move(worker)));
  auto next = checkout(*host);
  ASSERT_TRUE(next);
  EXPECT_NE(next->pid(), chatty);
  EXPECT_EQ(process_state(chatty), 0);
}

TEST(WorkerPool, SpawnFailsWhenTheVerifiedExecutableIsGone) {
  ScriptDir dir;
  const std::string path = dir.fake("vanishing", {});
  auto host = open_host(path);
  ASSERT_TRUE(host);
  std::filesystem::remove(path);
  EXPECT_EQ(failure_text(checkout_or_spawn_worker(*host)),
            "Plumo worker Spawn failure: cannot start " + path +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

TEST(WorkerPool, DroppingAWorkerEndsItsReaderEvenWhenItsOutputStaysOpen) {
  ScriptDir dir;
  // A grandchild keeps the worker's output open after the worker itself is killed.
  const std::string path =
      dir.write("forks",
                "#!/usr/bin/python3\nimport os, sys, time\n"
                "if sys.argv[1:] == ['--version']:\n    print('0.0.22'); sys.exit(0)\n"
                "if os.fork() == 0:\n    time.sleep(20); os._exit(0)\n"
                "os.write(1, bytes([2, 0, 0, 0, 0x52, 0]))\n"
                "while os.read(0, 1): pass\n");
  auto host = open_host(path);
  ASSERT_TRUE(host);
  auto worker = checkout(*host);
  ASSERT_TRUE(worker);
  // The Ack comes after the fork.
  auto ack = next_child_event(*worker, in_seconds(20));
  ASSERT_TRUE(ack) << ack.error().display();
  const auto started = steady_clock::now();
  worker.reset();
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(reader_threads(), 0);
}

}  // namespace
}  // namespace qor::host::testing
