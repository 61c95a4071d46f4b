/*
 * Holds the checkpoint table and the process-wide state that `hit` consults: an armed kill, a
 * recording and a pending action, each set independently of the others. Setters change that state
 * under g_mutex and then recompute g_active, which lets `hit` return without locking while nothing
 * is set.
 */
#include "qor/hostfs/fault_points.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace qor::hostfs {
namespace {

// Built from the same rows as the Checkpoint enum, so row i describes enumerator i; the lookups
// below index by value and depend on that.
constexpr CheckpointInfo kCheckpoints[] = {
#define QOR_CHECKPOINT(name, text, reach, invariant) \
  {Checkpoint::name, text, CheckpointReach::reach, invariant},
#include "qor/hostfs/checkpoints.def"
};

std::atomic<bool> g_active{false};
std::mutex g_mutex;
std::optional<Checkpoint> g_armed;
std::uint64_t g_remaining = 0;
bool g_recording = false;
std::vector<Checkpoint> g_record;
Checkpoint g_action_point{};
std::function<void()> g_action;

// Call with g_mutex held after changing g_armed, g_recording or g_action; otherwise `hit` could go
// on skipping a new request.
void refresh_active() { g_active.store(g_armed || g_recording || g_action); }

}  // namespace

std::span<const CheckpointInfo> all_checkpoints() { return kCheckpoints; }

std::string_view checkpoint_name(Checkpoint point) {
  return kCheckpoints[static_cast<std::size_t>(point)].name;
}

std::string_view checkpoint_invariant(Checkpoint point) {
  return kCheckpoints[static_cast<std::size_t>(point)].invariant;
}

namespace fault {

void arm(Checkpoint point, std::uint64_t nth) {
  std::lock_guard lock(g_mutex);
  g_armed = point;
  g_remaining = nth;
  refresh_active();
}

void disarm() {
  std::lock_guard lock(g_mutex);
  g_armed.reset();
  refresh_active();
}

void start_recording() {
  std::lock_guard lock(g_mutex);
  g_recording = true;
  g_record.clear();
  refresh_active();
}

std::vector<Checkpoint> recorded() {
  std::lock_guard lock(g_mutex);
  // Ends the recording too: points hit from here on are not kept until start_recording runs again.
  g_recording = false;
  refresh_active();
  return std::exchange(g_record, {});
}

void on_next_hit(Checkpoint point, std::function<void()> action) {
  std::lock_guard lock(g_mutex);
  g_action_point = point;
  g_action = std::move(action);
  refresh_active();
}

void hit(Checkpoint point) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  std::function<void()> action;
  {
    std::lock_guard lock(g_mutex);
    if (g_recording) g_record.push_back(point);
    // The countdown moves only on hits of the armed point: armed with 3, it goes to 2, 1, then 0
    // and kills on the third.
    if (g_armed == point && --g_remaining == 0) ::kill(::getpid(), SIGKILL);
    if (g_action && g_action_point == point) {
      // Taken out before it runs, so it fires once and may itself pass checkpoints or call
      // on_next_hit without deadlocking on g_mutex.
      action = std::exchange(g_action, {});
      refresh_active();
    }
  }
  if (action) action();
}

}  // namespace fault
}  // namespace qor::hostfs
