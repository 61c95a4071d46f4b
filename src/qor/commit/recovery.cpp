/*
 * Brings leftover transaction workspaces to an end in a single pass under the exclusive workspace
 * lock. Pass::handle looks at the journal, the plan and the completion marker of a workspace and
 * then takes one of three ways: discard_unstarted, finish or roll_back. The store record reaches
 * its final state before the workspace is retired, so a crash between the two leaves a workspace
 * that the next pass picks up again. Cases that cannot be decided are added to the shared report
 * as conflicts and the pass goes on, while an error ends it at once.
 */
#include "qor/commit/recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "qor/commit/cleanup.hpp"
#include "qor/commit/entries.hpp"
#include "qor/commit/journal.hpp"
#include "qor/commit/markers.hpp"
#include "qor/commit/plan_file.hpp"
#include "qor/commit/revalidate.hpp"
#include "qor/commit/set_aside.hpp"
#include "qor/commit/stage.hpp"
#include "qor/commit/text.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::commit {

using store::TransactionState;

namespace {

// The context comes before the error because QOR_TRY_MAP hands over its extra arguments first and
// the error last.
CommitError io(std::string_view context, hostfs::IoError error) {
  return CommitError::io(context, std::move(error));
}

// The bytes of an internal file, or none when it does not exist.
CommitResult<std::optional<std::string>> read_small(int dir, std::string_view name,
                                                    std::uint64_t limit, std::string_view context) {
  auto file = hostfs::pin_internal_file(dir, name, O_RDONLY);
  if (!file) {
    // Only NotFound counts as absence; other failures are returned, so an unreadable journal or
    // marker is not taken for one that was never written.
    if (file.error().kind == hostfs::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(io(context, file.error()));
  }
  auto bytes = QOR_TRY_MAP(hostfs::read_bounded(file->get(), limit), io, context);
  return bytes;
}

// Whether the journal ever became durable: it is created with its magic and flushed before any
// record, so a missing file or one that holds only a prefix of the magic was never relied on.
CommitResult<bool> journal_durable(int workspace) {
  auto bytes = QOR_TRY(
      read_small(workspace, kJournalFileName, kJournalMagic.size(), "inspect commit journal"));
  // An empty file is a prefix of the magic and so counts as not durable. A short file with other
  // bytes counts as durable, which keeps handle from discarding the workspace as unstarted.
  return bytes && !(bytes->size() < kJournalMagic.size() && kJournalMagic.starts_with(*bytes));
}

// The completion marker: a torn one (a proper prefix of its bytes, empty included) was never
// flushed, and the state only moves on after the flush, so it counts as absent.
CommitResult<bool> durable_marker(int workspace, const vfs::TransactionId& id) {
  // The limit is one byte above the marker's size, so a file with extra bytes cannot pass for a
  // correct marker.
  auto bytes = QOR_TRY(read_small(workspace, kCommitMarkerName, kCommitMarkerSize + 1,
                                  "read commit-complete marker"));
  if (!bytes) return false;
  std::string expected = commit_marker_bytes(id);
  // Only a proper prefix is settled here. A full match and bytes that differ both go to
  // read_commit_marker, whose answer or error is passed on.
  if (*bytes != expected && expected.starts_with(*bytes)) return false;
  return read_commit_marker(workspace, id);
}

// With marker set and state Failed the text starts "commit marker exists while transaction is" and
// ends with the state's name. Rejected gets a fixed sentence instead of its name.
std::string conflict_text(bool marker, TransactionState state) {
  if (state == TransactionState::Rejected) {
    return marker ? "commit marker exists in an unknown transaction state"
                  : "recovery journal exists in an unknown transaction state";
  }
  return fmt::format("{} exists while transaction is {}",
                     marker ? "commit marker" : "recovery journal", store::state_name(state));
}

// State shared by the steps of one pass. It refers to the capability and the store, which must
// outlive it. A step that records a conflict still returns success, so the next workspace is
// handled; a returned error stops the whole pass.
struct Pass {
  const WorkspaceCapability& capability;
  store::TransactionStore& store;
  RecoveryReport report;

  int transactions() const { return capability.directories.transactions.handle(); }

  // The count goes up only after the retirement succeeded.
  CommitResult<void> clean(std::string_view name) {
    QOR_TRY(retire_transaction_workspace(capability.directories, name));
    ++report.cleaned;
    return {};
  }

  // The record, or none for a transaction the store does not know.
  CommitResult<std::optional<store::TransactionRecord>> record(const vfs::TransactionId& id) {
    // For an unknown transaction the callers skip the store move but still settle the files and
    // remove the workspace. Other store errors are passed on, so a failing store is not mistaken
    // for an orphan.
    auto found = store.get(id);
    if (found) return *std::move(found);
    if (found.error().kind == store::StoreError::Kind::NoSuchTransaction) {
      ++report.orphaned;
      return std::nullopt;
    }
    return std::unexpected(CommitError(found.error()));
  }

  CommitResult<void> move(const vfs::TransactionId& id, TransactionState from,
                          TransactionState to) {
    QOR_TRY_MAP(store.transition(id, from, to), CommitError);
    return {};
  }

  // The conflict carries no path because it concerns the transaction as a whole; conflicts about
  // one path come from rollback_commit.
  void conflict(const vfs::TransactionId& id, std::string reason) {
    report.conflicts.push_back(RecoveryConflict{id, std::nullopt, std::move(reason)});
  }

  // A workspace whose journal never became durable: nothing of the plan was applied.
  CommitResult<void> discard_unstarted(std::string_view name) {
    auto id = vfs::Digest::from_hex(name);
    // The name must be exactly the one derived from the id, not just parse as one. A directory
    // with another name is removed without touching a store record.
    if (id && name == transaction_workspace_name(*id)) {
      auto rec = QOR_TRY(record(*id));
      if (rec) {
        TransactionState state = rec->state;
        // Other states are left as they are, since there is nothing on disk to bring them in line
        // with.
        if (state == TransactionState::Reserved || state == TransactionState::Revalidating) {
          QOR_TRY(move(*id, state, TransactionState::Failed));
        }
      }
    }
    ++report.rolled_back;
    return clean(name);
  }

  CommitResult<void> finish(std::string_view name, int workspace, const CommitPlan& plan) {
    const vfs::TransactionId& id = plan.transaction_id;
    // Checked before the store is touched: if the files no longer show the planned result, the
    // record keeps its state and the workspace stays as evidence. A node that cannot be inspected
    // fails this check too.
    if (!verify_commit_dependencies(capability.directories.workspace.handle(), plan.dependencies)) {
      conflict(id, "durable commit marker exists but final state no longer verifies");
      return {};
    }
    auto rec = QOR_TRY(record(id));
    if (rec) {
      TransactionState state = rec->state;
      // Committed is accepted without a move: a crash after the move but before the clean leaves
      // that state, and the next pass then only has to remove the workspace.
      if (state == TransactionState::Committing || state == TransactionState::RecoveryRequired) {
        QOR_TRY(move(id, state, TransactionState::Committed));
      } else if (state != TransactionState::Committed) {
        conflict(id, conflict_text(true, state));
        return {};
      }
    }
    (void)workspace;
    ++report.finalized_commits;
    return clean(name);
  }

  CommitResult<void> roll_back(std::string_view name, int workspace, const CommitPlan& plan) {
    const vfs::TransactionId& id = plan.transaction_id;
    auto journal = QOR_TRY(inspect_journal(workspace, capability.commit.max_commit_journal_bytes));
    // Created when absent, since the crash may have come before these directories were made;
    // rollback needs a handle to both.
    auto stage =
        QOR_TRY_MAP(hostfs::create_or_pin_internal_directory(workspace, kStageDirectoryName), io,
                    "open recovery staging directory");
    auto quarantine =
        QOR_TRY_MAP(hostfs::create_or_pin_internal_directory(workspace, kQuarantineDirectoryName),
                    io, "open recovery quarantine directory");
    auto rec = QOR_TRY(record(id));
    std::optional<TransactionState> state;
    if (rec) state = rec->state;
    // Refused before a single operation is undone, because the store and the workspace contradict
    // each other about whether the commit happened.
    if (state == TransactionState::Committed) {
      conflict(id, "store says committed but durable commit marker is missing");
      return {};
    }
    // The switch below has no case for Committing, so the record moves to RecoveryRequired first.
    // If the rollback then ends in a conflict, the store keeps showing that recovery is needed.
    if (state == TransactionState::Committing) {
      QOR_TRY(move(id, TransactionState::Committing, TransactionState::RecoveryRequired));
      state = TransactionState::RecoveryRequired;
    }
    // Runs before the record becomes Failed. A crash in between leaves the journal and a state
    // that the next pass accepts, and the rollback is then run again.
    auto undone = rollback_commit(capability.directories.workspace.handle(), plan, journal,
                                  stage.get(), quarantine.get());
    if (!undone) {
      report.conflicts.push_back(undone.error());
      return {};
    }
    if (state) {
      switch (*state) {
        case TransactionState::RecoveryRequired:
        case TransactionState::Reserved:
        case TransactionState::Revalidating:
          QOR_TRY(move(id, *state, TransactionState::Failed));
          break;
        case TransactionState::Failed:
          break;
        case TransactionState::Stale:
          // A stale commit never started an operation; the crash came before its workspace
          // was removed.
          if (journal.intents.empty()) break;
          // A Stale record with started operations contradicts the commit order and ends as a
          // conflict. The files are already rolled back at this point, but the workspace stays.
          [[fallthrough]];
        default:
          conflict(id, conflict_text(false, *state));
          return {};
      }
    }
    // Both handles are closed before the workspace that contains their directories is retired.
    stage.reset();
    quarantine.reset();
    ++report.rolled_back;
    return clean(name);
  }

  CommitResult<void> handle(const std::string& name) {
    auto workspace = QOR_TRY_MAP(hostfs::pin_internal_directory(transactions(), name), io,
                                 "open recovery transaction");
    auto durable = QOR_TRY(journal_durable(workspace.get()));
    // Only the presence of the file matters here, so the limit is zero; durable_marker reads the
    // content once the plan has supplied the id.
    auto marker_present =
        QOR_TRY(read_small(workspace.get(), kCommitMarkerName, 0, "read commit-complete marker"));
    // Both must be missing. A marker next to a journal that is not durable still leads to the
    // plan, because removing the workspace unseen could discard a finished commit.
    if (!durable && !marker_present) {
      workspace.reset();
      return discard_unstarted(name);
    }
    PlanLimits limits{capability.commit.max_commit_operations,
                      capability.commit.max_commit_path_bytes,
                      capability.commit.max_commit_plan_bytes};
    auto plan = QOR_TRY(read_commit_plan(workspace.get(), limits));
    // A plan under a foreign name could roll back or finish the wrong transaction. This is an
    // error and not a report entry, so it ends the pass.
    if (transaction_workspace_name(plan.transaction_id) != name) {
      return std::unexpected(CommitError::recovery_conflicted(
          plan.transaction_id, "transaction directory name does not match durable plan"));
    }
    auto marker = QOR_TRY(durable_marker(workspace.get(), plan.transaction_id));
    if (marker) return finish(name, workspace.get(), plan);
    return roll_back(name, workspace.get(), plan);
  }

  // Fails, one store call each, the Reserved and Revalidating transactions that have no
  // transaction workspace.
  CommitResult<void> fail_abandoned_reservations() {
    for (;;) {
      bool found = false;
      // A step carries one write, so the search stops at the first match and the loop starts over.
      // Failed records no longer match, so with three abandoned transactions four steps run and
      // the last finds none.
      auto step = store.run_step([&](const auto& records) {
        store::StoreStepOutcome outcome;
        for (const auto& [id, rec] : records) {
          // A commit reserves and moves to Revalidating under the coordination lock, and makes
          // its transaction workspace before it lets the lock go; so under the lock this pass
          // holds, a Reserved or Revalidating transaction without a workspace was abandoned by
          // a commit that died.
          if (rec.state != TransactionState::Reserved &&
              rec.state != TransactionState::Revalidating) {
            continue;
          }
          struct stat st {};
          std::string name = transaction_workspace_name(id);
          if (::fstatat(transactions(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
          store::TransactionRecord failed = rec;
          failed.state = TransactionState::Failed;
          outcome.write = failed;
          outcome.value = failed;
          found = true;
          break;
        }
        return outcome;
      });
      // A failed store step returns here, before the count goes up.
      QOR_TRY(std::move(step));
      if (!found) return {};
      ++report.abandoned_reservations;
    }
  }
};

}  // namespace

CommitResult<RecoveryReport> recover_interrupted_commits(const WorkspaceCapability& capability,
                                                         store::TransactionStore& store,
                                                         RecoveryOptions options) {
  // The guard is held until the function returns, so the cleaning, the store moves and the setting
  // aside all happen under the same lock.
  auto guard = QOR_TRY_MAP(capability.directories.lock->lock_exclusive(), io,
                           "acquire recovery workspace lock");
  QOR_TRY(verify_pinned_workspace(capability));
  Pass pass{capability, store, {}};
  QOR_TRY(remove_retired_workspaces(capability.directories));
  auto names =
      QOR_TRY_MAP(read_entry_names(pass.transactions()), io, "enumerate recovery journals");
  std::vector<std::string> directories;
  for (std::string& name : names) {
    struct stat st {};
    if (::fstatat(pass.transactions(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished after the listing is skipped; other stat failures end the pass.
      if (errno == ENOENT) continue;
      return std::unexpected(io("enumerate recovery journal", hostfs::IoError::last()));
    }
    // The stat does not follow links, so a symbolic link to a directory is skipped here as well.
    if (!S_ISDIR(st.st_mode)) continue;
    if (!is_utf8(name)) {
      return std::unexpected(
          io("decode recovery transaction name",
             hostfs::IoError{0, hostfs::IoErrorKind::InvalidData, "non-UTF-8 transaction name"}));
    }
    directories.push_back(std::move(name));
  }
  // Sorting makes the order of work, and with it the order of the reported conflicts, independent
  // of the directory's own order.
  std::sort(directories.begin(), directories.end());
  for (const std::string& name : directories) {
    QOR_TRY(pass.handle(name));
  }
  // Must come before the conflicts are set aside. A conflicting transaction may still be Reserved,
  // and its workspace under "transactions" is what keeps it from being taken for an abandoned one.
  if (options.startup) {
    QOR_TRY(pass.fail_abandoned_reservations());
  }
  if (options.set_aside_conflicts) {
    QOR_TRY(set_aside_conflicts(capability.directories, pass.report.conflicts));
  }
  // Repeated at the end: if it fails, the caller gets the error instead of the report, though the
  // work already done stays.
  QOR_TRY(verify_pinned_workspace(capability));
  return std::move(pass.report);
}

}  // namespace qor::commit
