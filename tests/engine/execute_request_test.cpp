// Whole requests on real temporary workspaces, in process and through the real worker: the
// program budget is met before anything else happens, and a transaction's id is a function of
// what it depends on (the same request twice keeps it; the engine and the budget change it).

#include <sys/file.h>

#include "engine/execute_world.hpp"

namespace qor::engine::testing {
namespace {

class Request : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, Request, ::testing::Values(Engine::InProcess, Engine::Worker),
                         [](const auto& info) { return engine_name(info.param); });

// A program of exactly `size` bytes whose value is "ok".
std::string program_of_size(std::size_t size) {
  std::string p = "'ok'\n#";
  p += std::string(size - p.size() - 1, 'p');
  p += "\n";
  return p;
}

TEST_P(Request, ProgramBudgetIsMetBeforeAnyLockOrRecord) {
  Workspace ws;
  ws.write("a.txt", "a\n");
  auto core = open_core(ws, GetParam());
  ASSERT_TRUE(core);

  ExecuteRequest exact = request(program_of_size(64));
  exact.budget.max_program_bytes = 64;
  ASSERT_EQ(exact.program.size(), 64u);
  auto ran = core->execute(exact);
  ASSERT_TRUE(ran) << failure_of(ran);
  EXPECT_EQ(ran->result, interp::PlumoObject::str("ok"));

  // With another holder of the exclusive workspace lock, a request that took any lock would
  // wait here; the oversized one fails at once and stores nothing.
  const auto stored = store_files(ws);
  int lock = ::open(ws.at(".qor-runtime/commit.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ExecuteRequest over = request(program_of_size(65));
  over.budget.max_program_bytes = 64;
  auto refused = core->execute(over);
  ::close(lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NativeErrorKind::Worker);
  EXPECT_EQ(refused.error().display(),
            "execution budget failure: program bytes limit exceeded: 65 > 64");
  EXPECT_EQ(store_files(ws), stored);
}

TEST_P(Request, TheSameRequestKeepsItsIdAndTheSecondFails) {
  struct Case {
    const char* name;
    const char* program;
    store::TransactionState state;
    NativeErrorKind second;
    const char* text;  // before the id
  } cases[] = {
      {"auto-approved preview", "qor_write('new.txt', 'n')\n",
       store::TransactionState::AutoApproved, NativeErrorKind::ArtifactExists,
       "pending artifact already exists for "},
      {"pending approval", "qor_remove('a.txt')\n", store::TransactionState::PendingApproval,
       NativeErrorKind::Store, "duplicate transaction: "},
      {"denied", kDeniedProgram, store::TransactionState::Denied, NativeErrorKind::Store,
       "duplicate transaction: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.write("a.txt", "a\n");
    ws.write(".git/config", "[core]\n");
    auto core = open_core(ws, GetParam());
    ASSERT_TRUE(core);
    ExecuteRequest r = request(c.program);
    r.intent = "once";
    auto first = core->execute(r);
    ASSERT_TRUE(first) << failure_of(first);
    EXPECT_EQ(first->state, c.state);
    auto second = core->execute(r);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), c.second);
    EXPECT_EQ(second.error().display(), c.text + first->transaction.to_hex());
    // Another intent is another transaction.
    r.intent = "twice";
    auto other = core->execute(r);
    ASSERT_TRUE(other) << failure_of(other);
    EXPECT_NE(other->transaction, first->transaction);
  }
}

// The binding of a previewed transaction, from the preview map.
vfs::TransactionBinding binding_of(RuntimeCore& core, const vfs::TransactionId& id) {
  auto artifact = core.load_pending_artifact(id);
  EXPECT_TRUE(artifact) << failure_of(artifact);
  if (!artifact) return {};
  EXPECT_EQ(artifact->transaction_id(), id);
  return artifact->binding;
}

// Equal in every digest but the runtime configuration's.
void expect_same_but_runtime_config(const vfs::TransactionBinding& a,
                                    const vfs::TransactionBinding& b) {
  EXPECT_EQ(a.base_snapshot, b.base_snapshot);
  EXPECT_EQ(a.diff, b.diff);
  EXPECT_EQ(a.read_set, b.read_set);
  EXPECT_EQ(a.write_set, b.write_set);
  EXPECT_EQ(a.program, b.program);
  EXPECT_EQ(a.policy, b.policy);
  EXPECT_EQ(a.intent_digest, b.intent_digest);
  EXPECT_NE(a.runtime_config, b.runtime_config);
}

host::OsBridgeConfig bridge_for(const RuntimeConfig& config, const host::ExecutionLimits& limits) {
  host::OsBridgeConfig bridge = host::OsBridgeConfig::create("/workspace");
  bridge.protected_patterns = config.policy.patterns;
  bridge.limits = limits;
  return bridge;
}

TEST(RequestIds, TheTwoEnginesBindDifferentIds) {
  Workspace ws;
  ws.write("a.txt", "a\n");
  const ExecuteRequest r = request("qor_write('b.txt', qor_read('a.txt') + 'b')\n");
  std::map<Engine, vfs::TransactionBinding> bindings;
  for (Engine engine : {Engine::InProcess, Engine::Worker}) {
    SCOPED_TRACE(engine_name(engine));
    const RuntimeConfig config = config_for(ws, engine);
    auto core = open_core(config);
    ASSERT_TRUE(core);
    auto ran = core->execute(r);
    ASSERT_TRUE(ran) << failure_of(ran);
    bindings[engine] = binding_of(*core, ran->transaction);
    EXPECT_EQ(vfs::transaction_digest(bindings[engine]), ran->transaction);
    // The digest of the engine that ran it, over the request's own limits.
    const host::OsBridgeConfig bridge = bridge_for(config, r.budget);
    const vfs::Digest engine_digest = engine == Engine::Worker
                                          ? engine_digest_worker(bridge, std::nullopt)
                                          : engine_digest_in_process(bridge);
    EXPECT_EQ(bindings[engine].runtime_config, runtime_config_digest(config, engine_digest));
  }
  expect_same_but_runtime_config(bindings[Engine::InProcess], bindings[Engine::Worker]);
  EXPECT_NE(vfs::transaction_digest(bindings[Engine::InProcess]),
            vfs::transaction_digest(bindings[Engine::Worker]));
}

TEST_P(Request, ABudgetChangeAloneChangesTheId) {
  Workspace ws;
  ws.write("a.txt", "a\n");
  auto core = open_core(ws, GetParam());
  ASSERT_TRUE(core);
  ExecuteRequest r = request("qor_write('b.txt', 'b')\n");
  auto first = core->execute(r);
  ASSERT_TRUE(first) << failure_of(first);
  r.budget.max_os_calls -= 1;
  auto second = core->execute(r);
  ASSERT_TRUE(second) << failure_of(second);
  EXPECT_NE(first->transaction, second->transaction);
  expect_same_but_runtime_config(binding_of(*core, first->transaction),
                                 binding_of(*core, second->transaction));
}

}  // namespace
}  // namespace qor::engine::testing
