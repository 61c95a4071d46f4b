// Runs through the real worker executable: each program gives through `run_pooled` what it
// gives through `run_in_process` (printed text, changes, counters, failure display), a worker
// killed mid-run fails only that run, and the next run gets a fresh worker.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "in_process_fixture.hpp"
#include "worker_fixture.hpp"

namespace qor::host::testing {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<WorkerHost> real_host() {
  auto host = check_worker_version(
      WorkerHostConfig{OsBridgeConfig::create("/workspace"), QOR_WORKER_EXE, std::nullopt, 4});
  if (!host) ADD_FAILURE() << host.error().display();
  return host ? std::move(*host) : nullptr;
}

// A workspace holding notes.txt ("alpha\nbeta\n") and dir/inner.txt.
void seed(const fs::path& workspace) {
  std::ofstream(workspace / "notes.txt") << "alpha\nbeta\n";
  fs::create_directories(workspace / "dir");
  std::ofstream(workspace / "dir" / "inner.txt") << "inner";
}

std::string describe(const InProcessRun& run) {
  std::string out;
  if (run.outcome) {
    const RunOutcome& o = *run.outcome;
    out =
        fmt::format("stdout={:?} counters={},{},{},{},{},{},{} denied={}", o.stdout_text,
                    o.counters.os_calls, o.counters.read_bytes, o.counters.write_bytes,
                    o.counters.directory_entries, o.counters.output_bytes,
                    o.counters.denied_accesses, o.counters.result_bytes, o.denied_accesses.size());
  } else {
    out = "failure=" + run.outcome.error().display();
  }
  for (const auto& c : run.changes) out += "\n" + c;
  return out;
}

struct Row {
  const char* name;
  const char* program;
  const char* expect;  // a piece of the pooled run's description
};

const Row kRows[] = {
    {"completed", "x = [i * i for i in range(5)]\nprint(sum(x))\nx\n", "stdout=\"30\\n\""},
    {"os call answered from the overlay",
     "from pathlib import Path\n"
     "text = Path('notes.txt').read_text()\n"
     "Path('out.txt').write_text(text.upper())\n"
     "print(Path('out.txt').read_text(), sorted(p.name for p in Path('.').iterdir()))\n",
     "create out.txt"},
    {"tool call", "print(qor_read('dir/inner.txt'))\nqor_write('made.txt', 'x')\n",
     "create made.txt"},
    {"uncaught exception", "def f():\n    return 1 / 0\nprint('before')\nf()\n",
     "ZeroDivisionError: division by zero"},
    {"caught os error and name lookup",
     "try:\n    open('missing.txt').read()\nexcept FileNotFoundError as e:\n    print(e)\n"
     "try:\n    nothing_here\nexcept NameError as e:\n    print(e)\n",
     "No such file or directory"},
    // 80,000 bytes of two-byte characters: more than one print frame, each cut whole.
    {"print output over several frames", "print('\\u00e9' * 40000, end='')\nprint('!')\n",
     "counters="},
    {"protected path refused", "open('.git/config', 'w').write('x')\n", "Permission denied"},
    // A program that does not parse is a compile failure whichever way it runs.
    {"syntax error", "print('never')\nx = (1,\n", "Plumo Compile failure: Traceback"},
    {"unsupported syntax", "match x:\n    case 1: pass\n",
     "Plumo Compile failure: Traceback (most recent call last):\n  File \"<qor>\", line 1, in "
     "<module>\n"},
    // Results as deep as the recursion limit lets the program build them cross the wire (the
    // engine's depth check is not this loop's): lists, dicts, and instances, whose attributes
    // cost five message levels each.
    {"result 510 lists deep", "x = 1\nfor i in range(510):\n    x = [x]\nx\n", "counters="},
    {"result 600 dicts deep", "x = 1\nfor i in range(600):\n    x = {'k': x}\nx\n", "counters="},
    {"result 600 instances deep",
     "class A:\n    def __init__(self, c):\n        self.c = c\nx = 1\n"
     "for i in range(600):\n    x = A(x)\nx\n",
     "counters="},
};

TEST(WorkerRun, RealWorkerGivesTheInProcessOutcome) {
  auto host = real_host();
  ASSERT_TRUE(host);
  const OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    programs::WorkspaceCopy direct_copy, pooled_copy;
    seed(direct_copy.workspace());
    seed(pooled_copy.workspace());
    InProcessRun direct = run_in_process_on(row.program, direct_copy.workspace(), config);
    InProcessRun pooled = run_on_workspace(pooled_copy.workspace(), [&](vfs::Overlay& overlay) {
      return run_pooled(*host, row.program, overlay, config);
    });
    EXPECT_EQ(describe(pooled), describe(direct));
    EXPECT_NE(describe(pooled).find(row.expect), std::string::npos) << describe(pooled);
  }
  // Every run ended with a result or the program's own exception: one worker served them all.
  EXPECT_EQ(host->idle_count(), 1u);
  EXPECT_EQ(children_of_self().size(), 1u);
}

// A program and answers many times what a pipe holds cross while the worker reads them: the
// host's writes wait for room without a hand-off going wrong, and the run gives what it gives in
// process.
TEST(WorkerRun, ProgramsAndAnswersLargerThanAPipeCrossWhileTheWorkerReads) {
  auto host = real_host();
  ASSERT_TRUE(host);
  const OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  const std::string program = "# " + std::string(300000, '#') +
                              "\n"
                              "open('big.txt', 'w').write('b' * 1048576)\n"
                              "n = 0\n"
                              "for i in range(3):\n"
                              "    t = open('big.txt').read()\n"
                              "    n += len(t)\n"
                              "    print(t[:2], end='')\n"
                              "print(len(qor_read('big.txt')))\n"
                              "n\n";
  programs::WorkspaceCopy direct_copy, pooled_copy;
  InProcessRun direct = run_in_process_on(program, direct_copy.workspace(), config);
  InProcessRun pooled = run_on_workspace(pooled_copy.workspace(), [&](vfs::Overlay& overlay) {
    return run_pooled(*host, program, overlay, config);
  });
  ASSERT_TRUE(pooled.outcome) << failure_text(pooled.outcome);
  EXPECT_EQ(describe(pooled), describe(direct));
  EXPECT_TRUE(pooled.outcome->stdout_text.starts_with("bbbbbb")) << pooled.outcome->stdout_text;
  // The worker went back to the pool.
  EXPECT_EQ(host->idle_count(), 1u);
}

TEST(WorkerRun, PrintFramesHoldAtMost32KiBOfWholeCharacters) {
  auto host = real_host();
  ASSERT_TRUE(host);
  auto worker = checkout_or_spawn_worker(*host);
  ASSERT_TRUE(worker) << failure_text(worker);
  ExecutionLimits limits;
  (*worker)->limits().configure_for_run(limits);
  ASSERT_TRUE(write_worker_request(**worker, encode_configure_request(limits), in_seconds(20)));
  ASSERT_TRUE(await_acknowledgement(**worker, in_seconds(20), "configure"));
  ASSERT_TRUE(write_worker_request(
      **worker, encode_run_request("print('a' + '\\u20ac' * 30000)\n", {}, {}), in_seconds(20)));
  std::string text;
  int prints = 0;
  for (;;) {
    auto envelope = next_child_event(**worker, in_seconds(20));
    ASSERT_TRUE(envelope) << failure_text(envelope);
    auto ev = decode_child_event(envelope->body);
    ASSERT_TRUE(ev);
    if (!ev->is<child::Print>()) {
      EXPECT_TRUE(ev->is<child::Complete>());
      break;
    }
    const std::string& piece = ev->as<child::Print>().text;
    EXPECT_LE(piece.size(), 32768u);
    // A piece never starts inside a character (the decoder already refused invalid UTF-8).
    ASSERT_FALSE(piece.empty());
    EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80);
    text += piece;
    ++prints;
  }
  EXPECT_EQ(prints, 3);
  EXPECT_EQ(
      text, "a" + [] {
        std::string s;
        for (int i = 0; i < 30000; ++i) s += "\u20ac";
        return s;
      }() + "\n");
}

TEST(WorkerRun, ResetWhileACallWaitsIsAcknowledgedAndTheWorkerRunsAgain) {
  auto host = real_host();
  ASSERT_TRUE(host);
  auto worker = checkout_or_spawn_worker(*host);
  ASSERT_TRUE(worker) << failure_text(worker);
  ExecutionLimits limits;
  (*worker)->limits().configure_for_run(limits);
  ASSERT_TRUE(write_worker_request(**worker, encode_configure_request(limits), in_seconds(20)));
  ASSERT_TRUE(await_acknowledgement(**worker, in_seconds(20), "configure"));
  ASSERT_TRUE(write_worker_request(**worker, encode_run_request("open('a.txt').read()\n", {}, {}),
                                   in_seconds(20)));
  auto call = next_child_event(**worker, in_seconds(20));
  ASSERT_TRUE(call) << failure_text(call);
  EXPECT_EQ(call->kind, kEventOsCall);
  ASSERT_TRUE(reset_worker(**worker, Duration{20, 0}));
  ASSERT_TRUE(checkin_worker(*host, std::move(*worker)));

  programs::WorkspaceCopy copy;
  const OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  InProcessRun run = run_on_workspace(copy.workspace(), [&](vfs::Overlay& overlay) {
    return run_pooled(*host, "print('again')\n", overlay, config);
  });
  ASSERT_TRUE(run.outcome) << failure_text(run.outcome);
  EXPECT_EQ(run.outcome->stdout_text, "again\n");
  EXPECT_EQ(children_of_self().size(), 1u);
}

TEST(WorkerRun, KilledWorkerFailsItsRunAndTheNextRunGetsAFreshOne) {
  auto host = real_host();
  ASSERT_TRUE(host);
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  config.limits.duration = Duration{60, 0};
  std::atomic<pid_t> killed{0};
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto children = children_of_self();
      if (!children.empty()) {
        // Let the worker reach its busy loop first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        killed = children.front();
        ::kill(children.front(), SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  programs::WorkspaceCopy copy;
  const auto started = std::chrono::steady_clock::now();
  InProcessRun busy = run_on_workspace(copy.workspace(), [&](vfs::Overlay& overlay) {
    return run_pooled(*host, "while True:\n    pass\n", overlay, config);
  });
  killer.join();
  ASSERT_NE(killed.load(), 0);
  EXPECT_EQ(failure_text(busy.outcome),
            "Plumo worker Crashed failure: worker exited before a turn-ending event");
  // Well before the run's own allowance of 61 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(host->idle_count(), 0u);
  EXPECT_TRUE(children_of_self().empty());

  InProcessRun next = run_on_workspace(copy.workspace(), [&](vfs::Overlay& overlay) {
    return run_pooled(*host, "print('fresh')\n", overlay, config);
  });
  ASSERT_TRUE(next.outcome) << failure_text(next.outcome);
  EXPECT_EQ(next.outcome->stdout_text, "fresh\n");
  auto children = children_of_self();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children.front(), killed.load());
}

// The worker sends printed text as soon as it fills an event rather than keeping it until the
// step ends: output past max_output_bytes fails the run while the program still runs, and the
// worker never holds more than one event's worth of it.
TEST(WorkerRun, OutputPastItsLimitFailsTheRunWhileTheProgramRuns) {
  auto host = real_host();
  ASSERT_TRUE(host);
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  config.limits.duration = Duration{60, 0};
  programs::WorkspaceCopy copy;
  const auto started = std::chrono::steady_clock::now();
  InProcessRun run = run_on_workspace(copy.workspace(), [&](vfs::Overlay& overlay) {
    return run_pooled(*host, "s = 'x' * 100000\nwhile True:\n    print(s)\n", overlay, config);
  });
  EXPECT_TRUE(failure_text(run.outcome).starts_with("execution budget failure: output bytes"))
      << failure_text(run.outcome);
  // Well before the run's own limit of 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(children_of_self().empty());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every workspace program of the corpus through a real worker and in process, each on its own
// copy of its workspace: the same printed text, changes, denied list and counters, or the same
// failure.
TEST(WorkerRun, WorkspaceCorpusRunsAlikeInAWorker) {
  const char* src = std::getenv("QOR_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "QOR_SOURCE_DIR is not set";
  std::vector<fs::path> programs;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(src) / "tests" / "programs")) {
    fs::path tree = entry.path();
    if (tree.extension() != ".py") continue;
    tree.replace_extension(".workspace");
    if (fs::is_directory(tree)) programs.push_back(entry.path());
  }
  std::sort(programs.begin(), programs.end());
  ASSERT_FALSE(programs.empty());
  auto host = real_host();
  ASSERT_TRUE(host);
  const OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  for (const fs::path& program : programs) {
    SCOPED_TRACE(program.string());
    fs::path tree = program;
    tree.replace_extension(".workspace");
    const std::string source = read_text(program);
    programs::WorkspaceCopy direct_copy(tree), pooled_copy(tree);
    InProcessRun direct = run_in_process_on(source, direct_copy.workspace(), config);
    InProcessRun pooled = run_on_workspace(pooled_copy.workspace(), [&](vfs::Overlay& overlay) {
      return run_pooled(*host, source, overlay, config);
    });
    EXPECT_EQ(describe(pooled), describe(direct));
  }
}

// A scripted worker that acknowledges Configure and then sends `events` as the run's events:
// what `run_in_worker` makes of them.
std::string scripted_run(ScriptDir& dir, const std::string& name, const Bytes& events,
                         bool exit_after = false) {
  const std::string file = dir.write_bytes(name + ".frames", events);
  auto worker =
      spawn_worker(dir.fake(name, {"(\"read\",)", raw_step(frame({0x52, 0x00})), "(\"read\",)",
                                   fmt::format("(\"raw_file\", \"{}\")", file),
                                   exit_after ? "(\"exit\", 0)" : "(\"read\",)"}));
  if (!worker) return failure_text(worker);
  programs::WorkspaceCopy copy;
  InProcessRun run = run_on_workspace(copy.workspace(), [&](vfs::Overlay& overlay) {
    return run_in_worker(**worker, "pass\n", overlay, OsBridgeConfig::create("/workspace"),
                         Duration{20, 0});
  });
  return run.outcome ? "stdout=" + run.outcome->stdout_text : failure_text(run.outcome);
}

TEST(WorkerRun, EventsOutOfTurnFailTheRun) {
  const Bytes complete_none = frame(len_field(6, len_field(1, {0x12, 0x00})));
  const Bytes print_a = frame(len_field(1, Bytes{0x08, 0x01, 0x12, 0x01, 'a'}));
  struct Case {
    const char* name;
    Bytes events;
    const char* expect;
  } cases[] = {
      {"completes", print_a + complete_none, "stdout=a"},
      {"ack", frame(len_field(10, {})),
       "Plumo worker Protocol failure: unexpected child event during execution"},
      {"no_kind", frame({}), "Plumo worker Protocol failure: child event has no kind"},
      {"stream2", frame(len_field(1, Bytes{0x08, 0x02})),
       "Plumo worker Protocol failure: child emitted an unsupported print stream"},
      {"fatal", frame(len_field(11, Bytes{0x0a, 0x04, 'b', 'o', 'o', 'm'})),
       "Plumo worker Crashed failure: boom"},
      {"no_value", frame(len_field(6, {})),
       "Plumo worker Protocol failure: complete event has no value"},
      {"not_a_tool", frame(len_field(2, Bytes{0x0a, 0x04, 'n', 'o', 'p', 'e'})),
       "unsupported Plumo external function call: nope"},
      {"futures", frame(len_field(5, {})), "unsupported Plumo future resolution"},
      {"no_error", frame(len_field(7, {})),
       "Plumo worker Protocol failure: error event has no exception"},
      {"ends", print_a, "Plumo worker Crashed failure: worker exited before a turn-ending event"},
  };
  ScriptDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "ends": the fake exits after its events, before a turn-ending one.
    EXPECT_EQ(scripted_run(dir, c.name, c.events, std::string(c.name) == "ends"), c.expect);
  }
}

TEST(WorkerRun, AFailedResetDropsTheWorkerAndKeepsTheRunsOutcome) {
  // The fake completes its run, then exits instead of acknowledging the Reset.
  const Bytes complete_none = frame(len_field(6, len_field(1, {0x12, 0x00})));
  const Bytes print_a = frame(len_field(1, Bytes{0x08, 0x01, 0x12, 0x01, 'a'}));
  ScriptDir dir;
  const std::string file = dir.write_bytes("run.frames", print_a + complete_none);
  auto host = check_worker_version(WorkerHostConfig{
      OsBridgeConfig::create("/workspace"),
      dir.fake("no_reset",
               {"(\"read\",)", raw_step(frame({0x52, 0x00})), "(\"read\",)",
                fmt::format("(\"raw_file\", \"{}\")", file), "(\"read\",)", "(\"exit\", 3)"}),
      std::nullopt, 4});
  ASSERT_TRUE(host) << host.error().display();
  programs::WorkspaceCopy copy;
  InProcessRun run = run_on_workspace(copy.workspace(), [&](vfs::Overlay& overlay) {
    return run_pooled(**host, "pass\n", overlay, OsBridgeConfig::create("/workspace"));
  });
  ASSERT_TRUE(run.outcome) << failure_text(run.outcome);
  EXPECT_EQ(run.outcome->stdout_text, "a");
  EXPECT_EQ((*host)->idle_count(), 0u);
}

TEST(WorkerRun, The16384thEventIsHandledAndThe16385thFails) {
  const Bytes empty_print = frame(len_field(1, Bytes{0x08, 0x01}));
  const Bytes complete_none = frame(len_field(6, len_field(1, {0x12, 0x00})));
  ScriptDir dir;
  Bytes at_limit, past_limit;
  for (int i = 0; i < 16383; ++i) at_limit = at_limit + empty_print;
  past_limit = at_limit + empty_print + complete_none;
  at_limit = at_limit + complete_none;
  EXPECT_EQ(scripted_run(dir, "at_limit", at_limit), "stdout=");
  EXPECT_EQ(scripted_run(dir, "past_limit", past_limit),
            "Plumo worker Protocol failure: worker event limit exceeded");
}

}  // namespace
}  // namespace qor::host::testing
