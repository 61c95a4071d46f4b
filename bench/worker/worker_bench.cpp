// One short program run through a pooled worker process, from check-out to check-in (configure,
// run, every OS call answered over the pipes, reset), against the same program run in the
// calling process, alternating in the same benchmark run over the same captured workspace.
//
// Counters: "pooled_ms" and "in_process_ms" are the mean times of one run each way; "extra_ms"
// what the worker round trip adds; "ratio" pooled_ms / in_process_ms. The goal of the pool is an
// extra cost below 1 ms a run with a warm worker.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qor/commit/commit.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/vfs/vfs.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using Clock = std::chrono::steady_clock;

// Ten lines: a read through an OS call, a little computation, a write into the overlay.
constexpr const char* kProgram =
    "from pathlib import Path\n"
    "text = Path('notes.txt').read_text()\n"
    "words = text.split()\n"
    "counts = {}\n"
    "for w in words:\n"
    "    counts[w] = counts.get(w, 0) + 1\n"
    "top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:3]\n"
    "Path('summary.txt').write_text(repr(top))\n"
    "print(len(words), top[0][0])\n"
    "len(counts)\n";

class Workspace {
 public:
  Workspace() {
    std::string pattern = "/tmp/qor-worker-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::ofstream(path_ / "notes.txt") << "alpha beta gamma beta alpha beta delta\n";
    auto dirs = commit::open_runtime_directory(path_.string());
    if (!dirs) throw std::runtime_error("open workspace: " + dirs.error().message());
    capability_.emplace(commit::WorkspaceCapability{
        *dirs, std::make_shared<vfs::testing::MemoryBlobStore>(), {}, {}});
    auto snapshot = commit::capture_workspace_snapshot(*capability_, capability_->capture);
    if (!snapshot) throw std::runtime_error("capture: " + snapshot.error().message());
    snapshot_ = std::move(*snapshot);
  }
  ~Workspace() {
    snapshot_.reset();
    capability_.reset();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const vfs::SharedSnapshot& snapshot() const { return snapshot_; }

 private:
  fs::path path_;
  std::optional<commit::WorkspaceCapability> capability_;
  vfs::SharedSnapshot snapshot_;
};

template <class Run>
double run_ms(const vfs::SharedSnapshot& snapshot, Run&& run) {
  vfs::Overlay overlay(snapshot);
  auto start = Clock::now();
  auto outcome = run(overlay);
  auto stop = Clock::now();
  if (!outcome) throw std::runtime_error("run failed: " + outcome.error().display());
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

void BM_PooledAgainstInProcess(benchmark::State& state) {
  Workspace workspace;
  const host::OsBridgeConfig config = host::OsBridgeConfig::create("/workspace");
  auto host = host::check_worker_version(
      host::WorkerHostConfig{config, QOR_WORKER_EXE, std::nullopt, 1});
  if (!host) {
    state.SkipWithError(host.error().display().c_str());
    return;
  }
  auto pooled = [&](vfs::Overlay& overlay) {
    return host::run_pooled(**host, kProgram, overlay, config);
  };
  auto direct = [&](vfs::Overlay& overlay) {
    return host::run_in_process(kProgram, overlay, config);
  };
  run_ms(workspace.snapshot(), pooled);  // the worker's start-up is not what is measured
  double pooled_total = 0, direct_total = 0;
  for (auto _ : state) {
    double p = run_ms(workspace.snapshot(), pooled);
    double d = run_ms(workspace.snapshot(), direct);
    pooled_total += p;
    direct_total += d;
    state.SetIterationTime((p + d) / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pooled_ms"] = pooled_total / n;
  state.counters["in_process_ms"] = direct_total / n;
  state.counters["extra_ms"] = (pooled_total - direct_total) / n;
  state.counters["ratio"] = direct_total > 0 ? pooled_total / direct_total : 0;
}
BENCHMARK(BM_PooledAgainstInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
