// Temporary stand-ins for the `Runtime` methods that run and commit programs, so the module
// links before their real definitions arrive. Each is weak: a real definition wins, and the
// build leaves this file out once both real files exist.

#include "qor/python/runtime.hpp"

namespace qor::python {

namespace {

PyObject* not_built(const char* method) {
  PyErr_Format(PyExc_NotImplementedError, "Runtime.%s is not available in this build", method);
  return nullptr;
}

}  // namespace

[[gnu::weak]] PyObject* runtime_run(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_built("run");
}
[[gnu::weak]] PyObject* runtime_preview(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_built("preview");
}
[[gnu::weak]] PyObject* runtime_commit(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_built("commit");
}
[[gnu::weak]] PyObject* runtime_prepare_commit(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_built("prepare_commit");
}
[[gnu::weak]] PyObject* runtime_resolve_commit(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_built("resolve_commit");
}
[[gnu::weak]] PyObject* runtime_fail_hook(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return not_built("fail_hook");
}

}  // namespace qor::python
