// The store's durable steps pass the host-file layer's syscall seam: a trace shows every write,
// flush, rename and lock in order, and a failure injected there reaches the caller as the
// store's own error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "hostfs/support/syscall_trace.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/store/store.hpp"
#include "store/store_fixture.hpp"
#include "store/string_source.hpp"

namespace qor::store {
namespace {

using hostfs::testing::TracedCall;
using hostfs::testing::TracingSyscalls;
using testing::ScratchDir;

TransactionRecord created(std::uint8_t n) {
  std::array<std::uint8_t, 32> id{};
  id[0] = n;
  return TransactionRecord{Digest(id), vfs::blake3_digest("base"), TransactionState::Created,
                           std::nullopt, std::nullopt};
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether `calls` holds the steps (operation, path suffix, destination suffix) in this order,
// other calls allowed between them.
struct Step {
  std::string op;
  std::string path;
  std::string to;
};

::testing::AssertionResult in_order(const std::vector<TracedCall>& calls,
                                    const std::vector<Step>& steps) {
  std::size_t at = 0;
  for (const Step& step : steps) {
    while (at < calls.size() && !(calls[at].op == step.op && ends_with(calls[at].path, step.path) &&
                                  ends_with(calls[at].to, step.to))) {
      ++at;
    }
    if (at == calls.size()) {
      std::string trace;
      for (const auto& c : calls)
        trace += "\n  " + c.op + " " + c.path + (c.to.empty() ? "" : " -> " + c.to);
      return ::testing::AssertionFailure() << "missing " << step.op << " *" << step.path
                                           << " after the earlier steps; trace:" << trace;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

TEST(StoreSeam, StateFrameAppendIsWrittenThenFlushedUnderTheLock) {
  ScratchDir dir;
  auto store = TransactionStore::open(dir.pin(), TransactionStore::kDefaultMaxLogBytes,
                                      TransactionStore::kDefaultMaxRecords);
  ASSERT_TRUE(store) << store.error().message();
  TracingSyscalls trace;
  hostfs::ScopedSyscalls installed(trace);
  ASSERT_TRUE(store->insert(created(1)));
  auto calls = trace.calls();
  EXPECT_TRUE(in_order(calls, {{"flock", "/transactions.lock", ""},
                               {"pwrite", "/transactions.qor", ""},
                               {"fsync", "/transactions.qor", ""},
                               {"flock", "/transactions.lock", ""}}));
  EXPECT_EQ(calls.front().flags, LOCK_EX);
  EXPECT_EQ(calls.back().flags, LOCK_UN);
}

TEST(StoreSeam, FirstOpenMakesTheLogDurableBeforeTheControlFile) {
  ScratchDir dir;
  TracingSyscalls trace;
  hostfs::ScopedSyscalls installed(trace);
  ASSERT_TRUE(TransactionStore::open(dir.pin(), TransactionStore::kDefaultMaxLogBytes,
                                     TransactionStore::kDefaultMaxRecords));
  // The log and its header are durable, and so is its entry, before the control file names it.
  EXPECT_TRUE(in_order(trace.calls(), {{"open", "/transactions.lock", ""},
                                       {"flock", "/transactions.lock", ""},
                                       {"open", "/transactions.qor", ""},
                                       {"pwrite", "/transactions.qor", ""},
                                       {"fsync", "/transactions.qor", ""},
                                       {"open", dir.path(), ""},
                                       {"fsync", dir.path(), ""},
                                       {"truncate", "/transactions.lock", ""},
                                       {"pwrite", "/transactions.lock", ""},
                                       {"fsync", "/transactions.lock", ""},
                                       {"flock", "/transactions.lock", ""}}));
}

TEST(StoreSeam, BlobWriteFlushesTheTemporaryThenRenamesAndFlushesTheShard) {
  ScratchDir dir;
  auto blobs = BlobStore::open(dir.pin());
  ASSERT_TRUE(blobs) << blobs.error().message();
  TracingSyscalls trace;
  hostfs::ScopedSyscalls installed(trace);
  std::string content = "seam blob";
  vfs::Digest digest = vfs::blake3_digest(content);
  std::string hex = digest.to_hex();
  auto written =
      blobs->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  ASSERT_TRUE(written) << written.error().message();
  std::string shard = "/blobs/" + hex.substr(0, 2);
  EXPECT_TRUE(in_order(trace.calls(), {{"mkdir", shard, ""},
                                       {"open", ".tmp", ""},
                                       {"pwrite", ".tmp", ""},
                                       {"fsync", ".tmp", ""},
                                       {"rename", ".tmp", shard + "/" + hex.substr(2)},
                                       {"fsync", shard, ""},
                                       {"open", shard + "/" + hex.substr(2), ""}}));
  // The shard is opened once, when it is pinned; its flush uses that handle.
  int shard_opens = 0;
  for (const TracedCall& call : trace.calls()) {
    if (call.op == "open" && call.path.ends_with(shard)) ++shard_opens;
  }
  EXPECT_EQ(shard_opens, 1);
}

// A streamed write is flushed before it is installed; streaming content the store already holds
// (a workspace file captured again by a later run) flushes only the blob's shard, whose earlier
// flush may have failed in another writer, and leaves no temporary.
TEST(StoreSeam, StreamedWriteOfKnownContentFlushesOnlyItsShard) {
  ScratchDir dir;
  auto blobs = BlobStore::open(dir.pin());
  ASSERT_TRUE(blobs) << blobs.error().message();
  const std::string content = "captured file content";
  const std::string hex = vfs::blake3_digest(content).to_hex();
  const std::string shard = "/blobs/" + hex.substr(0, 2);
  {
    TracingSyscalls trace;
    hostfs::ScopedSyscalls installed(trace);
    testing::StringSource first(content);
    auto written = blobs->write_stream(first, content.size());
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->to_hex(), hex);
    EXPECT_TRUE(in_order(trace.calls(), {{"pwrite", ".tmp", ""},
                                         {"fsync", ".tmp", ""},
                                         {"rename", ".tmp", ""},
                                         {"fsync", shard, ""}}));
  }
  TracingSyscalls trace;
  hostfs::ScopedSyscalls installed(trace);
  testing::StringSource again(content);
  auto written = blobs->write_stream(again, content.size());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->to_hex(), hex);
  for (const TracedCall& call : trace.calls()) {
    if (call.op == "fsync") {
      EXPECT_TRUE(call.path.ends_with(shard)) << call.path;
    }
    EXPECT_NE(call.op, "rename") << call.path;
  }
  EXPECT_TRUE(in_order(trace.calls(), {{"fsync", shard, ""}}));
  EXPECT_TRUE(in_order(trace.calls(), {{"unlink", ".tmp", ""}}));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// The same content written again and again (identical files captured in one run): the blob is
// verified every time, its shard flushed once after it was found present, and again only when the
// entry was replaced since.
TEST(StoreSeam, ABlobFoundAgainIsVerifiedEachTimeAndItsShardFlushedOnce) {
  ScratchDir dir;
  auto blobs = BlobStore::open(dir.pin());
  ASSERT_TRUE(blobs) << blobs.error().message();
  const std::string content = "the same content in several files";
  const std::string hex = vfs::blake3_digest(content).to_hex();
  const std::string shard = "/blobs/" + hex.substr(0, 2);
  const std::string blob = shard + "/" + hex.substr(2);
  auto write_traced = [&] {
    TracingSyscalls trace;
    hostfs::ScopedSyscalls installed(trace);
    auto written =
        blobs->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    EXPECT_TRUE(written) << written.error().message();
    int shard_flushes = 0, blob_opens = 0, renames = 0;
    for (const TracedCall& call : trace.calls()) {
      if (call.op == "fsync" && call.path.ends_with(shard)) ++shard_flushes;
      if (call.op == "open" && call.path.ends_with(blob)) ++blob_opens;
      if (call.op == "rename") ++renames;
    }
    return std::array<int, 3>{shard_flushes, blob_opens, renames};
  };
  // {shard flushes, opens of the blob (its verification), renames}
  EXPECT_EQ(write_traced(), (std::array<int, 3>{1, 1, 1}));  // installed
  EXPECT_EQ(write_traced(), (std::array<int, 3>{1, 1, 0}));  // found: flushed, verified
  EXPECT_EQ(write_traced(), (std::array<int, 3>{0, 1, 0}));  // found again: verified
  EXPECT_EQ(write_traced(), (std::array<int, 3>{0, 1, 0}));

  // An entry replaced by hand (same bytes, another inode) is flushed again before it is trusted.
  const std::string path = dir / ("blobs/" + hex.substr(0, 2) + "/" + hex.substr(2));
  testing::write_file(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(write_traced(), (std::array<int, 3>{1, 1, 0}));
  EXPECT_EQ(write_traced(), (std::array<int, 3>{0, 1, 0}));
}

// Failures injected at the seam come back in the store's own error types and phrases.
TEST(StoreSeam, InjectedFailuresBecomeTheStoresErrors) {
  struct Case {
    const char* op;
    const char* suffix;
    int error;
    std::string message;
  } cases[] = {
      {"fsync", "/transactions.qor", EIO,
       "persistent transaction store sync state frame failed: uncategorized error"},
      {"pwrite", "/transactions.qor", ENOSPC,
       "persistent transaction store append state frame failed: no storage space"},
      {"flock", "/transactions.lock", ENOLCK,
       "persistent transaction store acquire lock failed: uncategorized error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.suffix);
    ScratchDir dir;
    auto store = TransactionStore::open(dir.pin(), TransactionStore::kDefaultMaxLogBytes,
                                        TransactionStore::kDefaultMaxRecords);
    ASSERT_TRUE(store) << store.error().message();
    TracingSyscalls trace;
    hostfs::ScopedSyscalls installed(trace);
    trace.fail(c.op, c.suffix, c.error);
    auto inserted = store->insert(created(2));
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().message(), c.message);
  }
}

TEST(StoreSeam, InjectedBlobFlushFailureRemovesTheTemporary) {
  ScratchDir dir;
  auto blobs = BlobStore::open(dir.pin());
  ASSERT_TRUE(blobs);
  TracingSyscalls trace;
  hostfs::ScopedSyscalls installed(trace);
  trace.fail("fsync", ".tmp", EIO);
  std::string content = "never durable";
  auto written =
      blobs->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("sync temporary blob"), std::string::npos)
      << written.error().message();
  EXPECT_TRUE(in_order(trace.calls(), {{"fsync", ".tmp", ""}, {"unlink", ".tmp", ""}}));
}

}  // namespace
}  // namespace qor::store
