// The policy over what real overlay runs leave behind: the diff computed from the overlay, its
// effect log and the snapshot's node count, as the engine hands them over after a run.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qor/policy/policy.hpp"
#include "qor/vfs/vfs.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "vfs/support/temp_workspace.hpp"

namespace qor::policy {
namespace {

using vfs::testing::MemoryBlobStore;
using vfs::testing::TempWorkspace;
using R = RiskFlag;

vfs::VPath p(std::string_view text) { return vfs::VPath::parse(text).value(); }
// The span does not own its bytes, so the text must outlive the call it is passed to; the tests
// pass string literals, which do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Base tree: notes.txt ("hello"), run.sh (0755, "echo"), data/a, data/b ("x", "yy").
class OverlayRunTest : public ::testing::Test {
 protected:
  // The order matters: the snapshot sees only files written before the capture, and the overlay
  // needs a finished snapshot. The tree has five nodes, counting the data folder, and the root
  // makes six.
  void SetUp() override {
    ws.write("notes.txt", "hello");
    ws.write("run.sh", "echo", 0755);
    ws.write("data/a", "x");
    ws.write("data/b", "yy");
    snap = ws.capture(store);
    overlay.emplace(snap);
  }
  vfs::Overlay& o() { return *overlay; }

  // Computes the diff anew on each call, so a test can judge again after changing the policy or
  // the refusals. A failed diff is recorded with ADD_FAILURE because the ASSERT macros cannot be
  // used in a function that returns a value.
  PolicyEvaluation judge(const std::vector<ProtectedAccess>& refused = {}) {
    auto diff = vfs::compute_canonical_diff(*overlay);
    if (!diff) {
      ADD_FAILURE() << diff.error().message();
      return {};
    }
    return evaluate_policy(policy, {*diff, overlay->effects(), refused, snap->node_count()});
  }

  Policy policy = builtin_policy_thresholds();
  TempWorkspace ws;
  std::shared_ptr<MemoryBlobStore> store = std::make_shared<MemoryBlobStore>();
  vfs::SharedSnapshot snap;
  // Optional because it can only be built once SetUp has captured the snapshot. Being declared
  // last, it is destroyed before the snapshot, store and workspace.
  std::optional<vfs::Overlay> overlay;
};

TEST_F(OverlayRunTest, ReadOnlyRunIsApprovedUnlessAnAccessWasRefused) {
  ASSERT_TRUE(o().read_file(p("notes.txt")).has_value());
  ASSERT_TRUE(o().list_directory(p("data")).has_value());
  PolicyEvaluation e = judge();
  EXPECT_EQ(e.decision, PolicyDecision::auto_approved());
  EXPECT_EQ(e.metrics, ChangeMetrics{});

  const ProtectedAccess refused{".env", "**/.env", AccessKind::ContentRead};
  // The refusal is handed in by the test; the overlay and its effects are the same as in the
  // approved case.
  EXPECT_EQ(judge({refused}).decision,
            PolicyDecision::denied_access(DenyReason::ProtectedAccessAttempt, refused));
}

TEST_F(OverlayRunTest, RenameIsADeleteACreateAndOneRenameEffect) {
  ASSERT_TRUE(o().rename(p("notes.txt"), p("moved.txt")).has_value());
  PolicyEvaluation e = judge();
  EXPECT_EQ(e.decision, PolicyDecision::pending_approval({R::Deletion, R::Rename}));
  EXPECT_EQ(e.metrics.touched_paths, 2u);
  EXPECT_EQ(e.metrics.created_paths, 1u);
  EXPECT_EQ(e.metrics.deleted_paths, 1u);
  EXPECT_EQ(e.metrics.renamed_paths, 1u);
  // The 5 bytes of "hello" count once for the deleted path and once for the created one.
  EXPECT_EQ(e.metrics.changed_bytes, 10u);
  // One of the five base nodes besides the root.
  EXPECT_EQ(snap->node_count(), 6u);
  EXPECT_EQ(e.metrics.delete_ratio_bps, 2000);
}

TEST_F(OverlayRunTest, RewritingAnExecutableKeepsItsModeAndNeedsNoReview) {
  ASSERT_TRUE(o().write_file(p("run.sh"), bytes_of("echo hi")).has_value());
  PolicyEvaluation e = judge();
  EXPECT_EQ(e.decision, PolicyDecision::auto_approved());
  EXPECT_EQ(e.metrics.modified_paths, 1u);
  // "echo" has 4 bytes and "echo hi" has 7. The file keeps its execute bits across the write, so
  // it is executable on both sides and no flag is raised.
  EXPECT_EQ(e.metrics.changed_bytes, 4u + 7u);
  EXPECT_EQ(e.metrics.executable_changes, 0u);
}

TEST_F(OverlayRunTest, WritingASecretIsAProtectedMutation) {
  ASSERT_TRUE(o().write_file(p("notes.txt"), bytes_of("changed")).has_value());
  // No such file exists in the base, so the access reported is Create. The ordinary edit before it
  // does not alter the outcome.
  ASSERT_TRUE(o().write_file(p(".env"), bytes_of("TOKEN=1")).has_value());
  EXPECT_EQ(judge().decision,
            PolicyDecision::denied_access(DenyReason::ProtectedMutation,
                                          {".env", "**/.env", AccessKind::Create}));
}

TEST_F(OverlayRunTest, RemovingATreeCountsEveryRemovedNode) {
  ASSERT_TRUE(o().remove_tree(p("data")).has_value());
  PolicyEvaluation e = judge();
  EXPECT_EQ(e.metrics.deleted_paths, 3u);  // data, data/a, data/b
  // Three of the five nodes besides the root are gone, which is 6000 bps and below Balanced's
  // limit of 7500.
  EXPECT_EQ(e.metrics.delete_ratio_bps, 6000);
  EXPECT_EQ(e.metrics.executable_changes, 0u) << "a directory's execute bits run nothing";
  EXPECT_EQ(e.decision, PolicyDecision::pending_approval({R::Deletion}));
}

TEST_F(OverlayRunTest, CreatingAPackageFolderNeedsNoReview) {
  ASSERT_TRUE(o().mkdir(p("pkg"), 0755).has_value());
  ASSERT_TRUE(o().mkdir(p("pkg/sub"), 0777).has_value());
  // An empty new file is no emptied file: it had no bytes to lose, so no deletion flag appears.
  ASSERT_TRUE(o().write_file(p("pkg/__init__.py"), bytes_of("")).has_value());
  for (PolicyProfile profile :
       {PolicyProfile::Balanced, PolicyProfile::Strict, PolicyProfile::Paranoid}) {
    // judge() reads this member, so the same overlay is judged under each profile in turn. The
    // fixture is rebuilt for each test, so the swap does not carry over.
    policy = policy_for_profile(profile);
    PolicyEvaluation e = judge();
    EXPECT_EQ(e.decision, PolicyDecision::auto_approved()) << profile_name(profile);
    EXPECT_EQ(e.metrics.created_paths, 3u);
    EXPECT_EQ(e.metrics.executable_changes, 0u);
  }
}

}  // namespace
}  // namespace qor::policy
