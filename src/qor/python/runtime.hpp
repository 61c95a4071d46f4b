#pragma once
// The `Runtime` class and what its methods share: the core a `Runtime` object holds, the one
// protocol around a native call (interpreter lock released, automatic recovery, error mapping)
// and the projection of the engine's results into host objects.
//
// Every method converts its arguments with the interpreter lock held, takes its own reference to
// the core, releases the lock for the native call together with any automatic recovery pass,
// drops its core reference before it takes the lock back, and builds its result or raises with
// the lock held.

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
