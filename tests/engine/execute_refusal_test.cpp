// Requests that fail before their outcome is recorded leave no store record at all, in process
// and through the real worker: an uncaught exception, the shared OS-call budget, a result too
// deep for the host, a call the host does not offer, and a file that changed on disk between the
// capture and the reading of the contents a commit hook would review.

#include <fcntl.h>
#include <fmt/format.h>

#include "engine/execute_world.hpp"

namespace qor::engine::testing {
namespace {

class Refusal : public ::testing::TestWithParam<Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, Refusal, ::testing::Values(Engine::InProcess, Engine::Worker),
                         [](const auto& info) { return engine_name(info.param); });

std::string nested_list(int depth) {
  return "x = []\nfor _ in range(" + std::to_string(depth - 1) + "):\n    x = [x]\nx\n";
}

TEST_P(Refusal, FailedRunsLeaveNoRecord) {
  const bool worker = GetParam() == Engine::Worker;
  struct Case {
    const char* name;
    std::string program;
    std::uint64_t max_os_calls;
    NativeErrorKind kind;
    std::string starts;  // the whole text, unless `ends` is given
    std::string ends;
  } cases[] = {
      // The traceback's source lines are the interpreter's; the engine passes the run's failure
      // through unchanged.
      {"uncaught exception", "x = 1\nraise ValueError('boom ' + str(x))\n", 10000,
       NativeErrorKind::Worker,
       "Plumo Runtime failure: Traceback (most recent call last):\n"
       "  File \"<qor>\", line 2, in <module>\n"
       "    raise ValueError('boom ' + str(x))\n",
       "\nValueError: boom 1"},
      {"a tool call, then an OS call", "qor_read('a.txt')\nopen('a.txt').read()\n", 1,
       NativeErrorKind::Worker, "execution budget failure: OS calls limit exceeded: 2 > 1", ""},
      {"an OS call, then a tool call", "open('a.txt').read()\nqor_list()\n", 1,
       NativeErrorKind::Worker, "execution budget failure: OS calls limit exceeded: 2 > 1", ""},
      // A worker's result crosses the wire as deep as the run's recursion limit lets the program
      // build it: the engine's depth check refuses it, whichever way it ran.
      {"a result 201 levels deep", nested_list(201), 10000, NativeErrorKind::ResultConversion,
       "Python result depth exceeds converter limit: 201 > 200", ""},
      {"a result 400 levels deep", nested_list(400), 10000, NativeErrorKind::ResultConversion,
       "Python result depth exceeds converter limit: 201 > 200", ""},
  };
  Workspace ws;
  ws.write("a.txt", "alpha\n");
  auto core = open_core(ws, GetParam());
  ASSERT_TRUE(core);
  const auto stored = store_files(ws);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteRequest r = request(c.program, RunMode::Auto);
    r.budget.max_os_calls = c.max_os_calls;
    auto ran = core->execute(r);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), c.kind);
    const std::string text = ran.error().display();
    if (c.ends.empty()) {
      EXPECT_EQ(text, c.starts);
    } else {
      EXPECT_TRUE(text.starts_with(c.starts) && text.ends_with(c.ends)) << text;
    }
    EXPECT_EQ(store_files(ws), stored);
    EXPECT_EQ(core->previews().usage()->entries, 0u);
  }
  // At the limits themselves the same programs run.
  if (!worker) {
    auto deep = core->execute(request(nested_list(200)));
    EXPECT_TRUE(deep) << failure_of(deep);
  }
  ExecuteRequest one_call = request("qor_read('a.txt')\n");
  one_call.budget.max_os_calls = 1;
  auto served = core->execute(one_call);
  ASSERT_TRUE(served) << failure_of(served);
  EXPECT_EQ(served->counters.os_calls, 1u);
}

// Changes "old.txt" on disk at the first file the process creates once installed: the content
// blob of the run's write, stored by the diff, after the capture and before the review reading.
class ChangeOnFirstCreate : public hostfs::Syscalls {
 public:
  explicit ChangeOnFirstCreate(const Workspace& ws) : ws_(ws) {}
  hostfs::IoResult<hostfs::UniqueFd> open(int dir, std::string_view name, int flags,
                                          mode_t mode) override {
    if ((flags & O_CREAT) && !changed_) {
      changed_ = true;
      ws_.write("old.txt", "changed after the capture\n");
    }
    return hostfs::Syscalls::open(dir, name, flags, mode);
  }
  bool changed() const { return changed_; }

 private:
  const Workspace& ws_;
  bool changed_ = false;
};

TEST_P(Refusal, AFileChangedBeforeTheReviewReadingFailsTheRequest) {
  Workspace ws;
  ws.write("old.txt", "old contents\n");
  auto core = open_core(ws, GetParam(), hook_of(HookScope::ReviewRequired, 4096));
  ASSERT_TRUE(core);
  const auto stored = store_files(ws);
  // Pending approval (a deletion), so the hook will review the deleted file's content.
  const ExecuteRequest r = request("qor_remove('old.txt')\nqor_write('note.txt', 'n')\n");
  ChangeOnFirstCreate change(ws);
  NativeResult<ReceiptData> ran = [&] {
    hostfs::ScopedSyscalls seam(change);
    return core->execute(r);
  }();
  ASSERT_TRUE(change.changed());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), NativeErrorKind::Vfs);
  EXPECT_EQ(ran.error().display(),
            "snapshot failure: failed to capture snapshot content for old.txt: snapshot node "
            "changed before lazy capture");
  EXPECT_EQ(store_files(ws), stored);
  EXPECT_EQ(ws.read("old.txt"), "changed after the capture\n");

  // Unchanged since its capture, the same file is read for the review and the request is stored.
  auto again = core->execute(r);
  ASSERT_TRUE(again) << failure_of(again);
  EXPECT_EQ(again->state, store::TransactionState::PendingApproval);
}

// A worker that asks for a function the host does not offer ("nope"), then serves resets.
std::string scripted_worker(const commit::testing::TempDir& dir) {
  auto frame = [](std::string body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return out + body;
  };
  auto hex = [](const std::string& bytes) {
    std::string out;
    for (unsigned char ch : bytes) out += fmt::format("{:02x}", ch);
    return out;
  };
  const std::string ack = frame(std::string("\x52\x00", 2));
  const std::string call = frame(std::string("\x12\x06\x0a\x04nope", 8));
  const std::string fake_dir = std::filesystem::path(QOR_FAKE_WORKER).parent_path().string();
  dir.write("worker",
            fmt::format("#!/usr/bin/python3\nimport sys\nsys.path.insert(0, \"{}\")\n"
                        "import fake_worker\n"
                        "fake_worker.serve(b\"0.0.22\\n\", [(\"read\",), (\"raw\", \"{}\"), "
                        "(\"read\",), (\"raw\", \"{}\"), (\"serve\",)])\n",
                        fake_dir, hex(ack), hex(call)));
  ::chmod((dir / "worker").c_str(), 0755);
  return dir / "worker";
}

TEST(ScriptedWorker, ACallOfAFunctionThatIsNoToolLeavesNoRecord) {
  Workspace ws;
  ws.write("a.txt", "alpha\n");
  commit::testing::TempDir scripts;
  RuntimeConfig config = config_for(ws, Engine::Worker);
  config.worker_executable = scripted_worker(scripts);
  auto core = open_core(config);
  ASSERT_TRUE(core);
  const auto stored = store_files(ws);
  auto ran = core->execute(request("pass\n", RunMode::Auto));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), NativeErrorKind::Worker);
  EXPECT_EQ(ran.error().display(), "unsupported Plumo external function call: nope");
  EXPECT_EQ(store_files(ws), stored);
}

}  // namespace
}  // namespace qor::engine::testing
