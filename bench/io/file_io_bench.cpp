// Programs that write and read files, run in process against a captured temporary workspace
// (every open, read and write an OS call answered from the overlay), against python3 running the
// same program text in a real temporary directory in the same benchmark run.
//
// The blob store behind the snapshot and the overlay is the durable one (every captured or
// written content flushed to disk, as a real run stores them) with argument 1, an in-memory one
// with argument 0, which leaves the interpreter and the OS-call round trips alone.
//
// Counters: "ms" is one run of the program here (OS-call round trips included, the capture of
// the workspace before it excluded); "diff_ms" the canonical diff after it, which stores the
// written contents in a durable blob store; "python3_ms" the best of three python3 runs, timed
// inside python3; "ratio" is ms / python3_ms (below 1 is faster than python3). The same pair in
// CPU time of the running thread, the fastest run of each side: "cpu_ms", "python3_cpu_ms" and
// "cpu_ratio", which stay steady on a loaded machine where wall times do not (and leave out the
// time spent waiting for flushes). The writing program also gives both CPU times per write
// ("ns_per_write", "python3_ns_per_write").
// The temporary directories are created under $QOR_BENCH_DIR (default /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "../program_timing.hpp"
#include "qor/commit/commit.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor;
using bench::PythonTimes;
using bench::thread_cpu_ms;

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("QOR_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/qor-io-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Three runs of `program` by python3 with `directory` as its working directory.
PythonTimes python_times(const fs::path& directory, const std::string& program) {
  fs::path script = directory.parent_path() / "program.py";
  std::ofstream(script) << program;
  std::string cmd = "cd '" + directory.string() +
                    "' && /usr/bin/python3 -c \"import sys,time,io,contextlib\n"
                    "src=compile(open(sys.argv[1]).read(),'m','exec')\nbest=cpu=1e9\n"
                    "for _ in range(3):\n b=io.StringIO()\n t=time.perf_counter()\n"
                    " c=time.thread_time()\n"
                    " with contextlib.redirect_stdout(b): exec(src,{})\n"
                    " cpu=min(cpu,time.thread_time()-c)\n"
                    " best=min(best,time.perf_counter()-t)\nprint(best*1000,cpu*1000)\" '" +
                    script.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  PythonTimes times;
  if (p == nullptr || std::fscanf(p, "%lf %lf", &times.wall_ms, &times.cpu_ms) != 2) times = {};
  if (p != nullptr) ::pclose(p);
  return times;
}

// Runs `program` once per iteration on a fresh capture of `workspace` and reports the counters.
void run_against_python(benchmark::State& state, const fs::path& workspace,
                        const std::string& program) {
  TempDir data;
  vfs::SharedBlobStore shared_blobs;
  if (state.range(0) == 1) {
    auto blobs = store::BlobStore::open(hostfs::PinnedDirectory::make(
        data.path().string(),
        hostfs::UniqueFd(::open(data.path().c_str(), O_RDONLY | O_DIRECTORY))));
    if (!blobs) throw std::runtime_error(blobs.error().message());
    shared_blobs = std::make_shared<store::BlobStore>(std::move(*blobs));
  } else {
    shared_blobs = std::make_shared<vfs::testing::MemoryBlobStore>();
  }
  auto dirs = commit::open_runtime_directory(workspace.string());
  if (!dirs) throw std::runtime_error(dirs.error().message());
  host::OsBridgeConfig config = host::OsBridgeConfig::create("/workspace");
  config.limits.max_os_calls = 1000000;  // the writing program makes 100,002 calls
  config.limits.duration.seconds = 600;  // so that a run also completes under a profiler
  double run_ms = 0, diff_ms = 0, cpu_ms = 1e18;
  std::string output;
  for (auto _ : state) {
    state.PauseTiming();
    commit::WorkspaceCapability cap{*dirs, shared_blobs, {}, {}};
    auto snapshot = commit::capture_workspace_snapshot(cap, cap.capture);
    if (!snapshot) throw std::runtime_error(snapshot.error().message());
    vfs::Overlay overlay(*snapshot);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = thread_cpu_ms();
    auto outcome = host::run_in_process(program, overlay, config);
    cpu_ms = std::min(cpu_ms, thread_cpu_ms() - c0);
    auto t1 = std::chrono::steady_clock::now();
    if (!outcome) {
      state.SkipWithError(outcome.error().display().c_str());
      return;
    }
    auto diff = vfs::compute_canonical_diff(overlay);
    auto t2 = std::chrono::steady_clock::now();
    if (!diff) {
      state.SkipWithError(diff.error().message().c_str());
      return;
    }
    output = outcome->stdout_text;
    run_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    diff_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double runs = static_cast<double>(state.iterations());
  PythonTimes py = python_times(workspace, program);
  state.counters["ms"] = run_ms / runs;
  state.counters["diff_ms"] = diff_ms / runs;
  state.counters["python3_ms"] = py.wall_ms;
  state.counters["ratio"] = py.wall_ms > 0 ? run_ms / runs / py.wall_ms : 0;
  state.counters["cpu_ms"] = cpu_ms;
  state.counters["python3_cpu_ms"] = py.cpu_ms;
  state.counters["cpu_ratio"] = py.cpu_ms > 0 ? cpu_ms / py.cpu_ms : 0;
  state.SetLabel((state.range(0) == 1 ? "durable blobs, printed " : "memory blobs, printed ") +
                 output.substr(0, output.find('\n')));
}

// A 10 MB file written in 100-byte lines: 100,000 writes, each one OS call.
void BM_WriteTenMegabytesInLines(benchmark::State& state) {
  TempDir root;
  fs::path workspace = root.path() / "workspace";
  fs::create_directory(workspace);
  run_against_python(state, workspace,
                     "line = 'x' * 99 + '\\n'\n"
                     "with open('big.csv', 'w') as f:\n"
                     "    for i in range(100000):\n"
                     "        f.write(line)\n"
                     "print(f.closed)\n");
  // The same CPU times per write, beside the digest's share (BM_WholeContentDigestPerWrite).
  constexpr double kWrites = 100000;
  state.counters["ns_per_write"] = state.counters["cpu_ms"].value * 1e6 / kWrites;
  state.counters["python3_ns_per_write"] = state.counters["python3_cpu_ms"].value * 1e6 / kWrites;
}
BENCHMARK(BM_WriteTenMegabytesInLines)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The part of every write that stays whatever the rest costs: the after-state of each write
// carries the digest of the whole content so far, so each of the 100,000 appends of a 100-byte
// line hashes the line and finalizes the hash over the whole content (no run, no OS call, no
// effect record). "ns_per_write" is the CPU time of one append; "python3_ns_per_write" is one
// f.write of python3 writing the same file in a real temporary directory, timed in this run;
// "cpu_ratio" is their ratio.
void BM_WholeContentDigestPerWrite(benchmark::State& state) {
  constexpr int kWrites = 100000;
  const std::string line = std::string(99, 'x') + "\n";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()),
                                      line.size());
  double cpu_ms = 1e18;
  std::uint8_t sink = 0;
  for (auto _ : state) {
    vfs::GrowingContent content({});
    double c0 = thread_cpu_ms();
    std::uint64_t size = 0;
    for (int i = 0; i < kWrites; ++i) {
      auto digest = content.append_at(size, bytes);
      size += bytes.size();
      sink ^= digest->bytes()[0];
    }
    cpu_ms = std::min(cpu_ms, thread_cpu_ms() - c0);
  }
  benchmark::DoNotOptimize(sink);
  TempDir root;
  fs::path workspace = root.path() / "workspace";
  fs::create_directory(workspace);
  PythonTimes py = python_times(workspace,
                                "line = 'x' * 99 + '\\n'\n"
                                "with open('big.csv', 'w') as f:\n"
                                "    for i in range(100000):\n"
                                "        f.write(line)\n");
  state.counters["cpu_ms"] = cpu_ms;
  state.counters["ns_per_write"] = cpu_ms * 1e6 / kWrites;
  state.counters["python3_cpu_ms"] = py.cpu_ms;
  state.counters["python3_ns_per_write"] = py.cpu_ms * 1e6 / kWrites;
  state.counters["cpu_ratio"] = py.cpu_ms > 0 ? cpu_ms / py.cpu_ms : 0;
}
BENCHMARK(BM_WholeContentDigestPerWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,000 small files, each opened and read whole: 2,000 OS calls, each content captured from the
// real workspace on its first read.
void BM_ReadThousandSmallFiles(benchmark::State& state) {
  TempDir root;
  fs::path workspace = root.path() / "workspace";
  fs::create_directories(workspace / "files");
  for (int i = 0; i < 1000; ++i) {
    std::ofstream(workspace / "files" / ("f" + std::to_string(i) + ".txt"))
        << "file " << i << "\n"
        << std::string(200, 'y') << "\n";
  }
  run_against_python(state, workspace,
                     "total = 0\n"
                     "for i in range(1000):\n"
                     "    with open('files/f' + str(i) + '.txt') as f:\n"
                     "        total += len(f.read())\n"
                     "print(total)\n");
}
BENCHMARK(BM_ReadThousandSmallFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// A 4 MB file of 100,000 lines read line by line, as text and then as bytes: one fetch each,
// then every readline answered from the loaded buffer without an OS call.
void BM_ReadFourMegabytesByLine(benchmark::State& state) {
  TempDir root;
  fs::path workspace = root.path() / "workspace";
  fs::create_directory(workspace);
  {
    std::ofstream out(workspace / "big.txt");
    for (int i = 0; i < 100000; ++i) out << "line " << i << ' ' << std::string(30, 'y') << '\n';
  }
  run_against_python(state, workspace,
                     "n = 0\n"
                     "with open('big.txt') as f:\n"
                     "    while f.readline():\n"
                     "        n += 1\n"
                     "with open('big.txt', 'rb') as f:\n"
                     "    while f.readline():\n"
                     "        n += 1\n"
                     "print(n)\n");
}
BENCHMARK(BM_ReadFourMegabytesByLine)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
