#pragma once
// What the result classes share inside the facade: the layout of an instance (the object header
// followed by one immutable C++ value), the per-class table from which `result_class` builds each
// type, the stored values of the evidence classes, and the small converters their getters use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/engine/engine.hpp"
#include "qor/python/contain.hpp"
#include "qor/python/heap_type.hpp"
#include "qor/python/py.hpp"
#include "qor/python/result_classes.hpp"

namespace qor::python {

template <class Payload>
struct ValueObject {
  PyObject_HEAD Payload payload;
};

template <class Payload>
const Payload& payload_of(PyObject* self) {
  return reinterpret_cast<ValueObject<Payload>*>(self)->payload;
}

// A new instance of `which` holding `payload`, or nullptr with the error set.
template <class Payload>
PyObject* new_value_object(ResultClass which, Payload payload) {
  PyObject* type = result_class(which);
  if (type == nullptr) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = t->tp_alloc(t, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<ValueObject<Payload>*>(self)->payload) Payload(std::move(payload));
  return self;
}

// The slots and tables of one class; the document string and name come from result_classes.cpp.
struct ClassSpec {
  std::size_t basic_size = sizeof(PyObject);
  void* dealloc = nullptr;
  PyGetSetDef* getters = nullptr;
  PyMethodDef* methods = nullptr;
  void* repr = nullptr;
  void* traverse = nullptr;  // with `clear`: instances take part in garbage collection
  void* clear = nullptr;
};

// A read-only attribute whose value `Get` makes from the instance's payload (a new reference, or
// nullptr with the error set); a C++ failure inside stops at the boundary.
template <class Payload, auto Get>
PyObject* get_attribute(PyObject* self, void*) noexcept {
  return contain([&]() -> PyObject* { return Get(payload_of<Payload>(self)); });
}
template <class Payload, auto Get>
constexpr PyGetSetDef getter(const char* name, const char* doc = nullptr) {
  return PyGetSetDef{name, &get_attribute<Payload, Get>, nullptr, doc, nullptr};
}

// A class whose instances hold a `Payload` and no host reference.
template <class Payload>
ClassSpec value_class_spec(PyGetSetDef* getters, PyMethodDef* methods = nullptr,
                           void* repr = nullptr) {
  ClassSpec spec;
  spec.basic_size = sizeof(ValueObject<Payload>);
  spec.dealloc = slot_fn(&dealloc_object<ValueObject<Payload>>);
  spec.getters = getters;
  spec.methods = methods;
  spec.repr = repr;
  return spec;
}

// A class whose instances hold a `Payload` with owned host references in the fields `Members`
// (pointers to `PyObject*` members): they take part in garbage collection, which may clear the
// fields to break a cycle.
template <class Payload, PyObject* Payload::*... Members>
struct HostReferences {
  static Payload& of(PyObject* self) {
    return reinterpret_cast<ValueObject<Payload>*>(self)->payload;
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Payload& p = of(self);
    int failed = 0;
    ((failed = failed != 0 ? failed : (p.*Members != nullptr ? visit(p.*Members, arg) : 0)), ...);
    return failed;
  }
  static void clear_one(PyObject*& field) { Py_CLEAR(field); }
  static int clear(PyObject* self) {
    Payload& p = of(self);
    (clear_one(p.*Members), ...);
    return 0;
  }
  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    std::destroy_at(&of(self));
    type->tp_free(self);
    Py_DECREF(type);
  }
  static ClassSpec spec(PyGetSetDef* getters, PyMethodDef* methods = nullptr,
                        void* repr = nullptr) {
    ClassSpec spec = value_class_spec<Payload>(getters, methods, repr);
    spec.dealloc = slot_fn(&dealloc);
    spec.traverse = slot_fn(&traverse);
    spec.clear = slot_fn(&clear);
    return spec;
  }
};

ClassSpec node_summary_spec();
ClassSpec canonical_change_spec();
ClassSpec effect_summary_spec();
ClassSpec review_content_spec();
ClassSpec request_event_spec();
ClassSpec commit_preparation_spec();
ClassSpec hook_decision_spec();
ClassSpec hook_decision_record_spec();
ClassSpec receipt_spec();
ClassSpec commit_resolution_spec();
ClassSpec recovery_report_spec();
ClassSpec runtime_spec();

// The stored values of the evidence classes: every text already formatted.
struct NodeSummaryData {
  std::string_view kind;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::optional<std::string> content;  // a digest, "stamp:…", or none
};
struct CanonicalChangeData {
  std::string path;
  std::string_view kind;
  std::optional<NodeSummaryData> before;
  std::optional<NodeSummaryData> after;
};
struct EffectSummaryData {
  std::uint64_t sequence = 0;
  std::string_view origin;
  std::string_view operation;
  std::vector<std::string> paths;
  std::optional<NodeSummaryData> before;
  std::optional<NodeSummaryData> after;
  std::optional<std::string> observed_content;
};
struct ReviewContentData {
  std::string path;
  std::string blob;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // never null
};
// The host-facing view of a frozen request event, built once when a commit is prepared and
// shared (it never changes) by every `RequestEvent` object made from it.
struct RequestEventView {
  std::uint16_t schema_version = 1;
  std::string event_id, hook_id, transaction;
  std::string_view state, baseline;
  std::string base_snapshot, diff, read_set, write_set, program, policy, runtime_config;
  std::optional<std::string> intent_digest, intent;
  std::string_view policy_profile;
  policy::PolicyThresholds thresholds;
  std::vector<std::string_view> risk_flags;
  policy::ChangeMetrics metrics;
  std::vector<CanonicalChangeData> canonical_diff;
  std::vector<EffectSummaryData> effects;
  host::EffectCounters counters;
  bool evidence_complete = false, evidence_truncated = false, content_complete = false;
  std::vector<ReviewContentData> contents;
};

NodeSummaryData summarize_node_state(const vfs::NodeState& node);
EffectSummaryData summarize_effect(const vfs::Effect& effect);
CanonicalChangeData summarize_change(const vfs::CanonicalChange& change);
std::shared_ptr<const RequestEventView> event_view(const engine::RequestEvent& event);
// Lists of new objects from stored values.
PyObject* change_objects(const std::vector<CanonicalChangeData>& changes);
PyObject* effect_objects(const std::vector<EffectSummaryData>& effects);
PyObject* review_objects(const std::vector<ReviewContentData>& contents);
// A new `RequestEvent` object over a shared view.
PyObject* request_event_object(std::shared_ptr<const RequestEventView> view);

// The "stamp:…" text of a capture stamp.
std::string stamp_text(const vfs::FileStamp& stamp);

// Fixed texts of the enumerations the host sees.
std::string_view hook_verdict_text(std::uint8_t verdict);
std::string_view event_baseline_text(std::uint8_t baseline);

// Host values from stored ones; each a new reference, or nullptr with the error set.
PyObject* str_of(std::string_view text);  // interpreter or path text (lone surrogates kept)
PyObject* optional_str(const std::optional<std::string>& text);
PyObject* u64_of(std::uint64_t value);
PyObject* digest_str(const vfs::Digest& digest);
PyObject* str_list(const std::vector<std::string>& texts);
// A new dict of int values, keys in the order given.
PyObject* u64_dict(std::span<const std::pair<const char*, std::uint64_t>> items);
PyObject* text_list(const std::vector<std::string_view>& texts);

}  // namespace qor::python
