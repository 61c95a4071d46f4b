#pragma once
// The six exception classes of the module, created once per process. Their `__module__` is
// "_native"; they are ordinary exception classes (host code may subclass them) whose only
// argument is the message.

#include <cstdint>

#include "qor/python/py.hpp"

namespace qor::python {

enum class QorError : uint8_t { Runtime, Execution, State, Stale, Recovery, Internal };
inline constexpr int kQorErrorCount = 6;

// The class (borrowed; it lives for the rest of the process), or nullptr with the error set.
PyObject* qor_exception(QorError which);
// Its name as the module exports it ("QorRuntimeError").
const char* qor_exception_name(QorError which);

}  // namespace qor::python
