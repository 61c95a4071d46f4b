#pragma once
// The three read-only host classes that stand for interpreter values without a host object:
// `PlumoClassProxy` (an instance of a class), `PlumoClassTypeProxy` (a class) and
// `PlumoFileHandle` (a file the program opened). They are not attributes of the module; each
// class is created on first use, reports the module "garnolet_plumo", and reaches the host only
// inside converted results (host code may also construct a `PlumoFileHandle`).

#include <cstdint>

#include "qor/interpreter/interpreter.hpp"
#include "qor/python/py.hpp"

namespace qor::python {

// The classes (borrowed), or nullptr with the error set.
PyObject* class_proxy_type();
PyObject* class_type_proxy_type();
PyObject* file_handle_type();

// New proxies for a class instance or a class that `host_objects` does not hold. `depth` is the
// nesting level of the instance or class itself; attribute values convert one level below it.
PyObject* make_class_proxy(const interp::plumo::ClassInstanceRecord& instance,
                           PyObject* host_objects, uint8_t depth);
PyObject* make_class_type_proxy(const interp::PlumoClassType& cls, PyObject* host_objects,
                                uint8_t depth);
// A new handle holding a copy of the path, mode and position; the mode is not checked again.
PyObject* make_file_handle(const interp::plumo::FileHandle& handle);

}  // namespace qor::python
