#pragma once
// The resource tracker of one run: time limit with its run clock, memory limits, recursion
// depth, and the interval of the cycle collector. It lives inside the run's heap so that every
// layer that reaches the heap can check a limit.
//
// Memory is bounded twice: each large result is compared with the max memory before it is built
// (`check_result_size`), and the heap keeps a running total of live bytes that every allocation
// is checked against (the max memory when one is set, else an absolute cap), so that many small
// allocations are bounded as well.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qor/interpreter/core/bigint.hpp"
#include "qor/interpreter/core/exceptions.hpp"
#include "qor/try.hpp"

namespace qor::interp {

// A duration as whole seconds and nanoseconds (below 1e9).
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static Duration from_nanos(uint64_t ns) {
    return Duration{ns / 1'000'000'000u, static_cast<uint32_t>(ns % 1'000'000'000u)};
  }
  friend constexpr auto operator<=>(Duration, Duration) = default;
  // Internal failure "overflow when adding durations" when the seconds overflow.
  Duration plus(Duration other) const;
};

// "1s", "1.25s", "250ms", "1.5µs", "17ns".
std::string format_duration(Duration d);

inline constexpr uint64_t kDefaultCollectionInterval = 100'000;
inline constexpr std::size_t kDefaultHeapCap = std::size_t{4} << 30;  // 4 GiB
// Results of at most this many bytes are never compared with the max memory.
inline constexpr std::size_t kLargeResultThreshold = 100'000;

// The limits the embedder gives a run.
struct ResourceLimits {
  std::optional<std::size_t> max_memory;
  std::optional<uint64_t> collection_interval;
  std::optional<Duration> time_limit;
  std::size_t recursion_limit = 1000;
  // Bound on live heap bytes when no max memory is set.
  std::size_t heap_cap = kDefaultHeapCap;
};

// An exceeded limit.
struct ResourceError {
  enum class Kind : uint8_t { Time, Memory, Recursion };
  Kind kind = Kind::Memory;
  Duration limit_time{}, elapsed{};      // Time
  std::size_t limit = 0, requested = 0;  // Memory (bytes), Recursion (depths)

  static ResourceError time(Duration limit, Duration elapsed) {
    return {Kind::Time, limit, elapsed, 0, 0};
  }
  static ResourceError memory(std::size_t limit, std::size_t requested) {
    return {Kind::Memory, {}, {}, limit, requested};
  }
  static ResourceError recursion(std::size_t limit, std::size_t depth) {
    return {Kind::Recursion, {}, {}, limit, depth};
  }
  std::string fmt() const;
  // Time and Memory end the run through every handler; Recursion is an ordinary exception.
  RunError to_run_error() const;
};

class ResourceTracker {
 public:
  explicit ResourceTracker(ResourceLimits limits = {}) : limits_(limits) {}

  const ResourceLimits& limits() const { return limits_; }
  uint64_t collection_interval() const {
    return limits_.collection_interval.value_or(kDefaultCollectionInterval);
  }
  // A max memory or a time limit is set: the periodic check has work beyond the collector.
  bool limits_configured() const { return limits_.max_memory || limits_.time_limit; }

  // ---- clock: only time spent executing counts ----
  void start_clock();
  void stop_clock();
  // Counts time spent for the run before its first step (the program's preparation).
  void carry_over(Duration before) { carried_ = carried_.plus(before); }
  Duration elapsed_time() const;
  // The Time error when the elapsed time is above the limit (equal is not exceeded), or when
  // an expired deadline was recorded.
  std::expected<void, ResourceError> check_time() const;
  // An operation that saw the deadline pass but finished its work instead of failing (a repr
  // cut short with its timeout marker) records it here; the run must then fail with the Time
  // error before its result or any host call leaves the interpreter.
  void record_expired_deadline(Duration elapsed) {
    if (!expired_deadline_) expired_deadline_ = elapsed;
  }
  // The Time error of a recorded expired deadline; nothing when none was recorded.
  std::optional<ResourceError> expired_deadline_error() const;

  // ---- memory ----
  // A result of `bytes` that an operation is about to build: above 100,000 bytes it must fit the
  // max memory, and it must never take the live total above the absolute cap.
  std::expected<void, ResourceError> check_result_size(std::size_t bytes) const;
  // The live total may grow by `bytes`.
  std::expected<void, ResourceError> check_growth(std::size_t bytes) const;
  void add_live(std::size_t bytes) { live_bytes_ += bytes; }
  void sub_live(std::size_t bytes) { live_bytes_ -= std::min(bytes, live_bytes_); }
  // Live bytes of heap entries and their payloads plus the digits GMP holds for this run.
  std::size_t live_bytes() const { return live_bytes_ + gmp_.live_bytes; }
  // The account that GMP allocations are counted in while this run executes.
  GmpAccount* gmp_account() { return &gmp_; }
  // The bound of the live total: the max memory when set, else the absolute cap.
  std::size_t total_limit() const { return limits_.max_memory.value_or(limits_.heap_cap); }

  // ---- recursion ----
  std::size_t recursion_limit() const {
    return recursion_override_.value_or(limits_.recursion_limit);
  }
  void set_recursion_override(std::optional<std::size_t> limit) { recursion_override_ = limit; }
  std::size_t depth() const { return depth_; }
  // Enter one level: the Recursion error (limit, depth + 1) when the depth is at the limit.
  std::expected<void, ResourceError> enter();
  void leave() {
    if (depth_ > 0) --depth_;
  }

 private:
  ResourceLimits limits_;
  Duration carried_{};
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::size_t live_bytes_ = 0;
  GmpAccount gmp_;
  std::size_t depth_ = 0;
  std::optional<std::size_t> recursion_override_;
  std::optional<Duration> expired_deadline_;
};

// Holds one recursion level for its lifetime.
class RecursionGuard {
 public:
  static std::expected<RecursionGuard, ResourceError> enter(ResourceTracker& tracker) {
    QOR_TRY(tracker.enter());
    return RecursionGuard(tracker);
  }
  RecursionGuard(RecursionGuard&& o) noexcept : tracker_(o.tracker_) { o.tracker_ = nullptr; }
  RecursionGuard& operator=(RecursionGuard&&) = delete;
  ~RecursionGuard() {
    if (tracker_) tracker_->leave();
  }

 private:
  explicit RecursionGuard(ResourceTracker& t) : tracker_(&t) {}
  ResourceTracker* tracker_;
};

// Operations that walk nested data natively (comparisons, hashing, reprs) hold one of these per
// level: a level of the run's recursion depth, and one of a per-thread count that stays below
// this bound whatever the recursion limit, so that deep data never exhausts the native stack.
inline constexpr std::size_t kMaxNativeNesting = 1000;

class NestedLevel {
 public:
  // The Recursion error at the recursion limit or at the native bound.
  static std::expected<NestedLevel, ResourceError> enter(ResourceTracker& tracker);
  NestedLevel(NestedLevel&& o) noexcept : tracker_(o.tracker_) { o.tracker_ = nullptr; }
  NestedLevel& operator=(NestedLevel&&) = delete;
  ~NestedLevel();
  // Native levels held on this thread.
  static std::size_t native_depth();

 private:
  explicit NestedLevel(ResourceTracker& t) : tracker_(&t) {}
  ResourceTracker* tracker_;
};

}  // namespace qor::interp
