#pragma once
// Named crash points at the durable steps of the store and of the commit driver (before and
// after every write, flush and rename that the crash-safety argument relies on), one row each in
// checkpoints.def. In builds with QOR_FAULT_POINTS a test can record which points an operation
// passes and arm one of them: its n-th hit kills the process with SIGKILL, as a crash would,
// leaving the files exactly as they were at that point.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace qor::hostfs {

enum class Checkpoint : std::uint8_t {
#define QOR_CHECKPOINT(name, text, reach, invariant) name,
#include "qor/hostfs/checkpoints.def"
};

// Where a checkpoint lies (see checkpoints.def).
enum class CheckpointReach : std::uint8_t { kEveryRun, kPerOperation, kRepair };

struct CheckpointInfo {
  Checkpoint point;
  std::string_view name;
  CheckpointReach reach;
  std::string_view invariant;  // "C7": the invariant the point witnesses
};

// Every row of the table, in its order.
std::span<const CheckpointInfo> all_checkpoints();
std::string_view checkpoint_name(Checkpoint point);
std::string_view checkpoint_invariant(Checkpoint point);

namespace fault {

// Kills the process at the `nth` (1-based) hit of `point`.
void arm(Checkpoint point, std::uint64_t nth);
void disarm();
// Starts recording every point hit, in order; `recorded` returns and clears the record.
void start_recording();
std::vector<Checkpoint> recorded();

// Runs `action` once, at the next hit of `point`, outside the point's lock: lets a test make
// another process's step happen exactly there (a concurrent writer, a file swapped in).
void on_next_hit(Checkpoint point, std::function<void()> action);

void hit(Checkpoint point);

}  // namespace fault
}  // namespace qor::hostfs

#if QOR_FAULT_POINTS
#define QOR_FAULT_POINT(name) ::qor::hostfs::fault::hit(::qor::hostfs::Checkpoint::name)
#else
#define QOR_FAULT_POINT(name) ((void)::qor::hostfs::Checkpoint::name)
#endif
