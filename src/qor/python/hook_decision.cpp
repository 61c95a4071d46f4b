// `HookDecision`: the verdict a hook handler returns, made only by its four static
// constructors. It exposes nothing; `resolve_commit` reads its verdict and text. The text is kept
// unchanged here and judged only when the decision is applied.

#include <array>

#include "qor/python/arg_binder.hpp"
#include "qor/python/objects.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python {

namespace {

// `verdict` is the raw number of a `hook_verdicts::Verdict`: 0 follow_policy, 1 approve, 2 review,
// 3 reject. It later picks the row of `kTable`, so the numbers used in this code must follow that
// enum.
PyObject* decision(std::uint8_t verdict, std::string text) {
  return new_value_object(ResultClass::HookDecision, HookDecisionData{verdict, std::move(text)});
}

PyObject* follow_policy(PyObject*, PyObject*) {
  return contain([] { return decision(0, {}); });
}

// One constructor that takes one str parameter named `parameter`.
template <std::uint8_t Verdict>
PyObject* with_text(const Signature& sig, const char* parameter, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
  // Binding and text conversion each report failure by returning nothing, with the host error
  // expected to be set, so both exits hand nullptr straight back. `parameter` repeats the name
  // that `sig` declares and must match it.
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 1> given{};
    if (!bind_arguments(sig, args, nargs, kwnames, given)) return nullptr;
    auto text = utf8_argument(sig, parameter, given[0]);
    if (!text) return nullptr;
    return decision(Verdict, std::move(*text));
  });
}

constexpr std::array<Parameter, 1> kReason{{{"reason", true}}};
constexpr std::array<Parameter, 1> kFeedback{{{"feedback", true}}};
constexpr Signature kApprove{"approve", kReason, {}};
constexpr Signature kReview{"review", kFeedback, {}};
constexpr Signature kReject{"reject", kReason, {}};

PyObject* approve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_text<1>(kApprove, "reason", args, nargs, kwnames);
}
PyObject* review(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_text<2>(kReview, "feedback", args, nargs, kwnames);
}
PyObject* reject(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_text<3>(kReject, "reason", args, nargs, kwnames);
}

// With METH_STATIC the first C argument carries no instance, so the wrappers ignore it. The
// fast-call flags pass `nargs` positional values in `args`, followed by the values of the keywords
// named in `kwnames`.
constexpr int kWithText = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef decision_methods[] = {
    {"follow_policy", method_fn(&follow_policy), METH_NOARGS | METH_STATIC,
     "follow_policy()\n--\n\n"},
    {"approve", method_fn(&approve), kWithText, "approve(reason)\n--\n\n"},
    {"review", method_fn(&review), kWithText, "review(feedback)\n--\n\n"},
    {"reject", method_fn(&reject), kWithText, "reject(reason)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef no_getters[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Returns a pointer into `object`, valid only while the caller keeps that object alive. A nullptr
// means that the object is not a `HookDecision` and leaves no error from the class lookup pending.
const HookDecisionData* hook_decision_data(PyObject* object) {
  PyObject* type = result_class(ResultClass::HookDecision);
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // An exact type comparison is enough because the class cannot be subclassed. It must come before
  // `payload_of`, which casts without checking.
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
  return &payload_of<HookDecisionData>(object);
}

ClassSpec hook_decision_spec() {
  return value_class_spec<HookDecisionData>(no_getters, decision_methods);
}

}  // namespace qor::python
