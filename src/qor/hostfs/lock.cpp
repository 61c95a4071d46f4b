/*
 * Takes and drops flock locks through the current syscall seam, retrying an interrupted
 * acquisition but attempting an unlock just once.
 */
#include "qor/hostfs/lock.hpp"

#include <cerrno>

#include "qor/hostfs/syscalls.hpp"

namespace qor::hostfs {

IoResult<void> lock_advisory(int fd, int operation) {
  for (;;) {
    auto done = syscalls().flock(fd, operation);
    if (done || done.error().os_error != EINTR) return done;
  }
}

void unlock_advisory(int fd) { (void)syscalls().flock(fd, LOCK_UN); }

}  // namespace qor::hostfs
