/*
 * Creates the module's exception classes on first use from a constant table and keeps each in its
 * own process-wide cell. The `QorError` value indexes both the table and the cells, so a new class
 * needs a row at the matching position. Asking for a derived class first asks for the base through
 * a different cell, so the recursion is one level deep.
 */
#include "qor/python/exceptions.hpp"

#include <array>

#include "qor/python/contain.hpp"
#include "qor/python/once_cell.hpp"

namespace qor::python {

namespace {

struct ExceptionRow {
  const char* dotted_name;
  const char* doc;
};

// In the order of `QorError`; every class but the first derives from the first.
constexpr std::array<ExceptionRow, kQorErrorCount> kRows{{
    {"_native.QorRuntimeError", "Base exception for typed native QOR failures."},
    {"_native.QorExecutionError", "Plumo compilation, execution, or resource-limit failure."},
    {"_native.QorStateError", "Transaction lifecycle, approval, reservation, or replay failure."},
    {"_native.QorStaleError", "Host dependencies changed after virtual execution."},
    {"_native.QorRecoveryError", "Durable recovery is required or could not prove ownership."},
    {"_native.QorInternalError", "A contained internal panic or invariant failure."},
}};

std::array<ObjectCell, kQorErrorCount> cells;

}  // namespace

PyObject* qor_exception(QorError which) {
  auto i = static_cast<std::size_t>(which);
  return cells[i].get([&]() -> PyObject* {
    // The base exists before any of its subclasses.
    PyObject* base =
        which == QorError::Runtime ? PyExc_RuntimeError : qor_exception(QorError::Runtime);
    if (base == nullptr) return nullptr;
    return PyErr_NewExceptionWithDoc(kRows[i].dotted_name, kRows[i].doc, base, nullptr);
  });
}

const char* qor_exception_name(QorError which) {
  // Skips the module prefix: `sizeof` counts the terminator, so the offset is 9 - 1 = 8 and
  // "_native.QorStateError" yields "QorStateError".
  return kRows[static_cast<std::size_t>(which)].dotted_name + sizeof("_native.") - 1;
}

void raise_contained_failure() {
  PyObject* cls = qor_exception(QorError::Internal);
  // If the class could not be made, the error from that attempt stays pending instead.
  if (cls != nullptr) PyErr_SetString(cls, kContainedFailure);
}

}  // namespace qor::python
