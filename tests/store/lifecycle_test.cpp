// The data directory's lifecycle and its hardening: internal files are owner-only and refused when
// a second link was planted on them; the two flush failures after which a later acknowledgement
// could be lost; blob reclamation (what is held or named by a live record stays, the rest goes or,
// within the age and byte budget of what is kept, stays for the next request, a kill in the
// middle loses nothing needed); removal of abandoned temporary files; retention of
// terminal records at compaction.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostfs/support/syscall_trace.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/store/store.hpp"
#include "store/store_fixture.hpp"

namespace qor::store {
namespace {

using S = TransactionState;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

TransactionId tx(std::uint32_t n) { return vfs::blake3_digest("tx " + std::to_string(n)); }

TransactionRecord record(std::uint32_t n, S state, std::optional<vfs::Digest> artifact = {}) {
  return TransactionRecord{tx(n), vfs::blake3_digest("base"), state, artifact, std::nullopt};
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask to 0 for the scope, so that the creation modes themselves show.
struct OpenUmask {
  OpenUmask() : previous(::umask(0)) {}
  ~OpenUmask() { ::umask(previous); }
  mode_t previous;
};

// --- Modes and planted links -----------------------------------------------------------------

TEST(StoreHardening, InternalFilesAndDirectoriesAreOwnerOnly) {
  OpenUmask umask;
  ScratchDir dir;
  auto blobs = BlobStore::open(dir.pin());
  ASSERT_TRUE(blobs);
  auto store = TransactionStore::open(dir.pin());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert(record(1, S::Denied)));
  auto digest = blobs->write(bytes_of("private content"));
  ASSERT_TRUE(digest);
  const BlobPaths paths = blob_paths(dir / "blobs", *digest);
  EXPECT_EQ(mode_of(dir / "blobs"), 0700u);
  EXPECT_EQ(mode_of(paths.shard), 0700u);
  EXPECT_EQ(mode_of(paths.blob), 0600u);
  EXPECT_EQ(mode_of(dir / "transactions.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "transactions.qor"), 0600u);
}

TEST(StoreHardening, APlantedHardLinkIsRefusedAndItsTargetUntouched) {
  ScratchDir dir;
  ScratchDir outside;
  const std::string target = outside / "victim";
  const std::string victim = "precious outside content";
  {
    auto store = TransactionStore::open(dir.pin());
    ASSERT_TRUE(store);
  }
  // The active log and the other (compaction's) log, each replaced by a link to the outside file.
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"transactions.qor",
       "persistent transaction store open state log (internal QOR file transactions.qor has 2 "
       "links; it must have exactly one) failed: invalid data"},
      {"transactions.lock",
       "persistent transaction store open lock file (internal QOR file transactions.lock has 2 "
       "links; it must have exactly one) failed: invalid data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = read_file(dir / c.name);
    write_file(target, victim);
    fs::remove(dir / c.name);
    fs::create_hard_link(target, dir / c.name);
    auto store = TransactionStore::open(dir.pin());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.message);
    EXPECT_EQ(read_file(target), victim);
    fs::remove(dir / c.name);
    write_file(dir / c.name, saved);
  }

  // A compaction that would truncate and rewrite a planted "transactions.alt.qor" refuses it
  // before truncating anything.
  write_file(target, victim);
  fs::create_hard_link(target, dir / "transactions.alt.qor");
  auto store = TransactionStore::open(dir.pin(), 8 + 2 * 103);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->insert(record(1, S::Denied)));
  ASSERT_TRUE(store->insert(record(2, S::Denied)));
  auto third = store->insert(record(3, S::Denied));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "persistent transaction store open compacted state log (internal QOR file "
            "transactions.alt.qor has 2 links; it must have exactly one) failed: invalid data");
  EXPECT_EQ(read_file(target), victim);

  // A blob with a second link is refused by name too.
  auto blobs = BlobStore::open(dir.pin());
  ASSERT_TRUE(blobs);
  auto digest = blobs->write(bytes_of("blob"));
  ASSERT_TRUE(digest);
  const BlobPaths paths = blob_paths(dir / "blobs", *digest);
  fs::create_hard_link(paths.blob, outside / "blob-link");
  auto read = blobs->read(*digest, 100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open immutable blob at " + paths.blob +
                                        ": internal QOR file " + paths.hex.substr(2) +
                                        " has 2 links; it must have exactly one");
}

// --- The two flush windows -------------------------------------------------------------------

// A model of a crash after a failed flush: the kernel dropped the pages the failed fsync should
// have written, so what was written to the file before it (and not written again since) is lost
// at the crash; names renamed into a directory whose flush has not succeeded since are lost too.
class LossySyscalls : public hostfs::testing::TracingSyscalls {
 public:
  std::string fail_fsync_of;  // path suffix of the file whose next fsync fails
  struct Lost {
    std::string path;
    std::uint64_t offset;
    std::string bytes;
  };
  std::vector<Lost> lost_pages;
  std::map<std::string, std::set<std::string>> unflushed_renames;  // directory -> names

  hostfs::IoResult<std::size_t> pwrite(int fd, std::span<const std::uint8_t> bytes,
                                       std::uint64_t offset) override {
    auto n = TracingSyscalls::pwrite(fd, bytes, offset);
    if (n)
      pending_[path_of(fd)].push_back(
          {path_of(fd), offset, std::string(bytes.begin(), bytes.begin() + *n)});
    return n;
  }
  hostfs::IoResult<void> fsync(int fd) override {
    std::string path = path_of(fd);
    if (!fail_fsync_of.empty() && path.ends_with(fail_fsync_of)) {
      fail_fsync_of.clear();
      for (Lost& l : pending_[path]) lost_pages.push_back(std::move(l));
      pending_[path].clear();
      return std::unexpected(hostfs::IoError::from_errno(EIO));
    }
    auto r = TracingSyscalls::fsync(fd);
    if (r) {
      pending_[path].clear();
      unflushed_renames.erase(path);
    }
    return r;
  }
  hostfs::IoResult<void> rename(int from_dir, std::string_view from, int to_dir,
                                std::string_view to, unsigned flags) override {
    auto r = TracingSyscalls::rename(from_dir, from, to_dir, to, flags);
    if (r) unflushed_renames[path_of(to_dir)].insert(std::string(to));
    return r;
  }

  // The crash: lost pages whose bytes are still in the file read back as zeros; renames not
  // made durable disappear.
  void crash() {
    for (const Lost& l : lost_pages) {
      std::string now = read_file(l.path);
      if (now.size() >= l.offset + l.bytes.size() &&
          now.compare(l.offset, l.bytes.size(), l.bytes) == 0) {
        now.replace(l.offset, l.bytes.size(), std::string(l.bytes.size(), '\0'));
        write_file(l.path, now);
      }
    }
    for (const auto& [dir, names] : unflushed_renames) {
      for (const std::string& name : names) fs::remove(dir + "/" + name);
    }
  }

 private:
  static std::string path_of(int fd) {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : p.string();
  }
  std::map<std::string, std::vector<Lost>> pending_;
};

TEST(StoreFlushWindows, AFrameAcknowledgedAfterAFailedFrameFlushSurvivesTheCrash) {
  ScratchDir dir;
  LossySyscalls seam;
  {
    hostfs::ScopedSyscalls installed(seam);
    auto store = TransactionStore::open(dir.pin());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert(record(1, S::Denied)));
    seam.fail_fsync_of = "transactions.qor";
    auto failed = store->insert(record(2, S::Denied));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "persistent transaction store sync state frame failed: uncategorized error");
    ASSERT_TRUE(store->insert(record(3, S::Denied)));
  }
  seam.crash();
  auto reopened = TransactionStore::open(dir.pin());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_TRUE(reopened->get(tx(1)));
  EXPECT_TRUE(reopened->get(tx(3)));
  // The failed insert is gone, as its failure said: it can be made again.
  EXPECT_FALSE(reopened->get(tx(2)));
  EXPECT_TRUE(reopened->insert(record(2, S::Denied)));
}

TEST(StoreFlushWindows, ABlobFoundAfterAnotherWritersFailedShardFlushIsFlushedFirst) {
  ScratchDir dir;
  LossySyscalls seam;
  const std::string content = "content of a file two runtimes write";
  vfs::Digest digest = vfs::blake3_digest(content);
  const BlobPaths paths = blob_paths(dir / "blobs", digest);
  {
    hostfs::ScopedSyscalls installed(seam);
    auto first = BlobStore::open(dir.pin());
    auto second = BlobStore::open(dir.pin());  // another runtime, as another process opens it
    ASSERT_TRUE(first && second);
    // The shard is created by an earlier write, so that the failing flush is the rename's.
    ASSERT_TRUE(first->write(bytes_of("other content in the same shard? no: any")));
    seam.fail_fsync_of = "/blobs/" + paths.hex.substr(0, 2);
    auto failed = first->write(bytes_of(content));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "sync blob shard at " + paths.shard + ": Input/output error (os error 5)");
    auto acknowledged = second->write(bytes_of(content));
    ASSERT_TRUE(acknowledged) << acknowledged.error().message();
  }
  seam.crash();
  auto reopened = BlobStore::open(dir.pin());
  ASSERT_TRUE(reopened);
  auto read = reopened->read(digest, 1000);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::string(read->begin(), read->end()), content);
}

// --- Reclamation -----------------------------------------------------------------------------

struct World {
  ScratchDir dir{true};
  std::shared_ptr<BlobStore> blobs;
  std::shared_ptr<BlobHolds> holds;
  std::optional<TransactionStore> store;
  // What each artifact blob names, as the engine's decoder would say.
  std::map<vfs::Digest, std::vector<vfs::Digest>> artifacts;

  World() { open(); }
  void open() {
    auto b = BlobStore::open(dir.pin());
    auto h = BlobHolds::open(dir.pin());
    auto s = TransactionStore::open(dir.pin());
    if (!b || !h || !s) throw std::runtime_error("world open failed");
    blobs = std::make_shared<BlobStore>(*std::move(b));
    holds = *std::move(h);
    blobs->attach_holds(holds);
    store.emplace(*std::move(s));
  }
  vfs::Digest put(const std::string& content) {
    auto d = blobs->write(bytes_of(content));
    if (!d) throw std::runtime_error(d.error().message());
    return *d;
  }
  bool present(const vfs::Digest& d) const { return blobs->size(d).has_value(); }
  ReclaimReport reclaim(bool everything) {
    auto r = reclaim_blobs(
        *blobs, *holds, *store,
        [&](const vfs::Digest& a) -> std::expected<std::vector<vfs::Digest>, std::string> {
          auto it = artifacts.find(a);
          if (it == artifacts.end()) return std::unexpected("unknown artifact " + a.to_hex());
          return it->second;
        },
        everything);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
};

// Blobs that helper threads write through a loan of a request's holds are held by the request's
// scope, published in its runtime's hold file where another runtime reads them, and released with
// the scope, however the task ended; a scope's holds handed to a preview take the helpers' with
// them; a loan made outside any scope holds for the runtime's life, as the lender's own writes do.
TEST(BlobReclaim, HelperWritesThroughALoanAreHeldByTheLendersScope) {
  constexpr int kHelpers = 8;
  auto contents = [](const std::string& tag) {
    std::vector<std::string> out;
    for (int i = 0; i < kHelpers; ++i)
      out.push_back(tag + " written by helper " + std::to_string(i));
    out.push_back(tag + " written by every helper");
    return out;
  };
  // Runs the writes on kHelpers threads through one loan of this thread's holds; the last helper's
  // task throws once it has written.
  auto lend = [&](World& w, const std::string& tag) {
    std::vector<vfs::Digest> digests;
    for (const std::string& c : contents(tag)) digests.push_back(vfs::blake3_digest(c));
    std::unique_ptr<vfs::HoldLoan> loan = w.blobs->lend_holds();
    std::vector<std::thread> helpers;
    for (int i = 0; i < kHelpers; ++i) {
      helpers.emplace_back([&, i] {
        try {
          loan->run([&] {
            w.put(contents(tag)[static_cast<std::size_t>(i)]);
            w.put(contents(tag).back());
            if (i == kHelpers - 1) throw std::runtime_error("a task that fails after its write");
          });
        } catch (const std::runtime_error&) {
        }
        // Outside the task the helper holds nothing of its own.
        EXPECT_EQ(HoldScope::current(), nullptr);
      });
    }
    for (std::thread& t : helpers) t.join();
    return digests;
  };
  auto held_elsewhere = [](World& w) {
    auto other = BlobHolds::open(w.dir.pin());
    if (!other) throw std::runtime_error(other.error().message());
    auto live = (*other)->live_holds();
    if (!live) throw std::runtime_error(live.error().message());
    return *live;
  };

  {
    SCOPED_TRACE("a request's scope");
    World w;
    std::vector<vfs::Digest> digests;
    {
      HoldScope request;
      digests = lend(w, "request");
      w.reclaim(false);
      const std::set<vfs::Digest> live = held_elsewhere(w);
      for (const vfs::Digest& d : digests) {
        EXPECT_TRUE(w.present(d)) << d.to_hex();
        EXPECT_TRUE(live.contains(d)) << d.to_hex();
      }
    }
    w.reclaim(false);
    const std::set<vfs::Digest> live = held_elsewhere(w);
    for (const vfs::Digest& d : digests) {
      EXPECT_FALSE(w.present(d)) << d.to_hex();
      EXPECT_FALSE(live.contains(d)) << d.to_hex();
    }
  }
  {
    SCOPED_TRACE("a preview");
    World w;
    std::vector<vfs::Digest> digests;
    {
      HoldScope request;
      digests = lend(w, "preview");
      request.keep_for_preview(tx(7));
    }
    w.reclaim(false);
    for (const vfs::Digest& d : digests) EXPECT_TRUE(w.present(d)) << d.to_hex();
    w.holds->release_preview(tx(7));
    w.reclaim(false);
    for (const vfs::Digest& d : digests) EXPECT_FALSE(w.present(d)) << d.to_hex();
  }
  {
    SCOPED_TRACE("no scope");
    World w;
    std::vector<vfs::Digest> digests = lend(w, "runtime");
    w.reclaim(false);
    for (const vfs::Digest& d : digests) EXPECT_TRUE(w.present(d)) << d.to_hex();
  }
}

TEST(BlobReclaim, WhatIsHeldOrNamedByALiveRecordStaysAndTheRestGoes) {
  World w;
  vfs::Digest shared, denied_only, pending_only, artifact, preview_only;
  {
    HoldScope pending_run;
    shared = w.put("a base file both runs read");
    pending_only = w.put("what the pending run wrote");
    artifact = w.put("the pending run's artifact");
    w.artifacts[artifact] = {shared, pending_only};
    ASSERT_TRUE(w.store->insert(record(1, S::PendingApproval, artifact)));
  }
  {
    HoldScope denied_run;
    EXPECT_EQ(w.put("a base file both runs read"), shared);
    denied_only = w.put(std::string(4 << 20, 'd'));
    ASSERT_TRUE(w.store->insert(record(2, S::Denied)));
  }
  {
    HoldScope preview_run;
    preview_only = w.put("a preview's content");
    preview_run.keep_for_preview(tx(3));
  }
  // A run in progress in another runtime of the directory (another process), which is then
  // killed before it finishes.
  const vfs::Digest in_progress = vfs::blake3_digest("being written by another runtime");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto other_holds = BlobHolds::open(w.dir.pin());
    auto other_blobs = BlobStore::open(w.dir.pin());
    if (!other_holds || !other_blobs) ::_exit(1);
    other_blobs->attach_holds(*other_holds);
    HoldScope running;
    if (!other_blobs->write(bytes_of("being written by another runtime"))) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  ReclaimReport report = w.reclaim(false);
  EXPECT_EQ(report.blobs, 1u);
  EXPECT_EQ(report.bytes, 4u << 20);
  EXPECT_FALSE(w.present(denied_only));
  report = w.reclaim(true);
  EXPECT_EQ(report.blobs, 0u);
  for (const vfs::Digest& d : {shared, pending_only, artifact, preview_only, in_progress}) {
    EXPECT_TRUE(w.present(d)) << d.to_hex();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(w.dir / "holds"), fs::directory_iterator()), 2);

  // The preview goes, the other runtime is killed, the pending transaction is rejected: nothing
  // is needed any more.
  w.holds->release_preview(tx(3));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(w.store->transition(tx(1), S::PendingApproval, S::Rejected));
  report = w.reclaim(true);
  EXPECT_EQ(report.blobs, 5u);
  for (const vfs::Digest& d : {shared, pending_only, artifact, preview_only, in_progress}) {
    EXPECT_FALSE(w.present(d)) << d.to_hex();
  }
  // The killed runtime's hold file is removed by the pass that found its lock free.
  EXPECT_EQ(std::distance(fs::directory_iterator(w.dir / "holds"), fs::directory_iterator()), 1);
}

// A reclaimer's exclusive lock waits while any blob write of the runtime is in progress, however
// the writes overlap, and is free once the last one ends; the writes share the lock file the
// runtime keeps open.
TEST(BlobReclaim, TheExclusiveLockWaitsForEveryWriteInProgress) {
  World w;
  const std::string lock_path = w.dir / std::string(kBlobLockName);
  auto exclusive_is_free = [&] {
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  hostfs::testing::TracingSyscalls trace;
  hostfs::ScopedSyscalls installed(trace);
  EXPECT_TRUE(exclusive_is_free());
  {
    auto first = w.holds->enter_write(vfs::blake3_digest("first"));
    ASSERT_TRUE(first);
    EXPECT_FALSE(exclusive_is_free());
    {
      auto second = w.holds->enter_write(vfs::blake3_digest("second"));
      ASSERT_TRUE(second);
      EXPECT_FALSE(exclusive_is_free());
      BlobHolds::WriteGuard moved = std::move(*first);
      { BlobHolds::WriteGuard emptied = std::move(moved); }  // the first write ends
      EXPECT_FALSE(exclusive_is_free());
    }
    EXPECT_TRUE(exclusive_is_free());
  }
  for (int i = 0; i < 3; ++i) w.put("written while nothing else is " + std::to_string(i));
  EXPECT_TRUE(exclusive_is_free());
  int lock_opens = 0, lock_calls = 0;
  for (const auto& call : trace.calls()) {
    if (!call.path.ends_with(kBlobLockName)) continue;
    if (call.op == "open") ++lock_opens;
    if (call.op == "flock") ++lock_calls;
  }
  EXPECT_EQ(lock_opens, 0);          // open since the holds were opened
  EXPECT_EQ(lock_calls, 2 + 2 * 3);  // taken and released around each stretch of writes
}

// Runs an action at one step of the opening of a runtime's hold file: after the file is created,
// or just before or after it is locked. Each action runs once.
class HoldFileOpeningSeam : public hostfs::testing::TracingSyscalls {
 public:
  enum Step { kCreated, kBeforeLock, kLocked, kSteps };
  std::function<void()> at[kSteps];

  hostfs::IoResult<hostfs::UniqueFd> open(int dir, std::string_view name, int flags,
                                          mode_t mode) override {
    const bool creates_hold_file =
        (flags & O_CREAT) != 0 && hostfs::testing::fd_path(dir).ends_with("/holds");
    auto fd = TracingSyscalls::open(dir, name, flags, mode);
    if (creates_hold_file) fire(kCreated);
    return fd;
  }
  hostfs::IoResult<void> flock(int fd, int operation) override {
    const bool locks_hold_file = (operation & LOCK_EX) != 0 &&
                                 hostfs::testing::fd_path(fd).find("/holds/") != std::string::npos;
    if (locks_hold_file) fire(kBeforeLock);
    auto locked = TracingSyscalls::flock(fd, operation);
    if (locks_hold_file) fire(kLocked);
    return locked;
  }

 private:
  void fire(Step step) {
    if (auto action = std::exchange(at[step], {})) action();
  }
};

std::set<std::string> entry_names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A reclaimer removes every hold file whose lock it can take. Another runtime of the directory
// reclaims at each step of a runtime's open: the open succeeds, its hold file stays under its
// name and locked, and what it holds survives the next pass.
TEST(BlobReclaim, ARuntimeOpeningWhileAnotherReclaimsKeepsItsHoldFile) {
  using Seam = HoldFileOpeningSeam;
  struct Interleaving {
    const char* name;
    // Sets up the seam's actions, given the reclaiming world and the hold files before the open.
    std::function<void(Seam&, World&, const std::set<std::string>&)> arrange;
  };
  auto pass_at = [](Seam::Step step) {
    return [step](Seam& seam, World& w, const std::set<std::string>&) {
      seam.at[step] = [&w] { w.reclaim(true); };
    };
  };
  // A reclaimer that has taken its shared lock on the new file when the opener locks it, and
  // removes the file afterwards, as a pass that found the lock free does.
  auto judging_across_the_lock = [](Seam& seam, World& w, const std::set<std::string>& before) {
    auto judge = std::make_shared<int>(-1);
    auto name = std::make_shared<std::string>();
    seam.at[Seam::kBeforeLock] = [&w, &before, judge, name] {
      for (const std::string& n : entry_names(w.dir / "holds")) {
        if (!before.contains(n)) *name = n;
      }
      *judge = ::open((w.dir / ("holds/" + *name)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(*judge, 0);
      ASSERT_EQ(::flock(*judge, LOCK_SH | LOCK_NB), 0);
    };
    seam.at[Seam::kLocked] = [&w, judge, name] {
      ::unlink((w.dir / ("holds/" + *name)).c_str());
      ::close(*judge);
    };
  };
  const Interleaving interleavings[] = {
      {"a pass between its creation and its lock", pass_at(Seam::kCreated)},
      {"a pass just before its lock", pass_at(Seam::kBeforeLock)},
      {"a pass just after its lock", pass_at(Seam::kLocked)},
      {"a reclaimer judging it across its lock", judging_across_the_lock},
  };
  for (const Interleaving& interleaving : interleavings) {
    SCOPED_TRACE(interleaving.name);
    World w;
    const std::set<std::string> before = entry_names(w.dir / "holds");
    std::expected<std::shared_ptr<BlobHolds>, hostfs::PathIoError> opened;
    {
      Seam seam;
      interleaving.arrange(seam, w, before);
      hostfs::ScopedSyscalls installed(seam);
      opened = BlobHolds::open(w.dir.pin());
    }
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      continue;
    }
    auto other = BlobStore::open(w.dir.pin());
    ASSERT_TRUE(other);
    other->attach_holds(*opened);
    HoldScope running;
    auto held = other->write(bytes_of("held by the runtime that just opened"));
    ASSERT_TRUE(held);
    w.reclaim(true);
    EXPECT_TRUE(w.present(*held));
    // Both runtimes' files, each still locked by its runtime.
    const std::set<std::string> names = entry_names(w.dir / "holds");
    EXPECT_EQ(names.size(), 2u);
    for (const std::string& n : names) {
      int fd = ::open((w.dir / ("holds/" + n)).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0) << n;
      ::close(fd);
    }
  }
}

// A hundred denied runs that each captured 4 MiB, one pass after each: with nothing kept the
// store ends where it began; keeping released captures it levels off at the byte budget (plus
// the one blob that no longer fits), however long the runs go on.
TEST(BlobReclaim, HundredDeniedRunsOfFourMebibytesLevelOff) {
  struct Case {
    BlobKeeping keeping;
    std::uint64_t growth;  // the most the store may grow by
  };
  for (const Case& c : {Case{{0, 0}, 1 << 20}, Case{{3600 * 1000, 16 << 20}, 20 << 20}}) {
    SCOPED_TRACE(c.keeping.keep_bytes);
    World w;
    w.holds->set_keeping(c.keeping);
    vfs::Digest artifact;
    std::vector<vfs::Digest> pending;
    {
      HoldScope run;
      for (int i = 0; i < 3; ++i) pending.push_back(w.put("pending content " + std::to_string(i)));
      artifact = w.put("artifact");
      w.artifacts[artifact] = pending;
      ASSERT_TRUE(w.store->insert(record(0, S::PendingApproval, artifact)));
    }
    auto blob_bytes = [&] {
      std::uint64_t total = 0;
      for (const auto& e : fs::recursive_directory_iterator(w.dir / "blobs")) {
        if (e.is_regular_file()) total += e.file_size();
      }
      return total;
    };
    const std::uint64_t before = blob_bytes();
    std::uint64_t most = 0;
    for (std::uint32_t n = 1; n <= 100; ++n) {
      {
        HoldScope run;
        const vfs::CapturedWrite captured;
        w.put(std::string(4 << 20, static_cast<char>(n)));
        ASSERT_TRUE(w.store->insert(record(n, S::Denied)));
      }
      w.reclaim(false);
      most = std::max(most, blob_bytes());
    }
    EXPECT_LT(most, before + c.growth + (4 << 20));
    EXPECT_LT(blob_bytes(), before + c.growth);
    for (const vfs::Digest& d : pending) EXPECT_TRUE(w.blobs->read(d, 100)) << d.to_hex();
  }
}

// Released captured contents that nothing needs stay, the most recently released first, within
// the age and byte budget, and what a program wrote goes at once; one captured again is found, not
// stored anew; what a live record names or a hold keeps stays whatever its age; a pass over the
// whole store removes what this runtime did not release, and a runtime opened later keeps nothing
// of an earlier one's releases.
TEST(BlobReclaim, ReleasedBlobsStayWithinTheirAgeAndByteBudget) {
  World w;
  w.holds->set_keeping({3600 * 1000, 10 << 10});
  auto released = [&](char fill) {
    HoldScope run;
    const vfs::CapturedWrite captured;
    vfs::Digest d = w.put(std::string(4 << 10, fill));
    // A later release than the one before it, whatever the clock's resolution.
    const std::uint64_t at = steady_now_ms();
    while (steady_now_ms() == at) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return d;
  };
  auto inode_of = [&](const vfs::Digest& d) {
    const std::string hex = d.to_hex();
    struct stat st {};
    ::lstat((w.dir / ("blobs/" + hex.substr(0, 2) + "/" + hex.substr(2))).c_str(), &st);
    return st.st_ino;
  };
  const vfs::Digest a = released('a'), b = released('b'), c = released('c');
  ReclaimReport report = w.reclaim(false);
  // 12 KiB released, 10 KiB kept: the oldest goes.
  EXPECT_EQ(report.blobs, 1u);
  EXPECT_FALSE(w.present(a));
  EXPECT_TRUE(w.present(b));
  EXPECT_TRUE(w.present(c));
  // What a program wrote is no captured content: it goes at once, whatever the budget.
  vfs::Digest written;
  {
    HoldScope run;
    written = w.put("written by a program");
  }
  EXPECT_EQ(w.reclaim(false).blobs, 1u);
  EXPECT_FALSE(w.present(written));

  // Written again: the blob found, its file the same; released again, it is the newest.
  const ino_t b_inode = inode_of(b);
  EXPECT_EQ(released('b'), b);
  EXPECT_EQ(inode_of(b), b_inode);
  const vfs::Digest d = released('d');
  report = w.reclaim(false);
  EXPECT_EQ(report.blobs, 1u);
  EXPECT_FALSE(w.present(c));
  EXPECT_TRUE(w.present(b));
  EXPECT_TRUE(w.present(d));
  // Nothing more to remove: a pass over the same candidates removes nothing.
  EXPECT_EQ(w.reclaim(false).blobs, 0u);

  // A live record names `b`; another runtime of the directory wrote `e` and is gone.
  const vfs::Digest artifact = [&] {
    HoldScope run;
    vfs::Digest named = w.put("artifact naming b");
    w.artifacts[named] = {b};
    EXPECT_TRUE(w.store->insert(record(7, S::PendingApproval, named)));
    return named;
  }();
  vfs::Digest e;
  {
    auto other = BlobStore::open(w.dir.pin());
    ASSERT_TRUE(other);
    auto written = other->write(bytes_of("written by a runtime that is gone"));
    ASSERT_TRUE(written);
    e = *written;
  }
  report = w.reclaim(true);
  EXPECT_FALSE(w.present(e));
  for (const vfs::Digest& kept : {artifact, b, d}) EXPECT_TRUE(w.present(kept)) << kept.to_hex();

  // Past the age bound the unneeded go; what the live record names stays.
  w.holds->set_keeping({1, 1 << 30});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  report = w.reclaim(false);
  EXPECT_FALSE(w.present(d));
  EXPECT_TRUE(w.present(b));
  EXPECT_TRUE(w.present(artifact));

  // A later runtime of the directory knows no release of this one: its first pass over the
  // whole store keeps only what is needed.
  const vfs::Digest f = released('f');
  w.holds->set_keeping({3600 * 1000, 1 << 30});
  EXPECT_EQ(w.reclaim(false).blobs, 0u);
  EXPECT_TRUE(w.present(f));
  w.holds.reset();
  w.blobs.reset();
  w.store.reset();
  w.open();
  w.holds->set_keeping({3600 * 1000, 1 << 30});
  w.reclaim(true);
  EXPECT_FALSE(w.present(f));
  EXPECT_TRUE(w.present(b));
}

TEST(BlobReclaim, AKillAtEveryStepOfAPassLosesNothingALiveTransactionNeeds) {
  // Which steps a pass over ten unneeded blobs takes.
  auto prepare = [](World& w, std::vector<vfs::Digest>& live) {
    HoldScope run;
    for (int i = 0; i < 3; ++i) live.push_back(w.put("live " + std::to_string(i)));
    vfs::Digest artifact = w.put("live artifact");
    w.artifacts[artifact] = live;
    live.push_back(artifact);
    if (!w.store->insert(record(0, S::PendingApproval, artifact)))
      throw std::runtime_error("insert");
    for (int i = 0; i < 10; ++i) w.put("dead " + std::to_string(i));
  };
  std::vector<hostfs::Checkpoint> points;
  {
    World w;
    std::vector<vfs::Digest> live;
    prepare(w, live);
    hostfs::fault::start_recording();
    EXPECT_EQ(w.reclaim(true).blobs, 10u);
    points = hostfs::fault::recorded();
  }
  std::map<hostfs::Checkpoint, std::uint64_t> seen;
  std::uint64_t kills = 0;
  for (hostfs::Checkpoint point : points) {
    if (!hostfs::checkpoint_name(point).starts_with("reclaim.")) continue;
    const std::uint64_t nth = ++seen[point];
    SCOPED_TRACE(std::string(hostfs::checkpoint_name(point)) + " #" + std::to_string(nth) + " (" +
                 std::string(hostfs::checkpoint_invariant(point)) + ")");
    World w;
    std::vector<vfs::Digest> live;
    prepare(w, live);
    int status = testing::run_in_child([&] {
      // The child is another process: it opens the directory as its own runtime.
      w.open();
      hostfs::fault::arm(point, nth);
      w.reclaim(true);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ++kills;
    // A runtime opened afterwards reads everything the transaction needs, and its own pass
    // finishes the work.
    w.open();
    for (const vfs::Digest& d : live) EXPECT_TRUE(w.blobs->read(d, 1000)) << d.to_hex();
    w.reclaim(true);
    for (const vfs::Digest& d : live) EXPECT_TRUE(w.present(d)) << d.to_hex();
    std::uint64_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(w.dir / "blobs")) {
      files += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, live.size());
  }
  EXPECT_EQ(kills, 11u);  // the lock, then each of the ten removals
}

TEST(BlobReclaim, TemporaryFilesOfGoneWritersAreRemovedAndLiveOnesKept) {
  ScratchDir dir;
  auto blobs = BlobStore::open(dir.pin());
  ASSERT_TRUE(blobs);
  ASSERT_TRUE(blobs->write(bytes_of("x")));  // makes a shard
  const std::string shard = blob_paths(dir / "blobs", vfs::blake3_digest("x")).shard;
  // A process that is gone: a child that exited and was reaped.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string mine = std::to_string(::getpid());
  const std::string dead_root = dir / "blobs/.qor-blob-" + std::to_string(gone) + "-1.tmp";
  const std::string dead_shard = shard + "/.qor-blob-" + std::to_string(gone) + "-2.tmp";
  const std::string live = shard + "/.qor-blob-" + mine + "-3.tmp";
  // Our own id, but a file last written long before this process started: its writer was an
  // earlier process with the same id.
  const std::string reused = dir / "blobs/.qor-blob-" + mine + "-4.tmp";
  const std::string other = shard + "/not-a-temporary.tmp";
  for (const std::string& p : {dead_root, dead_shard, live, reused, other})
    write_file(p, "partial");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, reused.c_str(), old, 0), 0);
  auto removed = remove_abandoned_temporaries(*blobs);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(fs::exists(dead_root));
  EXPECT_FALSE(fs::exists(dead_shard));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
}

// --- Retention -------------------------------------------------------------------------------

TEST(StoreRetention, TerminalRecordsPastTheBoundAreDroppedAndLiveOnesNever) {
  ScratchDir dir(true);
  const Retention keep_100{100, 0};
  auto store =
      TransactionStore::open(dir.pin(), TransactionStore::kDefaultMaxLogBytes, 150, keep_100);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert(record(0, S::PendingApproval, vfs::blake3_digest("artifact"))));
  auto log_bytes = [&] {
    return fs::file_size(dir / "transactions.qor") +
           (fs::exists(dir / "transactions.alt.qor") ? fs::file_size(dir / "transactions.alt.qor")
                                                     : 0);
  };
  std::uint64_t largest_early = 0, largest_late = 0;
  for (std::uint32_t n = 1; n <= 2000; ++n) {
    // Every other transaction is committed through the commit's states, the rest denied.
    if (n % 2 == 0) {
      ASSERT_TRUE(store->insert(record(n, S::Denied))) << n;
    } else {
      ASSERT_TRUE(store->insert(record(n, S::AutoApproved, vfs::blake3_digest("a")))) << n;
      ASSERT_TRUE(store->transition(tx(n), S::AutoApproved, S::Reserved));
      ASSERT_TRUE(store->transition(tx(n), S::Reserved, S::Revalidating));
      ASSERT_TRUE(store->transition(tx(n), S::Revalidating, S::Committing));
      ASSERT_TRUE(store->transition(tx(n), S::Committing, S::Committed));
    }
    (n <= 400 ? largest_early : largest_late) =
        std::max(n <= 400 ? largest_early : largest_late, log_bytes());
  }
  // Far past the record maximum of 150, and the logs level off.
  EXPECT_LE(largest_late, largest_early + largest_early / 5);
  auto reopened =
      TransactionStore::open(dir.pin(), TransactionStore::kDefaultMaxLogBytes, 150, keep_100);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->get(tx(0))->state, S::PendingApproval);
  EXPECT_TRUE(reopened->get(tx(2000)));
  EXPECT_TRUE(reopened->get(tx(1999)));
  EXPECT_FALSE(reopened->get(tx(1)));
  std::uint64_t kept = 0;
  ASSERT_TRUE(reopened->run_step([&](const auto& records) {
    kept = records.size();
    return StoreStepOutcome{};
  }));
  EXPECT_LE(kept, 150u);
  EXPECT_GE(kept, 101u);
  // The newest terminal records are kept in the order they were written, across compactions.
  for (std::uint32_t n = 1901; n <= 2000; ++n) EXPECT_TRUE(reopened->get(tx(n))) << n;
}

TEST(StoreRetention, RecordsThatMayBeYoungerThanTheAgeBoundAreKept) {
  ScratchDir dir(true);
  // Only the newest 10, but anything younger than a day: everything written now stays, through
  // every compaction that a log of at most 300,000 bytes needs.
  const Retention young{10, 24ULL * 3600 * 1000};
  constexpr std::uint64_t kMaxLog = 300000;
  auto store = TransactionStore::open(dir.pin(), kMaxLog, 1000000, young);
  ASSERT_TRUE(store);
  for (std::uint32_t n = 0; n < 1000; ++n) {
    ASSERT_TRUE(store->insert(record(n, S::AutoApproved, vfs::blake3_digest("a"))));
    ASSERT_TRUE(store->transition(tx(n), S::AutoApproved, S::Reserved));
    ASSERT_TRUE(store->transition(tx(n), S::Reserved, S::Revalidating));
    ASSERT_TRUE(store->transition(tx(n), S::Revalidating, S::Committing));
    ASSERT_TRUE(store->transition(tx(n), S::Committing, S::Committed));
  }
  ASSERT_TRUE(fs::exists(dir / "transactions.alt.qor"));  // compactions ran
  for (std::uint32_t n = 0; n < 1000; ++n) EXPECT_TRUE(store->get(tx(n))) << n;

  // Say that every frame of the active log was written two days ago: the compaction that comes
  // next drops all of them but the newest ten terminal records.
  std::string ages = read_file(dir / "transactions.age");
  ASSERT_GE(ages.size(), 16u);
  ASSERT_EQ(ages.substr(0, 8), "QORAGE01");
  std::uint64_t generation = 0;
  for (int i = 0; i < 8; ++i) generation |= std::uint64_t(std::uint8_t(ages[8 + i])) << (8 * i);
  const std::string active =
      generation % 2 == 0 ? dir / "transactions.qor" : dir / "transactions.alt.qor";
  const std::uint64_t two_days_ago =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) -
      2ULL * 24 * 3600 * 1000;
  write_file(dir / "transactions.age", ages.substr(0, 16) + testing::le64(fs::file_size(active)) +
                                           testing::le64(two_days_ago));
  auto reopened = TransactionStore::open(dir.pin(), kMaxLog, 1000000, young);
  ASSERT_TRUE(reopened);
  auto count = [&] {
    std::uint64_t c = 0;
    (void)reopened->run_step([&](const auto& records) {
      c = records.size();
      return StoreStepOutcome{};
    });
    return c;
  };
  std::uint32_t n = 1000;
  while (count() > 500 && n < 5000) ASSERT_TRUE(reopened->insert(record(n++, S::Denied)));
  EXPECT_LT(n, 5000u);
  std::uint64_t old_kept = 0;
  for (std::uint32_t k = 0; k < 1000; ++k) old_kept += reopened->get(tx(k)) ? 1 : 0;
  EXPECT_LE(old_kept, 10u);
  // What was written since may be younger than a day: all of it stays.
  for (std::uint32_t k = 1000; k < n; ++k) EXPECT_TRUE(reopened->get(tx(k))) << k;
}

TEST(StoreRetention, AKillAtEveryStepOfACompactionThatDropsRecordsLosesNoRetainedOne) {
  // A pending transaction first, then denied ones; with room for 20 records and the newest 5
  // terminal ones kept, every 15th insert compacts and drops the older denied records.
  const Retention keep_5{5, 0};
  constexpr std::uint32_t kInserts = 60;
  auto scenario = [&](const ScratchDir& dir, int ack_fd) {
    auto store =
        TransactionStore::open(dir.pin(), TransactionStore::kDefaultMaxLogBytes, 20, keep_5);
    if (!store) ::_exit(2);
    if (!store->insert(record(0, S::PendingApproval, vfs::blake3_digest("artifact")))) ::_exit(3);
    for (std::uint32_t n = 1; n <= kInserts; ++n) {
      if (!store->insert(record(n, S::Denied))) ::_exit(3);
      char ack = 1;
      if (ack_fd >= 0 && ::write(ack_fd, &ack, 1) != 1) ::_exit(4);
    }
  };
  std::vector<hostfs::Checkpoint> points;
  {
    ScratchDir dir(true);
    hostfs::fault::start_recording();
    scenario(dir, -1);
    points = hostfs::fault::recorded();
  }
  std::set<hostfs::Checkpoint> passed(points.begin(), points.end());
  EXPECT_TRUE(passed.contains(hostfs::Checkpoint::LogCompactDirSynced));
  std::map<hostfs::Checkpoint, std::uint64_t> seen;
  for (hostfs::Checkpoint point : points) {
    const std::uint64_t nth = ++seen[point];
    SCOPED_TRACE(std::string(hostfs::checkpoint_name(point)) + " #" + std::to_string(nth) + " (" +
                 std::string(hostfs::checkpoint_invariant(point)) + ")");
    ScratchDir dir(true);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int status = testing::run_in_child([&] {
      ::close(fds[0]);
      hostfs::fault::arm(point, nth);
      scenario(dir, fds[1]);
    });
    ::close(fds[1]);
    std::uint32_t acknowledged = 0;
    char ack;
    while (::read(fds[0], &ack, 1) == 1) ++acknowledged;
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto store =
        TransactionStore::open(dir.pin(), TransactionStore::kDefaultMaxLogBytes, 20, keep_5);
    ASSERT_TRUE(store) << store.error().message();
    if (acknowledged == 0 && !store->get(tx(0))) continue;  // killed before the first insert
    auto pending = store->get(tx(0));
    ASSERT_TRUE(pending) << "the pending transaction was lost";
    EXPECT_EQ(pending->state, S::PendingApproval);
    for (std::uint32_t n = acknowledged > 4 ? acknowledged - 4 : 1; n <= acknowledged; ++n) {
      EXPECT_TRUE(store->get(tx(n))) << "acknowledged " << acknowledged << ", lost " << n;
    }
    // And the store carries on.
    EXPECT_TRUE(store->insert(record(kInserts + 1, S::Denied)));
  }
}

}  // namespace
}  // namespace qor::store
