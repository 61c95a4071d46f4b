// Approvals recorded in a real transaction store, preview discards, and the receipt view.

#include "qor/engine/approval.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pending_world.hpp"

namespace qor::engine {
namespace {

using testing::filled;
using testing::preview;
using testing::State;
using testing::World;

// The number tells artifacts apart: two calls with the same n give artifacts with the same
// transaction id, which the tests below rely on. Only the decision is changed here. The artifact's
// own state field is left alone, so a test that needs the PendingApproval state sets it through
// make_durable or set_state.
PendingArtifact pending(std::uint8_t n) {
  PendingArtifact a = preview(n, "reviewed");
  a.decision.kind = policy::DecisionKind::PendingApproval;
  a.decision.risk_flags = {policy::RiskFlag::Mutation};
  return a;
}

// The same transaction is placed both in the store and in the preview map, because one approve
// call must move both to Approved.
TEST(Approve, RecordsTheGrantDurablyAndUpdatesAPreviewOfTheMap) {
  World w;
  const PendingArtifact a = pending(1);
  w.make_durable(a, State::PendingApproval);
  // The map gets a second artifact built from the same number, while a is kept for its id. Its
  // state is then set by hand, so that both places start from PendingApproval.
  ASSERT_TRUE(w.previews.insert(pending(1), 10).has_value());
  ASSERT_TRUE(w.previews.set_state(a.transaction_id(), State::PendingApproval).has_value());
  const vfs::Digest principal = filled(0x77);

  auto record = approve(w.where, a.transaction_id(), principal, 1000, 2000);
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_EQ(record->state, State::Approved);
  ASSERT_TRUE(record->approval.has_value());
  // The digest is computed again from the id, the principal and both times, so an approval bound
  // to other inputs, or to the two times swapped, fails here.
  EXPECT_EQ(record->approval->digest,
            vfs::approval_digest(a.transaction_id(), principal, 1000, 2000));
  EXPECT_EQ(record->approval->issued_at_unix_ms, 1000u);
  EXPECT_EQ(record->approval->expires_at_unix_ms, 2000u);
  // Reading the record back shows that the returned value is what the store holds, not just a copy
  // made in memory.
  EXPECT_EQ(*w.store.get(a.transaction_id()), *record);
  EXPECT_EQ((*w.previews.find(a.transaction_id()))->state, State::Approved);

  // A second approval finds the transaction approved already.
  auto again = approve(w.where, a.transaction_id(), principal, 1000, 2000);
  // The window 1000 to 2000 is valid, so this refusal can only come from the state.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), NativeErrorKind::Store);
  EXPECT_EQ(again.error().display(), "transaction " + a.transaction_id().to_hex() +
                                         " state conflict: expected PendingApproval, got Approved");
}

// The four transactions differ in where they live: durable and pending, durable and approved
// automatically, only in the preview map, and nowhere at all.
TEST(Approve, RefusalsLeaveTheStoreUnchanged) {
  World w;
  const PendingArtifact a = pending(1);
  w.make_durable(a, State::PendingApproval);
  const PendingArtifact automatic = preview(2);
  w.make_durable(automatic, State::AutoApproved);
  const PendingArtifact local = preview(3);
  ASSERT_TRUE(w.previews.insert(preview(3), 10).has_value());
  const vfs::TransactionId unknown = preview(4).transaction_id();

  struct Case {
    const char* name;
    vfs::TransactionId id;
    std::uint64_t issued, expires;
    NativeErrorKind kind;
    std::string text;
  };
  // The first two rows use the pending transaction, so the window alone is at fault. Equal times
  // are the boundary: with issuance 5, expiry 5 is refused, so expiry must be strictly later.
  const Case cases[] = {
      {"equal times", a.transaction_id(), 5, 5, NativeErrorKind::ApprovalWindow,
       "approval expiry 5 must follow issuance 5"},
      {"expiry first", a.transaction_id(), 10, 5, NativeErrorKind::ApprovalWindow,
       "approval expiry 5 must follow issuance 10"},
      {"auto-approved", automatic.transaction_id(), 1, 2, NativeErrorKind::Store,
       "transaction " + automatic.transaction_id().to_hex() +
           " state conflict: expected PendingApproval, got AutoApproved"},
      {"preview only", local.transaction_id(), 1, 2, NativeErrorKind::Store,
       "unknown transaction: " + local.transaction_id().to_hex()},
      // The load's failure comes before the window test.
      {"unknown with a bad window", unknown, 5, 5, NativeErrorKind::Store,
       "unknown transaction: " + unknown.to_hex()},
  };
  // All rows share one world. If a refused row changed the pending transaction, the checks after
  // the loop would see it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = approve(w.where, c.id, filled(0x77), c.issued, c.expires);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.text);
  }
  EXPECT_EQ(w.store.get(a.transaction_id())->state, State::PendingApproval);
  EXPECT_FALSE(w.store.get(a.transaction_id())->approval.has_value());
  EXPECT_EQ(w.store.get(automatic.transaction_id())->state, State::AutoApproved);
  // The preview that exists only in the map keeps its state too, although approve was called with
  // its id.
  EXPECT_EQ((*w.previews.find(local.transaction_id()))->state, State::AutoApproved);
}

TEST(DiscardPreview, ALocalPreviewIsGoneAndADurableOneStillLoadsFromTheStore) {
  World w;
  const PendingArtifact local = preview(1);
  const PendingArtifact durable = preview(2, "durable");
  ASSERT_TRUE(w.previews.insert(preview(1), 10).has_value());
  ASSERT_TRUE(w.previews.insert(preview(2, "durable"), 10).has_value());
  ASSERT_TRUE(store_pending_artifact(w.where, durable).has_value());

  // The result has two layers: the outer one says the call worked, the inner optional whether an
  // entry was removed. Discarding the same id again therefore succeeds with an empty inner value.
  EXPECT_TRUE(w.previews.discard(local.transaction_id())->has_value());
  EXPECT_TRUE(w.previews.discard(durable.transaction_id())->has_value());
  EXPECT_FALSE(w.previews.discard(local.transaction_id())->has_value());

  auto gone = load_pending_artifact(w.where, local.transaction_id());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), NativeErrorKind::Store);
  EXPECT_EQ(gone.error().display(), "unknown transaction: " + local.transaction_id().to_hex());
  // The map no longer has this entry, so the artifact can only come from the store.
  auto kept = load_pending_artifact(w.where, durable.transaction_id());
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(kept->stdout_text, "durable");
  EXPECT_EQ(kept->state, State::AutoApproved);
}

TEST(ReceiptView, ShowsTheArtifactsReceiptPartInTheGivenState) {
  World w;
  PendingArtifact a = testing::full_artifact();
  a.decision.kind = policy::DecisionKind::PendingApproval;
  w.make_durable(a, State::PendingApproval);

  // The store holds PendingApproval while Approved is asked for, so the next check proves that the
  // view shows the state passed in, not the stored one.
  auto view = pending_artifact_view(w.where, a.transaction_id(), State::Approved);
  ASSERT_TRUE(view.has_value()) << view.error().display();
  EXPECT_EQ(view->state, State::Approved);
  EXPECT_EQ(view->stdout_text, a.stdout_text);
  EXPECT_EQ(view->result, a.result);
  EXPECT_EQ(view->decision, a.decision);
  EXPECT_EQ(view->counters, a.counters);
  EXPECT_EQ(view->timings, a.timings);
  EXPECT_EQ(view->changes, a.receipt_changes);

  auto missing = pending_artifact_view(w.where, preview(9).transaction_id(), State::Approved);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), NativeErrorKind::Store);
}

}  // namespace
}  // namespace qor::engine
