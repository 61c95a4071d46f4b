/*
 * Holds the process-wide state behind the fault points: one armed kill, one recording and one
 * pending action, all guarded by g_mutex. Setters recompute the atomic g_active, so hit costs one
 * relaxed load while nothing is set.
 */
#include "qor/store/fault_points.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace qor::store::fault {
namespace {

std::atomic<bool> g_active{false};
std::mutex g_mutex;
std::string g_armed;
std::uint64_t g_remaining = 0;
bool g_recording = false;
std::vector<std::string> g_record;
std::string g_action_point;
std::function<void()> g_action;

void refresh_active() { g_active.store(!g_armed.empty() || g_recording || g_action); }

}  // namespace

void arm(std::string_view name, std::uint64_t nth) {
  std::lock_guard lock(g_mutex);
  g_armed = std::string(name);
  g_remaining = nth;
  refresh_active();
}

void disarm() {
  std::lock_guard lock(g_mutex);
  g_armed.clear();
  refresh_active();
}

void start_recording() {
  std::lock_guard lock(g_mutex);
  g_recording = true;
  g_record.clear();
  refresh_active();
}

std::vector<std::string> recorded() {
  std::lock_guard lock(g_mutex);
  g_recording = false;
  refresh_active();
  return std::exchange(g_record, {});
}

void on_next_hit(std::string_view name, std::function<void()> action) {
  std::lock_guard lock(g_mutex);
  g_action_point = std::string(name);
  g_action = std::move(action);
  refresh_active();
}

void hit(const char* name) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  std::function<void()> action;
  {
    std::lock_guard lock(g_mutex);
    if (g_recording) g_record.emplace_back(name);
    // Only hits of the armed name count down: with nth 3, two hits pass and the third kills.
    if (!g_armed.empty() && g_armed == name && --g_remaining == 0) ::kill(::getpid(), SIGKILL);
    if (g_action && g_action_point == name) {
      action = std::exchange(g_action, {});
      refresh_active();
    }
  }
  // Runs after g_mutex is released, so the action can call arm or pass another fault point without
  // deadlocking on the non-recursive mutex.
  if (action) action();
}

}  // namespace qor::store::fault
