#include "qor/commit/lock.hpp"

#include <sys/file.h>

#include <cerrno>

#include "qor/commit/syscalls.hpp"

namespace qor::commit {
namespace {

store::IoResult<void> flock_retrying(int fd, int operation) {
  for (;;) {
    auto done = syscalls().flock(fd, operation);
    if (done || done.error().os_error != EINTR) return done;
  }
}

}  // namespace

store::IoResult<CoordinationLock::SharedGuard> CoordinationLock::lock_shared() {
  threads_.lock_shared();
  {
    std::lock_guard state(file_state_);
    if (shared_holders_ == 0) {
      if (auto locked = flock_retrying(file_.get(), LOCK_SH); !locked) {
        threads_.unlock_shared();
        return std::unexpected(locked.error());
      }
    }
    ++shared_holders_;
  }
  return SharedGuard(this);
}

store::IoResult<CoordinationLock::ExclusiveGuard> CoordinationLock::lock_exclusive() {
  threads_.lock();
  if (auto locked = flock_retrying(file_.get(), LOCK_EX); !locked) {
    threads_.unlock();
    return std::unexpected(locked.error());
  }
  return ExclusiveGuard(this);
}

void CoordinationLock::release_shared() {
  {
    std::lock_guard state(file_state_);
    if (--shared_holders_ == 0) (void)syscalls().flock(file_.get(), LOCK_UN);
  }
  threads_.unlock_shared();
}

void CoordinationLock::release_exclusive() {
  (void)syscalls().flock(file_.get(), LOCK_UN);
  threads_.unlock();
}

}  // namespace qor::commit
