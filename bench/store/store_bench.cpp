// Durable store throughput: transitions per second and blob writes per second, each flushed to
// stable storage before it returns. The data directory is created under $QOR_BENCH_DIR (default
// /tmp), which should be on the disk whose flush cost is to be measured (not a tmpfs).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "qor/hostfs/hostfs.hpp"
#include "qor/store/store.hpp"

namespace {

using namespace qor::store;
namespace hostfs = qor::hostfs;
using S = TransactionState;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("QOR_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/qor-store-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  hostfs::PinnedDirectory pin() const {
    return hostfs::PinnedDirectory::make(
        path_, hostfs::UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY)));
  }

 private:
  std::string path_;
};

TransactionId id_of(std::uint64_t n) { return qor::vfs::blake3_digest(std::to_string(n)); }

// One transition per iteration, along Created -> Running -> VirtualComplete -> AutoApproved ->
// Reserved -> Revalidating -> Committing -> Committed; a new record is inserted (untimed) when a
// chain ends.
void BM_Transition(benchmark::State& state) {
  BenchDir dir;
  auto store = TransactionStore::open(dir.pin());
  if (!store) throw std::runtime_error(store.error().message());
  static constexpr S kChain[] = {S::Created,  S::Running,      S::VirtualComplete, S::AutoApproved,
                                 S::Reserved, S::Revalidating, S::Committing,      S::Committed};
  std::uint64_t record = 0;
  std::size_t step = sizeof kChain / sizeof kChain[0] - 1;
  for (auto _ : state) {
    if (step + 1 == sizeof kChain / sizeof kChain[0]) {
      state.PauseTiming();
      ++record;
      step = 0;
      if (!store->insert({id_of(record), id_of(0), S::Created, std::nullopt, std::nullopt})) {
        state.SkipWithError("insert failed");
      }
      state.ResumeTiming();
    }
    if (!store->transition(id_of(record), kChain[step], kChain[step + 1])) {
      state.SkipWithError("transition failed");
      break;
    }
    ++step;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Transition)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// A fresh 4 KiB blob per iteration: temporary file, flush, rename, directory flush, read-back.
void BM_BlobWrite(benchmark::State& state) {
  BenchDir dir;
  auto store = BlobStore::open(dir.pin());
  if (!store) throw std::runtime_error(store.error().message());
  std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::memcpy(content.data(), &++n, sizeof n);
    auto d = store->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BlobWrite)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

// Writing bytes that are already stored: found present and verified, nothing flushed.
void BM_BlobWriteExisting(benchmark::State& state) {
  BenchDir dir;
  auto store = BlobStore::open(dir.pin());
  if (!store) throw std::runtime_error(store.error().message());
  std::string content(4096, 'y');
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                      content.size());
  if (!store->write(bytes)) throw std::runtime_error("first write failed");
  for (auto _ : state) benchmark::DoNotOptimize(store->write(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BlobWriteExisting)->Unit(benchmark::kMicrosecond);

// Opening a store whose log holds 20,000 records: the full replay.
void BM_OpenReplay20k(benchmark::State& state) {
  BenchDir dir;
  {
    auto store = TransactionStore::open(dir.pin());
    if (!store) throw std::runtime_error(store.error().message());
    for (std::uint64_t n = 0; n < 20000; ++n) {
      if (!store->insert({id_of(n), id_of(0), S::Denied, id_of(n + 1), std::nullopt})) {
        throw std::runtime_error("insert failed");
      }
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(TransactionStore::open(dir.pin()));
}
BENCHMARK(BM_OpenReplay20k)->Unit(benchmark::kMillisecond);

}  // namespace
