#pragma once
// `ExecutionBudget` and `RunRequest`: the values with which host code describes one request.
// A request is converted once, with the interpreter lock held, into `RequestData`; after that
// the native side never touches a host object.

#include <cstdint>
#include <optional>
#include <string>

#include "qor/python/py.hpp"

namespace qor::python {

// The thirteen hard caps of one request, in their fixed order, with their defaults.
struct BudgetLimits {
  uint64_t max_program_bytes = 1048576;
  uint64_t max_duration_ms = 1000;
  uint64_t max_recursion_depth = 512;
  uint64_t max_memory_bytes = 268435456;
  uint64_t max_os_calls = 10000;
  uint64_t max_read_bytes = 67108864;
  uint64_t max_write_bytes = 67108864;
  uint64_t max_io_call_bytes = 4194304;
  uint64_t max_path_bytes = 16384;
  uint64_t max_directory_entries = 100000;
  uint64_t max_output_bytes = 1048576;
  uint64_t max_result_bytes = 1048576;
  uint64_t max_exception_bytes = 262144;
};

// A duration cap as the engine takes it: whole seconds and the remaining nanoseconds.
struct DurationParts {
  uint64_t seconds;
  uint32_t nanoseconds;
};
DurationParts duration_parts(uint64_t milliseconds);

struct RequestData {
  std::string code;  // UTF-8
  std::optional<std::string> intent;
  BudgetLimits budget;
  uint8_t mode = 0;    // RunMode value: 0 preview, 1 auto
  uint8_t detail = 0;  // ReceiptDetail value: 0 compact, 1 full
};

// The classes (borrowed), or nullptr with the error set.
PyObject* execution_budget_type();
PyObject* run_request_type();

// The data of a `RunRequest` instance; nullptr (no error set) for any other object.
const RequestData* request_data(PyObject* object);

}  // namespace qor::python
