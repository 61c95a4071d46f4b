// Native failures to host exceptions, the automatic recovery rule around a native call, and the
// parser of transaction ids given as text.
//
// A failure is mapped to a class and a message as soon as the call ends; the exception instance
// is made only when it is raised, with the message as its only argument.

#include <fmt/format.h>

#include <utility>

#include "qor/python/contain.hpp"
#include "qor/python/pyref.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python {

namespace {

using engine::NativeErrorKind;

// Leaves the builtin class, the interrupting exception and the report empty, so `raise_mapped`
// takes the class from `which`.
MappedError qor_error(QorError which, std::string message) {
  return MappedError{which, nullptr, std::move(message), nullptr, nullptr};
}

// Each `get` is dereferenced unchecked because the case label has already fixed which alternative
// is held. Three conflicts give "transaction dependencies are stale (3 conflict(s))".
MappedError map_commit_error(const commit::CommitError& error) {
  using K = commit::CommitError::Kind;
  switch (error.kind()) {
    case K::RequiresRecovery:
    case K::RecoveryConflicted:
      return qor_error(QorError::Recovery, error.message());
    case K::Store:
      // The store's own text, without the commit's wrapping.
      return qor_error(QorError::State, error.get<store::StoreError>()->message());
    case K::Stale:
      return qor_error(QorError::Stale,
                       fmt::format("transaction dependencies are stale ({} conflict(s))",
                                   error.get<commit::CommitError::Stale>()->conflicts.size()));
    default:
      return qor_error(QorError::Runtime, error.message());
  }
}

// The two commit failures after which the workspace may hold a half-applied commit.
bool needs_recovery(const engine::NativeError& error) {
  // `get` gives null for every kind but Commit, so no other failure starts a recovery pass.
  const auto* failure = error.get<engine::native_error::Commit>();
  if (failure == nullptr) return false;
  auto kind = failure->error.kind();
  return kind == commit::CommitError::Kind::RequiresRecovery ||
         kind == commit::CommitError::Kind::RecoveryConflicted;
}

// One recovery pass; its failure, if any, already mapped. A defect inside the pass counts as a
// contained failure of its own.
std::optional<MappedError> recovery_pass(engine::RuntimeCore& core) {
  try {
    auto report = core.recover();
    if (!report) return map_recovery_also_failed(report.error());
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // Rethrown ahead of the catch-all, so running out of memory is not reported as an internal
    // failure.
    throw;
  } catch (...) {
    return map_contained_internal_failure();
  }
}

}  // namespace

// Commit failures are mapped by their inner error; the rest use the error's display text. Kinds
// not listed fall to Runtime, so a new kind compiles without a case but gets that general class.
MappedError map_native_error(const engine::NativeError& error) {
  switch (error.kind()) {
    case NativeErrorKind::Commit:
      return map_commit_error(error.get<engine::native_error::Commit>()->error);
    case NativeErrorKind::Worker:
    case NativeErrorKind::ResultConversion:
      return qor_error(QorError::Execution, error.display());
    case NativeErrorKind::Store:
    case NativeErrorKind::ApprovalWindow:
    case NativeErrorKind::NoDurableArtifact:
    case NativeErrorKind::ArtifactExists:
    case NativeErrorKind::PreviewCapacity:
    case NativeErrorKind::TransactionDenied:
    case NativeErrorKind::ApprovalNotYetValid:
      return qor_error(QorError::State, error.display());
    case NativeErrorKind::DataDirectoryOverlap:
      // The one kind raised as a builtin class: `qor` stays empty, which makes `raise_mapped` use
      // `builtin`.
      return MappedError{std::nullopt, PyExc_ValueError, error.display(), nullptr, nullptr};
    case NativeErrorKind::AmbiguousStartupRecovery: {
      MappedError mapped = qor_error(QorError::Recovery, error.display());
      // The report travels beside the message and becomes the `report` attribute of the raised
      // instance.
      mapped.report = error.get<engine::native_error::AmbiguousStartupRecovery>()->report;
      return mapped;
    }
    default:
      return qor_error(QorError::Runtime, error.display());
  }
}

// The class is Recovery whatever kind the recovery error has, and the text names only that error,
// not the failure that led to the pass.
MappedError map_recovery_also_failed(const engine::NativeError& recovery_error) {
  return qor_error(
      QorError::Recovery,
      "automatic recovery after a failed native call also failed: " + recovery_error.display());
}

MappedError map_contained_internal_failure() {
  return qor_error(QorError::Internal, kContainedFailure);
}

// Returns nullptr on every path, so a caller can return its result directly. If building the
// exception fails, that newer error is the one left for the host. Needs the interpreter lock.
PyObject* raise_mapped(const MappedError& error) {
  if (error.interrupted) {
    PyObject* raised = error.interrupted.get();
    // An exception raised by a signal handler is raised again as the same instance, keeping its
    // type and traceback. The host error state takes its own references, so `error` still owns its
    // share.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
    return nullptr;
  }
  PyObject* cls = error.qor ? qor_exception(*error.qor) : error.builtin;
  if (cls == nullptr) return nullptr;
  // Interpreter text keeps its lone surrogates; other bytes that are not UTF-8 (host paths) show
  // escaped.
  const auto size = static_cast<Py_ssize_t>(error.message.size());
  // The bytes ED A0 80 decode here to the lone surrogate U+D800. A byte FF fails, and the second
  // decoding then shows it as \xff; that pass covers the whole message, so any surrogate beside it
  // is escaped too.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(error.message.data(), size, "surrogatepass"));
  if (!message) {
    PyErr_Clear();
    message = PyRef::steal(PyUnicode_DecodeUTF8(error.message.data(), size, "backslashreplace"));
  }
  if (!message) return nullptr;
  PyRef instance = PyRef::steal(PyObject_CallOneArg(cls, message.get()));
  if (!instance) return nullptr;
  if (error.report) {
    PyRef report = PyRef::steal(project_recovery_report(*error.report));
    if (!report || PyObject_SetAttrString(instance.get(), "report", report.get()) < 0) {
      return nullptr;
    }
  }
  PyErr_SetObject(cls, instance.get());
  return nullptr;
}

namespace detail {

// The answer is for the constructing thread, so build the watch on the thread that makes the
// native call. The host runs signal handlers only on its main thread.
SignalWatch::SignalWatch() : main_thread_(_PyOS_IsMainThread() != 0) {}

// Releases an exception nobody took, so the interpreter lock must be held here.
SignalWatch::~SignalWatch() { Py_XDECREF(raised_); }

// Takes the interpreter lock itself, so it can be called while the native call runs without it.
// Returns true only on the call in which a handler raised.
bool SignalWatch::run_handlers(void* watch) {
  auto* self = static_cast<SignalWatch*>(watch);
  PyGILState_STATE state = PyGILState_Ensure();
  bool stop = false;
  // Once an exception is held, handlers are not run again, so it cannot be overwritten and leaked
  // before `take_raised` collects it.
  if (self->raised_ == nullptr && PyErr_CheckSignals() < 0) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Fetching moves the error out of the thread state, so nothing is left pending when the lock
    // is released. Normalizing makes `value` a real instance, and the traceback is attached
    // because its separate reference is dropped below.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    self->raised_ = value;
    stop = value != nullptr;
  }
  PyGILState_Release(state);
  return stop;
}

std::shared_ptr<PyObject> SignalWatch::take_raised() {
  if (raised_ == nullptr) return nullptr;
  // The exchange empties the field so the destructor does not release the reference a second time.
  // The last copy of the shared pointer runs `Py_DECREF`, so it must be dropped with the lock
  // held.
  PyObject* raised = std::exchange(raised_, nullptr);
  return std::shared_ptr<PyObject>(raised, [](PyObject* o) { Py_DECREF(o); });
}

// Recovery runs before the failure is mapped. If the pass succeeds, the original failure is still
// reported; if it fails, its own mapped error replaces the original.
MappedError settle_failure(engine::RuntimeCore& core, const engine::NativeError& error) {
  if (needs_recovery(error)) {
    if (auto failed = recovery_pass(core)) return std::move(*failed);
  }
  return map_native_error(error);
}

// There is no error kind to examine here, so the recovery pass runs unconditionally.
MappedError settle_contained_failure(engine::RuntimeCore& core) {
  if (auto failed = recovery_pass(core)) return std::move(*failed);
  return map_contained_internal_failure();
}

}  // namespace detail

std::expected<vfs::TransactionId, std::string> parse_transaction_id_text(std::string_view text) {
  if (text.size() != vfs::Digest::kHexSize) {
    return std::unexpected(fmt::format("digest must be 64 hexadecimal bytes, got {}", text.size()));
  }
  // Must start zeroed, because each digit is ORed into its half of a byte.
  std::array<std::uint8_t, vfs::Digest::kSize> bytes{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      return std::unexpected(fmt::format("digest contains non-hexadecimal byte at index {}", i));
    }
    // An even index fills the high half. For "a7", 'a' is 10 and gives 0xa0, then '7' makes it
    // 0xa7. Upper and lower case give the same bytes.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (nibble << (i % 2 == 0 ? 4 : 0)));
  }
  return vfs::Digest(bytes);
}

std::optional<vfs::TransactionId> parse_transaction_id(PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "transaction must be str, not %s", Py_TYPE(text)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str and lives as long as it does. A lone surrogate fails here with
  // the host's own encoding error. The length is in UTF-8 bytes, so 63 ASCII characters plus "é"
  // count as 65 and are rejected for length.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) return std::nullopt;
  auto id = parse_transaction_id_text(std::string_view(utf8, static_cast<std::size_t>(size)));
  if (!id) {
    PyErr_SetString(PyExc_ValueError, id.error().c_str());
    return std::nullopt;
  }
  return *id;
}

}  // namespace qor::python
