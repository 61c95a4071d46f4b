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

void refresh_active() { g_active.store(!g_armed.empty() || g_recording); }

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

void hit(const char* name) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_mutex);
  if (g_recording) g_record.emplace_back(name);
  if (!g_armed.empty() && g_armed == name && --g_remaining == 0) ::kill(::getpid(), SIGKILL);
}

}  // namespace qor::store::fault
