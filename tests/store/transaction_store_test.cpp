/*
 * Drives the store through its public calls and checks results, error messages and what a second
 * store reads from the same directory. Records start with insert, move on with transition,
 * approval_transition or reservation_transition, and are read with get. Reopening shows whether a
 * change reached the files and not just the memory of the store that made it. Later tests lower
 * the limits to force compaction, make a step throw, and let threads, stores and processes work on
 * one directory at once.
 */
#include "qor/store/transaction_store.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store/store_fixture.hpp"

namespace qor::store {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;
using S = TransactionState;
using Kind = StoreError::Kind;

// Puts n into the first four bytes, highest byte first, so different numbers give different ids:
// 1000 becomes 00 00 03 e8. The fixed last byte keeps tx(0) from being all zeros.
TransactionId tx(std::uint32_t n) {
  std::array<std::uint8_t, 32> a{};
  for (int i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  a[31] = 0x5a;
  return Digest(a);
}

// The record has no grant, so it is valid in states like AutoApproved or Denied but not in
// Approved or Expired. Without an artifact its frame takes 103 bytes, which the size limits below
// count on.
TransactionRecord record(std::uint32_t n, S state, bool artifact = false) {
  return TransactionRecord{tx(n), vfs::blake3_digest("base"), state,
                           artifact ? std::optional(vfs::blake3_digest("artifact")) : std::nullopt,
                           std::nullopt};
}

class TransactionStoreTest : public ::testing::Test {
 protected:
  // Throws when the open fails, which ends the test with the store's message. Tests that expect a
  // refusal call TransactionStore::open directly.
  TransactionStore open(std::uint64_t max_bytes = TransactionStore::kDefaultMaxLogBytes,
                        std::uint64_t max_records = TransactionStore::kDefaultMaxRecords) {
    auto store = TransactionStore::open(dir_.pin(), max_bytes, max_records);
    if (!store) throw std::runtime_error(store.error().message());
    return std::move(*store);
  }
  // Reads the primary log whichever one is active, so it shows new frames only until the first
  // compaction.
  std::string log() { return testing::read_file(dir_ / "transactions.qor"); }
  ScratchDir dir_;
};

TEST_F(TransactionStoreTest, OpenRefusesLimitsThatCannotHoldAnything) {
  // The 8-byte log header alone is over a limit of 7, so not even an empty store would fit.
  auto bytes = TransactionStore::open(dir_.pin(), 7, 10);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "persistent transaction log would use 8 bytes; maximum is 7");
  auto records = TransactionStore::open(dir_.pin(), 1000, 0);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().message(),
            "persistent transaction store would retain 1 records; maximum is 0");
  // Limits are tested before any file is created, so a refused open leaves no trace.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(TransactionStoreTest, InsertAndGetKeepRecordsAcrossReopen) {
  auto store = open();
  auto missing = store.get(tx(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown transaction: " + tx(1).to_hex());
  // A first record may be in any state.
  for (S state : {S::Denied, S::Committing, S::RecoveryRequired, S::AutoApproved}) {
    ASSERT_TRUE(store.insert(record(static_cast<std::uint32_t>(state), state, true)));
  }
  std::string before = log();
  // The id alone decides: a record in another state is still a duplicate, and insert cannot be
  // used to change an existing transaction.
  auto duplicate = store.insert(record(static_cast<std::uint32_t>(S::Denied), S::Failed));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, Kind::DuplicateTransaction);
  EXPECT_EQ(log(), before);

  // The first store is still open, which shows that a store does not keep others out for its whole
  // lifetime.
  auto reopened = open();
  for (S state : {S::Denied, S::Committing, S::RecoveryRequired, S::AutoApproved}) {
    auto got = reopened.get(tx(static_cast<std::uint32_t>(state)));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, record(static_cast<std::uint32_t>(state), state, true));
  }
}

TEST_F(TransactionStoreTest, InvalidRecordIsRefusedBeforeTouchingTheDirectory) {
  auto store = open();
  std::string before = log();
  // Approved without a grant breaks a record invariant. Insert tests this first and reports byte
  // 0, whereas a transition that yields an invalid record reports the end of the log.
  auto r = store.insert(record(1, S::Approved));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "persistent transaction store is corrupt at byte 0: manual approval state lacks its "
            "grant");
  EXPECT_EQ(log(), before);
}

TEST_F(TransactionStoreTest, TransitionsCheckTheExpectedStateAndTheMoveTable) {
  auto store = open();
  ASSERT_TRUE(store.insert(record(1, S::PendingApproval)));
  // Approved to Reserved is a permitted move, so the refusal comes from comparing the expected
  // state with the stored one.
  auto conflict = store.transition(tx(1), S::Approved, S::Reserved);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "transaction " + tx(1).to_hex() +
                                            " state conflict: expected Approved, got "
                                            "PendingApproval");
  // Here the expected state is right, which lets the call get as far as the move table.
  auto invalid = store.transition(tx(1), S::PendingApproval, S::Committed);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "invalid transaction transition: PendingApproval -> Committed");
  // The table allows PendingApproval -> Approved, but only the approval step brings the grant.
  std::uint64_t end = log().size();
  // Expired needs a grant just as Approved does, so a pending transaction cannot reach it through
  // a plain transition either.
  for (S target : {S::Approved, S::Expired}) {
    auto grantless = store.transition(tx(1), S::PendingApproval, target);
    ASSERT_FALSE(grantless);
    EXPECT_EQ(grantless.error().message(), "persistent transaction store is corrupt at byte " +
                                               std::to_string(end) +
                                               ": manual approval state lacks its grant");
    EXPECT_EQ(log().size(), end);
  }
  auto unknown = store.transition(tx(2), S::Created, S::Running);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::NoSuchTransaction);

  auto rejected = store.transition(tx(1), S::PendingApproval, S::Rejected);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->state, S::Rejected);
  // A newly opened store has nothing in memory, so this state was read from the log.
  EXPECT_EQ(open().get(tx(1))->state, S::Rejected);
}

TEST_F(TransactionStoreTest, ApprovalStepBindsTheGrant) {
  auto store = open();
  ASSERT_TRUE(store.insert(record(1, S::PendingApproval, true)));
  ASSERT_TRUE(store.insert(record(2, S::AutoApproved)));
  Digest principal = vfs::tagged_digest(vfs::tags::kPrincipal, "alice");
  // The grant is made for the right transaction, which leaves the state as the one reason to
  // refuse.
  auto not_pending = store.approval_transition(tx(2), ApprovalGrant::make(tx(2), principal, 1, 2));
  ASSERT_FALSE(not_pending);
  EXPECT_EQ(not_pending.error().message(), "transaction " + tx(2).to_hex() +
                                               " state conflict: expected PendingApproval, got "
                                               "AutoApproved");
  std::uint64_t end = log().size();
  // Now the state is right and the grant belongs to transaction 2. The error is the record
  // invariant's, given at the end of the log, where the new frame would have gone.
  auto foreign = store.approval_transition(tx(1), ApprovalGrant::make(tx(2), principal, 1, 2));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "persistent transaction store is corrupt at byte " +
                                           std::to_string(end) +
                                           ": approval does not bind its transaction");
  auto grant = ApprovalGrant::make(tx(1), principal, 1, 2);
  auto approved = store.approval_transition(tx(1), grant);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->state, S::Approved);
  EXPECT_EQ(approved->approval, grant);
  // Comparing the whole grant after a reopen covers its digest too, which is worked out again from
  // the stored fields.
  EXPECT_EQ(open().get(tx(1))->approval, grant);
}

TEST_F(TransactionStoreTest, ReservationConsumesApprovalsAndExpiresAtTheInstant) {
  auto store = open();
  Digest principal = vfs::tagged_digest(vfs::tags::kPrincipal, "bob");
  // The separators group the digits; the error message prints the number without them.
  constexpr std::uint64_t kExpiry = 1'700'000'000'000;
  for (std::uint32_t n : {1, 2}) {
    ASSERT_TRUE(store.insert(record(n, S::PendingApproval)));
    ASSERT_TRUE(
        store.approval_transition(tx(n), ApprovalGrant::make(tx(n), principal, 5, kExpiry)));
  }
  ASSERT_TRUE(store.insert(record(3, S::AutoApproved)));
  ASSERT_TRUE(store.insert(record(4, S::Denied)));

  // One unit before the expiry the grant still counts. At the expiry itself, tried below with
  // transaction 2, it no longer does.
  auto early = store.reservation_transition(tx(1), kExpiry - 1);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->id, tx(1));
  EXPECT_EQ(early->base_snapshot, vfs::blake3_digest("base"));
  // The time is still within the window, so the refusal is due to the state: a reservation uses up
  // the approval and cannot be repeated.
  auto again = store.reservation_transition(tx(1), kExpiry - 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "transaction " + tx(1).to_hex() + " is not reservable from Reserved");

  // This failing call still changes the record. It moves the transaction to Expired and then
  // returns the error, so a caller must not take an error to mean that nothing was written.
  auto expired = store.reservation_transition(tx(2), kExpiry);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "transaction " + tx(2).to_hex() +
                                           " approval expired at 1700000000000; observed "
                                           "1700000000000");
  EXPECT_EQ(open().get(tx(2))->state, S::Expired);  // durably, before the error was reported

  // An automatic approval has no grant and hence no expiry, so the time passed in does not matter.
  EXPECT_TRUE(store.reservation_transition(tx(3), 0));
  EXPECT_EQ(store.get(tx(3))->state, S::Reserved);
  auto denied = store.reservation_transition(tx(4), 0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, Kind::NotReservable);
  // Transaction 9 was never inserted, and reserving it fails too.
  EXPECT_FALSE(store.reservation_transition(tx(9), 0));
}

TEST_F(TransactionStoreTest, FullLogCompactsIntoTheOtherLogAndKeepsItWhenEvenThatIsFull) {
  // Room for the header and six 103-byte frames.
  auto store = open(8 + 6 * 103);
  // Four inserts and the two transitions after them fill the log exactly: 8 + 6 * 103 = 626 bytes.
  // The limit is inclusive, so no alternate log exists yet.
  for (std::uint32_t n = 0; n < 4; ++n) ASSERT_TRUE(store.insert(record(n, S::VirtualComplete)));
  ASSERT_TRUE(store.transition(tx(0), S::VirtualComplete, S::Failed));
  ASSERT_TRUE(store.transition(tx(1), S::VirtualComplete, S::Failed));
  EXPECT_FALSE(fs::exists(dir_ / "transactions.alt.qor"));
  // The seventh frame does not fit: the four records go to the other log with the new version.
  auto moved = store.transition(tx(2), S::VirtualComplete, S::Denied);
  ASSERT_TRUE(moved) << moved.error().message();
  // Superseded versions are dropped, so four frames remain where seven would have been needed. The
  // old log keeps its six.
  EXPECT_EQ(fs::file_size(dir_ / "transactions.alt.qor"), 8u + 4 * 103);
  EXPECT_EQ(fs::file_size(dir_ / "transactions.qor"), 8u + 6 * 103);
  // Two more records use the room that compaction gained and fill the alternate log to the limit
  // again.
  ASSERT_TRUE(store.insert(record(4, S::Denied)));
  ASSERT_TRUE(store.insert(record(5, S::Denied)));
  EXPECT_EQ(fs::file_size(dir_ / "transactions.alt.qor"), 8u + 6 * 103);
  // Seven records can never fit: the insert fails and the alternate log stays active.
  std::string control = testing::read_file(dir_ / "transactions.lock");
  // There are now six records in one version each, so compaction has nothing to drop. With the new
  // one the log would need 8 + 7 * 103 = 729 bytes, over the 626 allowed.
  auto full = store.insert(record(6, S::Denied));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "persistent transaction log would use " +
                                        std::to_string(8 + 7 * 103) + " bytes; maximum is " +
                                        std::to_string(8 + 6 * 103));
  EXPECT_EQ(testing::read_file(dir_ / "transactions.lock"), control);
  auto reopened = open(8 + 6 * 103);
  for (std::uint32_t n = 0; n < 6; ++n) EXPECT_TRUE(reopened.get(tx(n))) << n;
  EXPECT_FALSE(reopened.get(tx(6)));
  // The primary log still ends with transaction 2 as VirtualComplete, so Denied proves that the
  // reopened store read the alternate log.
  EXPECT_EQ(reopened.get(tx(2))->state, S::Denied);
}

// The limit counts transactions, not versions. A fourth record is refused, but the three present
// can still move on, so a full store does not block work already begun.
TEST_F(TransactionStoreTest, RecordCountLimitStopsNewTransactionsOnly) {
  auto store = open(TransactionStore::kDefaultMaxLogBytes, 3);
  for (std::uint32_t n = 0; n < 3; ++n) ASSERT_TRUE(store.insert(record(n, S::AutoApproved)));
  auto r = store.insert(record(3, S::AutoApproved));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "persistent transaction store would retain 4 records; maximum is 3");
  EXPECT_TRUE(store.transition(tx(0), S::AutoApproved, S::Reserved));
}

TEST_F(TransactionStoreTest, AStepThatThrowsPoisonsTheStore) {
  auto store = open();
  ASSERT_TRUE(store.insert(record(1, S::AutoApproved)));
  // The exception must reach the caller unchanged and not be turned into a StoreError.
  EXPECT_THROW(store.run_step([](const auto&) -> StoreStepOutcome {
    throw std::runtime_error("step failed");
  }),
               std::runtime_error);
  // After an interrupted step the store's memory may be half updated, so even a read is refused.
  // The mark belongs to this store object and not to the files.
  auto r = store.get(tx(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transaction store lock is poisoned");
  // The advisory lock was released: another store still works.
  EXPECT_TRUE(open().get(tx(1)));
}

TEST_F(TransactionStoreTest, ThreadsAndStoresOfOneProcessInterleaveSafely) {
  // A log of 150 frames: compactions switch the active log under the other store's cache.
  auto a = open(8 + 150 * 103);
  auto b = open(8 + 150 * 103);
  constexpr std::uint32_t kPerThread = 30;
  // Returns false at the first failed call, so that the test's thread does the asserting. The
  // ranges beginning at 0, 1000 and 2000 do not overlap, so no thread meets another's ids.
  auto work = [](TransactionStore& store, std::uint32_t first) {
    for (std::uint32_t n = first; n < first + kPerThread; ++n) {
      if (!store.insert(record(n, S::AutoApproved))) return false;
      if (!store.transition(tx(n), S::AutoApproved, S::Reserved)) return false;
      if (!store.transition(tx(n), S::Reserved, S::Failed)) return false;
    }
    return true;
  };
  // Each thread writes its own element, and the array is read after the joins, so it needs no
  // lock.
  bool ok[3] = {};
  std::thread t0([&] { ok[0] = work(a, 0); });
  std::thread t1([&] { ok[1] = work(a, 1000); });
  // Two threads share store a and the third uses b, which covers both contention inside one store
  // and between two.
  std::thread t2([&] { ok[2] = work(b, 2000); });
  t0.join();
  t1.join();
  t2.join();
  EXPECT_TRUE(ok[0] && ok[1] && ok[2]);
  // 270 frames for 90 records.
  EXPECT_TRUE(fs::exists(dir_ / "transactions.alt.qor"));
  // Each store is asked for all 90 records, so it must also pick up what was written through the
  // other one, across the switches between logs.
  for (TransactionStore* store : {&a, &b}) {
    for (std::uint32_t first : {0u, 1000u, 2000u}) {
      for (std::uint32_t n = first; n < first + kPerThread; ++n) {
        auto got = store->get(tx(n));
        ASSERT_TRUE(got) << n << ": " << got.error().message();
        EXPECT_EQ(got->state, S::Failed);
      }
    }
  }
}

TEST_F(TransactionStoreTest, TwoProcessesInsertingAtOnceSeeEachOther) {
  constexpr std::uint32_t kEach = 40;
  ASSERT_TRUE(TransactionStore::open(dir_.pin()));  // the files exist before the race
  std::vector<pid_t> children;
  for (std::uint32_t who = 0; who < 2; ++who) {
    // Children must leave through _exit. A normal return would run the fixture's destructor and
    // delete the directory while the other process still uses it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own store after the fork, so no open store is inherited from the
      // parent. The different exit codes tell the parent's message which step failed.
      auto store = TransactionStore::open(dir_.pin());
      if (!store) ::_exit(2);
      // Process 0 inserts from 0 and waits for the ids from 1000; process 1 does the reverse.
      std::uint32_t mine = who * 1000, theirs = (1 - who) * 1000;
      for (std::uint32_t n = mine; n < mine + kEach; ++n) {
        if (!store->insert(record(n, S::PendingApproval))) ::_exit(3);
      }
      // Wait (by polling the store, not the clock) until the other process's last record shows.
      for (long tries = 0;; ++tries) {
        // Inserts run in ascending order, so once the last record shows, all the earlier ones must
        // be there as well. The loop below checks exactly that.
        if (store->get(tx(theirs + kEach - 1))) break;
        // A bound on the number of tries turns a lost record or a dead partner into a failure
        // instead of an endless wait.
        if (tries > 1'000'000) ::_exit(4);
        ::sched_yield();
      }
      for (std::uint32_t n = theirs; n < theirs + kEach; ++n) {
        if (!store->get(tx(n))) ::_exit(5);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Waits for both children before the final check, which then sees all 80 records.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(testing::exited_cleanly(status)) << "status " << status;
  }
  auto store = open();
  for (std::uint32_t n = 0; n < kEach; ++n) {
    EXPECT_TRUE(store.get(tx(n)));
    EXPECT_TRUE(store.get(tx(1000 + n)));
  }
}

}  // namespace
}  // namespace qor::store
