// The `Runtime` methods that approve a pending transaction, forget a preview, read one state and
// run the recovery of interrupted commits. Each converts its arguments with the interpreter lock
// held (the transaction id parsed after every argument is converted) and runs its native step
// through `call_native`.

#include <array>

#include "qor/python/arg_binder.hpp"
#include "qor/python/objects.hpp"
#include "qor/python/runtime.hpp"
#include "qor/try.hpp"

namespace qor::python {

namespace {

// The order here fixes the slots of `given` in `runtime_approve`: 0 transaction, 1 principal, 2
// issued, 3 expires. Reordering or inserting an entry means changing those indices too.
constexpr std::array<Parameter, 4> kApproveParameters{{{"transaction", true},
                                                       {"principal", true},
                                                       {"issued_at_unix_ms", true},
                                                       {"expires_at_unix_ms", true}}};
constexpr Signature kApprove{"approve", kApproveParameters, {}};
// Shared by the two signatures below. `with_transaction` binds either of them into a single slot,
// so a second parameter would need a wider array there.
constexpr std::array<Parameter, 1> kTransactionParameter{{{"transaction", true}}};
constexpr Signature kDiscardPreview{"discard_preview", kTransactionParameter, {}};
constexpr Signature kTransactionState{"transaction_state", kTransactionParameter, {}};

// The id of a str argument that the binder has already checked.
std::optional<vfs::TransactionId> transaction_id(const std::string& text) {
  // The parser works on bytes and sets no Python error itself; its message becomes the ValueError
  // here, so an empty result always means that an exception is already set.
  auto id = parse_transaction_id_text(text);
  if (!id) {
    PyErr_SetString(PyExc_ValueError, id.error().c_str());
    return std::nullopt;
  }
  return *id;
}

// An approval names who gave it: a principal that is empty or only white space (as str.isspace
// judges it) names nobody.
bool blank_text(PyObject* text) {
  // `text` must already be known to be a str, because these macros do not check the type. With
  // length 0 the loop never runs and the text counts as blank; for " a" the second character ends
  // the loop with false.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, i))) return false;
  }
  return true;
}

// Both `approve` and `transaction_state` answer through this, so a given state reads the same from
// either method. Needs the interpreter lock.
PyObject* state_str(store::TransactionState state) { return str_of(store::state_text(state)); }

// A method taking only the transaction id.
template <class T>
PyObject* with_transaction(const Signature& sig, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames,
                           std::expected<T, MappedError> (*run)(
                               std::shared_ptr<engine::RuntimeCore>, const vfs::TransactionId&),
                           PyObject* (*build)(const T&)) {
  // `run` does the native work and gets the lock released through `call_native`; `build` turns the
  // value into a host object after the lock is back. Both are plain function pointers, so neither
  // can carry captured state.
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 1> given{};
    if (!bind_arguments(sig, args, nargs, kwnames, given)) return nullptr;
    auto text = utf8_argument(sig, "transaction", given[0]);
    if (!text) return nullptr;
    auto id = transaction_id(*text);
    if (!id) return nullptr;
    auto core = runtime_core(self);
    if (!core) return nullptr;
    // The reference is moved along rather than copied: one kept here would outlive the call, and
    // the core could then be released with the lock held.
    auto result = run(std::move(core), *id);
    if (!result) return raise_mapped(result.error());
    return build(*result);
  });
}

std::expected<bool, MappedError> discard(std::shared_ptr<engine::RuntimeCore> core,
                                         const vfs::TransactionId& id) {
  // Capturing `id` by reference is sound because `call_native` runs the call before it returns.
  return call_native<bool>(std::move(core),
                           [&](engine::RuntimeCore& c) { return c.discard_preview(id); });
}

// The store's record; for a transaction the store does not know, the record a process-local
// preview stands for.
engine::NativeResult<store::TransactionState> read_state(engine::RuntimeCore& core,
                                                         const vfs::TransactionId& id) {
  auto record = core.store().get(id);
  if (record) return record->state;
  const store::StoreError& error = record.error();
  // Only the store's statement that this very id is unknown leads on to the previews. Another kind
  // of failure, or one about another id, is passed on as it is.
  if (error.kind != store::StoreError::Kind::NoSuchTransaction || error.id != id) {
    return std::unexpected(engine::NativeError(error));
  }
  auto preview = QOR_TRY(core.previews().find(id));
  // With no preview either, the caller gets the store's first answer. `error` refers into
  // `record`, which has to live until here.
  if (!preview) return std::unexpected(engine::NativeError(error));
  // The state is taken from a record derived from the preview; this function does not write that
  // record to the store.
  auto built = QOR_TRY(engine::auto_approved_record(*preview));
  return built.state;
}

std::expected<store::TransactionState, MappedError> state(std::shared_ptr<engine::RuntimeCore> core,
                                                          const vfs::TransactionId& id) {
  // A query is also under the automatic recovery rule: a recovery-required or conflict failure
  // while reading runs a recovery pass before the error is raised.
  return call_native<store::TransactionState>(
      std::move(core), [&](engine::RuntimeCore& c) { return read_state(c, id); });
}

}  // namespace

PyObject* runtime_approve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 4> given{};
    if (!bind_arguments(kApprove, args, nargs, kwnames, given)) return nullptr;
    auto text = utf8_argument(kApprove, "transaction", given[0]);
    if (!text) return nullptr;
    auto principal = utf8_argument(kApprove, "principal", given[1]);
    if (!principal) return nullptr;
    // Must follow the conversion above, which rejects a principal that is not a str before its
    // characters are read.
    if (blank_text(given[1])) {
      PyErr_SetString(PyExc_ValueError,
                      "approve() argument 'principal' must name a principal, not an empty or "
                      "white-space-only str");
      return nullptr;
    }
    auto issued = u64_argument(kApprove, "issued_at_unix_ms", given[2]);
    if (!issued) return nullptr;
    auto expires = u64_argument(kApprove, "expires_at_unix_ms", given[3]);
    if (!expires) return nullptr;
    // With both a malformed id and an `expires_at_unix_ms` of the wrong type, the caller therefore
    // sees the error about the latter.
    auto id = transaction_id(*text);
    if (!id) return nullptr;
    // The core receives only this digest, not the text. The text is hashed untrimmed, so "ann" and
    // "ann " are different principals.
    vfs::Digest principal_digest = vfs::tagged_digest(vfs::tags::kPrincipal, *principal);
    auto core = runtime_core(self);
    if (!core) return nullptr;
    auto record =
        call_native<store::TransactionRecord>(std::move(core), [&](engine::RuntimeCore& c) {
          return c.approve(*id, principal_digest, *issued, *expires);
        });
    if (!record) return raise_mapped(record.error());
    return state_str(record->state);
  });
}

PyObject* runtime_discard_preview(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  // `T` is written out because it cannot be deduced from a lambda; having no captures, the lambda
  // converts to the `build` pointer.
  return with_transaction<bool>(kDiscardPreview, self, args, nargs, kwnames, &discard,
                                [](const bool& removed) { return PyBool_FromLong(removed); });
}

PyObject* runtime_transaction_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return with_transaction<store::TransactionState>(
      kTransactionState, self, args, nargs, kwnames, &state,
      [](const store::TransactionState& s) { return state_str(s); });
}

PyObject* runtime_recover(PyObject* self, PyObject*) {
  return contain([&]() -> PyObject* {
    auto core = runtime_core(self);
    if (!core) return nullptr;
    // A failed `recover` falls under the same rule as other calls: a recovery-required or conflict
    // failure runs one more pass, and if that fails too, its error is the one raised.
    auto report = call_native<commit::RecoveryReport>(
        std::move(core), [](engine::RuntimeCore& c) { return c.recover(); });
    if (!report) return raise_mapped(report.error());
    return project_recovery_report(*report);
  });
}

}  // namespace qor::python
