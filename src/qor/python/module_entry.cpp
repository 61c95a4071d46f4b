// The module's entry point, the one symbol it exports: it hands the definition to the host,
// which then runs the initialisation step.
#include "qor/python/python.hpp"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return PyModuleDef_Init(qor::python::native_module_definition());
}
