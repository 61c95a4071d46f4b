/*
 * Collects type slots in a vector and turns them into a heap type through a spec that lives only
 * for the `build` call.
 */
#include "qor/python/heap_type.hpp"

namespace qor::python {

HeapTypeBuilder::HeapTypeBuilder(const char* name, std::size_t basic_size)
    : name_(name), basic_size_(basic_size) {}

HeapTypeBuilder& HeapTypeBuilder::doc(const char* text) {
  return slot(Py_tp_doc, const_cast<char*>(text));
}

HeapTypeBuilder& HeapTypeBuilder::slot(int id, void* fn) {
  slots_.push_back(PyType_Slot{id, fn});
  return *this;
}

PyObject* HeapTypeBuilder::build() {
  // The terminator goes on a copy, so `slots_` never holds one and slots can still be added after
  // a build.
  std::vector<PyType_Slot> slots = slots_;
  slots.push_back(PyType_Slot{0, nullptr});
  PyType_Spec spec;
  spec.name = name_;
  spec.basicsize = static_cast<int>(basic_size_);
  spec.itemsize = 0;
  spec.flags = static_cast<unsigned int>(flags_);
  spec.slots = slots.data();
  return PyType_FromSpec(&spec);
}

bool set_class_attribute(PyObject* type, const char* name, PyObject* value) {
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  if (PyDict_SetItemString(t->tp_dict, name, value) < 0) return false;
  // A direct dictionary write bypasses the interpreter's attribute caches, so they must be
  // invalidated here.
  PyType_Modified(t);
  return true;
}

}  // namespace qor::python
