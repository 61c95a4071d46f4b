// Every native error kind renders its own text; the wrapping kinds show the wrapped error's text
// with nothing added.

#include "qor/engine/native_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "artifact_fixtures.hpp"

namespace qor::engine {
namespace {

using testing::filled;
using State = store::TransactionState;

// Each digest renders as 64 hex digits, two per byte, so a byte of 0xaa repeated 32 times reads as
// 64 letters a. Expected texts can then be assembled from these strings without calling the
// digest's own formatter.
const std::string kA(64, 'a');  // hex of filled(0xaa)
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// One expectation: an error, the numeric value its kind must have, and the exact text it must
// display. The name only labels a failing row in the test output.
struct Row {
  const char* name;
  NativeError error;
  // Kept as a plain integer rather than the enumerator, so renumbering or reordering the kinds
  // makes a row fail even when its text still matches.
  int kind;
  std::string text;
};

// Builds the table afresh on each call. The braced list is copied into the returned vector, so
// every error here has to be copyable.
std::vector<Row> rows() {
  // Three different digests, so that swapped arguments show up in the text: the hook-required row
  // expects the hook as a, the event as b and the transaction as c.
  const vfs::Digest a = filled(0xaa), b = filled(0xbb), c = filled(0xcc);
  vfs::BlobStoreError blob;
  // The text for this kind draws on the path and both numbers, so all of them are set: size 10
  // against maximum 5 gives "is 10 bytes; maximum is 5".
  blob.kind = vfs::BlobStoreError::Kind::TooLarge;
  blob.path = "/d/blobs/aa/bb";
  blob.size = 10;
  blob.maximum = 5;
  // The limit comes before the observed count, while the text puts them the other way round: {3,
  // 4} reads "4 > 3". The depth row below follows the same order, {200, 201} giving "201 > 200".
  auto worker =
      host::InterpreterHostError::budget(host::LimitExceeded{host::BudgetLimit::OsCalls, 3, 4});
  // Rows run in order of kind, from 0 to 29. Kind 9 has two rows, one for each alternative of a
  // depth failure. Where the expected text comes from the wrapped error's own message(), the row
  // proves only that wrapping adds nothing, not what the wording is. The 0xff byte in the first
  // path is not valid UTF-8 and must come through display() unchanged.
  return {
      {"io",
       NativeError::io("create trusted data directory", "/srv/d\xff",
                       hostfs::IoError::from_errno(EACCES)),
       0, "create trusted data directory at /srv/d\xff: Permission denied (os error 13)"},
      {"blob", NativeError(blob), 1, "blob at /d/blobs/aa/bb is 10 bytes; maximum is 5"},
      {"commit", NativeError(commit::CommitError::workspace_exists(a)), 2,
       commit::CommitError::workspace_exists(a).message()},
      {"worker", NativeError(std::move(worker)), 3,
       "execution budget failure: OS calls limit exceeded: 4 > 3"},
      {"vfs", NativeError(vfs::VfsError::at(vfs::VfsError::Kind::NotFound, testing::path("x"))), 4,
       vfs::VfsError::at(vfs::VfsError::Kind::NotFound, testing::path("x")).message()},
      {"store", NativeError(store::StoreError::no_such(a)), 5, "unknown transaction: " + kA},
      {"approval window", NativeError::approval_window(10, 5), 6,
       "approval expiry 5 must follow issuance 10"},
      {"commit validation",
       NativeError(
           commit::CommitValidationError::of(commit::CommitValidationError::Kind::RootMutation)),
       7, "the workspace root cannot be mutated"},
      {"artifact", NativeError(ArtifactError::corrupt(17, "bad tag")), 8,
       "pending artifact is corrupt at byte 17: bad tag"},
      {"result depth", NativeError(host::DepthFailure(host::DepthExceeded{200, 201})), 9,
       "Python result depth exceeds converter limit: 201 > 200"},
      {"result type", NativeError(host::DepthFailure(host::UnsupportedType{"module"})), 9,
       "Plumo type object module has no faithful Python projection"},
      {"overlap", NativeError::data_directory_overlap("/ws", "/ws/data"), 10,
       "trusted data directory /ws/data must be disjoint from workspace /ws"},
      {"mismatch", NativeError::artifact_transaction_mismatch(a, b), 11,
       "pending artifact for " + kA + " decodes to transaction " + kB},
      {"ambiguous", NativeError::ambiguous_startup_recovery(nullptr, 1), 12,
       "startup recovery left 1 ambiguous transaction(s)"},
      {"no durable", NativeError::no_durable_artifact(a), 13,
       "no durable pending artifact for transaction " + kA},
      {"exists", NativeError::artifact_exists(a), 14, "pending artifact already exists for " + kA},
      {"capacity", NativeError::preview_capacity(64, 64, 1234, 134217728), 15,
       "process-local preview capacity exceeded: 64/64 entries, 1234/134217728 encoded bytes"},
      {"poisoned", NativeError::preview_lock_poisoned(), 16, "pending artifact lock was poisoned"},
      {"hook required", NativeError::hook_required(nullptr, a, b, c), 17,
       "commit hook " + kA + " must decide request event " + kB + " for transaction " + kC},
      {"handler", NativeError::hook_handler_failed("boom"), 18, "commit hook handler failed: boom"},
      {"prepared", NativeError::prepared_state_changed(a, State::PendingApproval, State::Approved),
       19, "transaction " + kA + " changed from prepared state PendingApproval to Approved"},
      {"configuration", NativeError::hook_configuration_changed(a), 20,
       "commit hook configuration changed for transaction " + kA},
      {"event mismatch", NativeError::hook_event_mismatch(a), 21,
       "commit hook event does not match transaction " + kA},
      {"not requested", NativeError::hook_not_requested(a), 22,
       "transaction " + kA + " did not request a hook decision"},
      {"refused", NativeError::hook_decision_refused(a, State::Denied), 23,
       "transaction " + kA + " in state Denied cannot accept a hook decision"},
      {"feedback", NativeError::feedback_too_long(16385, 16384), 24,
       "hook feedback uses 16385 bytes, exceeding the 16384-byte limit"},
      {"window", NativeError::hook_approval_window_invalid(a), 25,
       "hook approval window is invalid for transaction " + kA},
      {"evidence", NativeError::incomplete_evidence(a), 26,
       "transaction " + kA + " has incomplete evidence and cannot be hook-approved"},
      {"runtime directory",
       NativeError::workspace_in_runtime_directory("ws/.qor-runtime", "/w/ws/.qor-runtime"), 27,
       "workspace ws/.qor-runtime is inside a QOR runtime directory (/w/ws/.qor-runtime); open "
       "the workspace that contains .qor-runtime instead"},
      {"denied", NativeError::transaction_denied(a, "approved"), 28,
       "transaction " + kA +
           " was denied by the policy and cannot be approved; a denied transaction has no "
           "pending artifact"},
      {"not yet valid", NativeError::approval_not_yet_valid(a, 1000, 999), 29,
       "transaction " + kA + " approval is not valid before 1000; observed 999"},
  };
}

TEST(NativeError, EveryKindRendersItsTemplate) {
  // Gathers the distinct kinds covered, so that the table's completeness can be checked after the
  // loop.
  std::set<int> kinds;
  // The range expression keeps the temporary vector alive for the whole loop, so the reference to
  // each row stays valid.
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<int>(row.error.kind()), row.kind);
    EXPECT_EQ(row.error.display(), row.text);
    // A set counts a repeated kind once: the 31 rows yield 30 entries because kind 9 appears
    // twice.
    kinds.insert(row.kind);
  }
  // Fails when the kind count grows without a row for the new kind, so adding a kind means
  // extending the table too.
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(kNativeErrorKindCount));
}

// A wrapped error keeps its own kind and text through copies: the facade tells commit failures
// apart by the commit error's kind.
TEST(NativeError, WrappedErrorsStayIntactThroughCopies) {
  const NativeError original(commit::CommitError::recovery_conflicted(filled(1), "journal torn"));
  // This has to be a real copy, hence the silenced lint check; a reference would compare the
  // original with itself.
  const NativeError copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  // An assertion that stops the test, because the next check dereferences this pointer.
  ASSERT_NE(copy.get<native_error::Commit>(), nullptr);
  // This is the kind of the commit error inside, not the outer kind, which only says that some
  // commit error is wrapped.
  EXPECT_EQ(copy.get<native_error::Commit>()->error.kind(),
            commit::CommitError::Kind::RecoveryConflicted);
  EXPECT_EQ(copy.display(), original.display());

  // The two states differ, so the text also shows their order: the expected state first, then the
  // one found.
  const NativeError store(
      store::StoreError::state_conflict(filled(0xaa), State::PendingApproval, State::AutoApproved));
  EXPECT_EQ(store.display(),
            "transaction " + kA + " state conflict: expected PendingApproval, got AutoApproved");
}

}  // namespace
}  // namespace qor::engine
