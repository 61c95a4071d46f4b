// The snapshot capture alone, against the same walk made with one lstat per node and nothing
// recorded (the bare cost of looking at every node), on two trees: the 52,000-node tree of
// capture_vs_git.py (40 folders of 24 folders of 53 small files, 119 files at the top), and a
// project-shaped tree of 833 folders holding 2,211 files, a few in each (bench/sandbox's tree),
// where the cost of each folder rather than of each node decides. Counters: "ns_per_node" per
// captured node (the snapshot's release included), "capture_ms" a whole capture, "free_ms" the
// release alone, and "ratio" the capture's time over the bare walk's in the same run. The trees
// are made under $QOR_BENCH_DIR (default /tmp).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/commit/capture.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace {

using namespace qor;

constexpr int kTop = 40, kMiddle = 24, kLeaves = 53, kTopFiles = 119;
constexpr std::uint64_t kNodes = 1 + kTop + kTop * kMiddle + kTop * kMiddle * kLeaves + kTopFiles;
static_assert(kNodes == 52000);

// The project-shaped tree: folder i (1..832) lies in folder (i - 1) / 3 (0 is the root), so the
// folders form a ternary tree six to seven deep; file j lies in folder j % 833.
constexpr int kProjectFolders = 833, kProjectFiles = 2211;
constexpr std::uint64_t kProjectNodes = kProjectFolders + kProjectFiles;

std::string project_folder(int i) {
  std::string path;
  while (i != 0) {
    path = fmt::format("d{:03}", i) + (path.empty() ? "" : "/" + path);
    i = (i - 1) / 3;
  }
  return path;
}

std::string temporary_root() {
  const char* base = std::getenv("QOR_BENCH_DIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/qor-capture-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

struct Tree {
  std::string root;
  std::optional<commit::WorkspaceCapability> capability;

  explicit Tree(bool project) : root(temporary_root()) {
    if (project) {
      lay_out_project();
    } else {
      lay_out_wide();
    }
    auto dirs = commit::open_runtime_directory(root);
    if (!dirs) throw std::runtime_error(dirs.error().message());
    capability.emplace(commit::WorkspaceCapability{
        *std::move(dirs), std::make_shared<vfs::testing::MemoryBlobStore>(), {}, {}});
  }
  ~Tree() { std::filesystem::remove_all(root); }

  void lay_out_project() {
    for (int i = 1; i < kProjectFolders; ++i) {
      std::filesystem::create_directories(root + "/" + project_folder(i));
    }
    for (int j = 0; j < kProjectFiles; ++j) {
      std::string folder = project_folder(j % kProjectFolders);
      std::ofstream(root + "/" + (folder.empty() ? "" : folder + "/") + fmt::format("m{:04}.py", j))
          << fmt::format("value = {}\n", j);
    }
  }

  void lay_out_wide() {
    for (int t = 0; t < kTop; ++t) {
      for (int m = 0; m < kMiddle; ++m) {
        std::string folder = fmt::format("{}/pkg{:02}/mod{:02}", root, t, m);
        std::filesystem::create_directories(folder);
        for (int leaf = 0; leaf < kLeaves; ++leaf) {
          std::ofstream(fmt::format("{}/file{:02}.py", folder, leaf))
              << fmt::format("value = {}\n", t * 10000 + m * 100 + leaf);
        }
      }
    }
    for (int f = 0; f < kTopFiles; ++f) {
      std::ofstream(fmt::format("{}/top{:03}.txt", root, f)) << fmt::format("top {}\n", f);
    }
  }
};

Tree& tree(bool project) {
  if (project) {
    static Tree projects(true);
    return projects;
  }
  static Tree wide(false);
  return wide;
}

// Every node looked at once with lstat, one directory at a time: the floor a capture stands on.
std::uint64_t bare_walk(const std::string& root) {
  std::uint64_t nodes = 1;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == ".qor-runtime") continue;
      std::string path = dir + "/" + e->d_name;
      struct stat st;
      ::lstat(path.c_str(), &st);
      ++nodes;
      if (S_ISDIR(st.st_mode)) stack.push_back(std::move(path));
    }
    ::closedir(d);
  }
  return nodes;
}

double seconds_of(const std::function<void()>& step) {
  auto started = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void capture_rounds(benchmark::State& state, bool project) {
  Tree& t = tree(project);
  const std::uint64_t expected = project ? kProjectNodes : kNodes;
  double capture_s = 0, free_s = 0, bare_s = 0;
  for (auto _ : state) {
    capture_s += seconds_of([&] {
      auto snapshot = commit::capture_workspace_snapshot(*t.capability, {});
      if (!snapshot || (*snapshot)->node_count() != expected) {
        state.SkipWithError("capture failed");
      }
      free_s += seconds_of([&] {
        if (snapshot) snapshot->reset();
      });
    });
    state.PauseTiming();
    bare_s += seconds_of([&] {
      if (bare_walk(t.root) != expected) state.SkipWithError("bare walk miscounted");
    });
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ns_per_node"] = benchmark::Counter(capture_s / n / expected * 1e9);
  state.counters["capture_ms"] = benchmark::Counter(capture_s / n * 1e3);
  state.counters["free_ms"] = benchmark::Counter(free_s / n * 1e3);
  state.counters["bare_ns_per_node"] = benchmark::Counter(bare_s / n / expected * 1e9);
  state.counters["ratio"] = benchmark::Counter(capture_s / bare_s);
}

void BM_CaptureSnapshot(benchmark::State& state) { capture_rounds(state, false); }
void BM_CaptureProjectTree(benchmark::State& state) { capture_rounds(state, true); }
BENCHMARK(BM_CaptureSnapshot)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CaptureProjectTree)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
