#include "qor/interpreter_host/worker_pool.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "qor/interpreter_host/wire_requests.hpp"
#include "qor/try.hpp"

namespace qor::host {

WorkerHost::WorkerHost(WorkerHostConfig config, std::string executable)
    : config_(std::move(config)), executable_(std::move(executable)), owner_(::getpid()) {}

WorkerHost::~WorkerHost() {
  if (!in_owner_process()) {
    // The parent's workers: their handles are forgotten, never destroyed (which would kill the
    // parent's children and join threads that do not exist here).
    for (auto& worker : pool_) (void)worker.release();
    return;
  }
  std::vector<std::unique_ptr<WorkerHandle>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(pool_);
  }
  idle.clear();
}

bool WorkerHost::in_owner_process() const { return ::getpid() == owner_; }

std::size_t WorkerHost::idle_count() {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

std::uint64_t WorkerHost::idle_capacity() const {
  if (config_.max_idle_workers == 0) return 0;
  return std::max(config_.max_idle_workers, kMaxIdleForConcurrency);
}

std::expected<std::unique_lock<std::mutex>, InterpreterHostError> lock_worker_pool(
    WorkerHost& host) {
  std::unique_lock lock(host.mutex_);
  if (host.poisoned_) {
    return std::unexpected(
        WorkerError::make("worker pool lock was poisoned", WorkerErrorKind::Crashed));
  }
  return lock;
}

std::expected<std::unique_ptr<WorkerHost>, InterpreterHostError> check_worker_version(
    WorkerHostConfig config) {
  if (config.wall_timeout && config.wall_timeout->seconds == 0 &&
      config.wall_timeout->nanoseconds == 0) {
    return std::unexpected(
        WorkerError::make("worker wall timeout must be greater than zero", WorkerErrorKind::Spawn));
  }
  const std::string executable = resolve_worker_path(config.worker_path);
  if (executable.find('/') == std::string::npos) {
    // A bare name that the search did not find: never run from the current directory.
    return std::unexpected(
        WorkerError::make(fmt::format("cannot inspect {}: {}", config.worker_path,
                                      hostfs::IoError::from_errno(ENOENT).display()),
                          WorkerErrorKind::Spawn));
  }
  QOR_TRY(check_version_output(executable));
  return std::make_unique<WorkerHost>(std::move(config), executable);
}

std::expected<std::unique_ptr<WorkerHandle>, InterpreterHostError> checkout_or_spawn_worker(
    WorkerHost& host) {
  if (!host.in_owner_process()) {
    return std::unexpected(WorkerError::make(
        fmt::format("worker pool belongs to process {}; open a new Runtime after fork",
                    host.owner_),
        WorkerErrorKind::Spawn));
  }
  for (;;) {
    std::unique_ptr<WorkerHandle> idle;
    {
      auto lock = QOR_TRY(lock_worker_pool(host));
      if (host.pool_.empty()) break;
      idle = std::move(host.pool_.back());
      host.pool_.pop_back();
    }
    if (idle->fit_for_reuse()) return idle;
    // Dropped here, outside the lock: killed unless reaped, reaped, its reader joined.
  }
  return spawn_worker(host.executable_);
}

std::expected<void, InterpreterHostError> checkin_worker(WorkerHost& host,
                                                         std::unique_ptr<WorkerHandle> worker) {
  auto lock = lock_worker_pool(host);
  if (!lock) {
    worker.reset();
    return std::unexpected(std::move(lock.error()));
  }
  if (host.pool_.size() < host.idle_capacity()) {
    try {
      host.pool_.push_back(std::move(worker));
    } catch (...) {
      host.poisoned_ = true;
      lock->unlock();
      throw;
    }
    return {};
  }
  lock->unlock();
  worker.reset();
  return {};
}

std::expected<void, InterpreterHostError> reset_worker(WorkerHandle& worker,
                                                       const Duration& allowance) {
  const Deadline deadline = deadline_after(allowance);
  // The run it follows has ended and is about to be recorded: an interrupt now would only drop a
  // reusable worker and report a finished run as stopped, so it waits for the next check.
  const InterruptCheckScope uninterrupted(nullptr, nullptr);
  QOR_TRY(write_worker_request(worker, encode_reset_request(), deadline));
  return await_acknowledgement(worker, deadline, "reset");
}

}  // namespace qor::host
