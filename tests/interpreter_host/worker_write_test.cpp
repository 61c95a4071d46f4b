// Writing requests to a worker that does not read them: each write ends at its deadline with the
// worker killed and reaped, or at once when the interrupt check asks, whether the worker sleeps,
// reads one frame and stops, or floods its output meanwhile; a reset that finds the worker's
// input full fails the same way. A worker that writes more than a pipe holds before it reads
// the host's request is drained by the reader while the host writes, so both go on and every
// event arrives in order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "worker_fixture.hpp"

namespace qor::host::testing {
namespace {

using std::chrono::steady_clock;

// One Print event of `text` on stream 1.
Bytes print_event(const std::string& text) {
  return len_field(kEventPrint, Bytes{0x08, 0x01} + len_field(2, Bytes(text.begin(), text.end())));
}

// `count` frames of printed text, `size` bytes each, in one file for a `raw_file` step.
std::string print_flood(ScriptDir& dir, const std::string& name, int count, std::size_t size) {
  Bytes all;
  for (int i = 0; i < count; ++i) {
    all = all + frame(print_event(std::string(size, static_cast<char>('a' + i % 26))));
  }
  return fmt::format("(\"raw_file\", \"{}\")", dir.write_bytes(name + ".frames", all));
}

// The worker is gone: killed by SIGKILL, reaped, not even a zombie left.
void expect_killed_and_reaped(WorkerHandle& worker, pid_t pid) {
  ASSERT_TRUE(worker.exit_status());
  EXPECT_TRUE(WIFSIGNALED(*worker.exit_status()));
  EXPECT_EQ(WTERMSIG(*worker.exit_status()), SIGKILL);
  EXPECT_EQ(process_state(pid), 0);
}

TEST(WorkerWrite, AWorkerThatStopsReadingEndsTheWriteAtItsDeadline) {
  ScriptDir dir;
  struct Row {
    const char* name;
    std::vector<std::string> steps;
  };
  const Row rows[] = {
      {"never-reads", {"(\"spin\",)"}},
      {"reads-one-frame", {"(\"read\",)", "(\"spin\",)"}},
      // 200 frames of 8 KiB: more than the channel's 64 messages take, so the worker blocks
      // on its own output once the reader has filled the channel.
      {"floods-its-output", {print_flood(dir, "flood", 200, 8192), "(\"spin\",)"}},
  };
  const Bytes small = encode_reset_request();
  const Bytes large(1 << 20, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto worker = spawn_worker(dir.fake(row.name, row.steps));
    ASSERT_TRUE(worker);
    const pid_t pid = (*worker)->pid();
    // As in a run: the calling thread reads the worker's output itself.
    std::optional<BorrowedOutput> borrowed(std::in_place, **worker);
    ASSERT_TRUE(write_worker_request(**worker, small, in_seconds(20)));
    const auto started = steady_clock::now();
    EXPECT_EQ(failure_text(write_worker_request(**worker, large, in_seconds(0.5))),
              "Plumo worker Timeout failure: worker wall-clock deadline exceeded");
    const auto took = steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(500));
    // A generous bound: the write waits in slices, never past the deadline by more than one.
    EXPECT_LT(took, std::chrono::seconds(5));
    expect_killed_and_reaped(**worker, pid);
    borrowed.reset();
    worker->reset();
  }
  EXPECT_EQ(reader_threads(), 0);
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

TEST(WorkerWrite, TheInterruptCheckStopsABlockedWrite) {
  ScriptDir dir;
  auto worker = spawn_worker(dir.fake("stuck", {"(\"spin\",)"}));
  ASSERT_TRUE(worker);
  const pid_t pid = (*worker)->pid();
  std::atomic<bool> asked{false};
  const InterruptCheckScope scope(
      [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); }, &asked);
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asked = true;
  });
  const auto started = steady_clock::now();
  const auto written = write_worker_request(**worker, Bytes(1 << 20, 0), in_seconds(60));
  const auto took = steady_clock::now() - started;
  asker.join();
  EXPECT_EQ(failure_text(written), "Plumo worker Crashed failure: worker run interrupted");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // Far below the deadline of 60 s: the check runs while the write waits.
  EXPECT_LT(took, std::chrono::seconds(5));
  expect_killed_and_reaped(**worker, pid);
}

TEST(WorkerWrite, AResetThatFindsTheInputFullFailsAtItsDeadline) {
  ScriptDir dir;
  auto worker = spawn_worker(dir.fake("full", {"(\"spin\",)"}));
  ASSERT_TRUE(worker);
  const pid_t pid = (*worker)->pid();
  // One frame that fills the pipe exactly: what a run whose last answer the worker left unread
  // leaves behind.
  const int capacity = ::fcntl((*worker)->input_fd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 4);
  ASSERT_TRUE(write_worker_request(**worker, Bytes(static_cast<std::size_t>(capacity) - 4, 0),
                                   in_seconds(20)));
  const auto started = steady_clock::now();
  EXPECT_EQ(failure_text(reset_worker(**worker, Duration{0, 300000000})),
            "Plumo worker Timeout failure: worker wall-clock deadline exceeded");
  EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(300));
  expect_killed_and_reaped(**worker, pid);
}

TEST(WorkerWrite, TheReaderDrainsAWorkerThatWritesBeforeItReads) {
  ScriptDir dir;
  // 20 prints of 100,000 bytes (2 MB, far more than a pipe holds) before the worker reads the
  // request, then its Ack.
  auto worker = spawn_worker(dir.fake("chatty", {print_flood(dir, "chatty", 20, 100000),
                                                 "(\"read\",)", raw_step(frame({0x52, 0x00}))}));
  ASSERT_TRUE(worker);
  const BorrowedOutput borrowed(**worker);
  const Bytes request(3 << 20, 7);
  ASSERT_TRUE(write_worker_request(**worker, request, in_seconds(60)));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto envelope = next_child_event(**worker, in_seconds(60));
    ASSERT_TRUE(envelope) << failure_text(envelope);
    auto ev = decode_child_event(envelope->body);
    ASSERT_TRUE(ev);
    ASSERT_TRUE(ev->is<child::Print>());
    EXPECT_EQ(ev->as<child::Print>().text, std::string(100000, static_cast<char>('a' + i)));
  }
  EXPECT_TRUE(await_acknowledgement(**worker, in_seconds(60), "configure"));
  // The worker is still well: it answers the next request.
  ASSERT_TRUE(write_worker_request(**worker, encode_reset_request(), in_seconds(60)));
  EXPECT_FALSE((*worker)->reap_if_exited());
}

}  // namespace
}  // namespace qor::host::testing
