// I/O faults at every write, flush, rename and create of the state log, the state-control file
// and the blob store: a dry run of a small scenario counts the calls of each kind by the file
// they land in, then each one in turn fails with ENOSPC (a short write, for writes), with EIO,
// and with ENOSPC that lasts for every later write and create until the disk is freed. The
// failing operation reports the failure with its context phrase; a store opened afterwards holds
// every acknowledged operation (and at most the failed one); the store that saw the failure
// carries on, and nothing left behind trips a later run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostfs/support/fault_seam.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/store/blob_store.hpp"
#include "qor/store/transaction_store.hpp"
#include "store/op_sequence.hpp"
#include "store/store_fixture.hpp"
#include "store/string_source.hpp"

namespace qor::store {
namespace {

using hostfs::testing::FaultCall;
using hostfs::testing::FaultKind;
using hostfs::testing::FaultMode;
using hostfs::testing::FaultSeam;
using hostfs::testing::FaultSite;
using hostfs::testing::kFaultModes;
using testing::apply_step;
using testing::kScenarioOps;
using testing::kSmallLog;
using testing::progress_of;
using testing::ScratchDir;
namespace fs = std::filesystem;

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// --- The transaction store -------------------------------------------------------------------

// Where a store call lands, named by the file and the phrase its failure must carry. Which phrase
// depends on the phase: at open the log and control file are created, later frames are appended,
// and a compaction truncates the other log and rewrites it.
struct StoreSites {
  explicit StoreSites(std::string data_directory) : dir(std::move(data_directory)) {}

  std::string dir;
  bool opening = false;
  std::string compacting;  // the log a compaction of the current operation truncated
  bool header_pending = false;

  void start_step(bool open) {
    opening = open;
    compacting.clear();
  }

  std::string operator()(const FaultCall& c) {
    if (c.path == dir) {
      if (c.kind != FaultKind::Sync) return "";
      return opening ? "data directory: sync data directory"
                     : "data directory: sync compacted state directory";
    }
    std::string name = name_of(c.path);
    if (name == "transactions.lock") {
      switch (c.kind) {
        case FaultKind::Create:
          return "control file: open lock file";
        case FaultKind::Write:
          return opening ? "control file: write state control header"
                         : "control file: write state control record";
        case FaultKind::Sync:
          return opening ? "control file: sync initial state control slots"
                         : "control file: sync state control record";
        default:
          return "";
      }
    }
    if (name != "transactions.qor" && name != "transactions.alt.qor") return "";
    if (c.kind == FaultKind::Create) {
      // A log is created at open; a creating open later is a compaction's (which truncates the
      // file only once it has proven it the store's own).
      if (opening) return "state log: open state log";
      compacting = name;
      header_pending = true;
      return "compacted log: open compacted state log";
    }
    if (name == compacting) {
      if (c.kind == FaultKind::Sync) return "compacted log: sync compacted state log";
      if (c.kind != FaultKind::Write) return "";
      if (std::exchange(header_pending, false))
        return "compacted log: write compacted state header";
      return "compacted log: append state frame";
    }
    if (c.kind == FaultKind::Write) {
      return opening ? "state log: write state header" : "state log: append state frame";
    }
    if (c.kind == FaultKind::Sync) {
      return opening ? "state log: sync state header" : "state log: sync state frame";
    }
    return "";
  }
};

// The scenario: open a fresh directory, half the operations, open it again as a later run does,
// the other half. Stops at the first failure and returns its message; `acknowledged` counts the
// operations that succeeded.
struct StoreRun {
  std::optional<TransactionStore> store;
  std::uint64_t acknowledged = 0;
  std::optional<std::string> failure;
};

StoreResult<TransactionStore> open_store(const ScratchDir& dir) {
  return TransactionStore::open(dir.pin(), kSmallLog, 1'000'000);
}

void run_store_scenario(const ScratchDir& dir, StoreSites& sites, StoreRun& run) {
  auto open = [&]() {
    sites.start_step(true);
    run.store.reset();
    auto opened = open_store(dir);
    if (!opened) {
      run.failure = opened.error().message();
      return false;
    }
    run.store.emplace(*std::move(opened));
    return true;
  };
  if (!open()) return;
  for (std::uint64_t i = 0; i < kScenarioOps; ++i) {
    if (i == kScenarioOps / 2 && !open()) return;
    sites.start_step(false);
    if (auto r = apply_step(*run.store, i); !r) {
      run.failure = r.error().message();
      return;
    }
    ++run.acknowledged;
  }
}

std::uint64_t progress_in(TransactionStore& store) {
  std::uint64_t progress = 0;
  auto r = store.run_step([&](const auto& records) {
    progress = progress_of(records);
    return StoreStepOutcome{};
  });
  if (!r) throw std::runtime_error("read failed: " + r.error().message());
  return progress;
}

std::uint64_t reopened_progress(const ScratchDir& dir) {
  auto store = open_store(dir);
  if (!store) throw std::runtime_error("reopen failed: " + store.error().message());
  return progress_in(*store);
}

TEST(StoreIoFault, EveryWriteSyncAndCreateOfTheLogAndControlFile) {
  std::vector<FaultSite> sites;
  {
    ScratchDir dir(true);
    StoreSites where(dir.path());
    FaultSeam seam(std::ref(where));
    hostfs::ScopedSyscalls installed(seam);
    StoreRun run;
    run_store_scenario(dir, where, run);
    ASSERT_FALSE(run.failure) << *run.failure;
    sites = hostfs::testing::fault_sites(seam.counts());
  }
  // The scenario reaches every place: both opens, appends, compactions and control advances.
  std::set<std::string> places;
  for (const auto& s : sites) places.insert(s.where);
  EXPECT_EQ(places.size(), 16u) << ::testing::PrintToString(places);

  for (const FaultSite& site : sites) {
    for (const FaultMode& mode : kFaultModes) {
      const int error = mode.error;
      SCOPED_TRACE(site.label() + " " + mode.name());
      ScratchDir dir(true);
      StoreSites where(dir.path());
      FaultSeam seam(std::ref(where));
      hostfs::ScopedSyscalls installed(seam);
      seam.arm(site, mode);
      StoreRun run;
      run_store_scenario(dir, where, run);
      ASSERT_TRUE(seam.fired());
      seam.heal();
      // Reported, with the call's phrase and the error's kind.
      ASSERT_TRUE(run.failure) << "the failure was reported as success";
      std::string kind(hostfs::io_error_kind_text(hostfs::io_error_kind(error)));
      EXPECT_EQ(*run.failure, "persistent transaction store " + site.phrase() + " failed: " + kind);
      // A store opened now holds the acknowledged operations and at most the failed one.
      std::uint64_t found = reopened_progress(dir);
      EXPECT_TRUE(found == run.acknowledged || found == run.acknowledged + 1)
          << "acknowledged " << run.acknowledged << ", found " << found;
      // The store that saw the failure carries on where the directory stands.
      if (!run.store) {
        auto opened = open_store(dir);
        ASSERT_TRUE(opened) << opened.error().message();
        run.store.emplace(*std::move(opened));
      }
      EXPECT_EQ(progress_in(*run.store), found);
      for (std::uint64_t i = found; i < kScenarioOps; ++i) {
        auto r = apply_step(*run.store, i);
        ASSERT_TRUE(r) << "operation " << i << ": " << r.error().message();
      }
      EXPECT_EQ(reopened_progress(dir), kScenarioOps);
    }
  }
}

// --- The blob store --------------------------------------------------------------------------

struct BlobSites {
  std::string dir;

  std::string operator()(const FaultCall& c) const {
    const std::string root = dir + "/blobs";
    if (c.path == dir)
      return c.kind == FaultKind::Sync ? "data directory: sync blob-store parent" : "";
    if (c.path == root) {
      return c.kind == FaultKind::Create ? "blobs: open capability-rooted blob store" : "";
    }
    if (!c.path.starts_with(root + "/")) return "";
    std::string name = name_of(c.path);
    if (name.starts_with(".qor-blob-")) {
      switch (c.kind) {
        case FaultKind::Create:
          return "temporary: create temporary blob";
        case FaultKind::Write:
          return "temporary: write temporary blob";
        case FaultKind::Sync:
          return "temporary: sync temporary blob";
        case FaultKind::Rename:
          return name_of(c.to).starts_with(".qor-blob-") ? "temporary: move temporary blob"
                                                         : "blob: install immutable blob";
      }
    }
    if (c.path.size() == root.size() + 3) {  // a shard
      if (c.kind == FaultKind::Create) return "shard: open blob shard";
      if (c.kind == FaultKind::Sync) return "shard: sync blob shard";
    }
    return "";
  }
};

// The path a blob failure names: the blob for an install, else the node the call was about.
std::string blob_message_path(const FaultCall& c, const std::string& where) {
  return where == "blob: install immutable blob" ? c.to : c.path;
}

// The blob scenario: written whole or streamed, new content and content already stored.
struct BlobOp {
  std::string content;
  bool streamed;
};
const std::vector<BlobOp>& blob_ops() {
  static const std::vector<BlobOp> ops = {
      {"first blob", false},           {std::string(50000, 'b'), false}, {"streamed content", true},
      {"first blob", false},           {std::string(50000, 'b'), true},  {"", false},
      {std::string(70000, 's'), true},
  };
  return ops;
}

std::expected<vfs::Digest, BlobStoreError> run_blob_op(BlobStore& blobs, const BlobOp& op) {
  if (!op.streamed) {
    return blobs.write(
        std::span(reinterpret_cast<const std::uint8_t*>(op.content.data()), op.content.size()));
  }
  testing::StringSource source(op.content);
  return blobs.write_stream(source, UINT64_MAX);
}

std::vector<std::string> temporaries(const ScratchDir& dir) {
  std::vector<std::string> found;
  if (!fs::exists(dir / "blobs")) return found;
  for (const auto& e : fs::recursive_directory_iterator(dir / "blobs")) {
    if (e.path().filename().string().starts_with(".qor-blob-")) found.push_back(e.path());
  }
  return found;
}

TEST(BlobIoFault, EveryWriteSyncRenameAndCreateOfTheBlobStore) {
  std::vector<FaultSite> sites;
  {
    ScratchDir dir(true);
    FaultSeam seam(BlobSites{dir.path()});
    hostfs::ScopedSyscalls installed(seam);
    auto blobs = BlobStore::open(dir.pin());
    ASSERT_TRUE(blobs);
    for (const BlobOp& op : blob_ops()) ASSERT_TRUE(run_blob_op(*blobs, op));
    sites = hostfs::testing::fault_sites(seam.counts());
  }
  std::set<std::string> places;
  for (const auto& s : sites) places.insert(s.where);
  EXPECT_EQ(places.size(), 9u) << ::testing::PrintToString(places);

  for (const FaultSite& site : sites) {
    for (const FaultMode& mode : kFaultModes) {
      const int error = mode.error;
      SCOPED_TRACE(site.label() + " " + mode.name());
      ScratchDir dir(true);
      FaultSeam seam(BlobSites{dir.path()});
      hostfs::ScopedSyscalls installed(seam);
      seam.arm(site, mode);
      std::optional<BlobStore> blobs;
      std::optional<BlobStoreError> failure;
      std::size_t acknowledged = 0;
      if (auto opened = BlobStore::open(dir.pin())) {
        blobs.emplace(*std::move(opened));
        for (const BlobOp& op : blob_ops()) {
          auto written = run_blob_op(*blobs, op);
          if (!written) {
            failure = written.error();
            break;
          }
          ++acknowledged;
        }
      } else {
        failure = opened.error();
      }
      auto fired = seam.fired();
      seam.heal();
      ASSERT_TRUE(fired);
      ASSERT_TRUE(failure) << "the failure was reported as success";
      EXPECT_EQ(failure->message(), site.phrase() + " at " + blob_message_path(*fired, site.where) +
                                        ": " + hostfs::IoError::from_errno(error).display());
      EXPECT_EQ(temporaries(dir), std::vector<std::string>{});

      // The same store carries on; a later success of the failed write leaves its blob durable,
      // its shard flushed after the blob's name appeared.
      if (!blobs) {
        auto opened = BlobStore::open(dir.pin());
        ASSERT_TRUE(opened) << opened.error().message();
        blobs.emplace(*std::move(opened));
      }
      auto shard_syncs = [&] { return seam.counts()[{FaultKind::Sync, "shard: sync blob shard"}]; };
      for (std::size_t i = acknowledged; i < blob_ops().size(); ++i) {
        int before = shard_syncs();
        auto written = run_blob_op(*blobs, blob_ops()[i]);
        ASSERT_TRUE(written) << i << ": " << written.error().message();
        if (i == acknowledged && site.where == "shard: sync blob shard") {
          EXPECT_GT(shard_syncs(), before) << "acknowledged a blob whose shard was never flushed";
        }
      }
      auto reopened = BlobStore::open(dir.pin());
      ASSERT_TRUE(reopened);
      for (const BlobOp& op : blob_ops()) {
        auto read = reopened->read(vfs::blake3_digest(op.content), UINT64_MAX);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(std::string(read->begin(), read->end()), op.content);
      }
      EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace qor::store
