// `Runtime.run` and `Runtime.preview`: one program from host arguments to a `Receipt`. The
// request is converted into owned native data with the interpreter lock held; the engine runs
// it with the lock released (`call_native`), so other host threads go on meanwhile; the receipt
// is built with the lock held again.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "qor/python/arg_binder.hpp"
#include "qor/python/contain.hpp"
#include "qor/python/enums.hpp"
#include "qor/python/pyref.hpp"
#include "qor/python/request.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python {
namespace {

constexpr std::array<Parameter, 1> kRunPositional{{{"request", true}}};
constexpr Signature kRunSignature{"run", kRunPositional, {}};

constexpr std::array<Parameter, 1> kPreviewPositional{{{"request", true}}};
constexpr std::array<Parameter, 3> kPreviewKeywords{
    {{"intent", false}, {"detail", false}, {"budget", false}}};
constexpr Signature kPreviewSignature{"preview", kPreviewPositional, kPreviewKeywords};

// The native request: the budget's duration cap travels as whole seconds and nanoseconds, every
// other limit unchanged.
engine::ExecuteRequest execute_request(const RequestData& data, engine::RunMode mode) {
  engine::ExecuteRequest request;
  request.program = data.code;
  request.intent = data.intent;
  request.mode = mode;
  request.detail = static_cast<engine::ReceiptDetail>(data.detail);
  const BudgetLimits& b = data.budget;
  host::ExecutionLimits& l = request.budget;
  l.max_program_bytes = b.max_program_bytes;
  l.max_recursion_depth = b.max_recursion_depth;
  l.max_memory_bytes = b.max_memory_bytes;
  l.max_os_calls = b.max_os_calls;
  l.max_read_bytes = b.max_read_bytes;
  l.max_write_bytes = b.max_write_bytes;
  l.max_io_call_bytes = b.max_io_call_bytes;
  l.max_path_bytes = b.max_path_bytes;
  l.max_directory_entries = b.max_directory_entries;
  l.max_output_bytes = b.max_output_bytes;
  l.max_result_bytes = b.max_result_bytes;
  l.max_exception_bytes = b.max_exception_bytes;
  const DurationParts duration = duration_parts(b.max_duration_ms);
  l.duration = host::Duration{duration.seconds, duration.nanoseconds};
  return request;
}

// An intent longer than a pending artifact holds is refused (ValueError naming intent) before
// anything runs, not after the run when the artifact is written.
bool check_intent(const engine::RuntimeCore& core, const engine::ExecuteRequest& request) {
  const std::uint64_t limit = core.config().artifact_limits.intent_bytes;
  if (request.intent && request.intent->size() > limit) {
    PyErr_Format(PyExc_ValueError, "intent is %zu bytes of UTF-8; the maximum is %llu",
                 request.intent->size(), static_cast<unsigned long long>(limit));
    return false;
  }
  return true;
}

// Runs the request on the runtime's core with the lock released and builds the receipt.
PyObject* execute(PyObject* self, const engine::ExecuteRequest& request) {
  std::shared_ptr<engine::RuntimeCore> core = runtime_core(self);
  if (!core) return nullptr;
  if (!check_intent(*core, request)) return nullptr;
  auto data = call_native<engine::ReceiptData>(
      std::move(core), [&request](engine::RuntimeCore& c) { return c.execute(request); });
  if (!data) return raise_mapped(data.error());
  return project_receipt(std::move(*data));
}

// The limits of an `ExecutionBudget` (already known to be one), read through the request that
// owns a copy of them: the budget class keeps its data private to the request module.
std::optional<BudgetLimits> budget_limits(PyObject* budget) {
  PyObject* request_class = run_request_type();
  if (request_class == nullptr) return std::nullopt;
  PyRef args = PyRef::steal(Py_BuildValue("(s)", ""));
  if (!args) return std::nullopt;
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O}", "budget", budget));
  if (!kwargs) return std::nullopt;
  PyRef request = PyRef::steal(PyObject_Call(request_class, args.get(), kwargs.get()));
  if (!request) return std::nullopt;
  const RequestData* data = request_data(request.get());
  if (data == nullptr) {
    PyErr_SetString(PyExc_SystemError, "RunRequest() built no request");
    return std::nullopt;
  }
  return data->budget;
}

bool is_budget(PyObject* value, bool& failed) {
  PyObject* budget_class = execution_budget_type();
  if (budget_class == nullptr) {
    failed = true;
    return false;
  }
  return Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(budget_class);
}

}  // namespace

PyObject* runtime_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 1> given{};
    if (!bind_arguments(kRunSignature, args, nargs, kwnames, given)) return nullptr;
    const RequestData* data = request_data(given[0]);
    if (data == nullptr) return bad_argument(kRunSignature, "request", "RunRequest", given[0]);
    return execute(self, execute_request(*data, static_cast<engine::RunMode>(data->mode)));
  });
}

PyObject* runtime_preview(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 4> given{};
    if (!bind_arguments(kPreviewSignature, args, nargs, kwnames, given)) return nullptr;
    auto present = [](PyObject* o) { return o != nullptr && o != Py_None; };
    PyObject* request = given[0];
    PyObject* intent = given[1];
    PyObject* detail = given[2];
    PyObject* budget = given[3];

    std::optional<std::string> intent_text;
    if (present(intent)) {
      intent_text = utf8_argument(kPreviewSignature, "intent", intent);
      if (!intent_text) return nullptr;
    }
    std::uint8_t detail_value = 0;
    if (present(detail)) {
      auto value = enum_value(EnumClass::ReceiptDetail, detail);
      if (!value) return bad_argument(kPreviewSignature, "detail", "ReceiptDetail", detail);
      detail_value = *value;
    }
    std::optional<BudgetLimits> limits;
    if (present(budget)) {
      bool failed = false;
      if (!is_budget(budget, failed)) {
        if (failed) return nullptr;
        return bad_argument(kPreviewSignature, "budget", "ExecutionBudget", budget);
      }
      limits = budget_limits(budget);
      if (!limits) return nullptr;
    }

    // A request carries its own intent, detail and budget; its mode is not consulted: a
    // preview never commits.
    if (const RequestData* data = request_data(request)) {
      if (present(intent) || present(detail) || present(budget)) {
        PyErr_SetString(PyExc_TypeError,
                        "intent, detail, and budget are only valid when preview() receives "
                        "source code");
        return nullptr;
      }
      return execute(self, execute_request(*data, engine::RunMode::Preview));
    }
    if (!PyUnicode_Check(request)) {
      PyErr_SetString(PyExc_TypeError, "preview() requires a RunRequest or source-code str");
      return nullptr;
    }
    // A str that cannot be encoded (a lone surrogate) is a str all the same: its encoding error
    // says what is wrong with it.
    std::optional<std::string> code = utf8_argument(kPreviewSignature, "request", request);
    if (!code) return nullptr;
    RequestData data;
    data.code = std::move(*code);
    data.intent = std::move(intent_text);
    data.detail = detail_value;
    if (limits) data.budget = *limits;
    return execute(self, execute_request(data, engine::RunMode::Preview));
  });
}

}  // namespace qor::python
