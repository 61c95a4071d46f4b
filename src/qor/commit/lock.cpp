/*
 * Takes and drops the workspace lock in two layers, threads_ first and the file lock second,
 * releasing in reverse order. Shared holders are counted, so they touch the file lock only when
 * the count leaves or returns to zero.
 */
#include "qor/commit/lock.hpp"

#include <sys/file.h>

#include <cerrno>

#include "qor/hostfs/hostfs.hpp"

namespace qor::commit {

hostfs::IoResult<CoordinationLock::SharedGuard> CoordinationLock::lock_shared() {
  threads_.lock_shared();
  {
    std::lock_guard state(file_state_);
    // file_state_ stays held across the flock, so no second reader counts itself in early.
    if (shared_holders_ == 0) {
      if (auto locked = hostfs::lock_advisory(file_.get(), LOCK_SH); !locked) {
        threads_.unlock_shared();
        return std::unexpected(locked.error());
      }
    }
    ++shared_holders_;
  }
  return SharedGuard(this);
}

hostfs::IoResult<CoordinationLock::ExclusiveGuard> CoordinationLock::lock_exclusive() {
  threads_.lock();
  if (auto locked = hostfs::lock_advisory(file_.get(), LOCK_EX); !locked) {
    threads_.unlock();
    return std::unexpected(locked.error());
  }
  return ExclusiveGuard(this);
}

void CoordinationLock::release_shared() {
  {
    std::lock_guard state(file_state_);
    if (--shared_holders_ == 0) hostfs::unlock_advisory(file_.get());
  }
  threads_.unlock_shared();
}

void CoordinationLock::release_exclusive() {
  hostfs::unlock_advisory(file_.get());
  threads_.unlock();
}

}  // namespace qor::commit
