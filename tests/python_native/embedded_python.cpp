#include "embedded_python.hpp"

#include <gtest/gtest.h>

namespace qor::python::testing {

namespace {

FallbackProbe probe;

PyObject* globals() {
  static PyObject* g = [] {
    PyObject* d = PyDict_New();
    PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins());
    PyRun_String(
        "import binascii, collections, dataclasses, datetime, functools, io, itertools, math\n"
        "import pathlib, re, sys, typing, uuid\n",
        Py_file_input, d, d);
    if (PyErr_Occurred()) PyErr_Print();
    return d;
  }();
  return g;
}

std::string exception_text(interp::ExcType kind) {
  PyRef e = PyRef::steal(exception_to_python(kind, std::string("probe")));
  if (!e) return take_error();
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), "__qualname__"));
  PyRef text = PyRef::steal(PyObject_Str(e.get()));
  return std::string(PyUnicode_AsUTF8(name.get())) + ": " + PyUnicode_AsUTF8(text.get());
}

// A host function that converts a Path value: the threads of the concurrency probe call it.
PyObject* convert_path(PyObject*, PyObject*) {
  return value_to_python(interp::plumo::Path{"/workspace/p"}, PyRef::steal(PyDict_New()).get(), 0);
}
PyMethodDef convert_path_def = {"convert_path", &convert_path, METH_NOARGS, nullptr};

// The import of pathlib sleeps (without the interpreter lock) so that the other threads find
// the cell being filled and must wait for it without holding the lock themselves.
constexpr const char kConcurrentFill[] = R"(
import sys, threading, time
sys.modules.pop('pathlib', None)
imports = []
class SlowPathlib:
    def find_spec(self, name, path=None, target=None):
        if name == 'pathlib':
            imports.append(name)
            time.sleep(0.2)
        return None
sys.meta_path.insert(0, SlowPathlib())
results = []
def work():
    results.append(type(convert_path()))
threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join(30)
sys.meta_path.pop(0)
import pathlib
if any(t.is_alive() for t in threads): probe = 'threads still waiting'
elif len(results) != 8 or any(r is not pathlib.PurePosixPath for r in results):
    probe = repr(results)
elif imports != ['pathlib']: probe = repr(imports)
else: probe = ''
)";

std::string concurrent_fill() {
  PyRef g = PyRef::steal(PyDict_New());
  PyDict_SetItemString(g.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef f = PyRef::steal(PyCFunction_New(&convert_path_def, nullptr));
  if (!f || PyDict_SetItemString(g.get(), "convert_path", f.get()) < 0) return take_error();
  PyRef done = PyRef::steal(PyRun_String(kConcurrentFill, Py_file_input, g.get(), g.get()));
  if (!done) return take_error();
  PyObject* probe = PyDict_GetItemString(g.get(), "probe");
  return probe == nullptr ? "no result" : PyUnicode_AsUTF8(probe);
}

// Starts the interpreter, then converts exception kinds whose module cannot be imported (the
// first use of their cells in the process): the fallback class is used and the cell stays
// empty, so the same kind converts to the module's class once the module can be imported.
class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    PyRun_SimpleString(
        "import sys\n"
        "saved = {m: sys.modules.pop(m, None) for m in ('dataclasses', 'binascii')}\n"
        "sys.modules['dataclasses'] = None\n"
        "sys.modules['binascii'] = None\n");
    probe.frozen_unreachable = exception_text(interp::ExcType::FrozenInstanceError);
    probe.binascii_unreachable = exception_text(interp::ExcType::BinasciiError);
    PyRun_SimpleString(
        "for m, mod in saved.items():\n"
        "    del sys.modules[m]\n"
        "    if mod is not None: sys.modules[m] = mod\n");
    probe.frozen_reachable = exception_text(interp::ExcType::FrozenInstanceError);
    probe.concurrent_fill = concurrent_fill();
    globals();
  }
  // The interpreter is never finalized, so garbage that only a collection frees (a test's
  // exception list whose tracebacks hold the frame that holds the list) would outlive the
  // process together with the native data of the objects in it, and the leak check would count
  // it. Collecting here leaves that check only what is still referenced.
  void TearDown() override {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyGC_Collect();
    PyGILState_Release(gil);
  }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

}  // namespace

const FallbackProbe& fallback_probe() { return probe; }

std::string take_error() {
  if (!PyErr_Occurred()) return "";
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
  PyRef name = PyRef::steal(PyObject_GetAttrString(t.get(), "__name__"));
  PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
  if (!name || !text) {
    PyErr_Clear();
    return "<unprintable error>";
  }
  return std::string(PyUnicode_AsUTF8(name.get())) + ": " + PyUnicode_AsUTF8(text.get());
}

std::string evaluate(PyObject* value, const std::string& expression) {
  PyRef locals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(locals.get(), "v", value);
  PyRef result =
      PyRef::steal(PyRun_String(expression.c_str(), Py_eval_input, globals(), locals.get()));
  if (!result) return take_error();
  if (result.get() == Py_True) return "True";
  PyRef repr = PyRef::steal(PyObject_Repr(result.get()));
  if (!repr) return take_error();
  return PyUnicode_AsUTF8(repr.get());
}

std::string execute(PyObject* value, const std::string& code) {
  PyRef locals = PyRef::steal(PyDict_New());
  if (value != nullptr) PyDict_SetItemString(locals.get(), "v", value);
  PyRef result = PyRef::steal(PyRun_String(code.c_str(), Py_file_input, globals(), locals.get()));
  return result ? "" : take_error();
}

PyRef convert(const interp::PlumoObject& object) {
  PyRef host_objects = PyRef::steal(PyDict_New());
  return PyRef::steal(value_to_python(object, host_objects.get(), 0));
}

std::string convert_and_check(const interp::PlumoObject& object, const std::string& expression) {
  PyRef v = convert(object);
  if (!v) return take_error();
  return evaluate(v.get(), expression);
}

}  // namespace qor::python::testing
