#include "qor/interpreter/heap/resource.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>

#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::interp {

Duration Duration::plus(Duration other) const {
  uint64_t s = 0;
  if (__builtin_add_overflow(secs, other.secs, &s)) {
    throw InternalFault("overflow when adding durations");
  }
  uint32_t n = nanos + other.nanos;
  if (n >= 1'000'000'000u) {
    n -= 1'000'000'000u;
    if (__builtin_add_overflow(s, uint64_t{1}, &s)) {
      throw InternalFault("overflow when adding durations");
    }
  }
  return Duration{s, n};
}

namespace {

// The whole part, then up to `digits` fractional digits without trailing zeros, then the unit.
std::string with_fraction(uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(Duration d) {
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "µs");
  return fmt::format("{}ns", d.nanos);
}

std::string ResourceError::fmt() const {
  switch (kind) {
    case Kind::Time:
      return fmt::format("time limit exceeded: {} > {}", format_duration(elapsed),
                         format_duration(limit_time));
    case Kind::Memory:
      return fmt::format("memory limit exceeded: {} bytes > {} bytes", requested, limit);
    case Kind::Recursion:
      return "maximum recursion depth exceeded";
  }
  return {};
}

RunError ResourceError::to_run_error() const {
  switch (kind) {
    case Kind::Time:
      return RunError::uncatchable(ExcType::TimeoutError, fmt());
    case Kind::Memory:
      return RunError::uncatchable(ExcType::MemoryError, fmt());
    case Kind::Recursion:
      break;
  }
  return RunError::exc(ExcType::RecursionError, fmt());
}

namespace {

Duration since(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now <= start) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return Duration::from_nanos(static_cast<uint64_t>(ns));
}

}  // namespace

void ResourceTracker::start_clock() { started_ = std::chrono::steady_clock::now(); }

void ResourceTracker::stop_clock() {
  if (!started_) return;
  carried_ = carried_.plus(since(*started_));
  started_.reset();
}

Duration ResourceTracker::elapsed_time() const {
  return started_ ? carried_.plus(since(*started_)) : carried_;
}

std::optional<ResourceError> ResourceTracker::expired_deadline_error() const {
  if (!expired_deadline_ || !limits_.time_limit) return std::nullopt;
  return ResourceError::time(*limits_.time_limit, std::max(*expired_deadline_, elapsed_time()));
}

std::expected<void, ResourceError> ResourceTracker::check_time() const {
  if (!limits_.time_limit) return {};
  if (auto e = expired_deadline_error()) return std::unexpected(*e);
  Duration elapsed = elapsed_time();
  if (elapsed > *limits_.time_limit) {
    return std::unexpected(ResourceError::time(*limits_.time_limit, elapsed));
  }
  return {};
}

std::expected<void, ResourceError> ResourceTracker::check_result_size(std::size_t bytes) const {
  if (bytes > kLargeResultThreshold && limits_.max_memory && bytes > *limits_.max_memory) {
    return std::unexpected(ResourceError::memory(*limits_.max_memory, bytes));
  }
  // Whatever the max memory, nothing is built that would take the heap above the absolute cap;
  // the allocation that stores the result checks the live total against the max memory.
  std::size_t live = live_bytes();
  std::size_t total = 0;
  if (__builtin_add_overflow(live, bytes, &total) || total > limits_.heap_cap) {
    return std::unexpected(
        ResourceError::memory(limits_.heap_cap, total < live ? SIZE_MAX : total));
  }
  return {};
}

std::expected<void, ResourceError> ResourceTracker::check_growth(std::size_t bytes) const {
  std::size_t limit = total_limit();
  std::size_t live = live_bytes();
  std::size_t total = 0;
  if (__builtin_add_overflow(live, bytes, &total) || total > limit) {
    std::size_t shown = total < live ? SIZE_MAX : total;
    return std::unexpected(ResourceError::memory(limit, shown));
  }
  return {};
}

std::expected<void, ResourceError> ResourceTracker::enter() {
  std::size_t limit = recursion_limit();
  if (depth_ >= limit) return std::unexpected(ResourceError::recursion(limit, depth_ + 1));
  ++depth_;
  return {};
}

namespace {
thread_local std::size_t t_native_depth = 0;

// The lowest address this thread's stack may grow down to before a nested level is refused:
// the stack's low end plus a reserve of an eighth of its size (between 64 KiB and 512 KiB), so
// that what runs between two levels always fits. Read once per thread; 0 when the thread's stack
// cannot be told, and then only the level count bounds the nesting.
uintptr_t stack_floor() {
  thread_local uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* low = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr || size == 0) return uintptr_t{0};
    std::size_t reserve = std::clamp<std::size_t>(size / 8, 64 * 1024, 512 * 1024);
    return reinterpret_cast<uintptr_t>(low) + reserve;
  }();
  return floor;
}

// True when the native stack has come within the reserve of its end. Levels are counted per
// thread, but their frames differ in size from one build and one walk to another: the count
// alone cannot keep a deep walk inside a small thread stack.
bool native_stack_low() {
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t floor = stack_floor();
  return floor != 0 && here < floor;
}
}  // namespace

std::expected<NestedLevel, ResourceError> NestedLevel::enter(ResourceTracker& tracker) {
  if (t_native_depth >= kMaxNativeNesting || native_stack_low()) {
    return std::unexpected(
        ResourceError::recursion(tracker.recursion_limit(), tracker.depth() + 1));
  }
  QOR_TRY(tracker.enter());
  ++t_native_depth;
  return NestedLevel(tracker);
}

NestedLevel::~NestedLevel() {
  if (tracker_) {
    --t_native_depth;
    tracker_->leave();
  }
}

std::size_t NestedLevel::native_depth() { return t_native_depth; }

}  // namespace qor::interp
