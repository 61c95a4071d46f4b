#pragma once
// The facade's boundary for C++ failures: no C++ exception may cross into the host interpreter.
// `contain` runs a slot body and turns an internal invariant failure (or any other C++ exception)
// into QorInternalError and an exhausted allocation into the host's MemoryError; the body's own
// failures (a null result with the host error set) pass through unchanged.

#include <exception>
#include <new>

#include "qor/fault.hpp"
#include "qor/python/py.hpp"

namespace qor::python {

// The fixed message of a contained internal failure.
inline constexpr char kContainedFailure[] =
    "qor native code failed internally; the failure was contained at the module boundary";

// Sets QorInternalError with the fixed message (the host error if even that class is out of
// reach).
void raise_contained_failure();

template <class Body>
PyObject* contain(Body&& body) noexcept {
  try {
    return body();
  } catch (const InternalFault&) {
    raise_contained_failure();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception&) {
    // Any other C++ failure (a length error of a container, say) is a defect of ours as well.
    raise_contained_failure();
  }
  return nullptr;
}

}  // namespace qor::python
