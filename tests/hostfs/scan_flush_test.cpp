// Directory scans (every entry once, through batches larger than the reader's buffer, stopping
// when asked), entry metadata by statx against lstat, and concurrent full flushes: each through
// the seam, all complete when `finish` returns, the first failure in submission order reported,
// and never more descriptors held than allowed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commit/support/temp_dir.hpp"
#include "hostfs/support/syscall_trace.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::hostfs {
namespace {

using commit::testing::TempDir;
using testing::TracingSyscalls;

UniqueFd open_dir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(DirectoryReader, ListsEveryEntryOnceAcrossManyBatches) {
  TempDir t;
  // Long names: a few hundred of them fill the reader's buffer several times over.
  std::set<std::string> made;
  for (int i = 0; i < 1500; ++i) {
    std::string name = std::string(60, 'n') + std::to_string(i);
    t.write(name, "");
    made.insert(name);
  }
  t.mkdir("sub");
  made.insert("sub");
  UniqueFd dir = open_dir(t.path());
  DirectoryReader reader;
  std::vector<std::string> seen;
  ASSERT_TRUE(reader.read_all(dir.get(), [&](std::string_view name) {
    seen.emplace_back(name);
    return true;
  }));
  EXPECT_EQ(seen.size(), made.size());  // "." and ".." are left out, nothing comes twice
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);

  // The same reader serves the next directory; a visit that says stop ends the reading.
  UniqueFd again = open_dir(t.path());
  int visited = 0;
  ASSERT_TRUE(reader.read_all(again.get(), [&](std::string_view) { return ++visited < 3; }));
  EXPECT_EQ(visited, 3);

  UniqueFd file(::open((t / "sub").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(reader.read_all(file.get(), [](std::string_view) { return true; }));  // empty
  UniqueFd not_dir(::open((t / *made.begin()).c_str(), O_RDONLY | O_CLOEXEC));
  auto refused = reader.read_all(not_dir.get(), [](std::string_view) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, ENOTDIR);
}

TEST(StatEntry, AgreesWithLstatOnEveryStampedField) {
  TempDir t;
  t.write("file", "twelve bytes");
  t.mkdir("dir");
  t.symlink("../somewhere/else", "link");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((t / "file").c_str(), 04751), 0);
  UniqueFd dir = open_dir(t.path());
  for (const char* name : {"file", "dir", "link", "fifo"}) {
    SCOPED_TRACE(name);
    struct stat want {};
    ASSERT_EQ(::lstat((t / name).c_str(), &want), 0);
    auto got = stat_entry(dir.get(), name);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->st_dev, want.st_dev);
    EXPECT_EQ(got->st_ino, want.st_ino);
    EXPECT_EQ(got->st_mode, want.st_mode);
    EXPECT_EQ(got->st_size, want.st_size);
    EXPECT_EQ(got->st_mtim.tv_sec, want.st_mtim.tv_sec);
    EXPECT_EQ(got->st_mtim.tv_nsec, want.st_mtim.tv_nsec);
    EXPECT_EQ(got->st_ctim.tv_sec, want.st_ctim.tv_sec);
    EXPECT_EQ(got->st_ctim.tv_nsec, want.st_ctim.tv_nsec);
  }
  auto missing = stat_entry(dir.get(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

// Counts the flushes in flight and the most seen at once; each flush lingers a little so that
// they overlap.
class SlowFlushes : public TracingSyscalls {
 public:
  IoResult<void> fsync(int fd) override {
    int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The first flush waits until a second one runs beside it, so that the overlap the test
    // asserts does not depend on how fast a loaded machine submits; serial flushes would leave
    // it waiting out the bound and the test failing.
    if (completed.load() == 0 && now == 1) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (most.load() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto done = TracingSyscalls::fsync(fd);
    --in_flight;
    ++completed;
    return done;
  }
  std::atomic<int> in_flight{0}, most{0}, completed{0};
};

TEST(ConcurrentFlushes, FlushesEveryFileThroughTheSeamAndWaitsForAll) {
  TempDir t;
  SlowFlushes seam;
  ScopedSyscalls installed(seam);
  constexpr int kFiles = 40;
  UniqueFd dir = open_dir(t.path());
  const int descriptors = testing::open_descriptor_count();
  {
    ConcurrentFlushes flushes(8, 12);
    for (int i = 0; i < kFiles; ++i) {
      auto fd = create_exclusive_file(dir.get(), "f" + std::to_string(i));
      ASSERT_TRUE(fd);
      ASSERT_TRUE(write_all(fd->get(), std::string_view("x")));
      flushes.submit(std::move(*fd), static_cast<std::size_t>(i));
      EXPECT_LE(seam.in_flight.load(), 8);
      EXPECT_LE(testing::open_descriptor_count(), descriptors + 12);  // held, at most
    }
    EXPECT_FALSE(flushes.finish());
    EXPECT_EQ(seam.completed.load(), kFiles);  // every flush had completed when finish returned
    EXPECT_EQ(seam.in_flight.load(), 0);
  }
  EXPECT_GT(seam.most.load(), 1);  // they overlapped
  EXPECT_LE(seam.most.load(), 8);
  std::set<std::string> flushed;
  for (const std::string& line : seam.lines("fsync")) flushed.insert(line);
  EXPECT_EQ(flushed.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(testing::open_descriptor_count(), descriptors);  // each closed after its flush
}

TEST(ConcurrentFlushes, ReportsTheFailureOfTheLowestTag) {
  TempDir t;
  TracingSyscalls seam;
  seam.fail("fsync", "/f7", EIO);
  seam.fail("fsync", "/f3", ENOSPC);
  ScopedSyscalls installed(seam);
  ConcurrentFlushes flushes(4, 4);
  UniqueFd dir = open_dir(t.path());
  for (int i = 0; i < 10; ++i) {
    auto fd = create_exclusive_file(dir.get(), "f" + std::to_string(i));
    ASSERT_TRUE(fd);
    flushes.submit(std::move(*fd), static_cast<std::size_t>(i));
  }
  auto failure = flushes.finish();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->tag, 3u);
  EXPECT_EQ(failure->error.os_error, ENOSPC);
  EXPECT_EQ(seam.lines("fsync").size(), 10u);  // a failure does not stop the others
  EXPECT_FALSE(flushes.finish());              // taken once
}

}  // namespace
}  // namespace qor::hostfs
