// The `Runtime` class: one shared reference to a native runtime core, its method table, its
// representation, and `Runtime.open`, the only way to make one.
//
// Everything `open` decides from its arguments (the policy profile, the commit hook, the worker
// executable, the default data directory) is decided with the interpreter lock held; the core's
// own open (pinning, stores, the worker's version check, start-up recovery) runs with the lock
// released. The core is released with its last reference: the object's own with the lock held,
// a method call's with the lock released.

#include "qor/python/runtime.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "qor/python/arg_binder.hpp"
#include "qor/python/enums.hpp"
#include "qor/python/objects.hpp"
#include "qor/python/pyref.hpp"

namespace qor::python {

namespace {

constexpr const char kEngineKind[] = "native";
constexpr const char kWorkerName[] = "qor-plumo-worker";
constexpr const char kWorkerVariable[] = "QOR_PLUMO_WORKER";

struct RuntimeValue {
  std::shared_ptr<engine::RuntimeCore> core;  // never null
  std::uint64_t startup_recovered = 0;        // finalised plus rolled back when it opened
};

constexpr std::array<Parameter, 1> kOpenPositional{{{"workspace", true}}};
// These follow the workspace in slot 0, so they fill slots 1 to 7 in this order, and
// `runtime_open` reads them by number.
constexpr std::array<Parameter, 7> kOpenKeywords{{
    {"data_directory", false},
    {"policy", false},
    {"worker_path", false},
    {"hook_id", false},
    {"hook_scope", false},
    {"review_content_bytes", false},
    {"set_aside_conflicts", false},
}};
constexpr Signature kOpen{"open", kOpenPositional, kOpenKeywords};

// A host path argument: a str, or an object whose `__fspath__` gives a str, encoded with the
// host's file-system encoding. Bytes (given or from `__fspath__`) are refused.
std::optional<std::string> path_argument(const Signature& sig, const char* parameter,
                                         PyObject* value) {
  // Stays empty for bytes and for objects without `__fspath__`, so the single check below refuses
  // both.
  PyRef text;
  if (PyUnicode_Check(value)) {
    text = PyRef::borrow(value);
  } else if (!PyBytes_Check(value) && PyObject_HasAttrString(value, "__fspath__")) {
    text = PyRef::steal(PyOS_FSPath(value));
    if (!text) return std::nullopt;
  }
  if (!text || !PyUnicode_Check(text.get())) {
    bad_argument(sig, parameter, "str or os.PathLike", value);
    return std::nullopt;
  }
  // On POSIX systems this encoding uses surrogateescape, so a name that Python decoded from
  // invalid bytes returns to the same bytes.
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(text.get()));
  if (!encoded) return std::nullopt;
  // Built with the explicit size, or the copy would end at the first NUL and the check below could
  // never find it.
  std::string path(PyBytes_AS_STRING(encoded.get()),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  // The native side takes paths as C strings: a NUL would silently name a shorter path.
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return path;
}

// A plain join: one separator between the parts, none added after an empty first part.
std::string join_path(const std::string& base, std::string_view leaf) {
  // A separator here would turn a relative path into one under the root. Otherwise `/a` and `b`
  // give `/a/b`, and `/` and `b` give `/b`.
  if (base.empty()) return std::string(leaf);
  if (base.back() == '/') return base + std::string(leaf);
  return base + "/" + std::string(leaf);
}

// The worker in the host's scripts directory when that names a regular file (following links);
// nothing when any step fails, the error discarded.
std::optional<std::string> scripts_worker() {
  PyRef sysconfig = PyRef::steal(PyImport_ImportModule("sysconfig"));
  // A failed import leaves its exception set, so no further Python call is made; the empty
  // reference leads to the clearing step below.
  PyRef scripts =
      sysconfig ? PyRef::steal(PyObject_CallMethod(sysconfig.get(), "get_path", "s", "scripts"))
                : PyRef();
  std::optional<std::string> dir;
  if (scripts) dir = path_argument(kOpen, "worker_path", scripts.get());
  if (!dir) {
    // Finding no worker is a normal outcome, and an exception left set would surface later from an
    // unrelated call.
    PyErr_Clear();
    return std::nullopt;
  }
  std::string path = join_path(*dir, kWorkerName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

PyObject* new_runtime(std::shared_ptr<engine::RuntimeCore> core) {
  const commit::RecoveryReport& startup = core->startup_recovery();
  // Read before the core is moved into the value, because `core` is null afterwards. With 2
  // commits finalised and 1 rolled back the count is 3.
  std::uint64_t recovered = startup.finalized_commits + startup.rolled_back;
  return new_value_object(ResultClass::Runtime, RuntimeValue{std::move(core), recovered});
}

PyObject* runtime_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 8> given{};
    if (!bind_arguments(kOpen, args, nargs, kwnames, given)) return nullptr;
    // For data_directory, worker_path, hook_id and hook_scope, None means not given. The slots for
    // policy, review_content_bytes and set_aside_conflicts are tested only for null, so an
    // explicit None goes on to their type checks.
    auto present = [&](std::size_t i) { return given[i] != nullptr && given[i] != Py_None; };

    // Arguments are converted in slot order and the first failure is raised. All of them are
    // converted before the policy name is looked up, so a wrong type further on is reported before
    // an unknown profile.
    auto workspace = path_argument(kOpen, "workspace", given[0]);
    if (!workspace) return nullptr;
    std::optional<std::string> data_directory;
    if (present(1)) {
      data_directory = path_argument(kOpen, "data_directory", given[1]);
      if (!data_directory) return nullptr;
    }
    std::string profile_text = "balanced";
    if (given[2] != nullptr) {
      auto text = utf8_argument(kOpen, "policy", given[2]);
      if (!text) return nullptr;
      profile_text = std::move(*text);
    }
    std::optional<std::string> worker_path;
    if (present(3)) {
      worker_path = path_argument(kOpen, "worker_path", given[3]);
      if (!worker_path) return nullptr;
    }
    std::optional<std::string> hook_id;
    if (present(4)) {
      hook_id = utf8_argument(kOpen, "hook_id", given[4]);
      if (!hook_id) return nullptr;
    }
    std::optional<engine::HookScope> hook_scope;
    if (present(5)) {
      auto scope = enum_value(EnumClass::HookScope, given[5]);
      if (!scope) return bad_argument(kOpen, "hook_scope", "HookScope", given[5]);
      hook_scope = static_cast<engine::HookScope>(*scope);
    }
    std::uint64_t review_content_bytes = 0;
    if (given[6] != nullptr) {
      auto bytes = u64_argument(kOpen, "review_content_bytes", given[6]);
      if (!bytes) return nullptr;
      review_content_bytes = *bytes;
    }
    bool set_aside_conflicts = false;
    if (given[7] != nullptr) {
      // Only True and False are accepted, not other truthy values such as 1. A bool has just two
      // instances, so the comparison with `Py_True` below is enough.
      if (!PyBool_Check(given[7])) {
        return bad_argument(kOpen, "set_aside_conflicts", "bool", given[7]);
      }
      set_aside_conflicts = given[7] == Py_True;
    }

    auto profile = policy::profile_from_name(profile_text);
    if (!profile) {
      std::string message = fmt::format(
          "unknown policy profile {}; expected balanced, strict, or paranoid", profile_text);
      // With surrogatepass, encoded lone surrogates in the quoted policy text can be decoded,
      // which strict UTF-8 would refuse. If decoding still fails, its own exception stays set and
      // is the one raised.
      PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
          message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass"));
      if (text) PyErr_SetObject(PyExc_ValueError, text.get());
      return nullptr;
    }
    // Taken from the workspace path as given: `/work` yields `/work/.qor-runtime/data`.
    std::string default_data = join_path(join_path(*workspace, ".qor-runtime"), "data");
    const char* variable = std::getenv(kWorkerVariable);
    // A variable that is set but empty gives the bare worker name. It still counts as set further
    // down, so the scripts directory is not searched in that case.
    std::string provisional = variable != nullptr && *variable != '\0' ? variable : kWorkerName;

    engine::RuntimeConfig config;
    config.workspace = *workspace;
    config.data_directory = data_directory ? *data_directory : default_data;
    // Records whether the caller named a directory, not which one: passing the default path
    // explicitly sets it too.
    config.trusted_data_directory = data_directory.has_value();
    config.virtual_root = "/workspace";
    config.policy = policy::policy_for_profile(*profile);
    config.set_aside_conflicts = set_aside_conflicts;
    // Either an id or a scope turns the hook on. An id alone gets the scope ReviewRequired, a
    // scope alone gets the default id, and with neither `config.hook` is left untouched.
    if (hook_id || hook_scope) {
      engine::HookSettings hook =
          engine::HookSettings::create(hook_id ? *hook_id : engine::kDefaultHookId);
      hook.scope = hook_scope.value_or(engine::HookScope::ReviewRequired);
      hook.review_content_bytes = review_content_bytes;
      config.hook = hook;
    } else if (review_content_bytes > 0) {
      // Without a hook the byte count would have no effect, so a nonzero one is refused instead of
      // silently dropped. 0 is the default and passes.
      PyErr_SetString(PyExc_ValueError, "review_content_bytes requires a configured commit hook");
      return nullptr;
    }
    // The argument wins over the environment variable, which wins over the scripts directory; the
    // bare name comes last.
    if (worker_path) {
      config.worker_executable = *worker_path;
    } else if (std::getenv(kWorkerVariable) != nullptr) {
      config.worker_executable = provisional;
    } else {
      // This lookup imports and calls Python code, so it must happen before the lock is released.
      config.worker_executable = scripts_worker().value_or(provisional);
    }

    std::optional<engine::NativeResult<std::shared_ptr<engine::RuntimeCore>>> opened;
    {
      // Until the closing brace no Python object or API may be touched. The config was filled with
      // native values only, so it can be moved in here. Errors are raised after the block, once
      // the lock is held again.
      detail::LockReleased unlocked;
      opened.emplace(engine::RuntimeCore::open(std::move(config)));
    }
    if (!*opened) {
      // The error is translated first because the reset destroys it.
      MappedError mapped = map_native_error(opened->error());
      opened.reset();
      return raise_mapped(mapped);
    }
    return new_runtime(std::move(**opened));
  });
}

// Uses the count saved at opening and does not touch the core, so it needs no check for a forked
// process. A sample result is `Runtime(engine='native', startup_recovered=3)`.
PyObject* runtime_repr(PyObject* self) {
  return contain([&]() -> PyObject* {
    std::string text = fmt::format("Runtime(engine='{}', startup_recovered={})", kEngineKind,
                                   payload_of<RuntimeValue>(self).startup_recovered);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

constexpr int kCall = METH_FASTCALL | METH_KEYWORDS;

// Python keeps pointers into this table for the life of the class, so it has static storage and
// ends with a null entry. `open` is a static method because no instance exists yet when it is
// called, and `recover` takes no arguments and so uses another calling convention. The `$self` in
// the texts marks the bound instance for introspection.
PyMethodDef runtime_methods[] = {
    {"open", method_fn(&runtime_open), kCall | METH_STATIC,
     "open(workspace, *, data_directory=None, policy=\"balanced\", worker_path=None, hook_id=None, "
     "hook_scope=None, review_content_bytes=0, set_aside_conflicts=False)\n--\n\n"
     "Open a capability-rooted workspace and recover interrupted commits."},
    {"run", method_fn(&runtime_run), kCall,
     "run($self, request)\n--\n\n"
     "Execute one complete native transaction while the Python GIL is released."},
    {"preview", method_fn(&runtime_preview), kCall,
     "preview($self, request, *, intent=None, detail=None, budget=None)\n--\n\n"
     "Execute policy-bound virtual state from a request or source code."},
    {"commit", method_fn(&runtime_commit), kCall,
     "commit($self, transaction, now_unix_ms)\n--\n\n"
     "Consume a single-use reservation and commit a previewed transaction."},
    {"prepare_commit", method_fn(&runtime_prepare_commit), kCall,
     "prepare_commit($self, transaction)\n--\n\n"
     "Freeze an exact hook event without executing caller code under native locks."},
    {"resolve_commit", method_fn(&runtime_resolve_commit), kCall,
     "resolve_commit($self, preparation, decision, now_unix_ms)\n--\n\n"
     "Revalidate and apply a typed decision to one opaque preparation."},
    {"fail_hook", method_fn(&runtime_fail_hook), kCall,
     "fail_hook($self, preparation)\n--\n\n"
     "Apply fail-closed state after a Python handler exception or cancellation."},
    {"approve", method_fn(&runtime_approve), kCall,
     "approve($self, transaction, principal, issued_at_unix_ms, expires_at_unix_ms)\n--\n\n"
     "Bind an independent principal's expiring approval to an exact transaction."},
    {"discard_preview", method_fn(&runtime_discard_preview), kCall,
     "discard_preview($self, transaction)\n--\n\n"
     "Forget a process-local auto-approved preview without mutating the host."},
    {"transaction_state", method_fn(&runtime_transaction_state), kCall,
     "transaction_state($self, transaction)\n--\n\n"
     "Return one durable transaction state without loading result data into Python."},
    {"recover", method_fn(&runtime_recover), METH_NOARGS,
     "recover($self)\n--\n\n"
     "Recover durable interrupted commits while the GIL is released."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef no_getters[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

std::string_view engine_kind_text() { return kEngineKind; }

// Gives a method call its own reference to the core, so the core survives even if the Python
// object is freed while the lock is released. The type check has to precede `payload_of`, which
// would otherwise read a foreign object's memory as a `RuntimeValue`.
std::shared_ptr<engine::RuntimeCore> runtime_core(PyObject* runtime) {
  PyObject* type = result_class(ResultClass::Runtime);
  if (type == nullptr) return nullptr;
  if (Py_TYPE(runtime) != reinterpret_cast<PyTypeObject*>(type)) {
    PyErr_Format(PyExc_TypeError, "expected a Runtime, not %s", Py_TYPE(runtime)->tp_name);
    return nullptr;
  }
  const std::shared_ptr<engine::RuntimeCore>& core = payload_of<RuntimeValue>(runtime).core;
  // After fork the child shares the parent's workers, pipes and file locks: it opens its own.
  if (const pid_t opened = core->opening_process(); opened != ::getpid()) {
    const std::string message = fmt::format(
        "this Runtime was opened in process {} and cannot be used in process {}; open a new "
        "Runtime after fork",
        opened, ::getpid());
    if (PyObject* cls = qor_exception(QorError::Runtime)) {
      PyErr_SetString(cls, message.c_str());
    }
    return nullptr;
  }
  return core;
}

ClassSpec runtime_spec() {
  return value_class_spec<RuntimeValue>(no_getters, runtime_methods, slot_fn(&runtime_repr));
}

}  // namespace qor::python
