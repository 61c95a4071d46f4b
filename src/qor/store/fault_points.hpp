#pragma once
// Named crash points at the durable steps of the store (before and after every write, flush and
// rename that the crash-safety argument relies on). In builds with QOR_FAULT_POINTS a test can
// record which points an operation passes and arm one of them: its n-th hit kills the process
// with SIGKILL, as a crash would, leaving the files exactly as they were at that point.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::store::fault {

// Kills the process at the `nth` (1-based) hit of `name`.
void arm(std::string_view name, std::uint64_t nth);
void disarm();
// Starts recording every point hit, in order; `recorded` returns and clears the record.
void start_recording();
std::vector<std::string> recorded();

// Runs `action` once, at the next hit of `name`, outside the point's lock: lets a test make
// another process's step happen exactly there (a concurrent writer, a file swapped in).
void on_next_hit(std::string_view name, std::function<void()> action);

void hit(const char* name);

}  // namespace qor::store::fault

#if QOR_FAULT_POINTS
#define QOR_STORE_FAULT_POINT(name) ::qor::store::fault::hit(name)
#else
#define QOR_STORE_FAULT_POINT(name) ((void)0)
#endif
