// `RequestEvent`, the frozen evidence a commit hook sees, and `CommitPreparation`, the opaque
// carrier of a prepared commit. The host-facing view of an event is built once, when the commit
// is prepared, and shared by every `RequestEvent` object made from it: it never changes, so a
// shared view reads exactly like a copy.

#include "qor/python/objects.hpp"
#include "qor/python/pyref.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python {

namespace {

using EventRef = std::shared_ptr<const RequestEventView>;

// The payload of a `CommitPreparation`: the native commit together with the host-facing view of
// its event.
struct PreparationData {
  engine::PreparedCommit prepared;
  EventRef view;  // null when no event was frozen
};

}  // namespace

// Only 0 means auto-approved; every other number reads as review required.
std::string_view event_baseline_text(std::uint8_t baseline) {
  return baseline == 0 ? "auto_approved" : "review_required";
}

// Flattens the native event into the form the getters read: digests become hex text, enumerations
// become their names, and changes and effects become summaries. All this conversion happens once,
// so a getter only has to turn a finished field into a host object. A field added to the event
// needs a line here and an entry in `event_getters`.
std::shared_ptr<const RequestEventView> event_view(const engine::RequestEvent& event) {
  auto view = std::make_shared<RequestEventView>();
  view->schema_version = event.schema_version;
  view->event_id = event.event_id.to_hex();
  view->hook_id = event.hook_id.to_hex();
  view->transaction = event.transaction.to_hex();
  view->state = store::state_text(event.state);
  view->baseline = event_baseline_text(event.baseline);
  const vfs::TransactionBinding& b = event.binding;
  view->base_snapshot = b.base_snapshot.to_hex();
  view->diff = b.diff.to_hex();
  view->read_set = b.read_set.to_hex();
  view->write_set = b.write_set.to_hex();
  view->program = b.program.to_hex();
  view->policy = b.policy.to_hex();
  view->runtime_config = b.runtime_config.to_hex();
  // Without an intent digest the field stays empty and its getter gives None, not an empty str.
  if (b.intent_digest) view->intent_digest = b.intent_digest->to_hex();
  view->intent = event.intent;
  // The event holds the profile as a plain number, so it is cast back to the enumeration to find
  // its name.
  view->policy_profile =
      policy::profile_name(static_cast<policy::PolicyProfile>(event.policy_profile));
  view->thresholds = event.policy_thresholds;
  for (policy::RiskFlag flag : event.risk_flags) {
    view->risk_flags.push_back(policy::risk_flag_text(flag));
  }
  view->metrics = event.change_metrics;
  for (const vfs::CanonicalChange& change : event.canonical_diff) {
    // Order is kept: the host list follows the event's own order of changes, as do the lists of
    // effects, flags and contents.
    view->canonical_diff.push_back(summarize_change(change));
  }
  for (const vfs::Effect& effect : event.effects) {
    view->effects.push_back(summarize_effect(effect));
  }
  view->counters = event.counters;
  view->evidence_complete = event.evidence_complete;
  view->evidence_truncated = event.evidence_truncated;
  view->content_complete = event.content_complete;
  for (const engine::ReviewContent& content : event.contents) {
    view->contents.push_back(
        ReviewContentData{content.path.str(), content.blob.to_hex(),
                          std::make_shared<const std::vector<std::uint8_t>>(content.bytes)});
  }
  return view;
}

// The payload is the shared pointer, not the view itself, and must remain the type that
// `request_event_spec` names.
PyObject* request_event_object(std::shared_ptr<const RequestEventView> view) {
  return new_value_object(ResultClass::RequestEvent, std::move(view));
}

// Builds a new view on each call, unlike the `event` getter of a preparation, which reuses the
// stored one. Building allocates and may throw, so it runs inside `contain`.
PyObject* project_request_event(const engine::RequestEvent& event) {
  return contain([&] { return request_event_object(event_view(event)); });
}

namespace {

// The seven thresholds, keys in ascending byte order.
PyObject* thresholds_dict(const policy::PolicyThresholds& t) {
  // A host dict keeps insertion order, so this array fixes the order the host sees.
  // "deny_delete_ratio_bps" comes before "deny_deleted_paths" because '_' (0x5F) sorts below 'd'
  // (0x64).
  const std::pair<const char*, std::uint64_t> items[] = {
      {"delete_ratio_minimum_paths", t.delete_ratio_minimum_paths},
      {"deny_changed_bytes", t.deny_changed_bytes},
      {"deny_delete_ratio_bps", t.deny_delete_ratio_bps},
      {"deny_deleted_paths", t.deny_deleted_paths},
      {"deny_touched_paths", t.deny_touched_paths},
      {"escalate_changed_bytes", t.escalate_changed_bytes},
      {"escalate_touched_paths", t.escalate_touched_paths},
  };
  return u64_dict(items);
}

// Adapts a function of the view to a payload that is a shared pointer. `Get` is a template
// argument and not a captured value, so the wrapping lambda has no state and can itself be passed
// as a template argument.
template <auto Get>
constexpr PyGetSetDef event_getter(const char* name) {
  return getter<EventRef, [](const EventRef& e) { return Get(*e); }>(name);
}
using V = RequestEventView;

// The host attributes of `RequestEvent`. The metrics and counters are nested in the view but
// appear as attributes of the event itself. The host keeps pointers into this array, so it needs
// static storage, and the all-null entry marks its end.
PyGetSetDef event_getters[] = {
    event_getter<[](const V& v) { return u64_of(v.schema_version); }>("schema_version"),
    event_getter<[](const V& v) { return str_of(v.event_id); }>("event_id"),
    event_getter<[](const V& v) { return str_of(v.hook_id); }>("hook_id"),
    event_getter<[](const V& v) { return str_of(v.transaction); }>("transaction"),
    event_getter<[](const V& v) { return str_of(v.state); }>("state"),
    event_getter<[](const V& v) { return str_of(v.baseline); }>("baseline"),
    event_getter<[](const V& v) { return str_of(v.base_snapshot); }>("base_snapshot"),
    event_getter<[](const V& v) { return str_of(v.diff); }>("diff"),
    event_getter<[](const V& v) { return str_of(v.read_set); }>("read_set"),
    event_getter<[](const V& v) { return str_of(v.write_set); }>("write_set"),
    event_getter<[](const V& v) { return str_of(v.program); }>("program"),
    event_getter<[](const V& v) { return str_of(v.policy); }>("policy"),
    event_getter<[](const V& v) { return str_of(v.runtime_config); }>("runtime_config"),
    event_getter<[](const V& v) { return optional_str(v.intent_digest); }>("intent_digest"),
    event_getter<[](const V& v) { return optional_str(v.intent); }>("intent"),
    event_getter<[](const V& v) { return str_of(v.policy_profile); }>("policy_profile"),
    event_getter<[](const V& v) { return thresholds_dict(v.thresholds); }>("policy_thresholds"),
    event_getter<[](const V& v) { return text_list(v.risk_flags); }>("risk_flags"),
    event_getter<[](const V& v) { return u64_of(v.metrics.touched_paths); }>("touched_paths"),
    event_getter<[](const V& v) { return u64_of(v.metrics.created_paths); }>("created_paths"),
    event_getter<[](const V& v) { return u64_of(v.metrics.modified_paths); }>("modified_paths"),
    event_getter<[](const V& v) { return u64_of(v.metrics.deleted_paths); }>("deleted_paths"),
    event_getter<[](const V& v) { return u64_of(v.metrics.renamed_paths); }>("renamed_paths"),
    event_getter<[](const V& v) { return u64_of(v.metrics.changed_bytes); }>("changed_bytes"),
    event_getter<[](const V& v) { return u64_of(v.metrics.executable_changes); }>(
        "executable_changes"),
    event_getter<[](const V& v) { return u64_of(v.metrics.symlink_changes); }>("symlink_changes"),
    event_getter<[](const V& v) { return u64_of(v.metrics.delete_ratio_bps); }>("delete_ratio_bps"),
    event_getter<[](const V& v) { return change_objects(v.canonical_diff); }>("canonical_diff"),
    event_getter<[](const V& v) { return effect_objects(v.effects); }>("effects"),
    event_getter<[](const V& v) { return u64_of(v.counters.os_calls); }>("os_calls"),
    event_getter<[](const V& v) { return u64_of(v.counters.read_bytes); }>("read_bytes"),
    event_getter<[](const V& v) { return u64_of(v.counters.write_bytes); }>("write_bytes"),
    event_getter<[](const V& v) { return u64_of(v.counters.directory_entries); }>(
        "directory_entries"),
    event_getter<[](const V& v) { return u64_of(v.counters.output_bytes); }>("output_bytes"),
    event_getter<[](const V& v) { return u64_of(v.counters.denied_accesses); }>("denied_accesses"),
    event_getter<[](const V& v) { return u64_of(v.counters.result_bytes); }>("result_bytes"),
    event_getter<[](const V& v) { return PyBool_FromLong(v.evidence_complete); }>(
        "evidence_complete"),
    event_getter<[](const V& v) { return PyBool_FromLong(v.evidence_truncated); }>(
        "evidence_truncated"),
    event_getter<[](const V& v) { return review_objects(v.contents); }>("contents"),
    event_getter<[](const V& v) { return PyBool_FromLong(v.content_complete); }>(
        "content_complete"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef preparation_getters[] = {
    getter<PreparationData,
           [](const PreparationData& d) {
             // A frozen event's transaction takes precedence; the prepared id serves when there is
             // no event.
             return d.prepared.event ? digest_str(d.prepared.event->transaction)
                                     : digest_str(d.prepared.id);
           }>("transaction"),
    getter<PreparationData,
           [](const PreparationData& d) -> PyObject* {
             if (!d.view) Py_RETURN_NONE;
             // Each access wraps the same view in a `RequestEvent`, copying only the shared
             // pointer.
             return request_event_object(d.view);
           }>("event"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* project_commit_preparation(engine::PreparedCommit prepared) {
  return contain([&] {
    // The view has to be made before `prepared` is moved into the payload, since `event_view`
    // reads the event inside it.
    EventRef view = prepared.event ? event_view(*prepared.event) : nullptr;
    return new_value_object(ResultClass::CommitPreparation,
                            PreparationData{std::move(prepared), std::move(view)});
  });
}

// Returns a pointer into the host object, valid only while the caller keeps that object alive.
// Nullptr means "not a preparation" and leaves no error set, even when the class itself could not
// be obtained.
const engine::PreparedCommit* commit_preparation_data(PyObject* object) {
  PyObject* type = result_class(ResultClass::CommitPreparation);
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // An exact class match must come before `payload_of`, which is told to treat the object's
  // payload as `PreparationData`.
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
  return &payload_of<PreparationData>(object).prepared;
}

// The type named here must be the one the class's objects are created with and its getters read:
// `EventRef` for events, `PreparationData` for preparations.
ClassSpec request_event_spec() { return value_class_spec<EventRef>(event_getters); }
ClassSpec commit_preparation_spec() {
  return value_class_spec<PreparationData>(preparation_getters);
}

}  // namespace qor::python
