#pragma once
// The embedded host interpreter of these tests: started once for the process, before any test,
// and the helpers that let a test state its expectation as a Python expression evaluated by that
// same interpreter.

#include <string>

#include "qor/python/python.hpp"

namespace qor::python::testing {

// Whatever the fallback probe saw, recorded before any test ran (see embedded_python.cpp).
struct FallbackProbe {
  std::string frozen_unreachable;  // "Type: message" while dataclasses cannot be imported
  std::string frozen_reachable;    // after it can again
  std::string binascii_unreachable;
  // Eight threads converting a path value at once while the first fill of the PurePosixPath
  // cell is held up inside its import: "" when every thread got the one class and the module
  // was imported once, else what went wrong.
  std::string concurrent_fill;
};
const FallbackProbe& fallback_probe();

// Evaluates `expression` with `v` bound to `value` (and the modules the tests name imported);
// "True", or the repr of another result, or "Type: message" of an error.
std::string evaluate(PyObject* value, const std::string& expression);
// Runs `code` (statements) with `v` bound to `value` (unbound when null); "" when it completes,
// else the error. Names it stores through globals() persist for later calls.
std::string execute(PyObject* value, const std::string& code);
// The pending host error as "Type: message", cleared; "" when none is pending.
std::string take_error();

// value_to_python with a new, empty table of host objects at depth 0.
PyRef convert(const interp::PlumoObject& object);
// The outcome of converting: evaluate(result, expression), or the conversion's error.
std::string convert_and_check(const interp::PlumoObject& object, const std::string& expression);

}  // namespace qor::python::testing
