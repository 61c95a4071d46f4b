// `Runtime.commit`, `prepare_commit`, `resolve_commit` and `fail_hook`: how a previewed
// transaction reaches the workspace, directly or through a decision of the host's commit hook.
//
// The hook runs in host code with no native lock held: `prepare_commit` freezes its evidence
// into a `CommitPreparation` and returns; `resolve_commit` trusts nothing of that preparation
// but what it re-checks against the durable state (the store state still the prepared one, the
// event rebuilt from the durable artifact equal to the frozen one) before it applies the
// verdict. Two resolutions of one preparation are ordered by the store: the second finds the
// state changed or its store move refused.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qor/python/arg_binder.hpp"
#include "qor/python/contain.hpp"
#include "qor/python/hook_verdicts.hpp"
#include "qor/python/pyref.hpp"
#include "qor/python/runtime.hpp"
#include "qor/try.hpp"

namespace qor::python {
namespace {

using engine::NativeError;
using engine::NativeResult;
using engine::RuntimeCore;
using store::TransactionState;

constexpr std::array<Parameter, 2> kCommitPositional{
    {{"transaction", true}, {"now_unix_ms", true}}};
constexpr Signature kCommitSignature{"commit", kCommitPositional, {}};

constexpr std::array<Parameter, 1> kPreparePositional{{{"transaction", true}}};
constexpr Signature kPrepareSignature{"prepare_commit", kPreparePositional, {}};

constexpr std::array<Parameter, 3> kResolvePositional{
    {{"preparation", true}, {"decision", true}, {"now_unix_ms", true}}};
constexpr Signature kResolveSignature{"resolve_commit", kResolvePositional, {}};

constexpr std::array<Parameter, 1> kFailHookPositional{{{"preparation", true}}};
constexpr Signature kFailHookSignature{"fail_hook", kFailHookPositional, {}};

// A str, parsed at once as a transaction id.
std::optional<vfs::TransactionId> transaction_argument(const Signature& sig, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    bad_argument(sig, "transaction", "str", value);
    return std::nullopt;
  }
  return parse_transaction_id(value);
}

// What a resolution needs of its preparation and decision: owned copies, taken with the lock
// held, so that nothing native refers to a host object.
struct Resolution {
  vfs::TransactionId id;
  TransactionState prepared = TransactionState::AutoApproved;
  std::optional<engine::RequestEvent> event;
  std::uint8_t verdict = hook_verdicts::kFollowPolicy;
  std::string text;
  std::uint64_t now_unix_ms = 0;
};

Resolution copy_preparation(const engine::PreparedCommit& prepared) {
  Resolution r;
  r.id = prepared.id;
  r.prepared = prepared.event ? prepared.event->state : prepared.state;
  if (prepared.event) r.event = *prepared.event;
  return r;
}

// The receipt of a cell that does not commit: the artifact that the resolution loaded first,
// shown in `state`.
engine::ReceiptData artifact_receipt(const engine::PendingArtifact& artifact,
                                     TransactionState state) {
  return engine::receipt_of_artifact(engine::copy_pending_artifact(artifact), state);
}

// The native steps of `resolve_commit`, in order; the first failure ends them and leaves the
// durable state as the last completed step left it.
NativeResult<engine::ReceiptData> resolve(RuntimeCore& core, const Resolution& r) {
  using hook_verdicts::Action;
  // The state decides first: a settled transaction's artifact may be reclaimed, and no cell of
  // a settled state reads it.
  const store::TransactionRecord record = QOR_TRY(core.store().get(r.id));
  if (record.state != r.prepared) {
    return std::unexpected(NativeError::prepared_state_changed(r.id, r.prepared, record.state));
  }
  if (store::is_terminal(record.state)) {
    if (r.verdict != hook_verdicts::kFollowPolicy) {
      return std::unexpected(NativeError::hook_not_requested(r.id));
    }
    return std::unexpected(NativeError::hook_decision_refused(r.id, r.prepared));
  }
  const engine::PendingArtifact artifact = QOR_TRY(core.load_pending_artifact(r.id));
  const std::optional<engine::HookSettings>& hook = core.config().hook;
  if (r.event) {
    if (!hook) return std::unexpected(NativeError::hook_configuration_changed(r.id));
    const engine::RequestEvent rebuilt = QOR_TRY(engine::RequestEvent::build(
        core.config().policy, core.blobs(), artifact, *hook, r.prepared));
    QOR_TRY(engine::check_event_matches(*r.event, rebuilt, r.id, r.prepared));
  } else {
    if (hook && engine::hook_covers(hook->scope, r.prepared)) {
      // Prepared before the hook covered it: the transaction must be prepared again.
      engine::RequestEvent event = QOR_TRY(engine::RequestEvent::build(
          core.config().policy, core.blobs(), artifact, *hook, r.prepared));
      const vfs::Digest event_id = event.event_id;
      return std::unexpected(
          NativeError::hook_required(std::make_shared<const engine::RequestEvent>(std::move(event)),
                                     hook->hook_digest, event_id, r.id));
    }
    if (r.verdict != hook_verdicts::kFollowPolicy) {
      return std::unexpected(NativeError::hook_not_requested(r.id));
    }
  }
  if (r.event && r.verdict != hook_verdicts::kFollowPolicy &&
      r.text.size() > hook->feedback_limit_bytes) {
    return std::unexpected(
        NativeError::feedback_too_long(r.text.size(), hook->feedback_limit_bytes));
  }
  if (r.verdict == hook_verdicts::kApprove &&
      (!r.event->evidence_complete || r.event->evidence_truncated)) {
    return std::unexpected(NativeError::incomplete_evidence(r.id));
  }

  const hook_verdicts::Cell cell = hook_verdicts::cell(r.verdict, r.prepared);
  switch (cell.action) {
    case Action::Refuse:
      return std::unexpected(NativeError::hook_decision_refused(r.id, r.prepared));
    case Action::GrantThenCommit: {
      // The grant's principal is the hook itself; its window starts at the caller's time.
      std::uint64_t expires = 0;
      if (__builtin_add_overflow(r.now_unix_ms, hook->approval_window_ms, &expires)) {
        return std::unexpected(NativeError::hook_approval_window_invalid(r.id));
      }
      QOR_TRY(core.approve(r.id, r.event->hook_id, r.now_unix_ms, expires));
      return core.commit(r.id, r.now_unix_ms);
    }
    case Action::Commit:
      return core.commit(r.id, r.now_unix_ms);
    case Action::Keep:
      return artifact_receipt(artifact, cell.target);
    case Action::Move: {
      QOR_TRY(core.store().transition(r.id, r.prepared, cell.target));
      QOR_TRY(core.set_preview_state(r.id, cell.target));
      engine::ReceiptData receipt = artifact_receipt(artifact, cell.target);
      if (cell.target == TransactionState::Rejected) QOR_TRY(core.discard_preview(r.id));
      return receipt;
    }
  }
  return std::unexpected(NativeError::hook_decision_refused(r.id, r.prepared));
}

// The fail-closed outcome of a handler that raised or was cancelled: an auto-approved
// transaction goes to review; every other prepared state stays as it is.
NativeResult<bool> fail_closed(RuntimeCore& core, const vfs::TransactionId& id,
                               TransactionState prepared) {
  if (prepared != TransactionState::AutoApproved) return false;
  QOR_TRY(core.store().transition(id, TransactionState::AutoApproved,
                                  TransactionState::PendingApproval));
  QOR_TRY(core.set_preview_state(id, TransactionState::PendingApproval));
  return true;
}

const engine::PreparedCommit* preparation_argument(const Signature& sig, PyObject* value) {
  const engine::PreparedCommit* prepared = commit_preparation_data(value);
  if (prepared == nullptr) bad_argument(sig, "preparation", "CommitPreparation", value);
  return prepared;
}

}  // namespace

PyObject* runtime_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 2> given{};
    if (!bind_arguments(kCommitSignature, args, nargs, kwnames, given)) return nullptr;
    const auto id = transaction_argument(kCommitSignature, given[0]);
    if (!id) return nullptr;
    const auto now = u64_argument(kCommitSignature, "now_unix_ms", given[1]);
    if (!now) return nullptr;
    std::shared_ptr<RuntimeCore> core = runtime_core(self);
    if (!core) return nullptr;
    auto data = call_native<engine::ReceiptData>(
        std::move(core), [&](RuntimeCore& c) { return c.commit_or_prepare_hook(*id, *now); });
    if (!data) return raise_mapped(data.error());
    return project_receipt(std::move(*data));
  });
}

PyObject* runtime_prepare_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 1> given{};
    if (!bind_arguments(kPrepareSignature, args, nargs, kwnames, given)) return nullptr;
    const auto id = transaction_argument(kPrepareSignature, given[0]);
    if (!id) return nullptr;
    std::shared_ptr<RuntimeCore> core = runtime_core(self);
    if (!core) return nullptr;
    auto prepared = call_native<engine::PreparedCommit>(
        std::move(core), [&](RuntimeCore& c) { return c.prepare_commit(*id); });
    if (!prepared) return raise_mapped(prepared.error());
    return project_commit_preparation(std::move(*prepared));
  });
}

PyObject* runtime_resolve_commit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 3> given{};
    if (!bind_arguments(kResolveSignature, args, nargs, kwnames, given)) return nullptr;
    const engine::PreparedCommit* prepared = preparation_argument(kResolveSignature, given[0]);
    if (prepared == nullptr) return nullptr;
    const HookDecisionData* decision = hook_decision_data(given[1]);
    if (decision == nullptr) {
      return bad_argument(kResolveSignature, "decision", "HookDecision", given[1]);
    }
    const auto now = u64_argument(kResolveSignature, "now_unix_ms", given[2]);
    if (!now) return nullptr;
    Resolution resolution = copy_preparation(*prepared);
    resolution.verdict = decision->verdict;
    resolution.text = decision->text;
    resolution.now_unix_ms = *now;
    std::shared_ptr<RuntimeCore> core = runtime_core(self);
    if (!core) return nullptr;

    auto data = call_native<engine::ReceiptData>(
        std::move(core), [&](RuntimeCore& c) { return resolve(c, resolution); });
    if (!data) return raise_mapped(data.error());
    PyRef receipt = PyRef::steal(project_receipt(std::move(*data)));
    if (!receipt) return nullptr;
    std::optional<HookDecisionRecordData> record;
    if (resolution.event) {
      record.emplace();
      record->event_id = resolution.event->event_id;
      record->hook_id = resolution.event->hook_id;
      record->verdict = resolution.verdict;
      record->decision = std::move(resolution.text);
      if (resolution.verdict == hook_verdicts::kApprove) record->principal = record->hook_id;
    }
    return project_commit_resolution(receipt.get(), std::move(record));
  });
}

PyObject* runtime_fail_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return contain([&]() -> PyObject* {
    std::array<PyObject*, 1> given{};
    if (!bind_arguments(kFailHookSignature, args, nargs, kwnames, given)) return nullptr;
    const engine::PreparedCommit* prepared = preparation_argument(kFailHookSignature, given[0]);
    if (prepared == nullptr) return nullptr;
    const vfs::TransactionId id = prepared->id;
    const TransactionState state = prepared->event ? prepared->event->state : prepared->state;
    std::shared_ptr<RuntimeCore> core = runtime_core(self);
    if (!core) return nullptr;
    auto moved = call_native<bool>(std::move(core),
                                   [&](RuntimeCore& c) { return fail_closed(c, id, state); });
    if (!moved) return raise_mapped(moved.error());
    Py_RETURN_NONE;
  });
}

}  // namespace qor::python
