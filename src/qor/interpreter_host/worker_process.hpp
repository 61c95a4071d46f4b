#pragma once
// Worker processes: the version handshake, spawning a serving worker with its pipes, reader
// thread and event channel, receiving its events under a deadline, and killing it.
//
// No worker process outlives its handle, and none is left a zombie: a handle kills its child
// with SIGKILL unless it has already reaped it, then waits for it, and only then joins the
// reader. A pid is signalled only while the child is unreaped, so it can never name a recycled
// process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "qor/hostfs/hostfs.hpp"
#include "qor/interpreter_host/budget.hpp"
#include "qor/interpreter_host/host_error.hpp"
#include "qor/interpreter_host/worker_frames.hpp"
#include "qor/interpreter_host/worker_reader.hpp"

namespace qor::host {

inline constexpr std::string_view kWorkerExecutableName = "qor-plumo-worker";
// The reader thread's name; the platform keeps its first 15 bytes.
inline constexpr std::string_view kReaderThreadName = "qor-plumo-worker-reader";
inline constexpr std::size_t kVersionOutputLimit = 4096;
inline constexpr std::uint64_t kVersionCheckSeconds = 10;

using Deadline = std::chrono::steady_clock::time_point;
// now + `d` on the monotonic clock, saturated at the clock's last instant: a duration past what
// the clock can hold means no practical limit.
Deadline deadline_after(const Duration& d);

// How often a thread that waits for a worker runs its interrupt check, at the least.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{50};

// The interrupt check of the calling thread while one native call waits for workers: whoever can
// tell that the call should stop (the Python facade, from the host's pending signals) installs
// it for the call's duration. `check` returns true to cancel the wait; the worker is then killed
// and the run fails with Crashed "worker run interrupted". Scopes nest; the innermost applies,
// and one with a null check shields what it covers from interruption.
class InterruptCheckScope {
 public:
  using Check = bool (*)(void* context);
  InterruptCheckScope(Check check, void* context);
  InterruptCheckScope(const InterruptCheckScope&) = delete;
  InterruptCheckScope& operator=(const InterruptCheckScope&) = delete;
  ~InterruptCheckScope();

 private:
  InterruptCheckScope* outer_;
  Check check_;
  void* context_;
  friend bool interrupt_requested();
};

// Runs the calling thread's interrupt check; false when none is installed.
bool interrupt_requested();

// The executable to run for `worker_path`, decided once: a bare name is searched on the host's
// PATH (the platform's default search path when PATH is unset) for an executable regular file,
// and a relative result is made absolute against the current directory, so every later spawn
// runs the file that was verified. A name that is not found is returned unchanged; starting it
// then fails with the platform's error.
std::string resolve_worker_path(std::string_view worker_path);

// Runs `path --version` and checks what it reports ("0.0.22" as the last white-space-separated
// piece of at most 4,096 bytes of UTF-8, exit status 0, within 10 seconds). The output is read
// while the child runs, so a child that writes more than a pipe holds is refused at 4,097
// bytes instead of stalling into the deadline.
std::expected<void, InterpreterHostError> check_version_output(const std::string& path);

// Kills `pid` with SIGKILL and waits for it; failures of either are ignored.
void terminate_child(pid_t pid);

// One worker process, owned by the pool or by the run that checked it out.
class WorkerHandle {
 public:
  WorkerHandle(pid_t pid, hostfs::UniqueFd input, std::shared_ptr<EventChannel> channel,
               std::shared_ptr<WorkerFrameLimits> limits, std::thread reader);
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;
  // Drops the receiver (a reader blocked on a full channel or on the worker's output then
  // ends), kills and reaps the child unless already reaped, joins the reader, closes the input.
  ~WorkerHandle();

  pid_t pid() const { return pid_; }
  int input_fd() const { return input_.get(); }
  WorkerFrameLimits& limits() { return *limits_; }
  EventChannel& channel() { return *channel_; }

  // Reaps the child if it has exited (without blocking); true once it is reaped.
  bool reap_if_exited();
  // Kills the child with SIGKILL and reaps it, unless already reaped.
  void kill_and_reap();
  // The child runs, its reader still reads, and no message waits untaken: fit for a new run.
  bool fit_for_reuse();
  std::optional<int> exit_status() const { return status_; }

 private:
  pid_t pid_;
  std::optional<int> status_;  // the wait status, once reaped
  hostfs::UniqueFd input_;
  std::shared_ptr<EventChannel> channel_;
  std::shared_ptr<WorkerFrameLimits> limits_;
  std::thread reader_;
};

// While it lives, the calling thread reads the worker's events from its output itself
// (`EventChannel::borrow_output`) instead of taking them from the reader thread.
class BorrowedOutput {
 public:
  explicit BorrowedOutput(WorkerHandle& worker) : channel_(worker.channel()) {
    channel_.borrow_output();
  }
  BorrowedOutput(const BorrowedOutput&) = delete;
  BorrowedOutput& operator=(const BorrowedOutput&) = delete;
  ~BorrowedOutput() { channel_.return_output(false); }

 private:
  EventChannel& channel_;
};

// Starts `path subprocess` with an empty environment, standard input and output on pipes and
// standard error on the null device, and its reader thread. The host's end of the input pipe is
// non-blocking, so that no write to a worker that stops reading outlasts its deadline.
std::expected<std::unique_ptr<WorkerHandle>, InterpreterHostError> spawn_worker(
    const std::string& path);

// The next event of the worker before `deadline`: the deadline passing kills the worker
// (Timeout "worker wall-clock deadline exceeded"), and so does an interrupt check that asks to
// stop (Crashed "worker run interrupted"), run at least every `kInterruptCheckInterval` while
// the thread waits; the reader's other messages become their failures.
std::expected<ChildEventEnvelope, InterpreterHostError> next_child_event(WorkerHandle& worker,
                                                                         Deadline deadline);

// Writes one request to the worker before `deadline`. The worker's input is non-blocking: while it
// has no room, the output goes back to the reader thread (which drains what the worker writes
// meanwhile), and the wait ends as `next_child_event`'s does: the deadline passing kills the
// worker (Timeout "worker wall-clock deadline exceeded"), and so does an interrupt check that asks
// to stop (Crashed "worker run interrupted"), run at least every `kInterruptCheckInterval`. A
// failed write is a Transport failure with the frame error's text.
std::expected<void, InterpreterHostError> write_worker_request(WorkerHandle& worker,
                                                               std::span<const std::uint8_t> body,
                                                               Deadline deadline);

// The `Ack` of a configure or reset request: `label` names it in the protocol failure.
std::expected<void, InterpreterHostError> await_acknowledgement(WorkerHandle& worker,
                                                                Deadline deadline,
                                                                std::string_view label);

}  // namespace qor::host
