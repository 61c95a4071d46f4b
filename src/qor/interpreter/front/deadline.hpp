#pragma once
// The time limit of a program's preparation. A run's time limit covers the preparation of its
// program as well: tokenizing, parsing, conversion, name preparation and compilation of a
// program of millions of statements take many seconds, and none of it may run past the limit.
//
// `prepare_program` installs a `PreparationDeadline` on its thread for the length of the
// preparation. The front end's loops call `preparation_checkpoint()` (or `tick()` on a deadline
// they looked up once) for each token, statement or expression; every `kCheckpointInterval`-th
// call reads the clock, and past the limit it throws `PreparationTimeout`, which unwinds the
// front end (every structure it builds is owned) up to `prepare_program`, the only place that
// catches it. Without an installed deadline a checkpoint does nothing, so the front end used on
// its own (tests, fuzz targets) never throws it.

#include <chrono>
#include <cstdint>
#include <optional>

#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp {

// Thrown by a checkpoint once the preparation is past its limit.
struct PreparationTimeout {
  Duration limit;
  Duration elapsed;
};

class PreparationDeadline {
 public:
  // Calls between two readings of the clock: a token costs some tens of nanoseconds and a
  // statement a few microseconds, so the clock is read at least every few milliseconds.
  static constexpr uint32_t kCheckpointInterval = 2048;

  // Starts timing now and installs this deadline on the calling thread until it is destroyed;
  // without a limit it only times. Deadlines do not nest.
  explicit PreparationDeadline(std::optional<Duration> limit);
  ~PreparationDeadline();
  PreparationDeadline(const PreparationDeadline&) = delete;
  PreparationDeadline& operator=(const PreparationDeadline&) = delete;

  // The deadline installed on this thread, or nullptr.
  static PreparationDeadline* current();

  Duration elapsed() const;
  // Reads the clock: `PreparationTimeout` when the elapsed time is above the limit (equal is
  // not exceeded, as for a run).
  void check() const;
  void tick() {
    if (--countdown_ != 0) return;
    countdown_ = kCheckpointInterval;
    check();
  }

 private:
  std::optional<Duration> limit_;
  std::chrono::steady_clock::time_point start_;
  uint32_t countdown_ = kCheckpointInterval;
};

// One unit of front-end work on this thread.
void preparation_checkpoint();

}  // namespace qor::interp
