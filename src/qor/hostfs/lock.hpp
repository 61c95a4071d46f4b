#pragma once
// Advisory whole-file locks (flock), through the syscall seam. flock belongs to the open file
// description: two descriptors of one description share one lock.

#include <sys/file.h>

#include "qor/hostfs/io_error.hpp"

namespace qor::hostfs {

// flock(2) with LOCK_SH or LOCK_EX, blocking until held; repeated while interrupted.
IoResult<void> lock_advisory(int fd, int operation);

// Drops the lock; a failure is ignored, since closing the descriptor drops it as well.
void unlock_advisory(int fd);

}  // namespace qor::hostfs
