#pragma once
// The OS-call bridge: answers one `OsCallRequest` of a run from the transaction's overlay.
//
// Every path argument goes through the path step (length budget, mapping onto the workspace),
// then the protected patterns for each access kind the operation needs (the first match refuses
// it), then the budget checks, and only then the overlay. Files and directories come from the
// overlay over the base snapshot, the environment from the configuration; the clock is refused.
// Nothing here reads or writes the real workspace.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/budget.hpp"
#include "qor/interpreter_host/config.hpp"
#include "qor/policy/policy.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::host {

namespace outcome {
struct Answer {
  interp::PlumoObject value;
};
struct PythonError {
  interp::ExcType exc_type = interp::ExcType::OSError;
  std::string message;
  std::optional<interp::ExceptionData> payload;  // UnicodeDecodeError only
};
struct ProtectedDenied {
  policy::ProtectedAccess access;
};
struct VfsFailure {
  vfs::VfsError error;
};
}  // namespace outcome

using OsCallOutcome = std::variant<outcome::Answer, outcome::PythonError, outcome::ProtectedDenied,
                                   LimitExceeded, outcome::VfsFailure>;

// Answers one request. The request is borrowed; the overlay and the ledger are changed.
OsCallOutcome dispatch_os_call(const interp::OsCallRequest& request, vfs::Overlay& overlay,
                               const OsBridgeConfig& config, RunBudget& budget);

// The errno form of an overlay error, naming `path_text` by its repr; the overlay errors with no
// OS meaning (snapshot, blob, path, diff) become `VfsFailure`.
OsCallOutcome os_error_from_vfs(const vfs::VfsError& error, std::string_view path_text);
// The same with the path text first, as QOR_TRY_MAP passes its arguments:
//   auto state = QOR_TRY_MAP(overlay.stat(path), os_error_at, path.str());
inline OsCallOutcome os_error_at(std::string_view path_text, const vfs::VfsError& error) {
  return os_error_from_vfs(error, path_text);
}

// A failure that ends the run: a budget limit or an overlay failure without OS meaning.
struct RunFailure {
  std::variant<LimitExceeded, vfs::VfsError> error;
  std::string display() const;
};

// What the suspended call receives: a value or an exception; or the failure of the run.
using OsCallReply = std::variant<interp::answer::Return, interp::answer::Error, RunFailure>;

// A `ProtectedDenied` outcome adds one to denied_accesses, appends its record to `denied` and
// becomes PermissionError "[Errno 13] Permission denied: {}" naming the workspace-relative path.
OsCallReply os_call_outcome_to_reply(OsCallOutcome outcome, RunBudget& budget,
                                     std::vector<policy::ProtectedAccess>& denied);

// What a run loop does around one OS call: charges it, sets the overlay's origin to the OS-call
// origin for the call and restores the previous one, dispatches and converts the outcome.
OsCallReply answer_os_call(const interp::OsCallRequest& request, vfs::Overlay& overlay,
                           const OsBridgeConfig& config, RunBudget& budget,
                           std::vector<policy::ProtectedAccess>& denied);

}  // namespace qor::host
