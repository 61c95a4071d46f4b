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
#include <type_traits>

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
  // The report of a start-up recovery that left conflicts: the exception's `report` attribute.
  std::shared_ptr<const commit::RecoveryReport> report;
  // An exception a host signal handler raised while the call waited (KeyboardInterrupt): raised
  // as it is, in place of the class and message above. Released with the lock held.
  std::shared_ptr<PyObject> interrupted;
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
// ValueError set (TypeError for an object that is not a str).
std::optional<vfs::TransactionId> parse_transaction_id(PyObject* text);
// The same over the text's UTF-8 bytes; the error is the ValueError's message.
std::expected<vfs::TransactionId, std::string> parse_transaction_id_text(std::string_view text);

// The core of a `Runtime` instance (a new shared reference), or null with TypeError set (or
// QorRuntimeError in a process other than the one that opened it).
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
  std::string decision;                  // the decision's text; empty for follow_policy
  std::optional<vfs::Digest> principal;  // the hook digest, for an approve verdict
};
PyObject* project_commit_resolution(PyObject* receipt,
                                    std::optional<HookDecisionRecordData> record);

// The engine identity text of `engine_kind()` and of the representation of a `Runtime`.
std::string_view engine_kind_text();

// The methods of `Runtime` that approve, query and recover.
PyObject* runtime_approve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* runtime_discard_preview(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* runtime_transaction_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* runtime_recover(PyObject* self, PyObject* unused);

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

namespace detail {

// The host's pending signals, looked at while a native call waits for a worker with the lock
// released. Only the main thread runs signal handlers, so only there does the watch install an
// interrupt check; the check takes the lock briefly, runs the handlers, and asks the wait to stop
// when one of them raised. The exception is kept until the lock is back.
class SignalWatch {
 public:
  // With the lock held.
  SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch();

  // For the waiting thread's interrupt-check scope; null where handlers never run.
  host::InterruptCheckScope::Check check() const { return main_thread_ ? &run_handlers : nullptr; }
  // The exception a handler raised, if any, as a reference the lock must be held to release.
  std::shared_ptr<PyObject> take_raised();

 private:
  static bool run_handlers(void* watch);
  bool main_thread_;
  PyObject* raised_ = nullptr;  // owned; written only with the lock held
};

// Installs the watch's check on this thread for the scope's lifetime, when it has one.
class SignalWatchScope {
 public:
  explicit SignalWatchScope(SignalWatch& watch) {
    if (auto check = watch.check()) scope_.emplace(check, &watch);
  }

 private:
  std::optional<host::InterruptCheckScope> scope_;
};

// Releases the interpreter lock for its lifetime.
class LockReleased {
 public:
  LockReleased() : saved_(PyEval_SaveThread()) {}
  ~LockReleased() { PyEval_RestoreThread(saved_); }
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  PyThreadState* saved_;
};

// The outcome of a failed call once the automatic recovery rule has run on `core` (without the
// interpreter lock): a recovery-required or conflict failure, or a contained internal failure,
// runs one recovery pass, whose own failure replaces the call's.
MappedError settle_failure(engine::RuntimeCore& core, const engine::NativeError& error);
MappedError settle_contained_failure(engine::RuntimeCore& core);

}  // namespace detail

template <class T>
std::expected<T, MappedError> call_native(std::shared_ptr<engine::RuntimeCore> core,
                                          const NativeCall<T>& call) {
  std::optional<engine::NativeResult<T>> result;
  std::optional<MappedError> failure;
  detail::SignalWatch signals;
  {
    detail::LockReleased unlocked;
    detail::SignalWatchScope watching(signals);
    // Declared after the released lock, so it goes (possibly releasing the core) before the lock
    // comes back, also when an exhausted allocation unwinds through here.
    std::shared_ptr<engine::RuntimeCore> held = std::move(core);
    try {
      result.emplace(call(*held));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      // A defect inside the native call stops at this boundary.
      result.reset();
      failure = detail::settle_contained_failure(*held);
    }
    if (result && !result->has_value()) failure = detail::settle_failure(*held, result->error());
    held.reset();
  }
  // A handler's exception wins: the run it stopped has failed with nothing recorded.
  if (auto raised = signals.take_raised()) {
    MappedError interrupted;
    interrupted.interrupted = std::move(raised);
    return std::unexpected(std::move(interrupted));
  }
  if (failure) return std::unexpected(std::move(*failure));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**result);
  }
}

}  // namespace qor::python
