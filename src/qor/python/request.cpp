/*
 * Defines the Python types `ExecutionBudget` and `RunRequest` and turns their arguments into plain
 * C++ values. Arguments are bound to a fixed array of slots and converted one by one; only then is
 * an object allocated and its payload constructed in place. One limits table drives the budget's
 * parameters, storage and attributes by row index. A request copies the limits out of a budget
 * instead of keeping the budget object. Native code reads a finished request through
 * `request_data`, which checks the exact type first.
 */
#include "qor/python/request.hpp"

#include <array>
#include <memory>
#include <new>

#include "qor/engine/engine.hpp"
#include "qor/python/arg_binder.hpp"
#include "qor/python/contain.hpp"
#include "qor/python/enums.hpp"
#include "qor/python/heap_type.hpp"
#include "qor/python/once_cell.hpp"
#include "qor/python/pyref.hpp"

namespace qor::python {

// The remainder is at most 999, so the nanoseconds reach at most 999000000 and fit in 32 bits. For
// example, 1500 gives 1 second and 500000000 nanoseconds.
DurationParts duration_parts(uint64_t milliseconds) {
  return {milliseconds / 1000, static_cast<uint32_t>(milliseconds % 1000) * 1000000u};
}

namespace {

struct BudgetObject {
  PyObject_HEAD BudgetLimits payload;
};

struct RequestObject {
  PyObject_HEAD RequestData payload;
};

// The limits in their fixed order: parameter and attribute names, and where each is stored.
struct Limit {
  const char* name;
  uint64_t BudgetLimits::*field;
};
// The row index is also the argument slot in `budget_new` and the closure in `budget_getters`.
// Adding a limit means changing the size here, the literal 13s and the 14 that depend on it, and
// the document string.
constexpr std::array<Limit, 13> kLimits{{
    {"max_program_bytes", &BudgetLimits::max_program_bytes},
    {"max_duration_ms", &BudgetLimits::max_duration_ms},
    {"max_recursion_depth", &BudgetLimits::max_recursion_depth},
    {"max_memory_bytes", &BudgetLimits::max_memory_bytes},
    {"max_os_calls", &BudgetLimits::max_os_calls},
    {"max_read_bytes", &BudgetLimits::max_read_bytes},
    {"max_write_bytes", &BudgetLimits::max_write_bytes},
    {"max_io_call_bytes", &BudgetLimits::max_io_call_bytes},
    {"max_path_bytes", &BudgetLimits::max_path_bytes},
    {"max_directory_entries", &BudgetLimits::max_directory_entries},
    {"max_output_bytes", &BudgetLimits::max_output_bytes},
    {"max_result_bytes", &BudgetLimits::max_result_bytes},
    {"max_exception_bytes", &BudgetLimits::max_exception_bytes},
}};

constexpr std::array<Parameter, 13> kBudgetParameters = [] {
  std::array<Parameter, 13> p{};
  for (std::size_t i = 0; i < kLimits.size(); ++i) p[i] = Parameter{kLimits[i].name, false};
  return p;
}();
constexpr Signature kBudgetSignature{"ExecutionBudget", {}, kBudgetParameters};

constexpr std::array<Parameter, 1> kRequestPositional{{{"code", true}}};
// Slots follow the positional parameter: code is 0, intent 1, mode 2, detail 3 and budget 4.
// `request_new` relies on these numbers.
constexpr std::array<Parameter, 4> kRequestKeywords{
    {{"intent", false}, {"mode", false}, {"detail", false}, {"budget", false}}};
constexpr Signature kRequestSignature{"RunRequest", kRequestPositional, kRequestKeywords};

// A run's result and output are kept in its pending artifact, which holds at most so much of
// each: a budget that allows more could only fail after the run, with the artifact's error
// instead of its own, so it is refused when it is built.
bool within_store(const Limit& limit, uint64_t value) {
  const engine::ArtifactLimits store;
  uint64_t most = 0;
  const char* what = nullptr;
  if (limit.field == &BudgetLimits::max_result_bytes) {
    most = store.result_bytes;
    what = "result";
  } else if (limit.field == &BudgetLimits::max_output_bytes) {
    most = store.stdout_bytes;
    what = "output";
  }
  // Limits without a counterpart in the store pass with any value, and a value equal to the bound
  // is still accepted.
  if (what == nullptr || value <= most) return true;
  PyErr_Format(PyExc_ValueError,
               "ExecutionBudget() argument '%s' is %llu; a transaction keeps at most %llu %s bytes",
               limit.name, static_cast<unsigned long long>(value),
               static_cast<unsigned long long>(most), what);
  return false;
}

ObjectCell budget_cell;
ObjectCell request_cell;

PyObject* new_budget(const BudgetLimits& limits) {
  PyObject* type = execution_budget_type();
  if (type == nullptr) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = t->tp_alloc(t, 0);
  if (self == nullptr) return nullptr;
  // `tp_alloc` gives zeroed memory and runs no C++ constructor, so placement new starts the
  // payload's lifetime. Left zeroed, each cap would read as 0.
  new (&reinterpret_cast<BudgetObject*>(self)->payload) BudgetLimits(limits);
  return self;
}

PyObject* budget_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 13> given{};
    if (!bind_arguments(kBudgetSignature, args, kwargs, given)) return nullptr;
    BudgetLimits limits;
    for (std::size_t i = 0; i < kLimits.size(); ++i) {
      // An omitted limit and an explicit None both keep the default, so None can't be used to lift
      // a cap.
      if (given[i] == nullptr || given[i] == Py_None) continue;
      auto v = u64_argument(kBudgetSignature, kLimits[i].name, given[i]);
      if (!v) return nullptr;
      if (!within_store(kLimits[i], *v)) return nullptr;
      limits.*kLimits[i].field = *v;
    }
    return new_budget(limits);
  });
}

PyObject* budget_limit(PyObject* self, void* closure) {
  // The closure is the row index stored as a pointer, not an address. Index 0 therefore arrives as
  // a null pointer and is valid.
  const Limit& limit = kLimits[reinterpret_cast<std::uintptr_t>(closure)];
  return PyLong_FromUnsignedLongLong(reinterpret_cast<BudgetObject*>(self)->payload.*limit.field);
}

PyObject* budget_repr(PyObject* self) {
  const BudgetLimits& b = reinterpret_cast<BudgetObject*>(self)->payload;
  return PyUnicode_FromFormat(
      "ExecutionBudget(max_duration_ms=%llu, max_memory_bytes=%llu, max_os_calls=%llu, "
      "max_read_bytes=%llu, max_write_bytes=%llu)",
      static_cast<unsigned long long>(b.max_duration_ms),
      static_cast<unsigned long long>(b.max_memory_bytes),
      static_cast<unsigned long long>(b.max_os_calls),
      static_cast<unsigned long long>(b.max_read_bytes),
      static_cast<unsigned long long>(b.max_write_bytes));
}

// Python's attribute descriptors keep pointers into this table, so it must live as long as the
// type. The null setters make the attributes read-only, and the entry with a null name ends the
// table.
std::array<PyGetSetDef, 14> budget_getters = [] {
  std::array<PyGetSetDef, 14> g{};
  for (std::size_t i = 0; i < kLimits.size(); ++i) {
    g[i] = PyGetSetDef{kLimits[i].name, &budget_limit, nullptr, nullptr,
                       reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))};
  }
  g[13] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
  return g;
}();

// Python takes the part before the `--` marker as the text signature for introspection. It is
// written by hand and has to follow the names in `kLimits`.
constexpr const char kBudgetDoc[] =
    "ExecutionBudget(*, max_program_bytes=None, max_duration_ms=None, max_recursion_depth=None, "
    "max_memory_bytes=None, max_os_calls=None, max_read_bytes=None, max_write_bytes=None, "
    "max_io_call_bytes=None, max_path_bytes=None, max_directory_entries=None, "
    "max_output_bytes=None, max_result_bytes=None, max_exception_bytes=None)\n--\n\n"
    "Request-scoped hard resource caps.";

// Converts in the order code, intent, mode, detail, budget; the first failure is raised.
PyObject* request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 5> given{};
    if (!bind_arguments(kRequestSignature, args, kwargs, given)) return nullptr;
    // Filled on the stack first, so a failed conversion returns with no Python object to undo.
    // Fields not given keep their defaults.
    RequestData data;
    auto code = utf8_argument(kRequestSignature, "code", given[0]);
    if (!code) return nullptr;
    data.code = std::move(*code);
    if (given[1] != nullptr && given[1] != Py_None) {
      auto intent = utf8_argument(kRequestSignature, "intent", given[1]);
      if (!intent) return nullptr;
      data.intent = std::move(*intent);
    }
    if (given[2] != nullptr && given[2] != Py_None) {
      auto mode = enum_value(EnumClass::RunMode, given[2]);
      if (!mode) return bad_argument(kRequestSignature, "mode", "RunMode", given[2]);
      data.mode = *mode;
    }
    if (given[3] != nullptr && given[3] != Py_None) {
      auto detail = enum_value(EnumClass::ReceiptDetail, given[3]);
      if (!detail) return bad_argument(kRequestSignature, "detail", "ReceiptDetail", given[3]);
      data.detail = *detail;
    }
    if (given[4] != nullptr && given[4] != Py_None) {
      PyObject* budget_class = execution_budget_type();
      if (budget_class == nullptr) return nullptr;
      // Only the exact class is accepted. The check also makes the cast to `BudgetObject` below
      // valid, since another object's memory would not hold the limits.
      if (Py_TYPE(given[4]) != reinterpret_cast<PyTypeObject*>(budget_class)) {
        return bad_argument(kRequestSignature, "budget", "ExecutionBudget", given[4]);
      }
      data.budget = reinterpret_cast<BudgetObject*>(given[4])->payload;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // Moving strings and plain numbers can't throw, so nothing can fail between the allocation and
    // the return and leave an object without its payload.
    new (&reinterpret_cast<RequestObject*>(self)->payload) RequestData(std::move(data));
    return self;
  });
}

const RequestData& request_of(PyObject* self) {
  return reinterpret_cast<RequestObject*>(self)->payload;
}

PyObject* request_code(PyObject* self, void*) {
  const std::string& code = request_of(self).code;
  // The explicit length keeps NUL characters inside the code, where a C string would stop.
  return PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size()));
}

PyObject* request_intent(PyObject* self, void*) {
  const auto& intent = request_of(self).intent;
  // Tests presence, not length: a stored empty string reads back as an empty str, not as None.
  if (!intent) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(intent->data(), static_cast<Py_ssize_t>(intent->size()));
}

PyObject* request_mode(PyObject* self, void*) {
  return Py_XNewRef(enum_member(EnumClass::RunMode, request_of(self).mode));
}

PyObject* request_detail(PyObject* self, void*) {
  return Py_XNewRef(enum_member(EnumClass::ReceiptDetail, request_of(self).detail));
}

// Builds a new object at each read, so two reads give different objects with equal limits.
PyObject* request_budget(PyObject* self, void*) { return new_budget(request_of(self).budget); }

// Shows the size of the code in UTF-8 bytes, not its text: the single letter é counts as 2.
PyObject* request_repr(PyObject* self) {
  const RequestData& r = request_of(self);
  return PyUnicode_FromFormat("RunRequest(code_bytes=%zu, mode=%s, detail=%s)", r.code.size(),
                              enum_short_name(EnumClass::RunMode, r.mode),
                              enum_short_name(EnumClass::ReceiptDetail, r.detail));
}

PyGetSetDef request_getters[] = {
    {"code", &request_code, nullptr, nullptr, nullptr},
    {"intent", &request_intent, nullptr, nullptr, nullptr},
    {"mode", &request_mode, nullptr, nullptr, nullptr},
    {"detail", &request_detail, nullptr, nullptr, nullptr},
    {"budget", &request_budget, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kRequestDoc[] =
    "RunRequest(code, *, intent=None, mode=None, detail=None, budget=None)\n--\n\n"
    "One owned Python request converted exactly once before the GIL is released.";

}  // namespace

// The size passed here is what `tp_alloc` reserves, so it must cover the whole object including
// the payload.
PyObject* execution_budget_type() {
  return budget_cell.get([] {
    return HeapTypeBuilder("builtins.ExecutionBudget", sizeof(BudgetObject))
        .doc(kBudgetDoc)
        .slot(Py_tp_new, slot_fn(&budget_new))
        .slot(Py_tp_dealloc, slot_fn(&dealloc_object<BudgetObject>))
        .slot(Py_tp_repr, slot_fn(&budget_repr))
        .getters(budget_getters.data())
        .build();
  });
}

PyObject* run_request_type() {
  return request_cell.get([] {
    return HeapTypeBuilder("builtins.RunRequest", sizeof(RequestObject))
        .doc(kRequestDoc)
        .slot(Py_tp_new, slot_fn(&request_new))
        .slot(Py_tp_dealloc, slot_fn(&dealloc_object<RequestObject>))
        .slot(Py_tp_repr, slot_fn(&request_repr))
        .getters(request_getters)
        .build();
  });
}

// The pointer leads into the object, so the caller must keep the object alive while using it.
const RequestData* request_data(PyObject* object) {
  PyObject* type = run_request_type();
  if (type == nullptr) {
    // The contract is nullptr without an error set, so a failure to build the class is dropped and
    // looks the same as a foreign object.
    PyErr_Clear();
    return nullptr;
  }
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
  return &request_of(object);
}

}  // namespace qor::python
