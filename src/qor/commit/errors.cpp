#include "qor/commit/errors.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "qor/error_table.hpp"

namespace qor::commit {

// ---- CommitValidationError ----------------------------------------------------------------------

CommitValidationError CommitValidationError::at(Kind kind, vfs::VPath path) {
  CommitValidationError e = of(kind);
  e.path = std::move(path);
  return e;
}

#define QOR_VALIDATION_ERROR(...) QOR_ERROR_FACTORY(CommitValidationError, __VA_ARGS__)
#define QOR_VALIDATION_ERROR_OF(...)
#include "qor/commit/validation_errors.def"

std::string CommitValidationError::message() const {
  const CommitValidationError& e = *this;
  switch (kind) {
#define QOR_VALIDATION_ERROR(...) QOR_ERROR_MESSAGE(__VA_ARGS__)
#define QOR_VALIDATION_ERROR_OF(...) QOR_ERROR_CASE(__VA_ARGS__)
#include "qor/commit/validation_errors.def"
  }
  return {};
}

// ---- StaleDependency ----------------------------------------------------------------------------

StaleDependency StaleDependency::state(vfs::VPath path, std::optional<vfs::NodeState> expected,
                                       std::optional<vfs::NodeState> observed) {
  StaleDependency d;
  d.kind = Kind::State;
  d.path = std::move(path);
  d.expected_state = std::move(expected);
  d.observed_state = std::move(observed);
  return d;
}

StaleDependency StaleDependency::content(vfs::VPath path, const vfs::Digest& expected,
                                         const vfs::Digest& observed) {
  StaleDependency d;
  d.kind = Kind::Content;
  d.path = std::move(path);
  d.expected_digest = expected;
  d.observed_digest = observed;
  return d;
}

StaleDependency StaleDependency::listing(vfs::VPath path, const vfs::Digest& expected,
                                         const vfs::Digest& observed) {
  StaleDependency d = content(std::move(path), expected, observed);
  d.kind = Kind::Listing;
  return d;
}

// ---- kind texts ---------------------------------------------------------------------------------

std::string_view journal_failure_text(JournalFailureKind kind) {
  switch (kind) {
    case JournalFailureKind::JournalIo:
      return "commit journal I/O failed";
    case JournalFailureKind::JournalUnknownFormat:
      return "commit journal has an unknown format";
    case JournalFailureKind::JournalRecordLength:
      return "commit journal record length is invalid";
    case JournalFailureKind::JournalChecksum:
      return "commit journal checksum mismatch";
    case JournalFailureKind::JournalSequence:
      return "commit journal operation sequence is invalid";
    case JournalFailureKind::JournalUnknownTag:
      return "commit journal contains an unknown record tag";
    case JournalFailureKind::CommitMarkerInvalid:
      return "commit-complete marker is invalid";
  }
  return {};
}

std::string_view plan_codec_error_text(PlanCodecError kind) {
  switch (kind) {
    case PlanCodecError::Truncated:
      return "commit plan is truncated";
    case PlanCodecError::ChecksumMismatch:
      return "commit plan checksum mismatch";
    case PlanCodecError::UnknownFormat:
      return "commit plan has an unknown format";
    case PlanCodecError::UnknownTag:
      return "commit plan contains an unknown tag";
    case PlanCodecError::PathNotUtf8:
      return "commit plan path is not UTF-8";
    case PlanCodecError::PathInvalid:
      return "commit plan path is invalid";
    case PlanCodecError::NodeStateInvalid:
      return "commit plan node state is invalid";
    case PlanCodecError::ExceedsBounds:
      return "commit plan exceeds configured bounds";
    case PlanCodecError::TrailingBytes:
      return "commit plan contains trailing bytes";
  }
  return {};
}

// ---- CommitError --------------------------------------------------------------------------------

CommitError CommitError::reservation_mismatch(const vfs::TransactionId& reserved,
                                              const vfs::TransactionId& plan) {
  return CommitError(Payload(ReservationMismatch{reserved, plan}));
}

CommitError CommitError::base_snapshot_mismatch() {
  return CommitError(Payload(BaseSnapshotMismatch{}));
}

CommitError CommitError::too_many_dependencies(std::uint64_t count, std::uint64_t limit) {
  return CommitError(Payload(TooManyDependencies{count, limit}));
}

CommitError CommitError::plan_too_large(std::uint64_t bytes, std::uint64_t limit) {
  return CommitError(Payload(PlanTooLarge{bytes, limit}));
}

CommitError CommitError::workspace_exists(const vfs::TransactionId& id) {
  return CommitError(Payload(WorkspaceExists{id}));
}

CommitError CommitError::blob_store_overlap(std::string blob_store, std::string workspace) {
  return CommitError(Payload(BlobStoreOverlap{std::move(blob_store), std::move(workspace)}));
}

CommitError CommitError::path_io(std::string_view context, std::string path,
                                 hostfs::IoError error) {
  return CommitError(Payload(PathIo{std::string(context), std::move(path), std::move(error)}));
}

CommitError CommitError::journal(JournalFailureKind kind) {
  return CommitError(Payload(Journal{kind, std::nullopt}));
}

CommitError CommitError::journal_io(hostfs::IoError error) {
  return CommitError(Payload(Journal{JournalFailureKind::JournalIo, std::move(error)}));
}

CommitError CommitError::io(std::string_view context, hostfs::IoError error) {
  return CommitError(Payload(Io{std::string(context), std::move(error)}));
}

CommitError CommitError::stale(std::vector<StaleDependency> conflicts) {
  return CommitError(Payload(Stale{std::move(conflicts)}));
}

CommitError CommitError::verification_failed(vfs::VPath path,
                                             std::optional<vfs::NodeState> expected,
                                             std::optional<vfs::NodeState> observed) {
  auto record = std::make_shared<const Verification>(
      Verification{std::move(path), std::move(expected), std::move(observed)});
  return CommitError(Payload(VerificationFailed{std::move(record)}));
}

CommitError CommitError::requires_recovery(const vfs::TransactionId& id, const CommitError& cause) {
  return requires_recovery(id, cause.message());
}

CommitError CommitError::requires_recovery(const vfs::TransactionId& id, std::string reason) {
  return CommitError(Payload(RequiresRecovery{id, std::move(reason)}));
}

CommitError CommitError::recovery_conflicted(const vfs::TransactionId& id, std::string reason) {
  return CommitError(Payload(RecoveryConflicted{id, std::move(reason)}));
}

std::string CommitError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, CommitValidationError> || std::is_same_v<T, CaptureError> ||
                      std::is_same_v<T, store::StoreError> ||
                      std::is_same_v<T, vfs::BlobStoreError>) {
          return e.message();
        } else if constexpr (std::is_same_v<T, ReservationMismatch>) {
          return fmt::format("commit reservation {} does not bind plan {}", e.reserved.to_hex(),
                             e.plan.to_hex());
        } else if constexpr (std::is_same_v<T, BaseSnapshotMismatch>) {
          return "commit reservation and plan bind different base snapshots";
        } else if constexpr (std::is_same_v<T, TooManyDependencies>) {
          return fmt::format("commit has {} dependencies; maximum is {}", e.count, e.limit);
        } else if constexpr (std::is_same_v<T, PlanTooLarge>) {
          return fmt::format("commit plan is {} bytes; maximum is {}", e.bytes, e.limit);
        } else if constexpr (std::is_same_v<T, WorkspaceExists>) {
          return fmt::format("transaction workspace already exists for {}; recovery is required",
                             e.id.to_hex());
        } else if constexpr (std::is_same_v<T, BlobStoreOverlap>) {
          return fmt::format("blob store {} must be disjoint from workspace {}", e.blob_store,
                             e.workspace);
        } else if constexpr (std::is_same_v<T, PathIo>) {
          return fmt::format("{} at {}: {}", e.context, e.path, e.error.display());
        } else if constexpr (std::is_same_v<T, Journal>) {
          return std::string(journal_failure_text(e.kind));
        } else if constexpr (std::is_same_v<T, PlanCodecError>) {
          return std::string(plan_codec_error_text(e));
        } else if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("{}: {}", e.context, e.error.display());
        } else if constexpr (std::is_same_v<T, Stale>) {
          return fmt::format("commit dependencies are stale ({} conflict(s))", e.conflicts.size());
        } else if constexpr (std::is_same_v<T, VerificationFailed>) {
          return fmt::format("post-commit verification failed at {}", e.record->path.str());
        } else if constexpr (std::is_same_v<T, RequiresRecovery>) {
          return fmt::format("transaction {} requires recovery: {}", e.id.to_hex(), e.reason);
        } else {
          static_assert(std::is_same_v<T, RecoveryConflicted>);
          return fmt::format("transaction {} recovery conflict: {}", e.id.to_hex(), e.reason);
        }
      },
      payload_);
}

}  // namespace qor::commit
