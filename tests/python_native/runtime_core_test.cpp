// The facade around a real runtime core on a temporary workspace: the protocol of a native call
// (interpreter lock released, one recovery pass after a recovery-required failure or a contained
// defect, the pass's own failure replacing the call's, the core released on the calling thread)
// and `Runtime.open` meeting a recovery conflict left by a crashed commit.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <string>

#include "commit/commit_world.hpp"
#include "embedded_python.hpp"
#include "qor/fault.hpp"
#include "qor/hostfs/fault_points.hpp"
#include "qor/hostfs/syscalls.hpp"
#include "qor/python/runtime.hpp"

namespace qor::python::testing {
namespace {

using commit::testing::CommitWorld;
using engine::NativeError;

// Counts the exclusive locks taken (each recovery pass takes one), failing them when asked.
class LockSeam : public hostfs::Syscalls {
 public:
  hostfs::IoResult<void> flock(int fd, int operation) override {
    if ((operation & LOCK_EX) != 0) {
      ++exclusive;
      if (fail) return std::unexpected(hostfs::IoError::from_errno(EIO));
    }
    return hostfs::Syscalls::flock(fd, operation);
  }
  int exclusive = 0;
  bool fail = false;
};

struct Core {
  commit::testing::TempDir tmp{"/tmp"};
  std::shared_ptr<engine::RuntimeCore> core;

  Core() {
    tmp.mkdir("ws");
    engine::RuntimeConfig config;
    config.workspace = tmp / "ws";
    config.data_directory = tmp / "ws/.qor-runtime/data";
    config.policy = policy::policy_for_profile(policy::PolicyProfile::Balanced);
    auto opened = engine::RuntimeCore::open(std::move(config));
    if (!opened) throw std::runtime_error(opened.error().display());
    core = *std::move(opened);
  }
};

const vfs::TransactionId kId = [] {
  std::array<std::uint8_t, 32> b;
  b.fill(0x5a);
  return vfs::Digest(b);
}();
const std::string kIdHex(64, '5');

template <class T>
std::string outcome(const std::expected<T, MappedError>& result) {
  if (result) return "ok";
  raise_mapped(result.error());
  return take_error();
}

TEST(NativeCall, RecoveryRequiredRunsOnePassThenRaisesTheCallsOwnFailure) {
  Core world;
  LockSeam seam;
  hostfs::ScopedSyscalls installed(seam);
  const auto failure = commit::CommitError::requires_recovery(kId, "apply failed");
  auto result =
      call_native<int>(world.core, [&](engine::RuntimeCore&) -> engine::NativeResult<int> {
        return std::unexpected(NativeError(failure));
      });
  EXPECT_EQ(outcome(result), "QorRecoveryError: " + failure.message());
  EXPECT_EQ(seam.exclusive, 1);

  seam.exclusive = 0;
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
  EXPECT_EQ(outcome(result).rfind("QorRuntimeError: ", 0), 0u);
  EXPECT_EQ(seam.exclusive, 0);
}

TEST(NativeCall, AFailingPassReplacesTheCallsFailure) {
  Core world;
  LockSeam seam;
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
  EXPECT_EQ(seen.find("apply failed"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Input/output error"), std::string::npos) << seen;
  EXPECT_EQ(seam.exclusive, 1);

  // `recover` itself: its failure is a recovery failure, so the pass runs once more.
  seam.exclusive = 0;
  auto report = call_native<commit::RecoveryReport>(
      world.core, [](engine::RuntimeCore& c) { return c.recover(); });
  seen = outcome(report);
  EXPECT_EQ(seen.rfind("Qor", 0), 0u) << seen;
  EXPECT_GE(seam.exclusive, 1);
}

TEST(NativeCall, ContainedDefectRunsThePassAndRaisesInternalError) {
  Core world;
  LockSeam seam;
  hostfs::ScopedSyscalls installed(seam);
  auto result = call_native<int>(world.core, [](engine::RuntimeCore&) -> engine::NativeResult<int> {
    throw InternalFault("broken invariant");
  });
  EXPECT_EQ(outcome(result), std::string("QorInternalError: ") + kContainedFailure);
  EXPECT_EQ(seam.exclusive, 1);

  seam.fail = true;
  result = call_native<int>(world.core, [](engine::RuntimeCore&) -> engine::NativeResult<int> {
    throw std::length_error("vector");
  });
  EXPECT_EQ(outcome(result).rfind(
                "QorRecoveryError: automatic recovery after a failed native call also failed: ", 0),
            0u);
}

TEST(NativeCall, RunsWithoutTheInterpreterLockAndReleasesTheLastReferenceThere) {
  Core world;
  std::weak_ptr<engine::RuntimeCore> watch = world.core;
  bool held_lock = true;
  long uses = 0;
  auto result = call_native<int>(std::move(world.core),
                                 [&](engine::RuntimeCore&) -> engine::NativeResult<int> {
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
  Core other;
  auto done = call_native<void>(
      other.core, [](engine::RuntimeCore&) -> engine::NativeResult<void> { return {}; });
  EXPECT_TRUE(done);
}

// A person's edit after the commit applied every operation, then a crash: start-up recovery
// cannot prove what it may undo. `Runtime.open` reports the conflict with its report; opening
// with `set_aside_conflicts=True` moves the transaction workspace aside and opens.
TEST(RuntimeOpen, RecoveryConflictThenSetAside) {
  CommitWorld world(commit::testing::scratch_base());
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
  const std::string id = world.plan.transaction_id.to_hex();

  PyRef module = PyRef::steal(PyModule_New("_native"));
  ASSERT_TRUE(module && PyModule_ExecDef(module.get(), native_module_definition()) == 0)
      << take_error();
  PyRef args = PyRef::steal(
      Py_BuildValue("(Osss)", module.get(), world.w.c_str(), QOR_TEST_WORKER_PATH, id.c_str()));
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
  EXPECT_TRUE(fs::is_directory(world.w + "/.qor-runtime/conflict-" + id));
  EXPECT_TRUE(fs::is_empty(world.w + "/.qor-runtime/transactions"));
  EXPECT_EQ(commit::testing::file_bytes(world.w + "/old.txt"), "edited by hand");
}

}  // namespace
}  // namespace qor::python::testing
