// Snapshot building over a 100,000-node tree, and canonical diffs of 10,000 changes over it.
// Contents live in an in-memory blob store; base files are captured from an in-memory host.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "qor/vfs/vfs.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace {

using namespace qor::vfs;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 999;  // with the directories and the root: 100,000 nodes + 1

// Serves `size` bytes of a fixed pattern, stamped as expected.
class PatternCapturer : public ContentCapturer {
  struct Stream : CaptureStream {
    explicit Stream(const FileStamp& s) : stamp(s) {}
    // Returns the smaller of the buffer size and the bytes left, so a 256-byte file read with a
    // 4,096-byte buffer gives 256 and then 0, which marks the end.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override {
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), stamp.size - at));
      std::memset(buf.data(), 'p', n);
      at += n;
      return n;
    }
    const FileStamp& stamp_before() const override { return stamp; }
    std::expected<FileStamp, std::string> stamp_after() override { return stamp; }
    // A copy, so the stream does not depend on how long the stamp passed to open lives.
    FileStamp stamp;
    std::uint64_t at = 0;
  };

 public:
  // Each call makes a new stream with its own position, so one capturer can serve every file of
  // the tree.
  std::expected<std::unique_ptr<CaptureStream>, std::string> open(const FileStamp& s) override {
    return std::make_unique<Stream>(s);
  }
};

// The inode number goes into the file id and, as extra nanoseconds, into the first time, so nodes
// with different numbers have different stamps. The cast comes before the multiplication because
// the product, 1.7e18, does not fit in the int of the two literals.
FileStamp stamp_for(NodeKind kind, std::uint64_t ino, std::uint64_t size) {
  return FileStamp{kind,
                   size,
                   kind == NodeKind::Directory ? 0755u : 0644u,
                   static_cast<__int128>(1700000000) * 1000000000 + ino,
                   static_cast<__int128>(1700000000) * 1000000000,
                   {2049, ino}};
}

std::string dir_name(int d) { return "src/mod" + std::to_string(d); }
std::string file_name(int d, int f) { return dir_name(d) + "/file" + std::to_string(f) + ".py"; }

// Parents are inserted before their children, and every node takes the next inode number: root 1,
// src 2, src/mod0 3, its files 4 to 1002, src/mod1 1003. Files carry a stamp and the shared
// capturer instead of bytes.
SharedSnapshot build_tree(SharedBlobStore store) {
  auto capturer = std::make_shared<PatternCapturer>();
  std::uint64_t ino = 1;
  SnapshotBuilder b(std::move(store), stamp_for(NodeKind::Directory, ino++, 4096));
  (void)b.insert_directory(VPath::parse("src").value(),
                           stamp_for(NodeKind::Directory, ino++, 4096));
  for (int d = 0; d < kDirs; ++d) {
    (void)b.insert_directory(VPath::parse(dir_name(d)).value(),
                             stamp_for(NodeKind::Directory, ino++, 4096));
    for (int f = 0; f < kFilesPerDir; ++f) {
      (void)b.insert_node(VPath::parse(file_name(d, f)).value(),
                          SnapshotNode::lazy_file(stamp_for(NodeKind::File, ino++, 256), capturer));
    }
  }
  return std::move(b).build().value();
}

void BM_SnapshotBuild100k(benchmark::State& state) {
  auto store = std::make_shared<qor::vfs::testing::MemoryBlobStore>();
  // The blob store is kept across iterations while the tree is built anew; taking the digest and
  // releasing the tree are timed as well.
  for (auto _ : state) {
    auto snap = build_tree(store);
    benchmark::DoNotOptimize(snap->digest());
    state.counters["nodes"] = static_cast<double>(snap->node_count());
  }
}
BENCHMARK(BM_SnapshotBuild100k)->Unit(benchmark::kMillisecond);

// 10,000 changes: 4,000 new files, 3,000 overwritten and 3,000 removed base files.
void apply_changes(Overlay& o) {
  std::string body(256, 'w');
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                      body.size());
  // 40 new files in each directory; the running number keeps the names distinct.
  for (int i = 0; i < 4000; ++i) {
    (void)o.write_file(VPath::parse(dir_name(i % kDirs) + "/new" + std::to_string(i)).value(),
                       bytes);
  }
  // Each i gives a different pair: 1234 is src/mod34/file12.py. The new body has the base file's
  // 256 bytes in length but other contents, so only the bytes tell the two apart.
  for (int i = 0; i < 3000; ++i) {
    (void)o.write_file(VPath::parse(file_name(i % kDirs, i / kDirs)).value(), bytes);
  }
  // Removes file500 to file529 of each directory, clear of the overwritten file0 to file29, so the
  // three loops touch 10,000 different paths.
  for (int i = 0; i < 3000; ++i) {
    (void)o.remove_file(VPath::parse(file_name(i % kDirs, 500 + i / kDirs)).value());
  }
}

void BM_OverlayApply10kChanges(benchmark::State& state) {
  auto snap = build_tree(std::make_shared<qor::vfs::testing::MemoryBlobStore>());
  for (auto _ : state) {
    Overlay o(snap);
    apply_changes(o);
    benchmark::DoNotOptimize(o.effects().size());
  }
}
BENCHMARK(BM_OverlayApply10kChanges)->Unit(benchmark::kMillisecond);

// The changes are applied once, outside the timing. The expected count of 10,000 also checks
// apply_changes, which discards the result of each call.
void BM_Diff10kChanges(benchmark::State& state) {
  auto snap = build_tree(std::make_shared<qor::vfs::testing::MemoryBlobStore>());
  Overlay o(snap);
  apply_changes(o);
  for (auto _ : state) {
    auto diff = compute_canonical_diff(o);
    if (!diff || diff->change_count != 10000) state.SkipWithError("unexpected diff");
    benchmark::DoNotOptimize(diff->digest);
  }
}
BENCHMARK(BM_Diff10kChanges)->Unit(benchmark::kMillisecond);

// Ten directory renames moving 9,990 base files: every after state needs a content capture.
void BM_DiffRename10kBaseFiles(benchmark::State& state) {
  // Tree, store and overlay are made again for each iteration, untimed, so that no diff can reuse
  // contents captured by an earlier one.
  for (auto _ : state) {
    state.PauseTiming();
    auto snap = build_tree(std::make_shared<qor::vfs::testing::MemoryBlobStore>(false));
    Overlay o(snap);
    for (int d = 0; d < 10; ++d) {
      (void)o.rename(VPath::parse(dir_name(d)).value(),
                     VPath::parse("moved" + std::to_string(d)).value());
    }
    state.ResumeTiming();
    auto diff = compute_canonical_diff(o);
    // Each renamed directory counts with its 999 files, once as removed at the old path and once
    // as added at the new one: 2 * 10 * 1000 = 20,000.
    if (!diff || diff->change_count != 2 * 10 * (kFilesPerDir + 1)) {
      state.SkipWithError("unexpected diff");
    }
    benchmark::DoNotOptimize(diff->digest);
  }
}
BENCHMARK(BM_DiffRename10kBaseFiles)->Unit(benchmark::kMillisecond);

}  // namespace
