// Where a request's outcome is left, by decision and mode, in process and through the real
// worker: a denied transaction as a record alone, an auto-approved preview in the preview map
// only, a pending approval as a durable artifact with its record; in automatic mode an
// auto-approved transaction is committed at once, unless a commit hook of scope ALL_REQUESTS
// must decide it first.

#include "engine/execute_world.hpp"

namespace qor::engine::testing {
namespace {

using store::TransactionState;

// Each TEST_P below runs once per engine with the same expectations, so the two engines must leave
// the same outcome behind.
class Outcome : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, Outcome, ::testing::Values(Engine::InProcess, Engine::Worker),
                         [](const auto& info) { return engine_name(info.param); });

// Gives the tests one file to change, one to delete and one below .git that must stay as it is.
void seed(const Workspace& ws) {
  ws.write("a.txt", "alpha\n");
  ws.write("old.txt", "old contents\n");
  ws.write(".git/config", "[core]\n");
}

// The durable artifact a record names, decoded.
PendingArtifact durable_artifact(RuntimeCore& core, const store::TransactionRecord& record) {
  // ASSERT macros can't be used in a function that returns a value, so the missing artifact is
  // recorded as a failure and an empty one is returned.
  EXPECT_TRUE(record.artifact);
  if (!record.artifact) return {};
  // The largest possible limit, so the read is never cut short by a size cap; the decoder applies
  // the configured artifact limits.
  auto bytes = core.blobs().read(*record.artifact, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(bytes);
  auto artifact = decode_pending_artifact(*bytes, core.config().artifact_limits);
  EXPECT_TRUE(artifact) << (artifact ? "" : artifact.error().display());
  return artifact ? std::move(*artifact) : PendingArtifact{};
}

TEST_P(Outcome, ADeniedTransactionLeavesItsRecordOnly) {
  Workspace ws;
  seed(ws);
  auto core = open_core(ws, GetParam());
  ASSERT_TRUE(core);
  auto ran = core->execute(request(kDeniedProgram));
  // A denial is a successful run with a Denied state, not an error from execute.
  ASSERT_TRUE(ran) << failure_of(ran);
  EXPECT_EQ(ran->state, TransactionState::Denied);
  EXPECT_EQ(ran->decision, policy::DecisionKind::Denied);
  // The bridge refused the write: a protected access attempt.
  EXPECT_EQ(ran->deny_reason, policy::DenyReason::ProtectedAccessAttempt);
  EXPECT_EQ(ran->counters.denied_accesses, 1u);
  auto record = core->store().get(ran->transaction);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, TransactionState::Denied);
  // The record still names the snapshot the request ran against, though it has no artifact.
  EXPECT_EQ(record->base_snapshot, ran->base_snapshot);
  EXPECT_FALSE(record->artifact);
  // There is no artifact to load, and the failure says why: the transaction was denied.
  auto load = core->load_pending_artifact(ran->transaction);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind(), NativeErrorKind::TransactionDenied);
  // A denied request takes up no place in the preview map either.
  EXPECT_EQ(core->previews().usage()->entries, 0u);
  EXPECT_EQ(ws.read(".git/config"), "[core]\n");
}

TEST_P(Outcome, AnAutoApprovedPreviewLivesInTheMapOnly) {
  Workspace ws;
  seed(ws);
  auto core = open_core(ws, GetParam());
  ASSERT_TRUE(core);
  auto ran = core->execute(
      request("qor_write('new.txt', 'fresh')\n'done'\n", RunMode::Preview, ReceiptDetail::Full));
  ASSERT_TRUE(ran) << failure_of(ran);
  EXPECT_EQ(ran->state, TransactionState::AutoApproved);
  // The result is the value of the program's last expression.
  EXPECT_EQ(ran->result, interp::PlumoObject::str("done"));
  // The change is listed because a full receipt was asked for; the count below is given in either
  // form.
  ASSERT_EQ(ran->changes.size(), 1u);
  EXPECT_EQ(ran->changes[0].path.str(), "new.txt");
  EXPECT_EQ(ran->changed_paths, 1u);
  EXPECT_FALSE(ran->commit);
  EXPECT_EQ(ran->timings.commit, 0u);
  // The store knows nothing of this transaction, so the preview map is the only place it can be
  // loaded from.
  EXPECT_FALSE(has_record(*core, ran->transaction));
  EXPECT_EQ(core->previews().usage()->entries, 1u);
  // The artifact was encoded for its size only: no blob holds it.
  auto artifact = core->load_pending_artifact(ran->transaction);
  ASSERT_TRUE(artifact) << failure_of(artifact);
  // Encoded again here to learn the digest under which a blob would have been stored and the size
  // the map should have charged.
  auto bytes = encode_pending_artifact(*artifact, core->config().artifact_limits);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(core->blobs().size(vfs::blake3_digest(*bytes)));
  EXPECT_EQ(core->previews().usage()->bytes, bytes->size());
  // A preview describes the write without carrying it out.
  EXPECT_FALSE(ws.exists("new.txt"));
}

TEST_P(Outcome, APendingApprovalIsDurable) {
  Workspace ws;
  seed(ws);
  auto core = open_core(ws, GetParam());
  ASSERT_TRUE(core);
  // Deleting a file raises the Deletion flag, which is what holds the transaction back for
  // approval.
  ExecuteRequest r = request("qor_remove('old.txt')\n");
  r.intent = "tidy up";
  auto ran = core->execute(r);
  ASSERT_TRUE(ran) << failure_of(ran);
  EXPECT_EQ(ran->state, TransactionState::PendingApproval);
  EXPECT_EQ(ran->risk_flags, std::vector<policy::RiskFlag>{policy::RiskFlag::Deletion});
  EXPECT_TRUE(ran->changes.empty());  // a compact receipt
  EXPECT_EQ(ran->changed_paths, 1u);
  auto record = core->store().get(ran->transaction);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, TransactionState::PendingApproval);
  // Read through the record and the blob store, not through the core's own loading, to show that
  // the artifact is really stored.
  PendingArtifact artifact = durable_artifact(*core, *record);
  EXPECT_EQ(artifact.transaction_id(), ran->transaction);
  EXPECT_EQ(artifact.intent, std::optional<std::string>("tidy up"));
  EXPECT_EQ(artifact.diff.changes.size(), 1u);  // the whole diff, whatever the receipt shows
  EXPECT_EQ(artifact.binding.diff, ran->diff);
  EXPECT_TRUE(artifact.evidence_complete);
  EXPECT_FALSE(artifact.evidence_truncated);
  // Pending artifacts don't count towards the preview map.
  EXPECT_EQ(core->previews().usage()->entries, 0u);
  EXPECT_TRUE(ws.exists("old.txt"));
}

TEST_P(Outcome, AutomaticModeCommitsAnAutoApprovedRequest) {
  Workspace ws;
  seed(ws);
  // Taken before the core is opened, so the later comparison covers the whole tree and not just
  // the paths the program names.
  const auto before = ws.tree();
  auto core = open_core(ws, GetParam());
  ASSERT_TRUE(core);
  const std::string program =
      "qor_mkdir('d')\nqor_write('d/new.txt', 'new bytes\\n')\n"
      "qor_write('a.txt', qor_read('a.txt') + 'beta\\n')\nqor_write('e.bin', b'\\x00\\xff')\n";
  // The artifact the commit works from, as a preview of the same request holds it: once
  // committed, the transaction's blobs are reclaimed.
  auto previewed = core->execute(request(program));
  ASSERT_TRUE(previewed) << failure_of(previewed);
  auto held = core->load_pending_artifact(previewed->transaction);
  ASSERT_TRUE(held) << failure_of(held);
  // Dropped so that this preview can't account for an entry in the map when it is checked at the
  // end.
  ASSERT_TRUE(core->discard_preview(previewed->transaction));
  auto ran = core->execute(request(program, RunMode::Auto));
  ASSERT_TRUE(ran) << failure_of(ran);
  // The mode isn't part of the id. That is why the artifact held from the preview can stand for
  // the one the commit worked from.
  EXPECT_EQ(ran->transaction, previewed->transaction);
  EXPECT_EQ(ran->state, TransactionState::Committed);
  EXPECT_EQ(ws.read("a.txt"), "alpha\nbeta\n");
  EXPECT_EQ(ws.read("d/new.txt"), "new bytes\n");
  // The length is given because the content starts with a zero byte.
  EXPECT_EQ(ws.read("e.bin"), std::string("\x00\xff", 2));
  auto expected = before;
  // The tree lists a file as its decimal mode, a space and its contents, and a directory as its
  // mode alone. S_IFREG | 0644 is 33188 and S_IFDIR | 0755 is 16877.
  const std::string file = std::to_string(S_IFREG | 0644) + " ";
  expected["a.txt"] = file + "alpha\nbeta\n";
  expected["d"] = std::to_string(S_IFDIR | 0755);
  expected["d/new.txt"] = file + "new bytes\n";
  expected["e.bin"] = file + std::string("\x00\xff", 2);
  // Starting from the old tree, this also catches stray files and changes to files the program
  // didn't touch.
  EXPECT_EQ(ws.tree(), expected);

  auto record = core->store().get(ran->transaction);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, TransactionState::Committed);
  // The counts are the plan's, rebuilt here from the artifact.
  const PendingArtifact& artifact = *held;
  auto plan = commit::CommitPlan::build(artifact.diff, artifact.write_set, artifact.read_set,
                                        artifact.binding, 100000, 16384);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(ran->commit);
  EXPECT_EQ(ran->commit->commit_operations, plan->operations.size());
  EXPECT_EQ(ran->commit->verified_paths, plan->dependencies.size());
  // A fixed number besides the rebuilt plan's, so that the two can't agree on a wrong count. The
  // program names four paths: d, d/new.txt, a.txt and e.bin.
  EXPECT_EQ(ran->commit->verified_paths, 4u);
  EXPECT_FALSE(ran->commit->cleanup_pending);
  EXPECT_GT(ran->timings.commit, 0u);
  // The commit's time is contained in the total, not added to it.
  EXPECT_LE(ran->timings.commit, ran->timings.total);
  // No transaction is left over in the workspace after the commit.
  EXPECT_EQ(ws.transactions(), std::vector<std::string>{});
  EXPECT_EQ(core->previews().usage()->entries, 0u);
}

TEST_P(Outcome, AHookForAllRequestsStopsTheAutomaticCommit) {
  Workspace ws;
  seed(ws);
  const auto before = ws.tree();
  const HookSettings hook = hook_of(HookScope::AllRequests);
  auto core = open_core(ws, GetParam(), hook);
  ASSERT_TRUE(core);
  auto ran = core->execute(request("qor_write('new.txt', 'n')\n", RunMode::Auto));
  // The missing hook decision comes back as an error, yet the transaction has been stored by then,
  // as the checks below show.
  ASSERT_FALSE(ran);
  ASSERT_EQ(ran.error().kind(), NativeErrorKind::HookRequired);
  const auto* required = ran.error().get<native_error::HookRequired>();
  ASSERT_NE(required, nullptr);
  const vfs::TransactionId id = required->id;
  // The event id is derived from the transaction, the hook and its scope, so it can be worked out
  // here without asking the core.
  const vfs::Digest event = request_event_id(id, hook.hook_digest, HookScope::AllRequests);
  EXPECT_EQ(ran.error().display(), "commit hook " + hook.hook_digest.to_hex() +
                                       " must decide request event " + event.to_hex() +
                                       " for transaction " + id.to_hex());
  ASSERT_NE(required->event, nullptr);
  EXPECT_EQ(required->event->state, TransactionState::AutoApproved);
  auto record = core->store().get(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, TransactionState::AutoApproved);
  // Unlike an auto-approved preview, this transaction has a durable artifact, although its state
  // is also AutoApproved.
  EXPECT_EQ(durable_artifact(*core, *record).transaction_id(), id);
  EXPECT_EQ(ws.tree(), before);
}

// The same kind of program as in the test before; only the hook's scope differs. An auto-approved
// write needs no review, so the hook isn't asked.
TEST_P(Outcome, AHookForReviewsOnlyLetsTheAutomaticCommitThrough) {
  Workspace ws;
  seed(ws);
  auto core = open_core(ws, GetParam(), hook_of(HookScope::ReviewRequired, 4096));
  ASSERT_TRUE(core);
  auto ran = core->execute(request("qor_write('new.txt', 'n')\n", RunMode::Auto));
  ASSERT_TRUE(ran) << failure_of(ran);
  EXPECT_EQ(ran->state, TransactionState::Committed);
  EXPECT_EQ(ws.read("new.txt"), "n");
}

// Which before-states of a diff a commit hook's review reads within its budget: named by digest
// when read, still by their capture stamp otherwise.
TEST_P(Outcome, ReviewContentsAreReadWithinTheBudgetForTheTransactionsAHookReviews) {
  // The files hold 20 and 5 bytes. A budget of 25 is used up exactly and still covers both, while
  // with 10 the large file is passed over without ending the search. With a scope of reviews only,
  // an auto-approved change has nothing read, even though 100 bytes would be enough.
  struct Case {
    const char* name;
    HookScope scope;
    std::uint64_t budget;
    const char* program;
    std::vector<std::string> read;  // the paths whose before-state carries a digest
  } cases[] = {
      // 20 bytes do not fit in 10, the later 5 still do.
      {"pending, budget 10",
       HookScope::ReviewRequired,
       10,
       "qor_remove('big.txt')\nqor_remove('small.txt')\n",
       {"small.txt"}},
      {"pending, budget 25",
       HookScope::ReviewRequired,
       25,
       "qor_remove('big.txt')\nqor_remove('small.txt')\n",
       {"big.txt", "small.txt"}},
      {"pending, no budget",
       HookScope::ReviewRequired,
       0,
       "qor_remove('big.txt')\nqor_remove('small.txt')\n",
       {}},
      {"auto-approved, reviews only",
       HookScope::ReviewRequired,
       100,
       "qor_write('big.txt', 'x')\n",
       {}},
      {"auto-approved, all requests",
       HookScope::AllRequests,
       100,
       "qor_write('big.txt', 'x')\n",
       {"big.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new workspace and core for each case, so no earlier transaction or content carries over.
    Workspace ws;
    ws.write("big.txt", "twenty bytes long!!\n");
    ws.write("small.txt", "small");
    auto core = open_core(ws, GetParam(), hook_of(c.scope, c.budget));
    ASSERT_TRUE(core);
    auto ran = core->execute(request(c.program));
    ASSERT_TRUE(ran) << failure_of(ran);
    auto artifact = core->load_pending_artifact(ran->transaction);
    ASSERT_TRUE(artifact) << failure_of(artifact);
    std::vector<std::string> read;
    for (const vfs::CanonicalChange& change : artifact->diff.changes) {
      // Holds because the programs only remove or overwrite files that already exist.
      ASSERT_TRUE(change.before);
      if (const vfs::Digest* digest = change.before->content.blob()) {
        read.push_back(change.path.str());
        // The request was only previewed or left pending, so the file on disk still has its
        // before-state and can be hashed for comparison.
        EXPECT_EQ(*digest, vfs::blake3_digest(ws.read(change.path.str())));
      } else {
        EXPECT_NE(change.before->content.stamp(), nullptr);
      }
    }
    EXPECT_EQ(read, c.read);
    // The before-states are part of what the diff digest covers, so it has to be taken over the
    // changes as the artifact holds them, with digests in place of stamps where content was read.
    EXPECT_EQ(artifact->binding.diff, vfs::diff_digest(artifact->diff.changes));
    // The receipt must report this same digest, or it would not match the artifact being reviewed.
    EXPECT_EQ(ran->diff, artifact->binding.diff);
  }
}

}  // namespace
}  // namespace qor::engine::testing
