#pragma once
// The heap-type builder: every class of the facade is a final heap type built by
// `PyType_FromSpec`, immutable (no attribute of the class can be set), without instance
// dictionary or weak-reference slot, and without the base-type flag, so a class statement that
// names it as a base fails. A class without a constructor also disallows instantiation.
//
// Slot functions have many C signatures; `slot_fn` turns any of them into the `void*` a slot
// table holds, and `method_fn` into a PyCFunction, without a cast between function types.

#include <cstddef>
#include <memory>
#include <vector>

#include "qor/python/py.hpp"

namespace qor::python {

template <class F>
void* slot_fn(F* f) {
  return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(f));
}
template <class F>
PyCFunction method_fn(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

class HeapTypeBuilder {
 public:
  // `name` is "module.Class"; the part before the last dot becomes `__module__`. The name, the
  // document string and the getter and method tables must outlive the type (static storage).
  HeapTypeBuilder(const char* name, std::size_t basic_size);

  HeapTypeBuilder& doc(const char* text);
  HeapTypeBuilder& slot(int id, void* fn);
  HeapTypeBuilder& getters(PyGetSetDef* table) { return slot(Py_tp_getset, table); }
  HeapTypeBuilder& methods(PyMethodDef* table) { return slot(Py_tp_methods, table); }
  // Instances hold references that can form cycles (a traverse and a clear slot are given).
  HeapTypeBuilder& gc() {
    flags_ |= Py_TPFLAGS_HAVE_GC;
    return *this;
  }
  // Instances are made only by the system: calling the class raises TypeError.
  HeapTypeBuilder& no_constructor() {
    flags_ |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    return *this;
  }

  // The new type object (a new reference), or nullptr with the host error set.
  PyObject* build();

 private:
  const char* name_;
  std::size_t basic_size_;
  unsigned long flags_ = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  std::vector<PyType_Slot> slots_;
};

// Sets a class attribute on a type built above (its dictionary is written directly, since the
// type itself refuses attribute assignment). `value` is borrowed.
bool set_class_attribute(PyObject* type, const char* name, PyObject* value);

// A facade object is the object header followed by one C++ value, `payload`, constructed in
// place after allocation. This deallocation destroys the payload, frees the object and drops the
// reference that every instance of a heap type holds on its type.
template <class Object>
void dealloc_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<Object*>(self)->payload);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace qor::python
