// The facade around a real runtime core on a temporary workspace: the protocol of a native call
// (interpreter lock released, one recovery pass after a recovery-required failure or a contained
// defect, the pass's own failure replacing the call's, the core released on the calling thread)
// and `Runtime.open` meeting a recovery conflict left by a crashed commit.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "commit/commit_world.hpp"
#include "embedded_python.hpp"
#include "engine/artifact_fixtures.hpp"
#include "qor/fault.hpp"
#include "qor/hostfs/fault_points.hpp"
#include "qor/hostfs/syscalls.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python::testing {
namespace {

using commit::testing::CommitWorld;
using engine::NativeError;

// Counts the exclusive locks taken (each recovery pass takes one), failing them when asked.
// Counts (and can fail) the exclusive locks of the workspace's commit lock, the recovery pass's
// own; the store's and the blob store's locks pass through.
class LockSeam : public hostfs::Syscalls {
 public:
  // The operation is a bit mask, so LOCK_EX together with LOCK_NB counts too, while shared locks
  // and unlocks go straight to the real call.
  hostfs::IoResult<void> flock(int fd, int operation) override {
    if ((operation & LOCK_EX) != 0 && is_commit_lock(fd)) {
      // Counted before the failure check, so a refused attempt still shows up; the failing-pass
      // test expects a count of 1 with `fail` set.
      ++exclusive;
      // Returns before the real call, so the lock is not taken. The EIO text, "Input/output
      // error", is what the failing-pass test looks for in the Python message.
      if (fail) return std::unexpected(hostfs::IoError::from_errno(EIO));
    }
    return hostfs::Syscalls::flock(fd, operation);
  }
  // Accumulates for as long as the seam lives, so a test that makes several calls sets it back to
  // 0 before each one it counts.
  int exclusive = 0;
  bool fail = false;

 private:
  // flock receives only a descriptor, so the file's path is read back from the link that Linux
  // keeps for it under /proc/self/fd.
  static bool is_commit_lock(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating null and returns the length, or -1 on failure. The view is
    // therefore built from `n`, and an unreadable link counts as not being the commit lock.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).ends_with("/commit.lock");
  }
};

// Member order matters: members are destroyed in reverse, so this object's reference to the core
// goes before the temporary directory does.
struct Core {
  commit::testing::TempDir tmp{"/tmp"};
  std::shared_ptr<engine::RuntimeCore> core;

  // Opens a core on an empty workspace. A constructor cannot use gtest's ASSERT macros, so a
  // failed open throws, which gtest reports as a failure of the test.
  Core() {
    tmp.mkdir("ws");
    engine::RuntimeConfig config;
    config.workspace = tmp / "ws";
    // The same place under the workspace that `Runtime.open` picks when no data directory is
    // given, as the "defaults" case below checks.
    config.data_directory = tmp / "ws/.qor-runtime/data";
    config.policy = policy::policy_for_profile(policy::PolicyProfile::Balanced);
    auto opened = engine::RuntimeCore::open(std::move(config));
    if (!opened) throw std::runtime_error(opened.error().display());
    core = *std::move(opened);
  }
};

// A fixed id for made-up failures. The tests that use it never start a transaction, so the
// recovery pass they trigger has no work of theirs to undo.
const vfs::TransactionId kId = [] {
  std::array<std::uint8_t, 32> b;
  b.fill(0x5a);
  return vfs::Digest(b);
}();
const std::string kIdHex(64, '5');

// Sends a failure through the interpreter, raising it as the mapped Python exception and reading
// it back as "Class: message". The tests thus compare what a Python caller would see, not the C++
// error value.
template <class T>
std::string outcome(const std::expected<T, MappedError>& result) {
  if (result) return "ok";
  raise_mapped(result.error());
  return take_error();
}

// One core serves three calls in turn: two failures that call for recovery, then one that does
// not. Each body only returns its error and leaves the core alone, so a counted lock comes from
// the recovery pass.
TEST(NativeCall, RecoveryRequiredRunsOnePassThenRaisesTheCallsOwnFailure) {
  Core world;
  LockSeam seam;
  // Installed after the core is open, so locks taken while opening are not counted. The seam is
  // declared first and so outlives its installation.
  hostfs::ScopedSyscalls installed(seam);
  // Kept in a variable so that the expected text can be taken from the same error the call
  // returned.
  const auto failure = commit::CommitError::requires_recovery(kId, "apply failed");
  auto result =
      call_native<int>(world.core, [&](engine::RuntimeCore&) -> engine::NativeResult<int> {
        return std::unexpected(NativeError(failure));
      });
  EXPECT_EQ(outcome(result), "QorRecoveryError: " + failure.message());
  // The pass ran and succeeded, which is why the call's own message came through unchanged above.
  EXPECT_EQ(seam.exclusive, 1);

  seam.exclusive = 0;
  // The second kind of failure that triggers a pass: here recovery has already met a conflict, and
  // the caller still gets that conflict's message.
  const auto conflict = commit::CommitError::recovery_conflicted(kId, "journal torn");
  result = call_native<int>(world.core, [&](engine::RuntimeCore&) -> engine::NativeResult<int> {
    return std::unexpected(NativeError(conflict));
  });
  EXPECT_EQ(outcome(result), "QorRecoveryError: " + conflict.message());
  EXPECT_EQ(seam.exclusive, 1);

  // No pass for any other failure.
  seam.exclusive = 0;
  result = call_native<int>(world.core, [&](engine::RuntimeCore&) -> engine::NativeResult<int> {
    return std::unexpected(NativeError(commit::CommitError::workspace_exists(kId)));
  });
  // `rfind(prefix, 0) == 0` is a starts-with test: only the class is pinned here, not the wording
  // of the message.
  EXPECT_EQ(outcome(result).rfind("QorRuntimeError: ", 0), 0u);
  EXPECT_EQ(seam.exclusive, 0);
}

TEST(NativeCall, AFailingPassReplacesTheCallsFailure) {
  Core world;
  LockSeam seam;
  // Set after the core has opened, so only the pass's attempt at the commit lock is refused.
  seam.fail = true;
  hostfs::ScopedSyscalls installed(seam);
  auto result =
      call_native<int>(world.core, [&](engine::RuntimeCore&) -> engine::NativeResult<int> {
        return std::unexpected(
            NativeError(commit::CommitError::requires_recovery(kId, "apply failed")));
      });
  std::string seen = outcome(result);
  const std::string prefix =
      "QorRecoveryError: automatic recovery after a failed native call also failed: ";
  EXPECT_EQ(seen.rfind(prefix, 0), 0u) << seen;
  // The first failure's text must be gone entirely, not appended to the pass's failure.
  EXPECT_EQ(seen.find("apply failed"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Input/output error"), std::string::npos) << seen;
  // A pass that fails is not tried again: one attempt, one count.
  EXPECT_EQ(seam.exclusive, 1);

  // `recover` itself: its failure is a recovery failure, so the pass runs once more.
  seam.exclusive = 0;
  // `fail` is still set from above, so an attempt at the commit lock inside `recover` is refused
  // as well.
  auto report = call_native<commit::RecoveryReport>(
      world.core, [](engine::RuntimeCore& c) { return c.recover(); });
  seen = outcome(report);
  // Any class whose name starts with Qor is accepted, but "ok" or a plain Python exception is not.
  EXPECT_EQ(seen.rfind("Qor", 0), 0u) << seen;
  EXPECT_GE(seam.exclusive, 1);
}

// Here the body throws instead of returning an error. The exception must not escape `call_native`,
// and since a defect may have left work half done, the recovery pass runs as well.
TEST(NativeCall, ContainedDefectRunsThePassAndRaisesInternalError) {
  Core world;
  LockSeam seam;
  hostfs::ScopedSyscalls installed(seam);
  auto result = call_native<int>(world.core, [](engine::RuntimeCore&) -> engine::NativeResult<int> {
    throw InternalFault("broken invariant");
  });
  // The message is the fixed text of `kContainedFailure`; "broken invariant" does not reach the
  // Python caller.
  EXPECT_EQ(outcome(result), std::string("QorInternalError: ") + kContainedFailure);
  EXPECT_EQ(seam.exclusive, 1);

  seam.fail = true;
  result = call_native<int>(world.core, [](engine::RuntimeCore&) -> engine::NativeResult<int> {
    // A standard library exception is contained just as InternalFault is. With the lock failing
    // again, the pass's failure takes the place of the internal error.
    throw std::length_error("vector");
  });
  EXPECT_EQ(outcome(result).rfind(
                "QorRecoveryError: automatic recovery after a failed native call also failed: ", 0),
            0u);
}

TEST(NativeCall, RunsWithoutTheInterpreterLockAndReleasesTheLastReferenceThere) {
  Core world;
  // A weak pointer observes the core without adding to the use count that the test measures.
  std::weak_ptr<engine::RuntimeCore> watch = world.core;
  // Starts as true so that the check below also fails if the body never runs; `uses` starts at 0
  // for the same reason.
  bool held_lock = true;
  long uses = 0;
  // Moving the pointer hands over the fixture's only reference, so whatever the call does with it
  // decides when the core dies.
  auto result = call_native<int>(std::move(world.core),
                                 [&](engine::RuntimeCore&) -> engine::NativeResult<int> {
                                   // PyGILState_Check may be called without holding the lock and
                                   // returns 1 only when the current thread holds it.
                                   held_lock = PyGILState_Check() != 0;
                                   uses = watch.use_count();
                                   return 42;
                                 });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_FALSE(held_lock);
  EXPECT_EQ(uses, 1);
  // The call held the only reference: the core is gone once the call returns.
  EXPECT_TRUE(watch.expired());
  // The void form, with the pointer passed as an lvalue, so `other` keeps its own reference after
  // the call.
  Core other;
  auto done = call_native<void>(
      other.core, [](engine::RuntimeCore&) -> engine::NativeResult<void> { return {}; });
  EXPECT_TRUE(done);
}

// A new `_native` module made from the definition the extension exports.
PyRef native_module() {
  // PyModule_New gives an empty module, and PyModule_ExecDef then runs the definition's exec slots
  // to fill it, with no import involved. Each call makes a separate module object.
  PyRef module = PyRef::steal(PyModule_New("_native"));
  // On failure the half-filled module is released and an empty reference returned. The Python
  // exception stays pending, so callers can print it with `take_error`.
  if (module && PyModule_ExecDef(module.get(), native_module_definition()) < 0) return PyRef();
  return module;
}

// State queries, preview discards and approvals through the `Runtime` methods, on a core whose
// preview map and stores are filled directly.
TEST(RuntimeMethods, StateDiscardAndApprove) {
  // The runtime is opened through Python, its core is then filled from C++ with one preview and
  // one stored transaction, a script drives the methods, and the store is read back at the end.
  commit::testing::TempDir tmp("/tmp");
  tmp.mkdir("ws");
  PyRef module = native_module();
  ASSERT_TRUE(module) << take_error();
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "Runtime"));
  // A failed class lookup leaves null, which must not go into another attribute lookup; skipping
  // it also keeps the first error pending for the message below.
  PyRef open = PyRef::steal(cls ? PyObject_GetAttrString(cls.get(), "open") : nullptr);
  PyRef positional = PyRef::steal(Py_BuildValue("(s)", (tmp / "ws").c_str()));
  PyRef keywords = PyRef::steal(Py_BuildValue("{ss}", "worker_path", QOR_TEST_WORKER_PATH));
  ASSERT_TRUE(open && positional && keywords) << take_error();
  PyRef runtime = PyRef::steal(PyObject_Call(open.get(), positional.get(), keywords.get()));
  ASSERT_TRUE(runtime) << take_error();
  // Shares the core behind the Python object, so entries added here are the ones the `Runtime`
  // methods find.
  std::shared_ptr<engine::RuntimeCore> core = runtime_core(runtime.get());
  ASSERT_TRUE(core) << take_error();

  engine::PendingArtifact previewed = engine::testing::empty_artifact();
  previewed.binding.base_snapshot = engine::testing::filled(1);
  // The preview map is given the entry's size in bytes along with the entry, here the length of
  // its encoded form.
  auto size = engine::encode_pending_artifact(previewed, engine::ArtifactLimits{})->size();
  // A copy goes into the map because `previewed` is needed again below for its id.
  ASSERT_TRUE(core->previews().insert(engine::copy_pending_artifact(previewed), size));

  engine::PendingArtifact pending = engine::testing::empty_artifact();
  pending.binding.base_snapshot = engine::testing::filled(2);
  pending.decision.kind = policy::DecisionKind::PendingApproval;
  pending.decision.risk_flags = {policy::RiskFlag::Mutation};
  // The blob has to be written before the record is built, since the record refers to the artifact
  // by what this write returns.
  auto blob = core->blobs().write(*engine::encode_pending_artifact(pending, {}));
  ASSERT_TRUE(blob);
  store::TransactionRecord record;
  record.id = pending.transaction_id();
  record.base_snapshot = pending.binding.base_snapshot;
  record.state = store::TransactionState::PendingApproval;
  record.artifact = *blob;
  ASSERT_TRUE(core->store().insert(record));

  // The hex strings are temporaries that live until the end of this statement, which is enough
  // because Py_BuildValue copies them into Python strings. "O" takes its own reference to the
  // runtime.
  PyRef ids = PyRef::steal(Py_BuildValue("(Oss)", runtime.get(),
                                         previewed.transaction_id().to_hex().c_str(),
                                         pending.transaction_id().to_hex().c_str()));
  // An empty result means that the script ran without an error. Ids are accepted in upper case, a
  // second discard answers False instead of raising, and an expiry equal to the issuance (10 and
  // 10) is refused without changing the state, so 10 to 20 can still succeed. Deleting the globals
  // lets go of the runtime.
  EXPECT_EQ(execute(ids.get(), R"py(
# Names the nested functions below can see.
g = globals()
g['runtime'], g['preview'], g['pending'] = v
assert runtime.transaction_state(preview) == 'auto_approved'
assert runtime.transaction_state(preview.upper()) == 'auto_approved'
def state_error(call):
    try:
        call()
    except RuntimeError as e:
        assert type(e).__name__ == 'QorStateError', repr(e)
        return str(e)
    raise AssertionError('no error')
assert state_error(lambda: runtime.approve(preview, 'alice', 10, 20))
assert runtime.discard_preview(preview) is True
assert runtime.discard_preview(preview) is False
assert state_error(lambda: runtime.transaction_state(preview)) == 'unknown transaction: ' + preview
assert runtime.transaction_state(pending) == 'pending_approval'
assert state_error(lambda: runtime.approve(pending, 'alice', 10, 10)) == \
    'approval expiry 10 must follow issuance 10'
assert runtime.approve(pending.upper(), 'alice', 10, 20) == 'approved'
assert runtime.transaction_state(pending) == 'approved'
assert state_error(lambda: runtime.approve(pending, 'alice', 30, 40))
del g['runtime'], g['preview'], g['pending']
)py"),
            "");
  auto stored = core->store().get(pending.transaction_id());
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->approval.has_value());
  // The record holds a tagged digest of the principal, not the name itself.
  EXPECT_EQ(stored->approval->principal, vfs::tagged_digest(vfs::tags::kPrincipal, "alice"));
  // 10 and 20 come from the one approval that succeeded; the refused later attempt with 30 and 40
  // left no mark.
  EXPECT_EQ(stored->approval->issued_at_unix_ms, 10u);
  EXPECT_EQ(stored->approval->expires_at_unix_ms, 20u);
}

// The configuration `Runtime.open` hands the core, read back from the core it opened.
TEST(RuntimeOpen, ConfigurationFromArguments) {
  commit::testing::TempDir tmp("/tmp");
  tmp.mkdir("ws");
  const std::string ws = tmp / "ws";
  PyRef module = native_module();
  ASSERT_TRUE(module) << take_error();
  PyRef scopes = PyRef::steal(PyObject_GetAttrString(module.get(), "HookScope"));
  PyRef all = PyRef::steal(PyObject_GetAttrString(scopes.get(), "ALL_REQUESTS"));
  PyRef review = PyRef::steal(PyObject_GetAttrString(scopes.get(), "REVIEW_REQUIRED"));
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "Runtime"));
  PyRef open = PyRef::steal(PyObject_GetAttrString(cls.get(), "open"));
  ASSERT_TRUE(all && review && open) << take_error();

  // One call of `Runtime.open`: the keyword arguments to pass and a check on the resulting
  // configuration.
  struct Case {
    const char* name;
    PyRef keywords;  // worker_path is added
    std::function<void(const engine::RuntimeConfig&)> check;
  };
  // The configuration keeps only a digest of the hook id, so expected values are made from the id
  // by the same factory.
  auto digest_of = [](std::string_view id) { return engine::HookSettings::create(id).hook_digest; };
  std::vector<Case> cases;
  // Only the worker path is passed here, so this case pins the other defaults. The preview limit
  // of 134217728 bytes is 128 * 1024 * 1024.
  cases.push_back({"defaults", PyRef::steal(PyDict_New()), [&](const engine::RuntimeConfig& c) {
                     EXPECT_EQ(c.workspace, ws);
                     EXPECT_EQ(c.data_directory, ws + "/.qor-runtime/data");
                     EXPECT_FALSE(c.trusted_data_directory);
                     EXPECT_EQ(c.virtual_root, "/workspace");
                     EXPECT_EQ(c.policy.profile, policy::PolicyProfile::Balanced);
                     EXPECT_EQ(c.worker_executable, std::string(QOR_TEST_WORKER_PATH));
                     EXPECT_FALSE(c.hook.has_value());
                     EXPECT_FALSE(c.set_aside_conflicts);
                     EXPECT_TRUE(c.check_result_depth);
                     EXPECT_EQ(c.max_idle_workers, 4u);
                     EXPECT_EQ(c.max_preview_entries, 64u);
                     EXPECT_EQ(c.max_preview_bytes, 134217728u);
                   }});
  // Either hook argument is enough to create the hook settings. With a scope alone the id falls
  // back to "qor.python-hook", and the approval window of 300000 ms is five minutes.
  cases.push_back({"scope only", PyRef::steal(Py_BuildValue("{sO}", "hook_scope", all.get())),
                   [&](const engine::RuntimeConfig& c) {
                     ASSERT_TRUE(c.hook.has_value());
                     EXPECT_EQ(c.hook->hook_digest, digest_of("qor.python-hook"));
                     EXPECT_EQ(c.hook->scope, engine::HookScope::AllRequests);
                     EXPECT_EQ(c.hook->review_content_bytes, 0u);
                     EXPECT_EQ(c.hook->approval_window_ms, 300000u);
                   }});
  // With an id alone the scope falls back to ReviewRequired, and no review content is budgeted.
  cases.push_back({"id only", PyRef::steal(Py_BuildValue("{ss}", "hook_id", "reviewer")),
                   [&](const engine::RuntimeConfig& c) {
                     ASSERT_TRUE(c.hook.has_value());
                     EXPECT_EQ(c.hook->hook_digest, digest_of("reviewer"));
                     EXPECT_EQ(c.hook->scope, engine::HookScope::ReviewRequired);
                     EXPECT_EQ(c.hook->review_content_bytes, 0u);
                   }});
  // The "K" format reads an unsigned long long from the variable arguments, so the literal needs
  // its ULL suffix to have the right type.
  cases.push_back({"review budget",
                   PyRef::steal(Py_BuildValue("{sssOsK}", "hook_id", "", "hook_scope", review.get(),
                                              "review_content_bytes", 4096ULL)),
                   [&](const engine::RuntimeConfig& c) {
                     ASSERT_TRUE(c.hook.has_value());
                     EXPECT_EQ(c.hook->hook_digest, digest_of(""));
                     EXPECT_EQ(c.hook->review_content_bytes, 4096u);
                   }});
  for (auto [text, profile] : {std::pair{"strict", policy::PolicyProfile::Strict},
                               std::pair{"paranoid", policy::PolicyProfile::Paranoid}}) {
    // The check runs in a later loop, after `profile` is gone, so the lambda captures it by value.
    // `text` points to a string literal and stays valid.
    cases.push_back({text, PyRef::steal(Py_BuildValue("{ss}", "policy", text)),
                     [profile](const engine::RuntimeConfig& c) {
                       EXPECT_EQ(c.policy.profile, profile);
                       EXPECT_EQ(c.policy.thresholds, policy::profile_thresholds(profile));
                       EXPECT_EQ(c.policy.digest, policy::policy_for_profile(profile).digest);
                     }});
  }
  const std::string data = tmp / "data";
  // Naming a data directory also sets `trusted_data_directory`, which the default location leaves
  // false.
  cases.push_back({"data directory",
                   PyRef::steal(Py_BuildValue("{sssO}", "data_directory", data.c_str(),
                                              "set_aside_conflicts", Py_True)),
                   [&](const engine::RuntimeConfig& c) {
                     EXPECT_EQ(c.data_directory, data);
                     EXPECT_TRUE(c.trusted_data_directory);
                     EXPECT_TRUE(c.set_aside_conflicts);
                   }});
  PyRef positional = PyRef::steal(Py_BuildValue("(s)", ws.c_str()));
  // All cases open the same workspace. The runtime and its core are local to the loop body, so one
  // case lets go of them before the next one opens.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.keywords) << take_error();
    PyRef worker = PyRef::steal(PyUnicode_FromString(QOR_TEST_WORKER_PATH));
    // PyDict_SetItemString takes its own reference and does not steal the caller's, so `worker`
    // still releases its own.
    PyDict_SetItemString(c.keywords.get(), "worker_path", worker.get());
    PyRef runtime = PyRef::steal(PyObject_Call(open.get(), positional.get(), c.keywords.get()));
    ASSERT_TRUE(runtime) << take_error();
    std::shared_ptr<engine::RuntimeCore> core = runtime_core(runtime.get());
    ASSERT_TRUE(core);
    c.check(core->config());
  }
}

// A person's edit after the commit applied every operation, then a crash: start-up recovery
// cannot prove what it may undo. `Runtime.open` reports the conflict with its report; opening
// with `set_aside_conflicts=True` moves the transaction workspace aside and opens.
TEST(RuntimeOpen, RecoveryConflictThenSetAside) {
  CommitWorld world(commit::testing::scratch_base());
  // The commit runs in a child process that dies at the armed checkpoint, so its cleanup code does
  // not run and the workspace is left as a crash would leave it.
  ASSERT_TRUE(commit::testing::killed_in_child([&] {
    hostfs::fault::arm(hostfs::Checkpoint::CommitDoneSynced, 7);
    (void)world.commit();
  }));
  // The killed child held the coordination lock through descriptors it shared with this
  // process: they go, as a crashed process's would.
  world.reopen();
  world.capability_.reset();
  world.store.reset();
  world.tmp.write("w/old.txt", "edited by hand");
  // The script expects this id in the conflict report, and the name of the directory set aside
  // ends with it.
  const std::string id = world.plan.transaction_id.to_hex();

  PyRef module = PyRef::steal(PyModule_New("_native"));
  ASSERT_TRUE(module && PyModule_ExecDef(module.get(), native_module_definition()) == 0)
      << take_error();
  PyRef args = PyRef::steal(
      Py_BuildValue("(Osss)", module.get(), world.w.c_str(), QOR_TEST_WORKER_PATH, id.c_str()));
  // The second failing open shows that the first left the conflict in place. `del opened` drops
  // the runtime before the last open, which needs no flag because the conflict has been moved out
  // of the way.
  EXPECT_EQ(execute(args.get(), R"py(
native, ws, worker, id = v
try:
    native.Runtime.open(ws, worker_path=worker)
except native.QorRecoveryError as e:
    assert str(e) == 'startup recovery left 1 ambiguous transaction(s)', str(e)
    r = e.report
    assert type(r).__name__ == 'RecoveryReport'
    assert r.conflicts == [(id, 'old.txt', 'installed node content changed before rollback')], r.conflicts
else:
    raise AssertionError('opened')
try:
    native.Runtime.open(ws, worker_path=worker, set_aside_conflicts=False)
except native.QorRecoveryError as e:
    assert e.report.conflicts[0][0] == id
else:
    raise AssertionError('opened')
opened = native.Runtime.open(ws, worker_path=worker, set_aside_conflicts=True)
assert repr(opened) == "Runtime(engine='native', startup_recovered=0)", repr(opened)
del opened
again = native.Runtime.open(ws, worker_path=worker)
assert repr(again) == "Runtime(engine='native', startup_recovered=0)"
)py"),
            "");
  namespace fs = std::filesystem;
  // Setting aside moves the transaction's files to a conflict directory and leaves no pending
  // transaction, while the hand-edited file keeps its content.
  EXPECT_TRUE(fs::is_directory(world.w + "/.qor-runtime/conflict-" + id));
  EXPECT_TRUE(fs::is_empty(world.w + "/.qor-runtime/transactions"));
  EXPECT_EQ(commit::testing::file_bytes(world.w + "/old.txt"), "edited by hand");
}

}  // namespace
}  // namespace qor::python::testing
