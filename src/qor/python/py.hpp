#pragma once
// The one way the facade includes the CPython API: sizes as Py_ssize_t everywhere, and the C++
// standard headers after Python.h as the API asks.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
