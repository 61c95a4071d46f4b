// `Receipt`, `HookDecisionRecord`, `CommitResolution` and `RecoveryReport`: what a run, a
// commit, a hook resolution or a recovery pass hands back, built from owned native data with the
// interpreter lock held.
//
// A receipt is made whenever the engine recorded the transaction. When its result cannot be
// converted into host objects, the receipt is made all the same and keeps the conversion's error
// (its class and arguments); only `result` and `result_repr` raise it, a new instance each time.

#include <fmt/format.h>

#include "qor/python/convert.hpp"
#include "qor/python/objects.hpp"
#include "qor/python/pyref.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python {

namespace {

// The payload of a Receipt. project_receipt fills it once and the getters only read it. After a
// successful projection exactly one of two states holds: `result` is set, or `error_class` and
// `error_args` are both set. The pointers are raw and no destructor here releases them, so moving
// the struct just copies them, and whoever holds the final copy owns the references.
struct ReceiptValue {
  vfs::TransactionId transaction;
  vfs::Digest base_snapshot;
  vfs::Digest diff;
  store::TransactionState state = store::TransactionState::AutoApproved;
  policy::DecisionKind decision = policy::DecisionKind::AutoApproved;
  // Set only when the decision is Denied, so a reason the engine supplies with another decision
  // does not reach the host.
  std::optional<policy::DenyReason> deny_reason;
  // Filled only when the decision is PendingApproval; empty otherwise.
  std::vector<policy::RiskFlag> risk_flags;
  // Copied from the engine's own count, not computed from the length of `changes`.
  std::uint64_t changed_paths = 0;
  std::vector<std::pair<std::string, vfs::ChangeKind>> changes;
  std::string stdout_text;
  host::EffectCounters counters;
  // Empty when the engine supplied no commit details. The getters then give None for the two
  // counts and False for cleanup_pending.
  std::optional<engine::ReceiptCommit> commit;
  engine::StageTimings timings;
  // Owned references: the converted result, or the class and arguments of the error that its
  // conversion raised. Cleared only by the garbage collector breaking a cycle.
  PyObject* result = nullptr;
  // Set together with error_args or not at all; receipt_result tests only this one.
  PyObject* error_class = nullptr;
  PyObject* error_args = nullptr;
};

using ReceiptObject = ValueObject<ReceiptValue>;

// Unchecked cast. project_receipt also uses it to get the address where the payload is
// constructed, before a ReceiptValue exists there.
ReceiptValue& receipt_of(PyObject* self) { return reinterpret_cast<ReceiptObject*>(self)->payload; }

using ReceiptReferences = HostReferences<ReceiptValue, &ReceiptValue::result,
                                         &ReceiptValue::error_class, &ReceiptValue::error_args>;

// Returns a new reference, or null with an error set. The error case is tested first, since a
// failed conversion leaves `result` null and would otherwise read as None.
PyObject* receipt_result(const ReceiptValue& r) {
  if (r.error_class != nullptr) {
    // Calls the saved class with the saved arguments: ValueError with ('bad',) raises
    // ValueError('bad'). A fresh instance keeps the traceback of one access from piling up on the
    // next. If the call itself fails, the error it raised stays set and is reported instead.
    PyRef error = PyRef::steal(PyObject_Call(r.error_class, r.error_args, nullptr));
    if (error) PyErr_SetObject(r.error_class, error.get());
    return nullptr;
  }
  // A converted None is a real object and does not come this way; null without a saved error is
  // what remains after the collector has cleared the references.
  if (r.result == nullptr) Py_RETURN_NONE;
  return Py_NewRef(r.result);
}

// Going through receipt_result means a failed conversion raises here just as it does for `result`.
// The repr runs at each access and is not stored.
PyObject* receipt_result_repr(const ReceiptValue& r) {
  PyRef result = PyRef::steal(receipt_result(r));
  return result ? PyObject_Repr(result.get()) : nullptr;
}

// Builds a new list of (path, kind) tuples at each access, so changing it does not affect the
// receipt.
PyObject* changes_list(const ReceiptValue& r) {
  // The list starts with null slots. An early return below is still fine, because releasing the
  // list skips the slots not yet filled.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.changes.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < r.changes.size(); ++i) {
    PyRef path = PyRef::steal(str_of(r.changes[i].first));
    PyRef kind = PyRef::steal(str_of(vfs::change_kind_text(r.changes[i].second)));
    // PyTuple_Pack takes references of its own to its items, so path and kind still release
    // theirs. If either text failed, no tuple is made and its error is passed on.
    PyObject* pair = path && kind ? PyTuple_Pack(2, path.get(), kind.get()) : nullptr;
    if (pair == nullptr) return nullptr;
    // Steals the reference to the pair, so it must not be released here. The macro does no checks
    // and is meant for a new list whose slot is still empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* risk_flag_list(const std::vector<policy::RiskFlag>& flags) {
  std::vector<std::string_view> texts;
  for (policy::RiskFlag flag : flags) texts.push_back(policy::risk_flag_text(flag));
  return text_list(texts);
}

// Keeps zero apart from absent: a stored 0 gives the int 0, and an empty optional gives None.
PyObject* optional_u64(const std::optional<std::uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return u64_of(*value);
}

using R = ReceiptValue;
// Fixes the payload type, so each table entry needs only a lambda and a name. The lambdas must not
// capture anything, since they are passed as template arguments.
template <auto Get>
constexpr PyGetSetDef receipt_getter(const char* name, const char* doc = nullptr) {
  return getter<R, Get>(name, doc);
}

// Values are converted when they are read, so a receipt whose fields are never looked at costs no
// host objects beyond its result. The all-null entry ends the table and must stay last.
PyGetSetDef receipt_getters[] = {
    receipt_getter<[](const R& r) { return digest_str(r.transaction); }>("transaction"),
    receipt_getter<[](const R& r) { return digest_str(r.base_snapshot); }>("base_snapshot"),
    receipt_getter<[](const R& r) { return str_of(store::state_text(r.state)); }>("state"),
    receipt_getter<[](const R& r) { return str_of(policy::decision_text(r.decision)); }>(
        "decision"),
    receipt_getter<[](const R& r) { return digest_str(r.diff); }>("diff"),
    receipt_getter<[](const R& r) { return u64_of(r.changed_paths); }>("changed_paths"),
    receipt_getter<[](const R& r) { return changes_list(r); }>("changes"),
    receipt_getter<[](const R& r) { return receipt_result(r); }>("result"),
    receipt_getter<[](const R& r) { return receipt_result_repr(r); }>(
        "result_repr", "Compute Python's actual representation only when the caller requests it."),
    receipt_getter<[](const R& r) { return str_of(r.stdout_text); }>("stdout"),
    receipt_getter<[](const R& r) { return risk_flag_list(r.risk_flags); }>("risk_flags"),
    receipt_getter<[](const R& r) -> PyObject* {
      // Tests the optional before reading it; it is empty for every decision but Denied.
      if (!r.deny_reason) Py_RETURN_NONE;
      return str_of(policy::deny_reason_text(*r.deny_reason));
    }>("deny_reason"),
    receipt_getter<[](const R& r) { return u64_of(r.counters.os_calls); }>("os_calls"),
    receipt_getter<[](const R& r) { return u64_of(r.counters.read_bytes); }>("read_bytes"),
    receipt_getter<[](const R& r) { return u64_of(r.counters.write_bytes); }>("write_bytes"),
    receipt_getter<[](const R& r) { return u64_of(r.counters.directory_entries); }>(
        "directory_entries"),
    receipt_getter<[](const R& r) { return u64_of(r.counters.output_bytes); }>("output_bytes"),
    receipt_getter<[](const R& r) { return u64_of(r.counters.denied_accesses); }>(
        "denied_accesses"),
    receipt_getter<[](const R& r) { return u64_of(r.counters.result_bytes); }>("result_bytes"),
    receipt_getter<[](const R& r) {
      // Derived from the transaction state, not from the presence of `commit`.
      return PyBool_FromLong(r.state == store::TransactionState::Committed);
    }>("committed"),
    receipt_getter<[](const R& r) {
      // The count is wrapped in an optional so that a missing commit becomes None and cannot be
      // mistaken for a commit with 0 operations.
      return optional_u64(r.commit ? std::optional(r.commit->commit_operations) : std::nullopt);
    }>("commit_operations"),
    receipt_getter<[](const R& r) {
      return optional_u64(r.commit ? std::optional(r.commit->verified_paths) : std::nullopt);
    }>("verified_paths"),
    receipt_getter<[](const R& r) {
      // A missing commit gives False here, not None as for the two counts above.
      return PyBool_FromLong(r.commit && r.commit->cleanup_pending);
    }>("cleanup_pending"),
    receipt_getter<[](const R& r) { return u64_of(r.timings.snapshot); }>("snapshot_ns"),
    receipt_getter<[](const R& r) { return u64_of(r.timings.execute); }>("execute_ns"),
    receipt_getter<[](const R& r) { return u64_of(r.timings.diff); }>("diff_ns"),
    receipt_getter<[](const R& r) { return u64_of(r.timings.policy); }>("policy_ns"),
    receipt_getter<[](const R& r) { return u64_of(r.timings.bind_and_store); }>(
        "bind_and_store_ns"),
    receipt_getter<[](const R& r) { return u64_of(r.timings.commit); }>("commit_ns"),
    receipt_getter<[](const R& r) { return u64_of(r.timings.total); }>("total_ns"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The seven timings, keys in ascending byte order.
PyObject* receipt_timings_ns(PyObject* self, PyObject*) {
  const engine::StageTimings& t = receipt_of(self).timings;
  // Keep the entries sorted when adding a stage; the order in the dict comes from this array. The
  // same numbers are also available one by one through the getters ending in _ns, so a new stage
  // belongs in both places.
  const std::pair<const char*, std::uint64_t> items[] = {
      {"bind_and_store", t.bind_and_store},
      {"commit", t.commit},
      {"diff", t.diff},
      {"execute", t.execute},
      {"policy", t.policy},
      {"snapshot", t.snapshot},
      {"total", t.total},
  };
  return u64_dict(items);
}

PyMethodDef receipt_methods[] = {
    {"timings_ns", method_fn(&receipt_timings_ns), METH_NOARGS,
     "timings_ns($self)\n--\n\n"
     "Return stage timings without storing a Python dictionary in the core path."},
    {nullptr, nullptr, 0, nullptr},
};

// Texts inserted as they are, without escaping.
PyObject* receipt_repr(PyObject* self) {
  // Uses only native fields and never touches the converted result, so the repr also works on a
  // receipt whose conversion failed.
  return contain([&]() -> PyObject* {
    const ReceiptValue& r = receipt_of(self);
    std::string text =
        fmt::format("Receipt(transaction='{}', state='{}', decision='{}', changed_paths={})",
                    r.transaction.to_hex(), store::state_text(r.state),
                    policy::decision_text(r.decision), r.changed_paths);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// The pending error as (class, arguments), cleared; false when even that fails.
bool take_error(PyObject*& error_class, PyObject*& error_args) {
  PyObject *type, *value, *traceback;
  // Moves the pending error out as three owned references and leaves no error set. Any of the
  // three may be null.
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may be null or just the constructor arguments. Normalising makes it an
  // instance of the class, so that `args` can be read from it; it may also replace the type if
  // creating the instance fails.
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback is dropped on purpose: keeping it would keep the frames, and the objects they
  // refer to, alive as long as the receipt.
  Py_XDECREF(traceback);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_type = PyRef::steal(type);
  // With no type there was no pending error at all. A SystemError is set so that the caller can
  // return null without breaking the host's rule that null comes with an error.
  if (!owned_type) {
    PyErr_SetString(PyExc_SystemError, "result conversion failed without an error");
    return false;
  }
  // If reading `args` fails, the error from that read is left pending and both owned references
  // are released on return.
  PyObject* args = owned_value ? PyObject_GetAttrString(owned_value.get(), "args") : PyTuple_New(0);
  if (args == nullptr) return false;
  // An exception class may define `args` as something other than a tuple, while receipt_result
  // needs a tuple for PyObject_Call. Such arguments are replaced by an empty tuple, and the class
  // is kept.
  if (!PyTuple_Check(args)) {
    Py_DECREF(args);
    args = PyTuple_New(0);
    if (args == nullptr) return false;
  }
  // The outputs are written only after every step that can fail, so on false they are unchanged
  // and the caller has nothing to release.
  error_class = owned_type.release();
  error_args = args;
  return true;
}

// --- HookDecisionRecord, CommitResolution, RecoveryReport ---

using HR = HookDecisionRecordData;
// The host name `reason` reads the native field `decision`, while `verdict` is turned into text by
// hook_verdict_text.
PyGetSetDef record_getters[] = {
    getter<HR, [](const HR& h) { return digest_str(h.event_id); }>("event_id"),
    getter<HR, [](const HR& h) { return digest_str(h.hook_id); }>("hook_id"),
    getter<HR, [](const HR& h) { return str_of(hook_verdict_text(h.verdict)); }>("verdict"),
    getter<HR, [](const HR& h) { return str_of(h.decision); }>("reason"),
    getter<HR,
           [](const HR& h) -> PyObject* {
             // A record without a principal gives None.
             if (!h.principal) Py_RETURN_NONE;
             return digest_str(*h.principal);
           }>("principal"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The payload of a CommitResolution: a host receipt plus a native record. The record stays native
// and becomes a host object only when `hook` is read.
struct ResolutionValue {
  PyObject* receipt = nullptr;  // owned; cleared only by the garbage collector
  std::optional<HookDecisionRecordData> record;
};
using ResolutionObject = ValueObject<ResolutionValue>;

ResolutionValue& resolution_of(PyObject* self) {
  return reinterpret_cast<ResolutionObject*>(self)->payload;
}

using ResolutionReferences = HostReferences<ResolutionValue, &ResolutionValue::receipt>;

using RV = ResolutionValue;
PyGetSetDef resolution_getters[] = {
    getter<RV,
           [](const RV& r) -> PyObject* {
             // Covers the state after the collector has cleared the reference;
             // project_commit_resolution always stores a receipt.
             if (r.receipt == nullptr) Py_RETURN_NONE;
             return Py_NewRef(r.receipt);
           }>("receipt"),
    getter<RV,
           [](const RV& r) -> PyObject* {
             if (!r.record) Py_RETURN_NONE;
             // Makes a new HookDecisionRecord from the stored record at each access, so two reads
             // of `hook` give distinct objects.
             return new_value_object(ResultClass::HookDecisionRecord, *r.record);
           }>("hook"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each entry is a tuple (id, path, reason), with None as the path when the conflict has none. List
// slots and ownership work as in changes_list.
PyObject* conflicts_list(const commit::RecoveryReport& report) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(report.conflicts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < report.conflicts.size(); ++i) {
    const commit::RecoveryConflict& c = report.conflicts[i];
    PyRef id = PyRef::steal(digest_str(c.id));
    // None is borrowed with an added reference, so that the PyRef can release one on either
    // branch.
    PyRef path = c.path ? PyRef::steal(str_of(c.path->str())) : PyRef::borrow(Py_None);
    PyRef reason = PyRef::steal(str_of(c.reason));
    PyObject* entry =
        id && path && reason ? PyTuple_Pack(3, id.get(), path.get(), reason.get()) : nullptr;
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list.release();
}

using RR = commit::RecoveryReport;
PyGetSetDef report_getters[] = {
    getter<RR, [](const RR& r) { return u64_of(r.finalized_commits); }>("finalized_commits"),
    getter<RR, [](const RR& r) { return u64_of(r.rolled_back); }>("rolled_back"),
    getter<RR, [](const RR& r) { return u64_of(r.cleaned); }>("cleaned"),
    getter<RR, [](const RR& r) { return u64_of(r.orphaned); }>("orphaned"),
    getter<RR, [](const RR& r) { return conflicts_list(r); }>("conflicts"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The range check comes before the index: 3 gives "reject", while 4 or more gives "follow_policy",
// the same text as 0. The texts are static, so the returned view stays valid.
std::string_view hook_verdict_text(std::uint8_t verdict) {
  static constexpr std::string_view kTexts[] = {"follow_policy", "approve", "review", "reject"};
  return verdict < 4 ? kTexts[verdict] : std::string_view("follow_policy");
}

// Takes the data by value so that the large texts and flags can be moved out. The result is
// converted first, then the native fields are copied, and the host object is allocated last.
// Returns a new reference, or null with the error set.
PyObject* project_receipt(engine::ReceiptData data) {
  return contain([&]() -> PyObject* {
    ReceiptValue r;
    // The dict of host objects is empty, so the conversion cannot match an instance or class in
    // the result to an existing host object.
    PyRef originals = PyRef::steal(PyDict_New());
    if (!originals) return nullptr;
    r.result = value_to_python(data.result, originals.get(), 0);
    // A failed conversion does not fail the receipt: take_error moves the error into it and clears
    // it, so the host calls below run without a pending error. Only when the error itself cannot
    // be saved does the projection give up.
    if (r.result == nullptr && !take_error(r.error_class, r.error_args)) return nullptr;
    r.transaction = data.transaction;
    r.base_snapshot = data.base_snapshot;
    r.diff = data.diff;
    r.state = data.state;
    r.decision = data.decision;
    if (data.decision == policy::DecisionKind::Denied) r.deny_reason = data.deny_reason;
    if (data.decision == policy::DecisionKind::PendingApproval) {
      r.risk_flags = std::move(data.risk_flags);
    }
    r.changed_paths = data.changed_paths;
    r.changes.reserve(data.changes.size());
    for (const vfs::CanonicalChange& change : data.changes) {
      // Path and kind are copied into owned values, so the receipt does not refer back to the
      // engine's change records.
      r.changes.emplace_back(change.path.str(), change.kind);
    }
    r.stdout_text = std::move(data.stdout_text);
    r.counters = data.counters;
    r.commit = data.commit;
    r.timings = data.timings;
    // May be null with the error set. The allocation is then skipped, and both failures share the
    // cleanup below.
    PyObject* type = result_class(ResultClass::Receipt);
    PyObject* self = nullptr;
    if (type != nullptr) {
      auto* t = reinterpret_cast<PyTypeObject*>(type);
      self = t->tp_alloc(t, 0);
    }
    // The local `r` does not release its references when it goes out of scope, so they must be
    // dropped by hand. Py_XDECREF is needed because either the result or the error pair is null.
    if (self == nullptr) {
      Py_XDECREF(r.result);
      Py_XDECREF(r.error_class);
      Py_XDECREF(r.error_args);
      return nullptr;
    }
    // Constructs the payload in the zeroed memory from tp_alloc. The raw pointers are copied and
    // the references now belong to the object; `r` still holds the same addresses, so it must not
    // release them.
    new (&receipt_of(self)) ReceiptValue(std::move(r));
    return self;
  });
}

PyObject* project_recovery_report(const commit::RecoveryReport& report) {
  return contain([&] { return new_value_object(ResultClass::RecoveryReport, report); });
}

// `receipt` is borrowed and must not be null, since Py_NewRef does not accept null. The resolution
// takes a reference of its own, and the caller keeps its one. An empty record makes `hook` None.
PyObject* project_commit_resolution(PyObject* receipt,
                                    std::optional<HookDecisionRecordData> record) {
  return contain([&]() -> PyObject* {
    PyObject* type = result_class(ResultClass::CommitResolution);
    if (type == nullptr) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = t->tp_alloc(t, 0);
    if (self == nullptr) return nullptr;
    // Nothing is left to fail after the allocation: the receipt gains a reference and the record
    // is moved in.
    new (&resolution_of(self)) ResolutionValue{Py_NewRef(receipt), std::move(record)};
    return self;
  });
}

// The receipt owns host objects that could refer back to it, so its spec comes from
// ReceiptReferences, which names the three pointers. A new PyObject* field in ReceiptValue must be
// added to that list too.
ClassSpec receipt_spec() {
  return ReceiptReferences::spec(receipt_getters, receipt_methods, slot_fn(&receipt_repr));
}

// Built from its reference list as well, because of the owned receipt; it adds no methods or repr
// of its own.
ClassSpec commit_resolution_spec() { return ResolutionReferences::spec(resolution_getters); }

// The record is plain native data without host references, so it uses the simple value class spec,
// as the recovery report below does.
ClassSpec hook_decision_record_spec() {
  return value_class_spec<HookDecisionRecordData>(record_getters);
}

ClassSpec recovery_report_spec() {
  return value_class_spec<commit::RecoveryReport>(report_getters);
}

}  // namespace qor::python
