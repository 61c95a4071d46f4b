#pragma once
// Public header of the Python facade (the `qor._native` module): the process-wide classes and
// the conversions of interpreter values into host objects. Everything here needs the host
// interpreter lock and the CPython API, so only the facade's own module and its tests use it;
// the native subsystems never include it.

#include "qor/python/contain.hpp"
#include "qor/python/convert.hpp"
#include "qor/python/enums.hpp"
#include "qor/python/exceptions.hpp"
#include "qor/python/proxies.hpp"
#include "qor/python/pyref.hpp"
#include "qor/python/request.hpp"
#include "qor/python/result_classes.hpp"

namespace qor::python {

// The module's definition (multi-phase initialisation); `PyInit__native` hands it to the host.
PyModuleDef* native_module_definition();

}  // namespace qor::python
