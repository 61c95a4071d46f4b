#pragma once
// The worker process's lock-down, applied once after its warm-up run and before it reads its
// first request: no new privileges, no core files, only descriptors 0 to 2, and a seccomp
// allow-list that leaves the process reading its requests from 0, writing its events to 1,
// managing memory, waiting on futexes, reading clocks, drawing random bytes and exiting. Any
// other system call kills the whole process.

#include <linux/filter.h>

#include <expected>
#include <string>
#include <vector>

namespace qor::host::worker {

// The BPF program of the allow-list, for this build's architecture.
std::vector<sock_filter> worker_seccomp_filter();

// Installs the allow-list on the calling process (no_new_privs must be set first).
std::expected<void, std::string> install_worker_seccomp();

// Closes every descriptor from 3 up, sets RLIMIT_CORE to 0 and no_new_privs, then installs
// the allow-list. The failure names the step.
std::expected<void, std::string> lock_down_worker();

}  // namespace qor::host::worker
