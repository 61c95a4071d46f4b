#pragma once
// For tests that prove one thread waits for another: gives the other thread every chance to get
// past the point it must not pass yet. Never asserts on time: it only bounds how long to wait.

#include <atomic>
#include <chrono>
#include <thread>

namespace qor::commit::testing {

// Waits until `passed` is set, or about a tenth of a second at most.
inline void give_a_chance_to_pass(const std::atomic<bool>& passed) {
  for (int i = 0; i < 50 && !passed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qor::commit::testing
