#pragma once
// The worker host of one runtime: the verified worker executable and the pool of idle, reset
// workers reused between runs (last in, first out). A worker is started only when no idle one is
// there, so the workers alive, and with them the idle ones, never outnumber the most runs held
// at once: the pool keeps every returned worker up to the larger of `max_idle_workers` and
// kMaxIdleForConcurrency, and a host that has run eight requests at once finds eight workers
// waiting for its next eight instead of starting the ones past a fixed few on the request path.
// A `max_idle_workers` of 0 keeps none. The pool's
// mutex is held only to take or append one handle; spawning, resetting and dropping happen
// outside it. A worker that died or stopped reading while idle is dropped at check-out, never
// handed to a run.
//
// The workers, their pipes and reader threads belong to the process that made the host. A child
// made by fork has the pool's memory but not the reader threads, and its pids are not its
// children: there the host never touches them (no check-out, no kill, no join, no lock of a
// mutex some parent thread may have held at the fork), and its release forgets them.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/interpreter_host/budget.hpp"
#include "qor/interpreter_host/config.hpp"
#include "qor/interpreter_host/host_error.hpp"
#include "qor/interpreter_host/worker_process.hpp"

namespace qor::host {

// The idle workers a pool may keep for the concurrency its runs showed, whatever smaller
// `max_idle_workers` it was given: each is a process with its interpreter's memory, so a burst
// of many more runs at once does not leave that many behind.
inline constexpr std::uint64_t kMaxIdleForConcurrency = 32;

struct WorkerHostConfig {
  OsBridgeConfig bridge;
  std::string worker_path;  // a path, or a bare name searched on PATH
  std::optional<Duration> wall_timeout;
  std::uint64_t max_idle_workers = 4;
};

class WorkerHost {
 public:
  WorkerHost(WorkerHostConfig config, std::string executable);
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;
  // Drops every pooled worker.
  ~WorkerHost();

  const WorkerHostConfig& config() const { return config_; }
  // The executable every spawn runs: `worker_path` as resolved by the handshake.
  const std::string& executable() const { return executable_; }
  // The idle workers, for tests of the pool's order.
  std::size_t idle_count();
  // The most idle workers a check-in keeps.
  std::uint64_t idle_capacity() const;
  // The host was made in this very process, not inherited through fork.
  bool in_owner_process() const;

 private:
  friend std::expected<std::unique_ptr<WorkerHandle>, InterpreterHostError>
  checkout_or_spawn_worker(WorkerHost& host);
  friend std::expected<void, InterpreterHostError> checkin_worker(
      WorkerHost& host, std::unique_ptr<WorkerHandle> worker);
  friend std::expected<std::unique_lock<std::mutex>, InterpreterHostError> lock_worker_pool(
      WorkerHost& host);

  WorkerHostConfig config_;
  std::string executable_;
  std::mutex mutex_;
  bool poisoned_ = false;  // a holder failed while holding the mutex: never used again
  std::vector<std::unique_ptr<WorkerHandle>> pool_;
  pid_t owner_;
};

// Verifies the worker executable once (resolving a bare name once) and creates the host with
// an empty pool.
std::expected<std::unique_ptr<WorkerHost>, InterpreterHostError> check_worker_version(
    WorkerHostConfig config);

// The most recently returned idle worker that is still fit, or a new one; Spawn "worker pool
// belongs to process {}; open a new Runtime after fork" in a process the host was inherited by.
std::expected<std::unique_ptr<WorkerHandle>, InterpreterHostError> checkout_or_spawn_worker(
    WorkerHost& host);
// Pools the worker, or drops it when idle_capacity() are idle already; consumes it always.
std::expected<void, InterpreterHostError> checkin_worker(WorkerHost& host,
                                                         std::unique_ptr<WorkerHandle> worker);
// Sends `Reset` and waits for its `Ack` within `allowance`.
std::expected<void, InterpreterHostError> reset_worker(WorkerHandle& worker,
                                                       const Duration& allowance);
// The pool's lock, or Crashed "worker pool lock was poisoned".
std::expected<std::unique_lock<std::mutex>, InterpreterHostError> lock_worker_pool(
    WorkerHost& host);

}  // namespace qor::host
