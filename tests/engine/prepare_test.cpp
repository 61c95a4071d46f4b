// Preparing commits over a real store: durability first, then the event only where the hook's
// scope covers the state.

#include "qor/engine/prepare.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "pending_world.hpp"

namespace qor::engine {
namespace {

using testing::preview;
using testing::State;
using testing::World;

// Artifacts made by bound() carry the digest of this world's policy, because an event cannot be
// built for an artifact bound to a different one.
struct PrepareWorld : World {
  policy::Policy policy = *policy::make_policy(
      policy::PolicyProfile::Balanced, policy::profile_thresholds(policy::PolicyProfile::Balanced));
  PendingArtifact bound(std::uint8_t n) {
    PendingArtifact a = preview(n);
    a.binding.policy = policy.digest;
    return a;
  }
};

HookSettings hook(HookScope scope) {
  HookSettings s = HookSettings::create("reviewer");
  s.scope = scope;
  return s;
}

TEST(PrepareCommit, AnAutoApprovedPreviewBecomesDurableAndNeedsAnEventOnlyForAllRequests) {
  PrepareWorld w;
  const PendingArtifact a = w.bound(1);
  // The preview is only in the map at this point. A second bound(1) has the same id as the first,
  // so a.transaction_id() finds it.
  ASSERT_TRUE(w.previews.insert(w.bound(1), 10).has_value());

  auto review =
      prepare_commit(w.where, w.policy, hook(HookScope::ReviewRequired), true, a.transaction_id());
  ASSERT_TRUE(review.has_value()) << review.error().display();
  EXPECT_EQ(review->state, State::AutoApproved);
  EXPECT_EQ(review->event, nullptr);
  // The record exists although no event was produced: durability does not depend on the hook's
  // scope.
  EXPECT_EQ(w.store.get(a.transaction_id())->state, State::AutoApproved);

  // Preparing the same id again succeeds even though the first call already made it durable; only
  // the scope has changed.
  auto all =
      prepare_commit(w.where, w.policy, hook(HookScope::AllRequests), true, a.transaction_id());
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_NE(all->event, nullptr);
  EXPECT_EQ(all->event->state, State::AutoApproved);
  EXPECT_EQ(all->event->baseline, 0);

  auto none = prepare_commit(w.where, w.policy, std::nullopt, true, a.transaction_id());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->event, nullptr);
}

TEST(PrepareCommit, APendingTransactionIsPutBeforeEitherScope) {
  PrepareWorld w;
  PendingArtifact a = w.bound(2);
  a.decision.kind = policy::DecisionKind::PendingApproval;
  // This transaction is never in the preview map, so prepare_commit has to load it from the store.
  w.make_durable(a, State::PendingApproval);
  for (HookScope scope : {HookScope::ReviewRequired, HookScope::AllRequests}) {
    auto prepared = prepare_commit(w.where, w.policy, hook(scope), true, a.transaction_id());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
    ASSERT_NE(prepared->event, nullptr);
    EXPECT_EQ(prepared->event->state, State::PendingApproval);
    // The baseline is 1 for a pending transaction, against 0 for the auto-approved one above.
    EXPECT_EQ(prepared->event->baseline, 1);
  }
}

TEST(PrepareCommit, ATooDeepResultIsRefusedBeforeAnythingIsStored) {
  PrepareWorld w;
  PendingArtifact a = w.bound(3);
  interp::PlumoObject value = interp::PlumoObject::integer(1);
  // The bare integer has depth 1 and each of the 200 rounds wraps it in one more list, giving 201,
  // one past the limit of 200.
  for (int i = 1; i < 201; ++i) {
    interp::plumo::List list;
    list.items.push_back(std::move(value));
    value = interp::PlumoObject(std::move(list));
  }
  a.result = std::move(value);
  // The id is taken before the artifact is moved into the map, as a must not be read after that.
  const vfs::TransactionId id = a.transaction_id();
  ASSERT_TRUE(w.previews.insert(std::move(a), 10).has_value());

  auto refused = prepare_commit(w.where, w.policy, hook(HookScope::AllRequests), true, id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), NativeErrorKind::ResultConversion);
  EXPECT_EQ(refused.error().display(), "Python result depth exceeds converter limit: 201 > 200");
  // No record exists, so the depth check ran before the store was touched and the refusal leaves
  // nothing to undo.
  EXPECT_FALSE(w.store.get(id).has_value());

  // With the flag false and no hook the same result passes. The store has no record of it, so the
  // refused call must also have left the preview in the map.
  auto unchecked = prepare_commit(w.where, w.policy, std::nullopt, false, id);
  EXPECT_TRUE(unchecked.has_value());
}

}  // namespace
}  // namespace qor::engine
