#include "qor/python/result_classes.hpp"

#include <array>

#include "qor/python/heap_type.hpp"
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

std::array<ObjectCell, kResultClassCount> cells;

}  // namespace

PyObject* result_class(ResultClass which) {
  auto i = static_cast<std::size_t>(which);
  return cells[i].get([&] {
    return HeapTypeBuilder(kRows[i].spec_name, sizeof(PyObject))
        .doc(kRows[i].doc)
        .no_constructor()
        .build();
  });
}

}  // namespace qor::python
