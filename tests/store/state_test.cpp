/*
 * Tests the rules for single records without any files: the state table, the permitted moves, the
 * invariants of one record, the comparison of two successive versions, and the error texts. The
 * state tests compare the functions with tables written out here, and the move test tries each
 * pair of states so that an extra move is caught as well as a missing one. The record tests begin
 * with a valid record and alter as little as possible, because the checks report the first broken
 * rule they meet. Tests share no state; digest_of gives them digests that differ whenever its byte
 * differs.
 */
#include "qor/store/state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "qor/store/store_error.hpp"

namespace qor::store {
namespace {

using S = TransactionState;

Digest digest_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(b);
  return Digest(bytes);
}

TEST(TransactionState, NamesTextsAndTagsFollowTheTable) {
  // Row order is the enum order, which is not the tag order: Rejected stands seventh but has tag
  // 16. Tags are stored in the log, so changing one would alter the meaning of existing files.
  struct Row {
    S state;
    std::string_view name, text;
    std::uint8_t tag;
  } rows[] = {
      {S::Created, "Created", "created", 1},
      {S::Running, "Running", "running", 2},
      {S::VirtualComplete, "VirtualComplete", "virtual_complete", 3},
      {S::Denied, "Denied", "denied", 4},
      {S::AutoApproved, "AutoApproved", "auto_approved", 5},
      {S::PendingApproval, "PendingApproval", "pending_approval", 6},
      {S::Rejected, "Rejected", "rejected", 16},
      {S::Approved, "Approved", "approved", 7},
      {S::Reserved, "Reserved", "reserved", 8},
      {S::Revalidating, "Revalidating", "revalidating", 9},
      {S::Committing, "Committing", "committing", 10},
      {S::Committed, "Committed", "committed", 11},
      {S::Stale, "Stale", "stale", 12},
      {S::Expired, "Expired", "expired", 13},
      {S::RecoveryRequired, "RecoveryRequired", "recovery_required", 14},
      {S::Failed, "Failed", "failed", 15},
  };
  int order = 0;
  for (const auto& r : rows) {
    // The increment also prepares the check below: from here on, order is the row's position
    // counted from 1.
    EXPECT_EQ(static_cast<int>(r.state), order++);
    EXPECT_EQ(state_name(r.state), r.name);
    EXPECT_EQ(state_text(r.state), r.text);
    EXPECT_EQ(encode_state_tag(r.state), r.tag);
    EXPECT_EQ(decode_state_tag(r.tag), r.state);
    // True for the first six rows, Created to PendingApproval. Rejected is the seventh and already
    // counts as past approval, so it may carry a grant.
    EXPECT_EQ(is_pre_approval(r.state), order <= 6) << r.name;
  }
  // The values just outside the valid range of 1 to 16, and two farther out, must give no state
  // and not be cast to one.
  for (int tag : {0, 17, 100, 255}) {
    EXPECT_EQ(decode_state_tag(static_cast<std::uint8_t>(tag)), std::nullopt) << tag;
  }
}

TEST(TransactionState, OnlyTheListedMovesAreValid) {
  // No state may move to itself. Denied, Rejected, Committed, Stale, Expired and Failed do not
  // appear on the left, so nothing follows them. RecoveryRequired can still end in Committed or
  // Failed.
  const std::set<std::pair<S, S>> allowed = {
      {S::Created, S::Running},
      {S::Running, S::VirtualComplete},
      {S::Running, S::Failed},
      {S::VirtualComplete, S::Denied},
      {S::VirtualComplete, S::AutoApproved},
      {S::VirtualComplete, S::PendingApproval},
      {S::VirtualComplete, S::Failed},
      {S::AutoApproved, S::PendingApproval},
      {S::AutoApproved, S::Rejected},
      {S::AutoApproved, S::Reserved},
      {S::PendingApproval, S::Denied},
      {S::PendingApproval, S::Rejected},
      {S::PendingApproval, S::Approved},
      {S::PendingApproval, S::Expired},
      {S::PendingApproval, S::Failed},
      {S::Approved, S::Reserved},
      {S::Approved, S::Expired},
      {S::Reserved, S::Revalidating},
      {S::Reserved, S::Failed},
      {S::Revalidating, S::Committing},
      {S::Revalidating, S::Stale},
      {S::Revalidating, S::Failed},
      {S::Committing, S::Committed},
      {S::Committing, S::RecoveryRequired},
      {S::RecoveryRequired, S::Committed},
      {S::RecoveryRequired, S::Failed},
  };
  // Goes through the enum by number, which works because its values run from 0 without gaps.
  for (int f = 0; f < kTransactionStateCount; ++f) {
    for (int t = 0; t < kTransactionStateCount; ++t) {
      auto from = static_cast<S>(f), to = static_cast<S>(t);
      EXPECT_EQ(is_valid_transition(from, to), allowed.contains({from, to}))
          << state_name(from) << " -> " << state_name(to);
    }
  }
}

TEST(TransactionRecord, InvariantsAreTestedInOrder) {
  TransactionId id = digest_of(1);
  ApprovalGrant own = ApprovalGrant::make(id, digest_of(9), 10, 20);
  // Built correctly, but for transaction 2. Its one fault is that it does not belong to the record
  // under test.
  ApprovalGrant foreign = ApprovalGrant::make(digest_of(2), digest_of(9), 10, 20);
  // Created with a foreign grant breaks two rules, since it is too early for a grant and the grant
  // names another transaction. The expected text shows that the binding is tested first.
  // AutoApproved passes without a grant, while Approved and Expired need one.
  struct Case {
    S state;
    std::optional<ApprovalGrant> grant;
    std::string error;  // empty: valid
  } cases[] = {
      {S::Rejected, own, ""},
      {S::Reserved, own, ""},
      {S::AutoApproved, std::nullopt, ""},
      {S::Approved, own, ""},
      {S::PendingApproval, own, "approval exists before the approved state"},
      {S::Created, foreign, "approval does not bind its transaction"},
      {S::Approved, foreign, "approval does not bind its transaction"},
      {S::Expired, std::nullopt, "manual approval state lacks its grant"},
      {S::Approved, std::nullopt, "manual approval state lacks its grant"},
  };
  for (const auto& c : cases) {
    TransactionRecord record{id, digest_of(3), c.state, std::nullopt, c.grant};
    auto r = validate_transaction_record(record);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << state_name(c.state) << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << state_name(c.state);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(TransactionRecord, SuccessionKeepsBindingsAndFollowsTheMoveTable) {
  TransactionId id = digest_of(1);
  ApprovalGrant grant = ApprovalGrant::make(id, digest_of(9), 10, 20);
  // Differs from the first grant by one unit of expiry, 21 against 20, so comparing just the id
  // and the principal would miss the change.
  ApprovalGrant later_expiry = ApprovalGrant::make(id, digest_of(9), 10, 21);
  TransactionRecord pending{id, digest_of(3), S::PendingApproval, digest_of(4), std::nullopt};
  // Takes the record by value and returns the altered copy, so the shared pending and approved
  // records stay intact for the other cases.
  auto with = [](TransactionRecord r, auto change) {
    change(r);
    return r;
  };
  // The move from PendingApproval to Approved is the step on which a grant may appear; base and
  // artifact stay those of pending.
  TransactionRecord approved = with(pending, [&](auto& r) {
    r.state = S::Approved;
    r.approval = grant;
  });
  // Apart from the self move, each case uses a permitted move, so a refusal comes from a changed
  // binding and not from the move table. An artifact may be neither removed nor replaced. A grant
  // must be carried on unchanged from Approved to Reserved, and AutoApproved to Rejected may not
  // gain one even though the move itself is allowed.
  struct Case {
    const char* what;
    TransactionRecord earlier, later;
    std::string error;
  } cases[] = {
      {"approval brings the grant", pending, approved, ""},
      {"base changed", pending, with(approved, [&](auto& r) { r.base_snapshot = digest_of(5); }),
       "transaction base snapshot changed"},
      {"artifact removed", pending, with(approved, [](auto& r) { r.artifact.reset(); }),
       "transaction artifact binding changed"},
      {"artifact replaced", pending, with(approved, [&](auto& r) { r.artifact = digest_of(6); }),
       "transaction artifact binding changed"},
      {"self move", approved, approved, "invalid persisted transaction transition"},
      {"grant changed", approved,
       with(approved,
            [&](auto& r) {
              r.state = S::Reserved;
              r.approval = later_expiry;
            }),
       "persisted approval binding changed"},
      {"grant kept", approved, with(approved, [](auto& r) { r.state = S::Reserved; }), ""},
      {"grant dropped", approved,
       with(approved,
            [](auto& r) {
              r.state = S::Reserved;
              r.approval.reset();
            }),
       "persisted approval binding changed"},
      {"grant added elsewhere", with(pending, [](auto& r) { r.state = S::AutoApproved; }),
       with(approved, [](auto& r) { r.state = S::Rejected; }),
       "persisted approval binding changed"},
  };
  for (const auto& c : cases) {
    auto r = check_record_succession(c.earlier, c.later);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(StoreError, MessagesFillTheirTemplates) {
  TransactionId id = digest_of(0xab);
  std::string hex(64, 'a');
  // The digest of repeated 0xab prints as abab and so on, so each odd position becomes b.
  for (std::size_t i = 1; i < 64; i += 2) hex[i] = 'b';
  std::string other(64, '0');
  // States appear under their names, such as PendingApproval, and not their lower-case texts. The
  // largest 64-bit number must print unsigned and in full. An I/O error shows its general kind, so
  // the detail x does not appear in the message.
  struct Case {
    StoreError error;
    std::string message;
  } cases[] = {
      {StoreError::duplicate(id), "duplicate transaction: " + hex},
      {StoreError::no_such(id), "unknown transaction: " + hex},
      {StoreError::state_conflict(id, S::PendingApproval, S::Approved),
       "transaction " + hex + " state conflict: expected PendingApproval, got Approved"},
      {StoreError::invalid_transition(S::Rejected, S::Reserved),
       "invalid transaction transition: Rejected -> Reserved"},
      {StoreError::approval_binding_mismatch(id, digest_of(0)),
       "approval binding mismatch: requested " + hex + ", grant covers " + other},
      {StoreError::missing_grant(id), "transaction " + hex + " has no bound approval grant"},
      {StoreError::approval_expired(id, 18446744073709551615ull, 7),
       "transaction " + hex + " approval expired at 18446744073709551615; observed 7"},
      {StoreError::not_reservable(id, S::Reserved),
       "transaction " + hex + " is not reservable from Reserved"},
      {StoreError::io("open lock file", hostfs::IoError::invalid_data("x")),
       "persistent transaction store open lock file failed: invalid data"},
      {StoreError::io("acquire lock", hostfs::IoError::from_errno(EACCES)),
       "persistent transaction store acquire lock failed: permission denied"},
      {StoreError::corrupt(49, "invalid state-control slot"),
       "persistent transaction store is corrupt at byte 49: invalid state-control slot"},
      {StoreError::log_bytes_exceeded(8, 7),
       "persistent transaction log would use 8 bytes; maximum is 7"},
      {StoreError::record_count_exceeded(1, 0),
       "persistent transaction store would retain 1 records; maximum is 0"},
      {StoreError::lock_poisoned(), "transaction store lock is poisoned"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace qor::store
