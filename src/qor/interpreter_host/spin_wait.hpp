#pragma once
// A short spin before sleeping, for the two ends of a worker's pipes: a side that answers at
// once (a program making OS calls in a loop, the host answering them from memory) is then read
// without a wake-up on either side, which costs more than the whole answer on a busy machine.
//
// The spin adapts to how often it pays: a wait that found its bytes while spinning doubles the
// next spin (up to kMaxSpin), one that had to sleep halves it (down to kMinSpin). Two ends that
// share one processor never see each other while spinning; their spins then shrink instead of
// burning the other end's time at every event, but never below what one quick answer takes, so
// that a pair placed apart again finds each other again. (Measured on a loaded 15-core machine,
// 2,000 OS calls in a loop: a fixed 50 us spin took 8-230 ms a run by placement, a floor of 1 us
// settled near 32 ms, this floor of 10 us 8-12 ms.)

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qor::host {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class AdaptiveSpin {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMaxSpin = std::chrono::microseconds(50);
  static constexpr Clock::duration kMinSpin = std::chrono::microseconds(10);

  // Called each time nothing is ready to read, `attempt` counting from 0 since the last bytes
  // arrived: true while the caller should read again, false once it should sleep until the
  // descriptor is readable.
  bool keep_spinning(std::uint32_t attempt) {
    const Clock::time_point now = Clock::now();
    if (attempt == 0) {
      if (waiting_) adapt(!slept_);
      waiting_ = true;
      slept_ = false;
      until_ = now + window_;
    }
    if (now < until_) {
      cpu_relax();
      return true;
    }
    slept_ = true;
    return false;
  }

 private:
  void adapt(bool paid) {
    window_ = paid ? std::min(kMaxSpin, window_ * 2) : std::max(kMinSpin, window_ / 2);
  }

  Clock::duration window_ = kMaxSpin;
  Clock::time_point until_{};
  bool waiting_ = false;  // a wait has begun whose outcome is not yet counted
  bool slept_ = false;    // that wait went to sleep
};

}  // namespace qor::host
