// The runtime directory: first open and reopen, refused layouts, failures of each durable step,
// transaction workspaces, and the verification of the pinned workspace.

#include "qor/commit/runtime_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit/support/temp_dir.hpp"
#include "hostfs/support/syscall_trace.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::commit {
namespace {

using hostfs::testing::TracingSyscalls;
using testing::TempDir;

// Returns the index of the first exact match, or -1 when the line is absent. Callers must rule out
// -1 before comparing two positions, because -1 is less than every real index.
std::ptrdiff_t position(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// Fills in only the pinned directories, which is enough for the verification test below. The
// argument is taken by value, so a caller that passes an lvalue keeps its own copy.
WorkspaceCapability capability_of(RuntimeDirectories dirs) {
  return WorkspaceCapability{std::move(dirs), nullptr, {}, {}};
}

TEST(RuntimeDirectory, FirstOpenCreatesAndFlushesEveryNodeAndItsParent) {
  TempDir w;
  hostfs::testing::TracingSyscalls trace;
  // The error is a placeholder. It lets the result be declared outside the inner block and still
  // be checked after it, and it would fail the assertion if the open never assigned a value.
  CommitResult<RuntimeDirectories> dirs = std::unexpected(CommitError::base_snapshot_mismatch());
  {
    hostfs::ScopedSyscalls installed(trace);
    dirs = open_runtime_directory(w.path());
  }
  ASSERT_TRUE(dirs) << dirs.error().message();
  std::string rt = w / ".qor-runtime";
  EXPECT_TRUE(std::filesystem::is_directory(rt));
  EXPECT_TRUE(std::filesystem::is_directory(rt + "/transactions"));
  EXPECT_TRUE(std::filesystem::is_regular_file(rt + "/commit.lock"));
  EXPECT_EQ(std::filesystem::file_size(rt + "/commit.lock"), 0u);

  std::vector<std::string> lines;
  for (const auto& c : trace.calls()) {
    // Opens are kept only when they carry O_CREAT, so opening an existing directory does not enter
    // the list. What remains is creations and flushes in call order, and the index comparisons
    // below depend on that.
    if (c.op == "mkdir" || c.op == "fsync" || (c.op == "open" && (c.flags & O_CREAT))) {
      lines.push_back(c.op + " " + c.path);
    }
  }
  // Each created node, then its own flush (commit.lock) and its parent's flush; the runtime
  // directory is flushed before the workspace root.
  auto mk_rt = position(lines, "mkdir " + rt);
  auto mk_tx = position(lines, "mkdir " + rt + "/transactions");
  auto mk_lock = position(lines, "open " + rt + "/commit.lock");
  auto sync_lock = position(lines, "fsync " + rt + "/commit.lock");
  auto sync_rt = position(lines, "fsync " + rt);
  auto sync_ws = position(lines, "fsync " + w.path());
  // A step that never ran has position -1 and would pass as the left side of EXPECT_LT, so
  // presence is asserted before order.
  for (auto p : {mk_rt, mk_tx, mk_lock, sync_lock, sync_rt, sync_ws}) ASSERT_GE(p, 0);
  EXPECT_LT(mk_rt, mk_tx);
  // Flushing a directory makes durable the entries it holds at that moment. Both transactions and
  // commit.lock must therefore exist before the runtime directory is flushed. The position is that
  // of the first such flush, so a flush made too early fails here even if a later one follows.
  EXPECT_LT(mk_tx, sync_rt);
  EXPECT_LT(mk_lock, sync_lock);
  EXPECT_LT(sync_lock, sync_rt);
  // The root holds the entry for .qor-runtime itself. Flushing it after the runtime directory
  // means that a name which survives a crash leads to contents that were already flushed.
  EXPECT_LT(sync_rt, sync_ws);
  EXPECT_EQ(lines.back(), "fsync " + w.path());

  struct stat ws, rts;
  ::stat(w.path().c_str(), &ws);
  ::stat(rt.c_str(), &rts);
  // The low half of each identity is the inode number, so it is compared with a separate stat of
  // the same path.
  EXPECT_EQ(dirs->workspace_id.low, ws.st_ino);
  EXPECT_EQ(dirs->runtime_id.low, rts.st_ino);
  EXPECT_EQ(dirs->workspace_path, w.path());
}

TEST(RuntimeDirectory, ReopenFindsTheExistingNodes) {
  TempDir w;
  auto first = open_runtime_directory(w.path());
  ASSERT_TRUE(first);
  hostfs::testing::TracingSyscalls trace;
  // The tracer is declared before the installation that refers to it. Locals are destroyed in
  // reverse order, so the installation ends first.
  hostfs::ScopedSyscalls installed(trace);
  auto second = open_runtime_directory(w.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->runtime_id, first->runtime_id);
  for (const auto& c : trace.calls()) {
    // A mkdir that fails because the directory is already there is allowed on reopen. Only a
    // successful one would mean that a node was made again.
    EXPECT_FALSE(c.op == "mkdir" && c.error == 0) << c.path;  // nothing new was made
  }
}

TEST(RuntimeDirectory, RefusedLayouts) {
  // Each setup runs in a fresh workspace before its first open, and the message is compared whole,
  // so it also fixes which step reports the refusal.
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string message;
  };
  std::vector<Case> cases = {
      {"file in place of the runtime directory",
       [](const TempDir& w) { w.write(".qor-runtime", "not a directory"); },
       "open QOR runtime directory: internal QOR path is not a real directory"},
      {"link in place of the runtime directory",
       [](const TempDir& w) {
         // The link leads to a real, usable directory. An open that followed it would succeed, so
         // the refusal must come from the link itself.
         w.mkdir("elsewhere");
         w.symlink("elsewhere", ".qor-runtime");
       },
       "open QOR runtime directory: internal QOR path is not a real directory"},
      {"link in place of transactions",
       [](const TempDir& w) {
         // The target is relative to the link's own directory, so the link resolves to
         // .qor-runtime/real and is not dangling.
         w.mkdir(".qor-runtime/real");
         w.symlink("real", ".qor-runtime/transactions");
       },
       "open QOR transaction directory: internal QOR path is not a real directory"},
      {"link in place of commit.lock",
       [](const TempDir& w) {
         // The target is an empty regular file, just what a lock file looks like after a first
         // open, which leaves the link as the only reason to refuse.
         w.write(".qor-runtime/lock-target", "");
         w.symlink("lock-target", ".qor-runtime/commit.lock");
       },
       "open workspace coordination file at commit.lock: internal QOR path is not a real file"},
      {"directory in place of commit.lock",
       [](const TempDir& w) { w.mkdir(".qor-runtime/commit.lock"); },
       "open workspace coordination file at commit.lock: internal QOR path is not a real file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir w;
    c.setup(w);
    // Counted after the setup and again after the refusal, so a descriptor left open on the error
    // path shows up as a difference.
    int before = hostfs::testing::open_descriptor_count();
    auto dirs = open_runtime_directory(w.path());
    ASSERT_FALSE(dirs);
    EXPECT_EQ(dirs.error().message(), c.message);
    EXPECT_EQ(hostfs::testing::open_descriptor_count(), before);
  }
  // With no workspace at all, the failure belongs to the opening of the workspace, before any
  // runtime directory step is named.
  auto missing = open_runtime_directory("/nonexistent/qor/workspace");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open workspace capability: No such file or directory (os error 2)");
}

TEST(RuntimeDirectory, EachFailedStepIsNamed) {
  // The operation and the end of its path select the call to fail, and the errno is what that call
  // reports. Endings are used because the temporary directory's own name is not known in advance.
  struct Case {
    std::string op;
    std::string suffix;
    int error;
    std::string message;
  };
  // A failed creation of commit.lock is worded as "create", whereas a wrong node already in its
  // place is worded as "open" in RefusedLayouts. The errno reappears as a number in the text:
  // ENOSPC, for example, gives os error 28.
  std::vector<Case> cases = {
      {"mkdir", "/.qor-runtime", EACCES,
       "open QOR runtime directory: Permission denied (os error 13)"},
      {"mkdir", "/transactions", ENOSPC,
       "open QOR transaction directory: No space left on device (os error 28)"},
      {"open", "/commit.lock", EROFS,
       "create workspace coordination file at commit.lock: Read-only file system (os error 30)"},
      {"fsync", "/commit.lock", EIO,
       "sync workspace coordination file at commit.lock: Input/output error (os error 5)"},
      {"fsync", "/.qor-runtime", EIO,
       "sync QOR runtime directory: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir w;
    hostfs::testing::TracingSyscalls trace;
    trace.fail(c.op, c.suffix, c.error);
    hostfs::ScopedSyscalls installed(trace);
    int before = hostfs::testing::open_descriptor_count();
    auto dirs = open_runtime_directory(w.path());
    ASSERT_FALSE(dirs);
    EXPECT_EQ(dirs.error().message(), c.message);
    EXPECT_EQ(hostfs::testing::open_descriptor_count(), before);
  }
  // The workspace root's flush is the last step.
  TempDir w;
  hostfs::testing::TracingSyscalls trace;
  // The root has no fixed ending to name, so its whole path is given.
  trace.fail("fsync", w.path(), EIO);
  hostfs::ScopedSyscalls installed(trace);
  auto dirs = open_runtime_directory(w.path());
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error().message(), "sync workspace root: Input/output error (os error 5)");
}

// Fills 32 bytes with one value and then sets the first to 0x01, so id_of(0xab) reads 01abab... in
// hex. The uneven start would expose a reversed byte order or a dropped leading zero.
vfs::TransactionId id_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> b;
  b.fill(byte);
  b[0] = 0x01;
  return vfs::Digest::from_span(b);
}

TEST(TransactionWorkspace, CreatedOnceThenRefusedUntilRemoved) {
  TempDir w;
  auto dirs = open_runtime_directory(w.path());
  ASSERT_TRUE(dirs);
  // This is a bare descriptor number taken from dirs, so dirs stays in scope for as long as tx is
  // used.
  int tx = dirs->transactions.handle();
  vfs::TransactionId id = id_of(0xab);
  std::string name = id.to_hex();
  ASSERT_EQ(name.substr(0, 4), "01ab");

  hostfs::testing::TracingSyscalls trace;
  {
    hostfs::ScopedSyscalls installed(trace);
    auto made = create_transaction_workspace(tx, id);
    ASSERT_TRUE(made) << made.error().message();
  }
  std::string path = w / (".qor-runtime/transactions/" + name);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  auto syncs = trace.lines("fsync");
  // Creation needs just one flush, that of the transactions directory, because that is where the
  // new entry lives.
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0], "fsync " + w / ".qor-runtime/transactions");

  // A file is placed inside so that the refused second creation can be shown to leave existing
  // contents alone, which recovery depends on.
  w.write(".qor-runtime/transactions/" + name + "/plan", "kept");
  auto again = create_transaction_workspace(tx, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CommitError::Kind::WorkspaceExists);
  EXPECT_EQ(again.error().message(),
            "transaction workspace already exists for " + name + "; recovery is required");
  EXPECT_EQ(w.read(".qor-runtime/transactions/" + name + "/plan"), "kept");
}

TEST(TransactionWorkspace, RemovalTakesTheWholeTreeButNoLinkTarget) {
  TempDir w;
  auto dirs = open_runtime_directory(w.path());
  ASSERT_TRUE(dirs);
  int tx = dirs->transactions.handle();
  vfs::TransactionId id = id_of(0x42);
  ASSERT_TRUE(create_transaction_workspace(tx, id));
  std::string base = ".qor-runtime/transactions/" + id.to_hex();
  w.write("outside/keep.txt", "precious");
  w.write(base + "/plan", "p");
  // Nested and empty directories make the removal descend several levels and delete children
  // before their parents, since rmdir refuses a directory that is not empty.
  w.write(base + "/stage/a/b/c/deep", "d");
  w.mkdir(base + "/quarantine/empty");
  // One link leads to a directory and one to a file. A removal that followed the first would
  // delete keep.txt, so links have to be unlinked as entries.
  w.symlink(w / "outside", base + "/stage/link-to-outside");
  w.symlink(w / "outside/keep.txt", base + "/quarantine/link-to-file");

  hostfs::testing::TracingSyscalls trace;
  {
    hostfs::ScopedSyscalls installed(trace);
    auto removed = remove_transaction_workspace(tx, id.to_hex());
    ASSERT_TRUE(removed) << removed.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(w / base));
  EXPECT_EQ(w.read("outside/keep.txt"), "precious");
  auto calls = trace.lines();
  ASSERT_FALSE(calls.empty());
  // The parent's flush must come after the last deletion, otherwise a crash could bring the
  // workspace's entry back after success was reported.
  EXPECT_EQ(calls.back(), "fsync " + w / ".qor-runtime/transactions");

  // A workspace that is gone already counts as removed.
  EXPECT_TRUE(remove_transaction_workspace(tx, id.to_hex()));

  ASSERT_TRUE(create_transaction_workspace(tx, id));
  hostfs::testing::TracingSyscalls failing;
  // The ending is the workspace's own name, so the injected failure hits the rmdir of the
  // workspace itself. It had to be created again because the first removal succeeded.
  failing.fail("rmdir", "/" + id.to_hex(), EBUSY);
  hostfs::ScopedSyscalls installed(failing);
  auto removed = remove_transaction_workspace(tx, id.to_hex());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(),
            "remove transaction workspace: Device or resource busy (os error 16)");
}

TEST(VerifyPinnedWorkspace, RefusesAReplacedWorkspaceOrRuntimeDirectory) {
  struct Case {
    // The change is applied after the directories are pinned and before they are verified, so open
    // descriptors still refer to the original nodes while the names may lead elsewhere.
    std::string name;
    std::function<void(const TempDir&)> change;
    std::string message;  // empty: verification holds
  };
  // When the workspace is gone or is now a file, .qor-runtime cannot be reached by path either,
  // yet the expected message names the workspace. The workspace is thus judged before the runtime
  // directory.
  std::vector<Case> cases = {
      {"unchanged", [](const TempDir&) {}, ""},
      {"workspace replaced by another directory",
       [](const TempDir& w) { testing::swap_directory(w.path()); },
       "verify pinned workspace directory: workspace directory identity changed"},
      {"runtime directory replaced",
       [](const TempDir& w) { testing::swap_directory(w / ".qor-runtime"); },
       "verify pinned QOR runtime directory: protected runtime directory identity changed"},
      {"runtime directory removed",
       [](const TempDir& w) { std::filesystem::rename(w / ".qor-runtime", w / "moved-away"); },
       "verify pinned QOR runtime directory: protected runtime directory identity changed"},
      {"workspace replaced by a file",
       [](const TempDir& w) {
         std::filesystem::rename(w.path(), w.path() + ".old");
         std::ofstream(w.path()) << "x";
       },
       "verify pinned workspace directory: workspace path is no longer a real directory"},
      {"workspace replaced by a link to itself",
       [](const TempDir& w) {
         // The link leads back to the very directory that was pinned, so a stat that follows links
         // would find the same identity. Only a look at the name itself reveals the change.
         std::filesystem::rename(w.path(), w.path() + ".old");
         std::filesystem::create_directory_symlink(w.path() + ".old", w.path());
       },
       "verify pinned workspace directory: workspace path is no longer a real directory"},
      {"workspace gone",
       [](const TempDir& w) { std::filesystem::rename(w.path(), w.path() + ".old"); },
       "inspect named workspace directory: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir w;
    auto dirs = open_runtime_directory(w.path());
    ASSERT_TRUE(dirs);
    WorkspaceCapability cap = capability_of(*dirs);
    c.change(w);
    auto verified = verify_pinned_workspace(cap);
    if (c.message.empty()) {
      EXPECT_TRUE(verified) << verified.error().message();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), c.message);
    }
    // The renamed directories lie beside the workspace, not inside it, so they are deleted by
    // hand. Errors are ignored because a given case leaves only some of these paths behind.
    std::error_code ignored;
    std::filesystem::remove_all(w.path() + ".old", ignored);
    std::filesystem::remove_all(w.path() + ".swapped", ignored);
    // Clears a file or a dangling link from the workspace path so that a directory can be put
    // back. In the unchanged case the directory is not empty, so this fails harmlessly and the
    // directory stays.
    std::filesystem::remove(w.path(), ignored);
    std::filesystem::create_directory(w.path(), ignored);
  }
}

}  // namespace
}  // namespace qor::commit
