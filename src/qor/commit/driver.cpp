#include "qor/commit/driver.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "qor/commit/apply.hpp"
#include "qor/commit/capture.hpp"
#include "qor/commit/cleanup.hpp"
#include "qor/commit/journal.hpp"
#include "qor/commit/mounts.hpp"
#include "qor/commit/plan_file.hpp"
#include "qor/commit/revalidate.hpp"
#include "qor/commit/stage.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/fault.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/store/store.hpp"
#include "qor/try.hpp"

namespace qor::commit {

using store::TransactionState;
using vfs::VPath;

CommitError fail_reserved_commit(store::TransactionStore& store, const vfs::TransactionId& id,
                                 CommitError error) {
  if (auto moved = store.transition(id, TransactionState::Reserved, TransactionState::Failed);
      !moved) {
    return CommitError(moved.error());
  }
  return error;
}

namespace {

std::string host_path(const WorkspaceCapability& capability, const VPath& path) {
  if (path.is_root()) return capability.directories.workspace_path;
  return capability.directories.workspace_path + "/" + path.str();
}

}  // namespace

CommitResult<PinnedDirectories> pin_commit_parents(const WorkspaceCapability& capability,
                                                   const vfs::ReadDependencies& reads,
                                                   std::span<const CommitOperation> operations) {
  std::vector<VPath> parents;
  parents.reserve(operations.size());
  for (const CommitOperation& op : operations) {
    auto parent = op.path.parent();
    if (!parent) throw InternalFault("commit operations cannot target the workspace root");
    parents.push_back(*std::move(parent));
  }
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());

  int root = capability.directories.workspace.handle();
  PinnedDirectories pinned;
  std::vector<StaleDependency> conflicts;
  for (const VPath& parent : parents) {
    auto read = reads.find(parent);
    if (read == reads.end() || !read->second.metadata_recorded) {
      throw InternalFault("validated commit plans have parent metadata dependencies");
    }
    const std::optional<vfs::NodeState>& observed = read->second.metadata;
    // Absent, or a file or link that this commit quarantines: the commit creates the directory
    // itself, and the apply pins it. The revalidation has compared the node the commit replaces.
    if (!observed || observed->kind != vfs::NodeKind::Directory) continue;
    hostfs::IoResult<hostfs::UniqueFd> handle =
        parent.is_root() ? hostfs::syscalls().open(root, ".", O_RDONLY | O_DIRECTORY, 0)
                         : open_directory_beneath(root, parent.view());
    if (!handle) {
      if (parent.is_root()) {
        return std::unexpected(
            CaptureError::io("pin workspace root for commit", parent, std::move(handle.error())));
      }
      auto stamp = QOR_TRY(read_file_stamp(root, parent));
      std::optional<vfs::NodeState> now;
      if (stamp) now = uncaptured_state(*stamp);
      conflicts.push_back(StaleDependency::state(parent, observed, now));
      continue;
    }
    auto stamp = QOR_TRY(read_open_directory_stamp(handle->get(), host_path(capability, parent)));
    // A parent observed by kind and mode (no content) is compared by them; one whose stamp the
    // program observed, by its stamp.
    vfs::NodeState now = uncaptured_state(stamp);
    if (observed->content.is_none()) now.content = vfs::NodeContent::none();
    if (now != *observed) {
      conflicts.push_back(StaleDependency::state(parent, observed, now));
      continue;
    }
    pinned.insert_or_assign(
        parent, hostfs::PinnedDirectory::make(host_path(capability, parent), std::move(*handle)));
  }
  if (!conflicts.empty()) return std::unexpected(CommitError::stale(std::move(conflicts)));
  return pinned;
}

namespace {

struct Handles {
  hostfs::UniqueFd workspace;  // the transaction workspace
  hostfs::UniqueFd journal;
  hostfs::UniqueFd stage;
  hostfs::UniqueFd quarantine;
  PinnedDirectories parents;

  void close() {
    parents.clear();
    quarantine.reset();
    stage.reset();
    journal.reset();
    workspace.reset();
  }
};

CommitError io(std::string_view context, hostfs::IoError error) {
  return CommitError::io(context, std::move(error));
}

// A stale result moves the transaction to Stale; the move's own failure replaces it.
CommitError stale(const CommitRequest& request, CommitError error) {
  if (auto moved = request.store.transition(request.reservation.id, TransactionState::Revalidating,
                                            TransactionState::Stale);
      !moved) {
    return CommitError(moved.error());
  }
  return error;
}

// A failed revalidation: stale conflicts settle the state as Stale, anything else is returned.
CommitError stale_or_failed(const CommitRequest& request, CommitError error) {
  if (error.kind() != CommitError::Kind::Stale) return error;
  return stale(request, std::move(error));
}

CommitResult<void> persist_state(const CommitRequest& request, TransactionState from,
                                 TransactionState to) {
  QOR_TRY(request.store.transition(request.reservation.id, from, to));
  return {};
}

// The parent handle of operation `op`, pinned before the first intent or created by an earlier
// CreateDirectory of this commit.
CommitResult<const hostfs::PinnedDirectory*> pinned_parent(const PinnedDirectories& parents,
                                                           const CommitOperation& op) {
  auto path = op.path.parent();
  if (!path) throw InternalFault("commit operations cannot target the workspace root");
  auto parent = parents.find(*path);
  if (parent == parents.end()) {
    return std::unexpected(
        io("locate pinned commit parent",
           hostfs::IoError::invalid_data("commit parent " + path->str() + " was not pinned")));
  }
  return &parent->second;
}

// The durable steps from the persisted plan to the Committed state, each followed by the
// checkpoint of the invariant it establishes (commit/README.md). The record is Revalidating on
// entry. Every failure leaves the handles open for the caller to close before it settles the
// state.
CommitResult<void> run_protocol(const CommitRequest& request, std::string_view plan_bytes,
                                Handles& h) {
  const CommitPlan& plan = request.plan;
  const vfs::TransactionId& id = request.reservation.id;
  const WorkspaceCapability& capability = request.capability;
  const int root = capability.directories.workspace.handle();
  const int workspace = h.workspace.get();

  // C2: the plan, flushed with its name, before anything that makes recovery read it.
  QOR_TRY(refuse_foreign_file_systems(root, workspace, plan.operations));
  QOR_TRY(write_commit_plan(workspace, plan_bytes));
  QOR_FAULT_POINT(CommitPlanSynced);

  // C3: the journal, its magic flushed with its name, before any record.
  h.journal = QOR_TRY(create_journal(workspace));

  // C4: the new content staged and flushed, then the directories that name it.
  h.stage = QOR_TRY_MAP(hostfs::create_or_pin_internal_directory(workspace, kStageDirectoryName),
                        io, "create commit staging directory");
  h.quarantine =
      QOR_TRY_MAP(hostfs::create_or_pin_internal_directory(workspace, kQuarantineDirectoryName), io,
                  "create commit quarantine directory");
  QOR_TRY(stage_commit_content(*capability.blobs, request.blob_store_path, plan.operations,
                               h.stage.get(), root));
  QOR_TRY_MAP(hostfs::sync_directory(h.stage.get()), io, "sync commit staging directory");
  QOR_TRY_MAP(hostfs::sync_directory(h.quarantine.get()), io, "sync commit quarantine directory");
  QOR_TRY_MAP(hostfs::sync_directory(workspace), io, "sync transaction directory");
  QOR_FAULT_POINT(CommitStageSynced);

  // C5: under the exclusive lock, every dependency still holds and every parent is pinned; a
  // stale one ends the commit as Stale.
  auto conflicts = QOR_TRY(revalidate_dependencies(capability, request.reads, request.writes));
  if (!conflicts.empty()) {
    return std::unexpected(stale(request, CommitError::stale(std::move(conflicts))));
  }
  h.parents = QOR_TRY_MAP(pin_commit_parents(capability, request.reads, plan.operations),
                          stale_or_failed, request);
  QOR_FAULT_POINT(CommitRevalidated);

  // C6: Committing is durable before the first intent; from here on only recovery may remove the
  // transaction workspace.
  QOR_TRY(persist_state(request, TransactionState::Revalidating, TransactionState::Committing));
  QOR_FAULT_POINT(CommitCommitStatePersisted);

  // C7-C9, per operation in plan order: the intent flushed, the operation applied and flushed,
  // the done record flushed.
  if (plan.operations.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        CommitValidationError::of(CommitValidationError::Kind::OperationCountOverflow));
  }
  std::vector<JournalWitness> witnesses;
  witnesses.reserve(plan.operations.size());
  for (std::size_t i = 0; i < plan.operations.size(); ++i) {
    const CommitOperation& op = plan.operations[i];
    const auto index = static_cast<std::uint32_t>(i);
    const hostfs::PinnedDirectory& parent = *QOR_TRY(pinned_parent(h.parents, op));
    auto staged = QOR_TRY(staged_symlink_witness(op, h.stage.get()));
    auto parent_stamp = QOR_TRY(read_open_directory_stamp(parent.handle(), parent.path()));
    QOR_TRY(append_intent(h.journal.get(), index, staged,
                          JournalWitness{parent_stamp.kind, parent_stamp.file_id}));
    QOR_FAULT_POINT(CommitIntentSynced);

    auto applied = QOR_TRY(
        apply_commit_operation(id, index, op, parent.handle(), h.stage.get(), h.quarantine.get()));
    if (applied.created_path) {
      std::string where = host_path(capability, *applied.created_path);
      h.parents.insert_or_assign(*applied.created_path,
                                 hostfs::PinnedDirectory::make(where, std::move(applied.created)));
    }
    QOR_FAULT_POINT(CommitOperationApplied);

    QOR_TRY(append_done(h.journal.get(), index, applied.witness));
    QOR_FAULT_POINT(CommitDoneSynced);
    witnesses.push_back(applied.witness);
  }

  // C10: the ownership markers of created directories cleared, last operation first.
  for (std::size_t i = plan.operations.size(); i-- > 0;) {
    QOR_TRY(clear_ownership_marker(id, static_cast<std::uint32_t>(i), plan.operations[i], h.parents,
                                   witnesses[i]));
  }
  QOR_FAULT_POINT(CommitOwnershipMarkersCleared);

  // C11: the final state of every plan dependency observed.
  QOR_TRY(verify_commit_dependencies(root, plan.dependencies));
  QOR_FAULT_POINT(CommitVerified);

  // C12, the commit point: the completion marker flushed with its name, inside a workspace that
  // is still the pinned one.
  QOR_TRY(verify_pinned_workspace(capability));
  QOR_TRY(write_commit_marker(workspace, id));
  QOR_FAULT_POINT(CommitCommitMarkerSynced);
  QOR_TRY(verify_pinned_workspace(capability));

  // C13: Committed.
  QOR_TRY(persist_state(request, TransactionState::Committing, TransactionState::Committed));
  QOR_FAULT_POINT(CommitCommittedStatePersisted);
  return {};
}

CommitOutcome outcome_of(const CommitPlan& plan, bool cleanup_pending) {
  CommitOutcome outcome;
  outcome.commit_operations = plan.operations.size();
  outcome.verified_paths = plan.dependencies.size();
  outcome.cleanup_pending = cleanup_pending;
  return outcome;
}

// Settles the store state and the transaction workspace after a failure of the protocol.
CommitResult<CommitOutcome> settle_failure(const CommitRequest& request, CommitError error) {
  const vfs::TransactionId& id = request.reservation.id;
  std::string name = transaction_workspace_name(id);
  auto record = request.store.get(id);
  if (!record) return std::unexpected(std::move(error));
  switch (record->state) {
    case TransactionState::Revalidating:
      (void)request.store.transition(id, TransactionState::Revalidating, TransactionState::Failed);
      (void)retire_transaction_workspace(request.capability.directories, name);
      return std::unexpected(std::move(error));
    case TransactionState::Stale:
      (void)retire_transaction_workspace(request.capability.directories, name);
      return std::unexpected(std::move(error));
    case TransactionState::Committing:
      (void)request.store.transition(id, TransactionState::Committing,
                                     TransactionState::RecoveryRequired);
      return std::unexpected(CommitError::requires_recovery(id, error));
    case TransactionState::RecoveryRequired:
      return std::unexpected(CommitError::requires_recovery(id, error));
    case TransactionState::Committed: {
      bool pending = !retire_transaction_workspace(request.capability.directories, name);
      return outcome_of(request.plan, pending);
    }
    default:
      return std::unexpected(std::move(error));
  }
}

CommitResult<CommitOutcome> run_commit(const CommitRequest& request) {
  const CommitPlan& plan = request.plan;
  const vfs::TransactionId& id = request.reservation.id;
  store::TransactionStore& store = request.store;
  const WorkspaceCapability& capability = request.capability;
  // Until the record is Revalidating, a failure moves it from Reserved to Failed.
  auto fail = [&](CommitError error) { return fail_reserved_commit(store, id, std::move(error)); };
  auto fail_io = [&](std::string_view context, hostfs::IoError error) {
    return fail(io(context, std::move(error)));
  };

  if (plan.transaction_id != id) {
    return std::unexpected(fail(CommitError::reservation_mismatch(id, plan.transaction_id)));
  }
  if (plan.base_snapshot != request.reservation.base_snapshot) {
    return std::unexpected(fail(CommitError::base_snapshot_mismatch()));
  }
  const std::string bytes = QOR_TRY_MAP(encode_commit_plan(plan), fail);
  if (bytes.size() > capability.commit.max_commit_plan_bytes) {
    return std::unexpected(
        fail(CommitError::plan_too_large(bytes.size(), capability.commit.max_commit_plan_bytes)));
  }

  std::optional<CoordinationLock::ExclusiveGuard> guard;
  if (request.held == nullptr) {
    guard.emplace(QOR_TRY_MAP(capability.directories.lock->lock_exclusive(), fail_io,
                              "acquire exclusive workspace lock"));
  }
  QOR_TRY_MAP(verify_pinned_workspace(capability), fail);
  // C1: Revalidating is durable before the transaction workspace exists.
  QOR_TRY(persist_state(request, TransactionState::Reserved, TransactionState::Revalidating));
  auto workspace = create_transaction_workspace(capability.directories.transactions.handle(), id);
  if (!workspace) {
    (void)store.transition(id, TransactionState::Revalidating, TransactionState::Failed);
    return std::unexpected(std::move(workspace.error()));
  }
  Handles handles;
  handles.workspace = std::move(*workspace);
  auto done = run_protocol(request, bytes, handles);
  handles.close();
  if (!done) return settle_failure(request, std::move(done.error()));
  bool pending =
      !retire_transaction_workspace(capability.directories, transaction_workspace_name(id));
  return outcome_of(plan, pending);
}

}  // namespace

CommitReport commit_transaction(const CommitRequest& request) {
  auto started = std::chrono::steady_clock::now();
  CommitReport report{run_commit(request), std::nullopt};
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (report.result) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    report.result->commit_ns = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  }
  if (request.preview != nullptr) {
    if (auto discarded = request.preview->discard_preview(request.reservation.id); !discarded) {
      report.preview_error = std::move(discarded.error());
    }
  }
  return report;
}

}  // namespace qor::commit
