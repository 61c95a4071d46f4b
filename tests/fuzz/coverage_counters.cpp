// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc: every instrumented basic
// block calls `__sanitizer_cov_trace_pc`, which bumps one 8-bit counter chosen by the caller's
// address; the counters are registered with libFuzzer as an inline-counter region. Compiled
// without coverage itself, so the hook never calls itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
constexpr std::size_t kCounters = 1 << 16;
alignas(64) std::uint8_t counters[kCounters];
}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 16;
  ++counters[pc & (kCounters - 1)];
}

// GCC's trace-cmp also reports comparisons of floating-point values, for which libFuzzer has no
// hooks; they carry nothing it could use, so they do nothing.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

__attribute__((constructor)) static void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}
