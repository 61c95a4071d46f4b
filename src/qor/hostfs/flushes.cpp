/*
 * Flushes submitted descriptors on worker threads that are started on demand and share one State
 * under a single mutex. `submit` waits for room and queues; a worker takes the entry, flushes it
 * with the mutex released, records the outcome and signals `done`. `held` covers a descriptor from
 * queueing until its outcome is recorded, so `finish` and the destructor wait for it to reach
 * zero.
 */
#include "qor/hostfs/flushes.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qor/hostfs/durable.hpp"

namespace qor::hostfs {

struct ConcurrentFlushes::State {
  // Zero is raised to 1: with no room `submit` would wait forever, and with no worker allowed the
  // queue would never be served.
  State(std::size_t threads, std::size_t held)
      : max_threads(threads == 0 ? 1 : threads), max_held(held == 0 ? 1 : held) {}

  // mutex held.
  void record(std::size_t tag, IoResult<void> done) {
    // Keeps the lowest tag whatever order the flushes complete in: failures of 7, 3 and 5 leave 3.
    if (!done && (!failure || tag < failure->tag)) failure = Failure{tag, std::move(done.error())};
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      work.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) return;  // stopping, nothing left
      auto [fd, tag] = std::move(queue.front());
      queue.pop_front();
      // Flushing without the mutex is what lets flushes overlap. The descriptor is closed before
      // `held` drops, so `max_held` bounds the open ones too.
      lock.unlock();
      auto flushed = full_flush(fd.get());
      fd.reset();
      lock.lock();
      record(tag, std::move(flushed));
      --held;
      // Submitters and `finish` wait here on different conditions, so waking just one could pick a
      // waiter that cannot proceed yet.
      done.notify_all();
    }
  }

  const std::size_t max_threads;
  const std::size_t max_held;
  std::mutex mutex;
  std::condition_variable work;  // a descriptor was queued, or the batch stops
  std::condition_variable done;  // a flush completed
  // Guarded by mutex, like everything below.
  std::deque<std::pair<UniqueFd, std::size_t>> queue;
  std::size_t held = 0;  // queued or being flushed
  std::size_t idle = 0;  // threads waiting for work
  bool stopping = false;
  std::optional<Failure> failure;
  std::vector<std::thread> threads;
};

ConcurrentFlushes::ConcurrentFlushes(std::size_t threads, std::size_t max_held)
    : state_(std::make_unique<State>(threads, max_held)) {}

ConcurrentFlushes::~ConcurrentFlushes() {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    s.done.wait(lock, [&] { return s.held == 0; });
    s.stopping = true;
  }
  s.work.notify_all();
  // The workers use State by reference, so they must be joined before state_ is destroyed.
  for (std::thread& t : s.threads) t.join();
}

void ConcurrentFlushes::submit(UniqueFd fd, std::size_t tag) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&] { return s.held < s.max_held; });
  // A new thread is started only when no worker is waiting, so a batch whose flushes never overlap
  // may need just one. If starting one fails while others exist, the entry is queued for them.
  if (s.idle == 0 && s.threads.size() < s.max_threads) {
    try {
      s.threads.emplace_back([&s] { s.run(); });
    } catch (const std::system_error&) {
      // No thread to be had: with none started at all, the flush is made here.
      if (s.threads.empty()) {
        lock.unlock();
        auto flushed = full_flush(fd.get());
        fd.reset();
        lock.lock();
        s.record(tag, std::move(flushed));
        return;
      }
    }
  }
  s.queue.emplace_back(std::move(fd), tag);
  ++s.held;
  lock.unlock();
  s.work.notify_one();
}

bool ConcurrentFlushes::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure.has_value();
}

std::optional<ConcurrentFlushes::Failure> ConcurrentFlushes::finish() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&] { return s.held == 0; });
  // Taking the failure out clears it, so the batch can be used again and the next `finish` reports
  // only later failures.
  return std::exchange(s.failure, std::nullopt);
}

}  // namespace qor::hostfs
