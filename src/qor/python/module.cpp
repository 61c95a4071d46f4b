// The `_native` module: its definition (multi-phase initialisation, no per-module state) and
// the one initialisation step, which adds every name in a fixed order and lists each in
// `__all__` as it goes. Every class and exception object comes from its process-wide cell, so a
// second import in the same process gets the very same objects.

#include <array>
#include <string>

#include "qor/python/arg_binder.hpp"
#include "qor/python/contain.hpp"
#include "qor/python/enums.hpp"
#include "qor/python/exceptions.hpp"
#include "qor/python/heap_type.hpp"
#include "qor/python/pyref.hpp"
#include "qor/python/python.hpp"
#include "qor/python/request.hpp"
#include "qor/python/result_classes.hpp"
#include "qor/python/runtime.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::python {

namespace {

// Both `version()` and `__version__` are made from this constant, so they cannot disagree.
constexpr const char kVersion[] = "0.5.0";

// Appends `name` to the module's `__all__` (creating the list on the first addition), then sets
// the attribute. `value` is borrowed.
bool add_export(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means that the list has yet to be created; another error is passed
    // on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_Format(PyExc_TypeError, "%s.__all__ must be a list, not %.50s", PyModule_GetName(module),
                 Py_TYPE(all.get())->tp_name);
    return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  // The append changes the list the module already holds, so nothing is stored back.
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

PyObject* engine_kind(PyObject*, PyObject*) {
  std::string_view text = engine_kind_text();
  // The length is passed explicitly because a string view need not end in a null character.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

constexpr std::array<Parameter, 1> kPathParameter{{{"path", true}}};
constexpr Signature kNormalizePath{"normalize_path", kPathParameter, {}};

// A path that `VPath::parse` rejects becomes a ValueError with the parser's message; otherwise the
// result is a new str copied from the parsed path, which is destroyed on return.
PyObject* normalize_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 1> given{};
    if (!bind_arguments(kNormalizePath, args, nargs, kwnames, given)) return nullptr;
    auto text = utf8_argument(kNormalizePath, "path", given[0]);
    if (!text) return nullptr;
    auto path = vfs::VPath::parse(*text);
    if (!path) {
      std::string message = path.error().message();
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    const std::string& normal = path->str();
    return PyUnicode_FromStringAndSize(normal.data(), static_cast<Py_ssize_t>(normal.size()));
  });
}

PyMethodDef functions[] = {
    {"version", method_fn(&version), METH_NOARGS,
     "version()\n--\n\nReturn the canonical QOR version."},
    {"engine_kind", method_fn(&engine_kind), METH_NOARGS,
     "engine_kind()\n--\n\nReturn the implementation identity shared by all SDK surfaces."},
    {"normalize_path", method_fn(&normalize_path), METH_FASTCALL | METH_KEYWORDS,
     "normalize_path(path)\n--\n\n"
     "Normalize a workspace-relative path under QOR's virtual path-safety rules."},
    {nullptr, nullptr, 0, nullptr},
};

using ClassGetter = PyObject* (*)();
// The entries are functions because the classes can only be made once the interpreter runs. Their
// order is the order in `__all__`. The array size must equal the number of entries: a larger size
// would leave null pointers that `exec_module` would call.
constexpr std::array<ClassGetter, 17> kClasses{
    [] { return enum_type(EnumClass::RunMode); },
    [] { return enum_type(EnumClass::HookScope); },
    [] { return enum_type(EnumClass::ReceiptDetail); },
    &execution_budget_type,
    &run_request_type,
    [] { return result_class(ResultClass::NodeSummary); },
    [] { return result_class(ResultClass::CanonicalChange); },
    [] { return result_class(ResultClass::EffectSummary); },
    [] { return result_class(ResultClass::ReviewContent); },
    [] { return result_class(ResultClass::RequestEvent); },
    [] { return result_class(ResultClass::CommitPreparation); },
    [] { return result_class(ResultClass::HookDecision); },
    [] { return result_class(ResultClass::HookDecisionRecord); },
    [] { return result_class(ResultClass::Receipt); },
    [] { return result_class(ResultClass::CommitResolution); },
    [] { return result_class(ResultClass::RecoveryReport); },
    [] { return result_class(ResultClass::Runtime); },
};

// Adds `__version__`, then the 6 exceptions, the 17 classes and the 3 functions, so a fresh module
// ends with 27 names in `__all__`. Each failure returns -1 with the error pending, which makes the
// import fail.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_native initialisation expects a module object");
    return -1;
  }
  PyRef version_text = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!version_text || !add_export(module, "__version__", version_text.get())) return -1;
  for (int i = 0; i < kQorErrorCount; ++i) {
    auto which = static_cast<QorError>(i);
    PyObject* cls = qor_exception(which);
    if (cls == nullptr || !add_export(module, qor_exception_name(which), cls)) return -1;
  }
  for (ClassGetter get : kClasses) {
    PyObject* cls = get();
    if (cls == nullptr) return -1;
    // The export name is read from the class itself, so the module attribute and `__name__` cannot
    // differ.
    PyRef name = PyRef::steal(PyObject_GetAttrString(cls, "__name__"));
    if (!name) return -1;
    // The text belongs to `name`, so `name` must stay alive until `add_export` has returned.
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr || !add_export(module, text, cls)) return -1;
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    // The function object keeps a pointer to `def`, which is why `functions` has static storage.
    // The module is passed as the function's self, and its name becomes the function's
    // `__module__`.
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!function) return -1;
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
      return -1;
    }
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr || !add_export(module, text, function.get())) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot_fn(&exec_module)},
#ifdef Py_mod_gil
    // Interpreters that can run without the interpreter lock are told the module does not
    // need it (every shared object sits behind a one-time cell).
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The host keeps using this definition after the entry point returns, so it must be a static,
// writable object.
PyModuleDef module_def = [] {
  PyModuleDef def{};
  def.m_base = PyModuleDef_HEAD_INIT;
  def.m_name = "_native";
  def.m_doc = "Native implementation module imported as `qor._native`.";
  def.m_size = 0;
  // Left null because `exec_module` creates the functions itself; methods listed here would be
  // added by the host without entering `__all__`.
  def.m_methods = nullptr;
  def.m_slots = module_slots;
  return def;
}();

}  // namespace

PyModuleDef* native_module_definition() { return &module_def; }

}  // namespace qor::python
