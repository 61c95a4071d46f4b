#pragma once
// The coordination lock of one workspace: the advisory whole-file lock on "commit.lock", shared
// for a capture and exclusive for a commit or a recovery.
//
// flock belongs to the open file description, so two threads that share the runtime's one
// descriptor would not exclude each other: a second flock on the same description converts the
// lock instead of waiting for it, and the first release drops it for both. An in-process
// reader/writer lock therefore stands in front of the file lock, always taken first: threads of
// one runtime exclude each other as processes do. Shared holders of one runtime share one LOCK_SH
// on the file, taken by the first and released by the last.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "qor/store/store.hpp"

namespace qor::commit {

class CoordinationLock {
 public:
  explicit CoordinationLock(hostfs::UniqueFd file) : file_(std::move(file)) {}
  CoordinationLock(const CoordinationLock&) = delete;
  CoordinationLock& operator=(const CoordinationLock&) = delete;

  int descriptor() const { return file_.get(); }

 private:
  void release_shared();
  void release_exclusive();

 public:
  // Releases what it holds when destroyed or released; movable, not copyable. A guard must not
  // outlive its lock.
  template <void (CoordinationLock::*Release)()>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() {
      if (lock_) (std::exchange(lock_, nullptr)->*Release)();
    }

   private:
    friend class CoordinationLock;
    explicit Guard(CoordinationLock* lock) : lock_(lock) {}
    CoordinationLock* lock_;
  };
  using SharedGuard = Guard<&CoordinationLock::release_shared>;
  using ExclusiveGuard = Guard<&CoordinationLock::release_exclusive>;

  // Block until the lock is held; a failing flock is returned (the caller adds its context).
  hostfs::IoResult<SharedGuard> lock_shared();
  hostfs::IoResult<ExclusiveGuard> lock_exclusive();

 private:
  hostfs::UniqueFd file_;
  std::shared_mutex threads_;  // in-process order; taken before the file lock
  std::mutex file_state_;      // guards shared_holders_ and the shared file lock's transitions
  unsigned shared_holders_ = 0;
};

}  // namespace qor::commit
