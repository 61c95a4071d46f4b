// A runtime's data directory over many requests: blobs of runs that can never commit are
// reclaimed while a pending transaction keeps all of its own; terminal records past a small
// retention are dropped and the store levels off while every new request still commits; a change
// that would leave a workspace no later request could capture is denied; start-up removes the
// temporary files of killed writers and counts them as cleaned.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/execute_world.hpp"

namespace qor::engine::testing {
namespace {

namespace fs = std::filesystem;

// Adds up file lengths, not disk blocks, and leaves directories out, so empty directories that
// remain after a cleanup do not count.
std::uint64_t bytes_below(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Deletes one file (a pending approval under the balanced profile) and writes another.
constexpr const char* kPendingProgram =
    "import os\nos.remove('victim.txt')\nqor_write('kept.txt', 'kept by a pending run\\n')\n";

// Ending the text with n gives each run different content, so no two runs can share a blob. With
// bytes = 4 MiB - 16, n = 99 gives 4194290 bytes, still under 4 MiB (4194304).
std::string big_write(int n, std::size_t bytes) {
  return "qor_write('big.bin', 'x' * " + std::to_string(bytes) + " + '" + std::to_string(n) +
         "')\n";
}

TEST(StoreLifecycle, BlobsOfDeniedAndDiscardedRunsAreReclaimedAndAPendingRunKeepsItsOwn) {
  Workspace ws;
  ws.write("victim.txt", "victim\n");
  ws.write("other.txt", "other\n");
  ws.write("third.txt", "third\n");
  auto core = open_core(ws, Engine::InProcess);
  ASSERT_TRUE(core);
  auto pending = core->execute(request(kPendingProgram));
  ASSERT_TRUE(pending) << failure_of(pending);
  ASSERT_EQ(pending->state, store::TransactionState::PendingApproval);
  const std::string blobs = ws.at(".qor-runtime/data/blobs");
  // Measured once the pending run has stored its blobs, so the limits below bound only what later
  // runs add.
  const std::uint64_t before = bytes_below(blobs);

  // These runs write about 400 MiB in total, yet growth must stay under 1 MiB: a single blob left
  // behind would fail the check. The write precedes the denied part of the program.
  for (int n = 0; n < 100; ++n) {
    auto denied = core->execute(request(big_write(n, (4 << 20) - 16) + kDeniedProgram));
    ASSERT_TRUE(denied) << failure_of(denied);
    ASSERT_EQ(denied->state, store::TransactionState::Denied);
  }
  EXPECT_LT(bytes_below(blobs), before + (1 << 20));
  // An auto-approved preview is not denied, so its blobs become garbage only through the discard;
  // six of them would otherwise leave about 24 MiB.
  for (int n = 0; n < 6; ++n) {
    auto preview = core->execute(request(big_write(n, (4 << 20) - 16)));
    ASSERT_TRUE(preview) << failure_of(preview);
    ASSERT_EQ(preview->state, store::TransactionState::AutoApproved);
    ASSERT_TRUE(core->discard_preview(preview->transaction));
  }
  EXPECT_LT(bytes_below(blobs), before + (1 << 20));

  // Everything the pending transaction needs is still there: it approves and commits.
  ASSERT_TRUE(core->load_pending_artifact(pending->transaction));
  // The approval is issued at 1 and expires at 2000, so the commit at 1000 falls inside it.
  ASSERT_TRUE(core->approve(pending->transaction, vfs::blake3_digest("reviewer"), 1, 2000));
  auto committed = core->commit(pending->transaction, 1000);
  ASSERT_TRUE(committed) << failure_of(committed);
  EXPECT_FALSE(ws.exists("victim.txt"));
  EXPECT_TRUE(ws.exists("kept.txt"));

  // A reopened runtime's start-up pass leaves no more than the request's own.
  core.reset();
  auto reopened = open_core(ws, Engine::InProcess);
  ASSERT_TRUE(reopened);
  // 64 KiB is far below one large write, so even one unreclaimed blob from the loops would show.
  EXPECT_LT(bytes_below(blobs), 1u << 16);
}

TEST(StoreLifecycle, WithASmallRetentionTheStoreLevelsOffAndEveryRequestStillCommits) {
  Workspace ws;
  // The pending transaction works in "sub", the commits in "other": they never conflict.
  fs::create_directories(ws.at("sub"));
  fs::create_directories(ws.at("other"));
  ws.write("sub/victim.txt", "victim\n");
  ws.write("sub/second.txt", "second\n");
  ws.write("sub/third.txt", "third\n");
  ws.write("other/counter.txt", "start\n");
  RuntimeConfig config = config_for(ws, Engine::InProcess);
  // The first number is the count of finished records to keep; the loop makes ten times as many
  // commits, so old records have to be dropped along the way.
  config.retention = store::Retention{100, 0};
  auto core = open_core(config);
  ASSERT_TRUE(core);
  auto pending = core->execute(
      request("import os\nos.remove('sub/victim.txt')\nqor_write('sub/kept.txt', 'kept\\n')\n"));
  ASSERT_TRUE(pending) << failure_of(pending);
  ASSERT_EQ(pending->state, store::TransactionState::PendingApproval);

  const std::string runtime = ws.at(".qor-runtime");
  std::uint64_t largest_early = 0;
  std::uint64_t largest_late = 0;
  // Every round adds one committed transaction and one discarded preview, then measures the whole
  // runtime directory, so leftovers of either kind would pile up.
  for (int n = 0; n < 1000; ++n) {
    auto committed = core->execute(
        request("qor_write('other/counter.txt', '" + std::to_string(n) + "\\n')\n", RunMode::Auto));
    ASSERT_TRUE(committed) << n << ": " << failure_of(committed);
    ASSERT_EQ(committed->state, store::TransactionState::Committed) << n;
    auto preview = core->execute(
        request("qor_write('other/preview.txt', '" + std::to_string(n) + "' * 1000)\n"));
    ASSERT_TRUE(preview) << failure_of(preview);
    ASSERT_TRUE(core->discard_preview(preview->transaction));
    const std::uint64_t size = bytes_below(runtime);
    // The first 200 rounds already run past the 100 retained records, so their peak is a fair
    // level to hold the other 800 to.
    if (n < 200) {
      largest_early = std::max(largest_early, size);
    } else {
      largest_late = std::max(largest_late, size);
    }
  }
  // One fifth of slack: an early peak of 1000000 bytes allows 1200000 later. Steady growth would
  // end near five times the early peak.
  EXPECT_LE(largest_late, largest_early + largest_early / 5)
      << largest_early << " then " << largest_late;
  std::uint64_t records = 0;
  // The step is used only to look at the records: it counts them and returns a default outcome.
  ASSERT_TRUE(core->store().run_step([&](const auto& all) {
    records = all.size();
    return store::StoreStepOutcome{};
  }));
  EXPECT_LE(records, 101u + 100u);

  // The pending transaction is older than all 1000 commits, so this works only if retention passes
  // over records that are not finished.
  ASSERT_TRUE(core->approve(pending->transaction, vfs::blake3_digest("reviewer"), 1, 2000));
  auto committed = core->commit(pending->transaction, 1000);
  ASSERT_TRUE(committed) << failure_of(committed);
  EXPECT_FALSE(ws.exists("sub/victim.txt"));
  EXPECT_TRUE(ws.exists("sub/kept.txt"));
}

TEST(StoreLifecycle, AChangeNoLaterRequestCouldCaptureIsDenied) {
  struct Case {
    const char* name;
    std::string program;
    std::uint64_t limit;
    std::uint64_t observed;
  } cases[] = {
      {"depth", "import os\nos.makedirs('x/' * 131)\n", 128, 131},
      {"nodes", "for i in range(60):\n    qor_write('f' + str(i), '')\n", 50, 61},
      {"bytes", "qor_write('big', 'x' * 2000)\n", 1000, 2000},
  };
  // Each program goes just past one limit: 131 nested directories against 128, 60 files plus the
  // root making 61 nodes against 50, and 2000 bytes against 1000. The depth case sets nothing in
  // the configuration, so it meets the default limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    RuntimeConfig config = config_for(ws, Engine::InProcess);
    if (std::string_view(c.name) == "nodes") config.max_snapshot_nodes = c.limit;
    if (std::string_view(c.name) == "bytes") config.max_snapshot_file_bytes = c.limit;
    auto core = open_core(config);
    ASSERT_TRUE(core);
    auto denied = core->execute(request(c.program, RunMode::Auto));
    // A denial is a successful call whose result has state Denied, so the call is checked first
    // and the state and reason after it.
    ASSERT_TRUE(denied) << failure_of(denied);
    EXPECT_EQ(denied->state, store::TransactionState::Denied);
    ASSERT_TRUE(denied->deny_reason);
    EXPECT_EQ(policy::deny_reason_text(*denied->deny_reason), "capture_limit");
    // The workspace is untouched and the next request runs.
    auto next = core->execute(request("qor_write('ok.txt', 'ok')\n", RunMode::Auto));
    ASSERT_TRUE(next) << failure_of(next);
    EXPECT_EQ(next->state, store::TransactionState::Committed);
  }
}

TEST(StoreLifecycle, StartupRemovesTemporaryFilesOfKilledWritersAndCountsThem) {
  Workspace ws;
  { ASSERT_TRUE(open_core(ws, Engine::InProcess)); }
  // The child exits at once and is reaped, which leaves a process id that no longer belongs to a
  // running writer. Without the wait it would remain a zombie and could still look alive.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string blobs = ws.at(".qor-runtime/data/blobs");
  fs::create_directories(blobs + "/ab");
  // One file lies directly in the blob directory and one in a subdirectory, so the clean-up has to
  // look in both places.
  for (const std::string& p : {blobs + "/.qor-blob-" + std::to_string(gone) + "-7.tmp",
                               blobs + "/ab/.qor-blob-" + std::to_string(gone) + "-8.tmp"}) {
    std::ofstream(p) << std::string(1 << 20, 'p');
  }
  auto core = open_core(ws, Engine::InProcess);
  ASSERT_TRUE(core);
  // Nothing else in this workspace needs recovery, so the count is exactly the two planted files.
  EXPECT_EQ(core->startup_recovery().cleaned, 2u);
  for (const auto& e : fs::recursive_directory_iterator(blobs)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qor::engine::testing
