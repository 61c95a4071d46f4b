// BLAKE3 throughput on a 16 MiB buffer. Compare with `b3sum --num-threads 1` on the same bytes
// (scripts/bench-blake3 does both): equal figures mean the SIMD kernels are in use.

#include <benchmark/benchmark.h>

#include <string>

#include "qor/vfs/digest.hpp"

namespace {

void BM_Blake3_16MiB(benchmark::State& state) {
  std::string data(16u << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qor::vfs::blake3_digest(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Blake3_16MiB)->Unit(benchmark::kMillisecond);

void BM_TaggedDigest_Transaction(benchmark::State& state) {
  qor::vfs::TransactionBinding binding{};
  for (auto _ : state) benchmark::DoNotOptimize(qor::vfs::transaction_digest(binding));
}
BENCHMARK(BM_TaggedDigest_Transaction);

}  // namespace
