/*
 * Builds the commit subsystem's errors and renders their texts, mostly by expanding shared .def
 * tables. Each table is included once per purpose, with its row macros defined just before to give
 * factories in one place and switch cases in another. A row kind that a given expansion does not
 * need is defined as empty. Adding a kind therefore means editing the table, while the
 * hand-written functions here cover the factories that the tables leave out.
 */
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
// Rows of this form get no factory of their own; their errors are made through `of` and `at`.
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
  // The defaulted equality compares every field, so the digests a state mismatch does not use keep
  // their default value; content and listing leave the two states empty for the same reason.
  return {Kind::State, std::move(path), std::move(expected), std::move(observed), {}, {}};
}

StaleDependency StaleDependency::content(vfs::VPath path, const vfs::Digest& expected,
                                         const vfs::Digest& observed) {
  return {Kind::Content, std::move(path), std::nullopt, std::nullopt, expected, observed};
}

StaleDependency StaleDependency::listing(vfs::VPath path, const vfs::Digest& expected,
                                         const vfs::Digest& observed) {
  return {Kind::Listing, std::move(path), std::nullopt, std::nullopt, expected, observed};
}

// ---- kind texts ---------------------------------------------------------------------------------

std::string_view journal_failure_text(JournalFailureKind kind) {
  switch (kind) {
#define QOR_JOURNAL_FAILURE(kind, text) \
  case JournalFailureKind::kind:        \
    return text;
// The table holds both lists, so the codec rows must vanish here; plan_codec_error_text blanks the
// journal rows instead.
#define QOR_PLAN_CODEC_ERROR(kind, text)
#include "qor/commit/failure_texts.def"
  }
  // Reached only when the value matches no row, for example after a cast from a bad integer.
  throw InternalFault("journal failure kind out of range");
}

std::string_view plan_codec_error_text(PlanCodecError kind) {
  switch (kind) {
#define QOR_JOURNAL_FAILURE(kind, text)
#define QOR_PLAN_CODEC_ERROR(kind, text) \
  case PlanCodecError::kind:             \
    return text;
#include "qor/commit/failure_texts.def"
  }
  throw InternalFault("plan codec error out of range");
}

// ---- CommitError --------------------------------------------------------------------------------

#define QOR_COMMIT_ERROR(...) QOR_PAYLOAD_FACTORY(CommitError, __VA_ARGS__)
#define QOR_COMMIT_ERROR_OF(...)
#include "qor/commit/commit_errors.def"

// Used by inspect_journal when the journal cannot be opened or read; the I/O error stays in the
// payload beside the kind.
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
