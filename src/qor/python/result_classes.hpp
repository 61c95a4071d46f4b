#pragma once
// The classes whose instances only the runtime makes: receipts and their evidence, hook
// decisions, recovery reports and `Runtime` itself. None of them can be called or subclassed.
// Their attributes arrive with the runtime core; until then each is the registered class with
// its document string.

#include <cstdint>

#include "qor/python/py.hpp"

namespace qor::python {

enum class ResultClass : uint8_t {
  NodeSummary,
  CanonicalChange,
  EffectSummary,
  ReviewContent,
  RequestEvent,
  CommitPreparation,
  HookDecision,
  HookDecisionRecord,
  Receipt,
  CommitResolution,
  RecoveryReport,
  Runtime,
};
inline constexpr int kResultClassCount = 12;

// The class (borrowed), or nullptr with the error set.
PyObject* result_class(ResultClass which);

}  // namespace qor::python
