#pragma once
// The two error types that carry every failure of the commit subsystem to the runtime core:
// CommitValidationError (a pending artifact or plan that cannot be committed; its kinds, factories
// and messages from validation_errors.def) and CommitError
// (everything that fails while a commit, a recovery or the opening of a runtime touches the disk
// or the transaction store). Each renders a fixed text; a wrapped error shows its own text
// unchanged.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/commit/capture_error.hpp"
#include "qor/error_table.hpp"
#include "qor/store/store.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {

struct CommitValidationError {
  enum class Kind : std::uint8_t {
#define QOR_VALIDATION_ERROR(kind, factory, parameters, fields, ...) kind,
#define QOR_VALIDATION_ERROR_OF(kind, ...) kind,
#include "qor/commit/validation_errors.def"
  };
  Kind kind = Kind::DiffDigestMismatch;
  vfs::VPath path;
  vfs::VPath parent;        // MissingParentDependency
  std::uint64_t count = 0;  // TooManyOperations
  std::uint64_t limit = 0;  // TooManyOperations, PathTooLong

  // The shared factories of the kinds without fields and of the kinds of one path.
  static CommitValidationError of(Kind kind) { return CommitValidationError{kind, {}, {}, 0, 0}; }
  static CommitValidationError at(Kind kind, vfs::VPath path);
  // One factory per other kind (validation_errors.def).
#define QOR_VALIDATION_ERROR(kind, factory, parameters, fields, ...) \
  static CommitValidationError factory parameters;
#define QOR_VALIDATION_ERROR_OF(...)
#include "qor/commit/validation_errors.def"

  std::string message() const;
  friend bool operator==(const CommitValidationError&, const CommitValidationError&) = default;
};

// One dependency that no longer holds.
struct StaleDependency {
  enum class Kind : std::uint8_t {
    State,    // a metadata observation or a write precondition; absent = the path did not exist
    Content,  // a file or link the program read has other content now
    Listing,  // a directory the program listed has other children or children in other states
  };
  Kind kind = Kind::State;
  vfs::VPath path;
  std::optional<vfs::NodeState> expected_state;  // State
  std::optional<vfs::NodeState> observed_state;  // State
  vfs::Digest expected_digest;                   // Content, Listing
  vfs::Digest observed_digest;                   // Content, Listing

  static StaleDependency state(vfs::VPath path, std::optional<vfs::NodeState> expected,
                               std::optional<vfs::NodeState> observed);
  static StaleDependency content(vfs::VPath path, const vfs::Digest& expected,
                                 const vfs::Digest& observed);
  static StaleDependency listing(vfs::VPath path, const vfs::Digest& expected,
                                 const vfs::Digest& observed);
  friend bool operator==(const StaleDependency&, const StaleDependency&) = default;
};

// The journal's and the plan codec's failures of one fixed text each (failure_texts.def).
enum class JournalFailureKind : std::uint8_t {
#define QOR_JOURNAL_FAILURE(kind, text) kind,
#define QOR_PLAN_CODEC_ERROR(kind, text)
#include "qor/commit/failure_texts.def"
};
std::string_view journal_failure_text(JournalFailureKind kind);

enum class PlanCodecError : std::uint8_t {
#define QOR_JOURNAL_FAILURE(kind, text)
#define QOR_PLAN_CODEC_ERROR(kind, text) kind,
#include "qor/commit/failure_texts.def"
};
std::string_view plan_codec_error_text(PlanCodecError kind);

class CommitError {
 public:
  struct Verification {
    vfs::VPath path;
    std::optional<vfs::NodeState> expected;
    std::optional<vfs::NodeState> observed;
  };

  // The payload of each kind that has one of its own (commit_errors.def).
#define QOR_COMMIT_ERROR(...) QOR_PAYLOAD_STRUCT(__VA_ARGS__)
#define QOR_COMMIT_ERROR_OF(...)
#include "qor/commit/commit_errors.def"

  // The kinds in their fixed order; `kind()` is the index of the payload.
  enum class Kind : std::uint8_t {
#define QOR_COMMIT_ERROR(...) QOR_PAYLOAD_KIND(__VA_ARGS__)
#define QOR_COMMIT_ERROR_OF(kind, ...) kind,
#include "qor/commit/commit_errors.def"
  };

  using Payload = error_table::Variant<void
#define QOR_COMMIT_ERROR(...) QOR_PAYLOAD_TYPE(__VA_ARGS__)
#define QOR_COMMIT_ERROR_OF(kind, type, text) , type
#include "qor/commit/commit_errors.def"
                                       >;

  // The wrapping kinds convert from the wrapped error.
#define QOR_COMMIT_ERROR(...)
#define QOR_COMMIT_ERROR_OF(kind, type, text) \
  CommitError(type e) : payload_(QOR_PAYLOAD_AT(kind), std::move(e)) {}  // NOLINT
#include "qor/commit/commit_errors.def"

  // One factory per kind with a payload of its own.
#define QOR_COMMIT_ERROR(...) QOR_PAYLOAD_FACTORY_DECLARATION(CommitError, __VA_ARGS__)
#define QOR_COMMIT_ERROR_OF(...)
#include "qor/commit/commit_errors.def"
  // JournalIo, keeping the I/O error out of the text.
  static CommitError journal_io(hostfs::IoError error);
  // Takes the complete text of `cause` now; the cause itself is not kept.
  static CommitError requires_recovery(const vfs::TransactionId& id, const CommitError& cause);

  QOR_PAYLOAD_ACCESSORS(Kind)

  // The kind's fixed text.
  std::string message() const;

 private:
  explicit CommitError(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

template <typename T>
using CommitResult = std::expected<T, CommitError>;

}  // namespace qor::commit
