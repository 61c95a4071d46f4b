// Commit latency: one durable commit that installs N small files into an empty workspace, from
// the reserved transaction to the removed transaction workspace, for N = 1, 100 and 10000, beside
// the cost of the disk's own flush measured in the same run.
//
// Counters: "fsyncs_per_commit" and "fsyncs_per_operation" count the full flushes;
// "serial_fsyncs_per_operation" those made on the committing thread (the others are the staged
// files' flushes, issued concurrently); "disk_fsync_ms" is the median of creating, writing and
// flushing one small file in the same directory, taken right before each commit;
// "flushes_per_file" is the commit's time per file over that cost: the number of back-to-back
// flushes a file costs. The workspace is created under $QOR_BENCH_DIR (default /tmp), which
// should be on the disk whose flush cost is measured.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qor/commit/capture.hpp"
#include "qor/commit/driver.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace {

using namespace qor;
using namespace qor::commit;

// An in-memory blob store, so that supplying file contents to the commit adds no disk writes or
// flushes of its own to the figures. Blobs are keyed by the BLAKE3 digest of their bytes, so
// writing equal bytes again lands on the same entry. The map has no lock of its own.
class Blobs : public vfs::BlobStoreHandle {
 public:
  std::expected<vfs::Digest, vfs::BlobStoreError> write(std::span<const std::uint8_t> b) override {
    vfs::Digest d = vfs::blake3_digest(b);
    // assign replaces the whole vector, so a repeated write of the same content leaves the entry
    // as it was.
    blobs_[d].assign(b.begin(), b.end());
    return d;
  }
  std::expected<vfs::Digest, vfs::BlobStoreError> write_stream(vfs::ByteSource&,
                                                               std::uint64_t) override {
    // The setup stores its files through write alone; a commit that took this path would stop the
    // benchmark with an exception instead of recording a false figure.
    throw std::logic_error("not used");
  }
  std::expected<std::vector<std::uint8_t>, vfs::BlobStoreError> read(const vfs::Digest& d,
                                                                     std::uint64_t) const override {
    // A digest that was never written makes at() throw std::out_of_range; it does not come back as
    // a BlobStoreError. The second argument is ignored.
    return blobs_.at(d);
  }
  std::expected<std::uint64_t, vfs::BlobStoreError> size(const vfs::Digest& d) const override {
    return blobs_.at(d).size();
  }

 private:
  std::map<vfs::Digest, std::vector<std::uint8_t>> blobs_;
};

// Forwards every fsync to the real implementation after counting it, so a flush that fails is
// counted too. The counters are atomic because flushes may arrive from several threads at once.
class CountingSyscalls : public hostfs::Syscalls {
 public:
  hostfs::IoResult<void> fsync(int fd) override {
    ++fsyncs;
    // serial is a subset of fsyncs: 10 flushes of which 4 ran on the committing thread give fsyncs
    // = 10 and serial = 4.
    if (std::this_thread::get_id() == committer_) ++serial;
    return hostfs::Syscalls::fsync(fd);
  }
  std::atomic<std::uint64_t> fsyncs{0};
  std::atomic<std::uint64_t> serial{0};

 private:
  // Taken when the object is constructed, so it must be constructed on the thread that will run
  // the commit; otherwise serial would count the wrong thread's flushes.
  std::thread::id committer_ = std::this_thread::get_id();
};

// The median time of creating, writing and flushing one small file beneath `dir`, in ms.
double disk_fsync_ms(const std::string& dir) {
  std::vector<double> samples;
  for (int i = 0; i < 15; ++i) {
    std::string path = fmt::format("{}/probe{}", dir, i);
    auto started = std::chrono::steady_clock::now();
    // O_EXCL makes each sample pay for creating a new file; the unlink at the end of the round
    // keeps the probes from piling up.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "probe\n", 6) != 6 || ::fsync(fd) != 0) {
      throw std::runtime_error("probe flush failed");
    }
    ::close(fd);
    // The clock is read after close and before unlink, so a sample includes closing the file but
    // not removing it.
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    ::unlink(path.c_str());
  }
  std::sort(samples.begin(), samples.end());
  // With 15 sorted samples this is index 7, the eighth smallest, so a few stalled flushes do not
  // move the result.
  return samples[samples.size() / 2];
}

// Everything one commit needs, prepared up to the reserved transaction: the workspace directory w
// and the transaction store side by side under a fresh temporary root, the blobs, and a plan with
// its reads and writes. A commit fills w, so an instance serves for one commit only.
struct Workspace {
  std::string root;
  std::optional<WorkspaceCapability> capability;
  std::optional<store::TransactionStore> store;
  std::shared_ptr<Blobs> blobs = std::make_shared<Blobs>();
  CommitPlan plan;
  vfs::ReadDependencies reads;
  vfs::WriteBases writes;
  store::TransactionStore::Reservation reservation;

  explicit Workspace(std::size_t files, std::uint64_t round) {
    const char* base = std::getenv("QOR_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/qor-commit-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    std::filesystem::create_directory(root + "/w");
    std::filesystem::create_directory(root + "/store");
    auto dirs = open_runtime_directory(root + "/w");
    if (!dirs) throw std::runtime_error(dirs.error().message());
    // The capability shares ownership of the same Blobs object that is filled below, which is how
    // the commit finds the bytes behind the plan's digests.
    capability.emplace(WorkspaceCapability{*std::move(dirs), blobs, {}, {}});
    int fd = ::open((root + "/store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    store.emplace(*store::TransactionStore::open(
        hostfs::PinnedDirectory::make(root + "/store", hostfs::UniqueFd(fd))));

    vfs::TransactionBinding binding;
    // The round number is the only thing that varies in the binding, and through it each round
    // gets its own transaction id.
    binding.program = vfs::blake3_digest(std::to_string(round));
    plan.transaction_id = vfs::transaction_digest(binding);
    plan.base_snapshot = binding.base_snapshot;
    // The stamp describes the root while it is still empty, before the commit adds any entry, and
    // is recorded under the empty path as the state the transaction read.
    auto root_stamp = **read_file_stamp(capability->directories.workspace.handle(), {});
    reads[vfs::VPath()] = vfs::ReadDependency{true, uncaptured_state(root_stamp), {}, {}};
    // For i = 7 the content is "small file 7\n", 13 bytes, installed at f00007 as operation 7.
    // Contents differ from file to file, so no two files share a blob.
    for (std::size_t i = 0; i < files; ++i) {
      std::string bytes = fmt::format("small file {}\n", i);
      auto digest = *blobs->write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      vfs::VPath path = *vfs::VPath::parse(fmt::format("f{:05}", i));
      vfs::NodeState state{vfs::NodeKind::File, bytes.size(), 0644, vfs::NodeContent::blob(digest)};
      plan.operations.push_back(
          {CommitOperationKind::InstallFile, path, state, static_cast<std::uint32_t>(i)});
      plan.dependencies.push_back({path, state});
      // No base state: the file does not exist before the commit.
      writes[path] = std::nullopt;
    }
    // The record must carry the plan's id and base snapshot, and must be inserted before the
    // transition below, which looks it up by that id to obtain the reservation.
    store::TransactionRecord record;
    record.id = plan.transaction_id;
    record.base_snapshot = plan.base_snapshot;
    record.state = store::TransactionState::AutoApproved;
    record.artifact = vfs::blake3_digest(std::string_view("artifact"));
    (void)store->insert(record);
    reservation = *store->reservation_transition(record.id, 0);
  }
  ~Workspace() { std::filesystem::remove_all(root); }
};

// Each iteration builds a new workspace, probes the disk, commits once and tears down, with the
// benchmark's timer running only around the commit. The commit is also timed by hand, since the
// per-file counter needs its duration as a number.
void BM_CommitSmallFiles(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  std::uint64_t round = 0, fsyncs = 0, serial = 0, commits = 0;
  double probe_ms = 0, commit_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ws = std::make_unique<Workspace>(files, round++);
    probe_ms += disk_fsync_ms(ws->root);
    // Constructed here, on the thread that calls commit_transaction below, as the serial count
    // requires.
    CountingSyscalls counting;
    auto started = std::chrono::steady_clock::now();
    CommitRequest request{*ws->capability, *ws->store, ws->reservation, ws->plan,
                          ws->reads,       ws->writes, "/blobs",        nullptr};
    state.ResumeTiming();
    {
      // The counting layer is in place only within this block, so neither the setup nor the
      // teardown adds to the counts. The probe calls ::fsync directly and is not counted either.
      hostfs::ScopedSyscalls installed(counting);
      auto report = commit_transaction(request);
      if (!report.result) state.SkipWithError(report.result.error().message().c_str());
    }
    state.PauseTiming();
    commit_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    fsyncs += counting.fsyncs;
    serial += counting.serial;
    ++commits;
    // Deleting the tree, up to 10000 files, happens while the timer is paused; the timer is
    // resumed afterwards so that it is running again when the loop takes its next step.
    ws.reset();
    state.ResumeTiming();
  }
  state.counters["fsyncs_per_commit"] =
      benchmark::Counter(static_cast<double>(fsyncs) / static_cast<double>(commits));
  state.counters["fsyncs_per_operation"] =
      benchmark::Counter(static_cast<double>(fsyncs) / static_cast<double>(commits * files));
  state.counters["serial_fsyncs_per_operation"] =
      benchmark::Counter(static_cast<double>(serial) / static_cast<double>(commits * files));
  // The mean over all rounds of each round's median probe.
  const double fsync_ms = probe_ms / static_cast<double>(commits);
  state.counters["disk_fsync_ms"] = benchmark::Counter(fsync_ms);
  // For example, one commit of 100 files in 500 ms with a 2 ms flush gives 500 / 100 / 2 = 2.5.
  // Flushes that overlap in time can bring this below fsyncs_per_operation.
  state.counters["flushes_per_file"] =
      benchmark::Counter(commit_ms / static_cast<double>(commits * files) / fsync_ms);
}
BENCHMARK(BM_CommitSmallFiles)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
// Pinned to one iteration, so these figures come from a single commit, not from an average.
BENCHMARK(BM_CommitSmallFiles)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
