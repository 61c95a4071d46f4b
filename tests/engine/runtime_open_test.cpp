// Opening runtime cores on real trees: the layout a fresh workspace gets and keeps, where a
// caller-named data directory may and may not be, and what the open delegates to the stores.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "engine/artifact_fixtures.hpp"
#include "engine/pending_world.hpp"
#include "engine/runtime_world.hpp"

namespace qor::engine {
namespace {

using testing::inode_of;
using testing::open_failure;
using testing::TempDir;
using testing::trusted_config;
using testing::workspace_config;
namespace fs = std::filesystem;

// "true" or "false" for whether a preview was forgotten, else the failure's text.
std::string discard(RuntimeCore& core, const vfs::TransactionId& id) {
  auto forgot = core.discard_preview(id);
  if (!forgot) return forgot.error().display();
  return *forgot ? "true" : "false";
}

// Uses lstat, so a symbolic link answers false even when its target is a directory; a missing path
// answers false too.
bool is_real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Inode numbers recorded during the first open are compared after that core is gone and two more
// have opened, so a directory that was deleted and made again under the same name would be
// noticed.
TEST(RuntimeOpen, FreshWorkspaceGetsItsRuntimeDirectoryAndReusesIt) {
  TempDir tmp;
  tmp.write("ws/a.txt", "a");
  const std::string ws = tmp / "ws";
  const std::vector<std::string> layout{".qor-runtime", ".qor-runtime/transactions",
                                        ".qor-runtime/data", ".qor-runtime/data/blobs"};
  std::map<std::string, ino_t> first;
  {
    // This core lives only to the end of the inner block, which makes the next open a true reopen.
    // The two cores after the block overlap: `again` is still alive when `beside` opens, so an
    // open must not need the workspace to itself.
    auto core = RuntimeCore::open(workspace_config(ws));
    ASSERT_TRUE(core) << core.error().display();
    for (const std::string& rel : layout) {
      EXPECT_TRUE(is_real_directory(ws + "/" + rel)) << rel;
      first[rel] = inode_of(ws + "/" + rel);
    }
    // The lock is a regular file with no content; its inode must survive reopening, since
    // processes locking different files under one name would not exclude each other.
    struct stat lock {};
    ASSERT_EQ(::lstat((ws + "/.qor-runtime/commit.lock").c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_size, 0);
    first["commit.lock"] = lock.st_ino;
    // A default-constructed report equals one in which nothing was rolled back, finalized, cleaned
    // or left in conflict.
    EXPECT_EQ((*core)->startup_recovery(), commit::RecoveryReport{});
    EXPECT_EQ((*core)->capability().directories.workspace_path, ws);
    EXPECT_EQ((*core)->blob_store_path(), ws + "/.qor-runtime/data/blobs");
    EXPECT_EQ((*core)->worker_host(), nullptr);
  }
  // Reopened, and opened twice at once: the same nodes, nothing replaced.
  auto again = RuntimeCore::open(workspace_config(ws));
  ASSERT_TRUE(again) << again.error().display();
  auto beside = RuntimeCore::open(workspace_config(ws));
  ASSERT_TRUE(beside) << beside.error().display();
  for (const std::string& rel : layout) EXPECT_EQ(inode_of(ws + "/" + rel), first[rel]) << rel;
  EXPECT_EQ(inode_of(ws + "/.qor-runtime/commit.lock"), first["commit.lock"]);
  EXPECT_EQ(tmp.read("ws/a.txt"), "a");
}

TEST(RuntimeOpen, DataDirectoryOverlappingTheWorkspaceIsRefusedBeforeAnythingIsCreated) {
  TempDir tmp;
  tmp.mkdir("ws/sub");
  tmp.mkdir("out");
  // The link's own name lies outside the workspace but it leads to ws/sub, so comparing path texts
  // alone would accept the last two rows.
  tmp.symlink(tmp / "ws/sub", "out/into-ws");
  const std::string ws = tmp / "ws";
  // Three names below the root, four ".." components.
  const std::string too_many_dotdots = ws + "/../../../../data";
  struct Row {
    const char* name;
    std::string data;
  };
  // For a workspace three names deep such as /t/u/ws, the third ".." reaches the root and the
  // fourth has nothing left to remove. The row still expects the overlap refusal, not an open at
  // /data.
  const std::vector<Row> rows{
      {"equal", ws},
      {"inside", ws + "/data"},
      {"inside, missing parents", ws + "/x/y/data"},
      {"containing", tmp.path()},
      {"/ws/../ws/data", ws + "/../ws/data"},
      {"one .. too many", too_many_dotdots},
      {"a link outside pointing in", tmp / "out/into-ws"},
      {"missing below a link pointing in", tmp / "out/into-ws/data"},
  };
  for (const Row& row : rows) {
    // The message repeats the data path as the caller wrote it: ws/../ws/data appears with its
    // "..", and a link appears by its own name rather than its target.
    EXPECT_EQ(open_failure(trusted_config(ws, row.data)),
              "trusted data directory " + row.data + " must be disjoint from workspace " + ws)
        << row.name;
    // open_failure keeps only the text of an error, so a second open is needed to see its kind.
    auto kind = RuntimeCore::open(trusted_config(ws, row.data));
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().kind(), NativeErrorKind::DataDirectoryOverlap) << row.name;
  }
  // These are the names the rows could have left behind: the runtime directory itself, "data" and
  // "x" for the rows inside, and sub/data for the one reached through the link.
  EXPECT_FALSE(fs::exists(ws + "/.qor-runtime"));
  EXPECT_FALSE(fs::exists(ws + "/data"));
  EXPECT_FALSE(fs::exists(ws + "/x"));
  EXPECT_FALSE(fs::exists(ws + "/sub/data"));
}

TEST(RuntimeOpen, DisjointDataDirectoriesOpen) {
  TempDir tmp;
  tmp.mkdir("srv/ws");
  tmp.mkdir("elsewhere");
  tmp.symlink(tmp / "elsewhere", "srv/link");
  const std::string ws = tmp / "srv/ws";
  struct Row {
    const char* name;
    std::string data;
    std::string created;  // the real directory that holds the store afterwards
  };
  // "srv/ws" is a string prefix of "srv/ws-data" without containing it, so the overlap check has
  // to compare whole path components. In the last row a link in the middle of the path is accepted
  // because it leads outside the workspace, and the store is created in the link's target.
  const std::vector<Row> rows{
      {"a sibling sharing a name prefix", tmp / "srv/ws-data", tmp / "srv/ws-data"},
      {"missing parents", tmp / "srv/a/b/c", tmp / "srv/a/b/c"},
      {"missing below a link outside", tmp / "srv/link/data", tmp / "elsewhere/data"},
  };
  for (const Row& row : rows) {
    auto core = RuntimeCore::open(trusted_config(ws, row.data));
    ASSERT_TRUE(core) << row.name << ": " << core.error().display();
    EXPECT_TRUE(is_real_directory(row.created + "/blobs")) << row.name;
    // The reported path is the resolved one: srv/link/data comes back as elsewhere/data/blobs.
    EXPECT_EQ((*core)->blob_store_path(), row.created + "/blobs") << row.name;
    EXPECT_TRUE(is_real_directory(ws + "/.qor-runtime/transactions")) << row.name;
    // Only the data moves to the caller's directory. Transactions stay in the workspace, and the
    // default data directory is not created beside them.
    EXPECT_FALSE(fs::exists(ws + "/.qor-runtime/data")) << row.name;
  }
}

// Here the link is the last component of the data directory and is refused even though its target
// is disjoint from the workspace; a link higher up the path is accepted in the test above.
TEST(RuntimeOpen, ALinkedDataDirectoryIsNeverFollowed) {
  TempDir tmp;
  tmp.mkdir("ws");
  tmp.mkdir("real");
  tmp.symlink(tmp / "real", "data");
  tmp.write("file", "x");
  const std::string ws = tmp / "ws";
  EXPECT_EQ(open_failure(trusted_config(ws, tmp / "data")),
            "verify trusted data directory at " + (tmp / "data") +
                ": internal QOR path is not a real directory");
  // With a trailing slash the name would resolve through the link; it is looked at without it.
  EXPECT_EQ(open_failure(trusted_config(ws, tmp / "data/")),
            "verify trusted data directory at " + (tmp / "data") +
                ": internal QOR path is not a real directory");
  // A regular file fails at the create step with ENOTDIR (20), while the link gets as far as the
  // verify step, so the two messages start differently.
  EXPECT_EQ(
      open_failure(trusted_config(ws, tmp / "file")),
      "create trusted data directory at " + (tmp / "file") + ": Not a directory (os error 20)");
  // Had any of the refused opens followed the link, its blob directory would have appeared in the
  // target.
  EXPECT_FALSE(fs::exists(tmp / "real/blobs"));
  auto kind = RuntimeCore::open(trusted_config(ws, tmp / "data"));
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().kind(), NativeErrorKind::Io);
}

TEST(RuntimeOpen, FailuresOfTheDefaultLayoutAreCommitFailures) {
  TempDir tmp;
  tmp.mkdir("ws");
  tmp.write("ws/.qor-runtime", "not a directory");
  tmp.mkdir("linked/.qor-runtime");
  tmp.mkdir("outside");
  tmp.symlink(tmp / "outside", "linked/.qor-runtime/data");
  struct Row {
    std::string workspace;
    std::string text;
  };
  // Each row stops one level deeper: the workspace is missing, then .qor-runtime is a file, then
  // .qor-runtime is real but the data directory in it is a link. All three carry kind Commit,
  // whereas the caller-named directory above fails with kind Io.
  const std::vector<Row> rows{
      {tmp / "missing",
       "canonicalize workspace capability: No such file or directory (os "
       "error 2)"},
      {tmp / "ws",
       "open QOR runtime directory: internal QOR path is not a real "
       "directory"},
      {tmp / "linked", "open protected data directory at " + (tmp / "linked/.qor-runtime/data") +
                           ": internal QOR path is not a real directory"},
  };
  for (const Row& row : rows) {
    auto core = RuntimeCore::open(workspace_config(row.workspace));
    ASSERT_FALSE(core) << row.workspace;
    EXPECT_EQ(core.error().kind(), NativeErrorKind::Commit) << row.workspace;
    EXPECT_EQ(core.error().display(), row.text);
  }
  EXPECT_FALSE(fs::exists(tmp / "outside/blobs"));
}

TEST(RuntimeOpen, StoreLimitsComeFromTheConfiguration) {
  TempDir tmp;
  tmp.mkdir("ws");
  RuntimeConfig config = workspace_config(tmp / "ws");
  // The workspace is otherwise valid, so the zero record limit is what the store refuses, and the
  // error keeps the store's kind.
  config.max_store_records = 0;
  auto core = RuntimeCore::open(config);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), NativeErrorKind::Store);
}

TEST(RuntimeOpen, ARecoveryPassThatFailsIsKindTwo) {
  TempDir tmp;
  tmp.mkdir("ws");
  const std::string ws = tmp / "ws";
  // The core has to be open before the broken transaction is planted, because opening runs a
  // recovery pass of its own and would fail with the same text, as open_failure shows below.
  auto core = RuntimeCore::open(workspace_config(ws));
  ASSERT_TRUE(core) << core.error().display();
  // A durable journal without a plan: no pass can decide anything about it.
  tmp.write("ws/.qor-runtime/transactions/" + std::string(64, 'a') + "/journal", "QORLOG01");
  const std::string text = "open durable commit plan: No such file or directory (os error 2)";
  // A pass that cannot read a transaction returns an error instead of a report, unlike a conflict,
  // which is listed in the report.
  auto pass = (*core)->recover();
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().kind(), NativeErrorKind::Commit);
  EXPECT_EQ(pass.error().display(), text);
  EXPECT_EQ(open_failure(workspace_config(ws)), text);
  // Once the bad directory is gone the same core recovers normally, so a failed pass leaves no
  // lasting error in it.
  fs::remove_all(ws + "/.qor-runtime/transactions/" + std::string(64, 'a'));
  auto clean = (*core)->recover();
  ASSERT_TRUE(clean) << clean.error().display();
  EXPECT_EQ(*clean, commit::RecoveryReport{});
}

TEST(RuntimeOpen, TheCoreDelegatesToItsPreviewsAndStores) {
  TempDir tmp;
  tmp.mkdir("ws");
  auto opened = RuntimeCore::open(workspace_config(tmp / "ws"));
  ASSERT_TRUE(opened) << opened.error().display();
  RuntimeCore& core = **opened;
  // The artifact is built once for its id and size and again for the insert; both calls must yield
  // the same transaction id, or the lookups below would miss.
  const PendingArtifact a = testing::preview(1, "kept");
  const vfs::TransactionId id = a.transaction_id();

  auto unknown = core.load_pending_artifact(id);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown transaction: " + id.to_hex());
  EXPECT_EQ(discard(core, id), "false");

  ASSERT_TRUE(core.previews().insert(testing::preview(1, "kept"), testing::encoded_size(a)));
  EXPECT_EQ(core.load_pending_artifact(id)->stdout_text, "kept");
  ASSERT_TRUE(core.set_preview_state(id, store::TransactionState::Approved));
  EXPECT_EQ(core.load_pending_artifact(id)->state, store::TransactionState::Approved);
  ASSERT_TRUE(core.set_preview_state(id, store::TransactionState::AutoApproved));
  // The caller supplies the state shown in the view. The preview is AutoApproved here and the
  // stored record is still AutoApproved further down, so asking for Committed changes neither.
  auto view = core.pending_artifact_view(id, store::TransactionState::Committed);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->stdout_text, "kept");
  EXPECT_EQ(view->state, store::TransactionState::Committed);

  // The commit driver's seam forgets the preview; a second discard finds nothing.
  ASSERT_TRUE(core.prepare_commit(id));
  // The preview's last state has reached the durable record. Preparing has to come before the
  // discard, otherwise the later load would find the artifact nowhere.
  EXPECT_EQ(core.store().get(id)->state, store::TransactionState::AutoApproved);
  ASSERT_TRUE(core.commit_preview_seam().discard_preview(id));
  EXPECT_EQ(core.previews().usage()->entries, 0u);
  EXPECT_EQ(discard(core, id), "false");
  // Durable now: loaded from the store and blob store of this core.
  EXPECT_EQ(core.load_pending_artifact(id)->stdout_text, "kept");

  // Expiry must be strictly later than issuance: 5 and 5 fails that check, while 5 and 6 passes it
  // and is then refused by the store.
  auto approval = core.approve(id, vfs::Digest{}, 5, 5);
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().display(), "approval expiry 5 must follow issuance 5");
  approval = core.approve(id, vfs::Digest{}, 5, 6);
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().kind(), NativeErrorKind::Store);

  ASSERT_TRUE(core.previews().insert(testing::preview(2), testing::encoded_size(a)));
  EXPECT_EQ(discard(core, testing::preview(2).transaction_id()), "true");
}

TEST(RuntimeOpen, AbsolutePathsKeepDotDotAndDropWhatCouldFollowALink) {
  const std::string cwd = fs::current_path().string();
  struct Row {
    std::string in;
    std::string out;
  };
  // ".." stays because folding a/../b to b would be wrong if a were a link. A trailing slash or
  // "/." goes because it would make a lookup follow a link in the last component. Exactly two
  // leading slashes are kept, as POSIX lets them have a special meaning; three collapse to one.
  const std::vector<Row> rows{
      {"a/./b", cwd + "/a/b"},
      {"./a", cwd + "/a"},
      {".", cwd},
      {"a/../b", cwd + "/a/../b"},
      {"/x//y/", "/x/y"},
      {"/x/y/.", "/x/y"},
      {"//x", "//x"},
      {"///x", "/x"},
      {"/", "/"},
  };
  for (const Row& row : rows) {
    auto out = absolute_path_text(row.in);
    ASSERT_TRUE(out) << row.in;
    EXPECT_EQ(*out, row.out) << row.in;
  }
  // Empty input is an error and does not mean the current directory, which has to be written as
  // ".".
  auto empty = absolute_path_text("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "cannot make an empty path absolute");
}

TEST(RuntimeOpen, TheSetAsideFlagIsNotDigested) {
  RuntimeConfig config;
  const vfs::Digest engine = vfs::blake3_digest(std::string_view("engine"));
  const std::string payload = runtime_config_payload(config, engine);
  // The payload was taken before this change with the same engine digest, so the flag is the only
  // difference between the two calls.
  config.set_aside_conflicts = true;
  EXPECT_EQ(runtime_config_payload(config, engine), payload);
}

}  // namespace
}  // namespace qor::engine
