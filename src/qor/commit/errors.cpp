#include "qor/commit/errors.hpp"

#include <fmt/format.h>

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
  switch (const CommitValidationError& e = *this; e.kind) {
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

#define QOR_COMMIT_ERROR(...) QOR_PAYLOAD_FACTORY(CommitError, __VA_ARGS__)
#define QOR_COMMIT_ERROR_OF(...)
#include "qor/commit/commit_errors.def"

CommitError CommitError::journal_io(hostfs::IoError error) {
  return CommitError(
      Payload(QOR_PAYLOAD_AT(Journal), Journal{JournalFailureKind::JournalIo, std::move(error)}));
}

CommitError CommitError::requires_recovery(const vfs::TransactionId& id, const CommitError& cause) {
  return requires_recovery(id, cause.message());
}

std::string CommitError::message() const {
  switch (kind()) {
#define QOR_COMMIT_ERROR(...) QOR_PAYLOAD_MESSAGE(__VA_ARGS__)
#define QOR_COMMIT_ERROR_OF(kind, type, text) QOR_PAYLOAD_CASE(kind, text)
#include "qor/commit/commit_errors.def"
  }
  return {};
}

}  // namespace qor::commit
