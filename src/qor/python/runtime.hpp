#pragma once
// The `Runtime` class and what its methods share: the core a `Runtime` object holds, the one
// protocol around a native call (interpreter lock released, automatic recovery, error mapping)
// and the projection of the engine's results into host objects.
//
// Every method converts its arguments with the interpreter lock held, takes its own reference to
// the core, releases the lock for the native call together with any automatic recovery pass,
// drops its core reference before it takes the lock back, and builds its result or raises with
// the lock held.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/engine/engine.hpp"
#include "qor/python/exceptions.hpp"
#include "qor/python/py.hpp"

namespace qor::python {

// A failure mapped to its exception class and message, raised later with the lock held. A class
// outside the module's own (ValueError) is named by `builtin`.
struct MappedError {
  std::optional<QorError> qor;  // none: `builtin` is the class
  PyObject* builtin = nullptr;  // borrowed, a builtin exception class
  std::string message;
};

// One of the three outcomes of a failed native call, mapped. Never fails.
MappedError map_native_error(const engine::NativeError& error);
MappedError map_recovery_also_failed(const engine::NativeError& recovery_error);
MappedError map_contained_internal_failure();

// Raises the mapped exception; always gives nullptr.
PyObject* raise_mapped(const MappedError& error);

// Runs `call` on `core` with the interpreter lock released, applies the automatic recovery rule
// to a recovery-required or conflict failure and to a contained internal failure, and drops the
// core reference before the lock is taken back. On failure gives the mapped error.
template <class T>
using NativeCall = std::function<engine::NativeResult<T>(engine::RuntimeCore&)>;
template <class T>
std::expected<T, MappedError> call_native(std::shared_ptr<engine::RuntimeCore> core,
                                          const NativeCall<T>& call);

// The transaction id of a method argument: 64 hexadecimal digits of either case, or nothing with
// ValueError set.
std::optional<vfs::TransactionId> parse_transaction_id(PyObject* text);

// The core of a `Runtime` instance (a new shared reference), or null with TypeError set.
std::shared_ptr<engine::RuntimeCore> runtime_core(PyObject* runtime);

// Host objects built from owned native data, with the lock held; nullptr with an error set.
PyObject* project_receipt(engine::ReceiptData data);
PyObject* project_recovery_report(const commit::RecoveryReport& report);
PyObject* project_request_event(const engine::RequestEvent& event);

// `CommitPreparation`: the opaque carrier of a prepared commit (the transaction id, the state it
// was prepared in and the frozen event, if any). The data of an instance, or nullptr (no error
// set) for any other object.
PyObject* project_commit_preparation(engine::PreparedCommit prepared);
const engine::PreparedCommit* commit_preparation_data(PyObject* object);

// `HookDecision`: one verdict (0 follow_policy, 1 approve, 2 review, 3 reject) and its text.
struct HookDecisionData {
  std::uint8_t verdict = 0;
  std::string text;  // empty for follow_policy
};
const HookDecisionData* hook_decision_data(PyObject* object);

// `HookDecisionRecord` of an applied decision and the `CommitResolution` around a receipt.
struct HookDecisionRecordData {
  vfs::Digest event_id;
  vfs::Digest hook_id;
  std::uint8_t verdict = 0;
  std::string decision;                   // the decision's text; empty for follow_policy
  std::optional<vfs::Digest> principal;   // the hook digest, for an approve verdict
};
PyObject* project_commit_resolution(PyObject* receipt,
                                    std::optional<HookDecisionRecordData> record);

// The methods of `Runtime` that run and commit programs, each in CPython's vectorcall form; the
// `Runtime` class lists them in its method table.
PyObject* runtime_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* runtime_preview(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* runtime_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* runtime_prepare_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* runtime_resolve_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* runtime_fail_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

}  // namespace qor::python
