/*
 * Builds the Python classes for the runtime's results, one per `ResultClass` value, on demand.
 * `result_class` uses the enum value as an index into three parallel arrays: the name and document
 * string, the function that supplies the class's slots, and the cell that holds the finished
 * class. The spec function runs inside the cell's builder, and optional slots it leaves null are
 * skipped.
 */
#include "qor/python/result_classes.hpp"

#include <array>

#include "qor/python/heap_type.hpp"
#include "qor/python/objects.hpp"
#include "qor/python/once_cell.hpp"

namespace qor::python {

namespace {

struct ClassRow {
  const char* spec_name;
  const char* doc;
};

constexpr const char kEvidenceDoc[] = "Immutable evidence delivered to a Python commit hook.";

// In the order of `ResultClass`.
constexpr std::array<ClassRow, kResultClassCount> kRows{{
    {"builtins.NodeSummary", "Metadata/content identity for one side of a canonical change."},
    {"builtins.CanonicalChange", "One entry from the exact path-ordered canonical diff."},
    {"builtins.EffectSummary", "Ordered operation-level evidence produced by virtual execution."},
    {"builtins.ReviewContent", kEvidenceDoc},
    {"builtins.RequestEvent", kEvidenceDoc},
    {"builtins.CommitPreparation",
     "Opaque native prepare result carried across a Python handler await point."},
    {"builtins.HookDecision", "Typed decision returned by a Python hook handler."},
    {"builtins.HookDecisionRecord", "Hook-decision provenance returned with commit resolution."},
    {"builtins.Receipt", "Python projection of one native QOR receipt."},
    {"builtins.CommitResolution",
     "Receipt plus the decision provenance produced by hook resolution."},
    {"builtins.RecoveryReport", "Python projection of startup/manual crash recovery."},
    {"builtins.Runtime",
     "Python owner of one native runtime. Independent instances share no execution lock."},
}};

// In the order of `ResultClass`.
constexpr std::array<ClassSpec (*)(), kResultClassCount> kSpecs{
    &node_summary_spec,      &canonical_change_spec,     &effect_summary_spec,
    &review_content_spec,    &request_event_spec,        &commit_preparation_spec,
    &hook_decision_spec,     &hook_decision_record_spec, &receipt_spec,
    &commit_resolution_spec, &recovery_report_spec,      &runtime_spec,
};

std::array<ObjectCell, kResultClassCount> cells;

}  // namespace

PyObject* result_class(ResultClass which) {
  // Indexes the arrays directly, so it must be a declared enum value. A new value needs an entry
  // at the same position in `kRows` and `kSpecs`; a shorter initialiser would still compile and
  // leave a null entry.
  auto i = static_cast<std::size_t>(which);
  return cells[i].get([&] {
    ClassSpec spec = kSpecs[i]();
    HeapTypeBuilder builder(kRows[i].spec_name, spec.basic_size);
    builder.doc(kRows[i].doc).no_constructor();
    if (spec.dealloc != nullptr) builder.slot(Py_tp_dealloc, spec.dealloc);
    if (spec.getters != nullptr) builder.getters(spec.getters);
    if (spec.methods != nullptr) builder.methods(spec.methods);
    if (spec.repr != nullptr) builder.slot(Py_tp_repr, spec.repr);
    // Cycle collection needs both parts: traverse lets the collector find reference cycles and
    // clear breaks them. Only traverse is tested here, so a spec that sets it must set clear as
    // well.
    if (spec.traverse != nullptr) {
      builder.gc().slot(Py_tp_traverse, spec.traverse).slot(Py_tp_clear, spec.clear);
    }
    return builder.build();
  });
}

}  // namespace qor::python
