// The version handshake against script workers: what passes the token test, the mismatch text
// and its quoting, the 4,096-byte bound read while the child runs (so 1 MiB of output fails at
// once rather than stalling into the deadline), a sleeper killed at the 10-second deadline, the
// start failures, and a bare name resolved on PATH once. No row leaves a child behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "worker_fixture.hpp"

namespace qor::host::testing {
namespace {

WorkerHostConfig config_for(std::string path) {
  WorkerHostConfig c{OsBridgeConfig::create("/workspace"), std::move(path), std::nullopt, 4};
  return c;
}

struct VersionRow {
  const char* name;
  std::string script;   // body after the shebang line of /usr/bin/python3
  std::string failure;  // empty: the handshake passes
};

TEST(WorkerHandshake, VersionOutputRows) {
  const std::string mismatch =
      "Plumo worker Spawn failure: worker must report exact Plumo 0.0.22; got ";
  const VersionRow rows[] = {
      {"name_then_version", "os.write(1, b'prog 0.0.22\\n')", ""},
      {"version_alone_no_newline", "os.write(1, b'0.0.22')", ""},
      {"white_space_around", "os.write(1, b'\\t  v 0.0.22 \\r\\n\\n')", ""},
      {"status_one", "os.write(1, b'0.0.22\\n'); sys.exit(1)", mismatch + "\"0.0.22\""},
      {"killed_by_signal", "os.write(1, b'0.0.22\\n'); os.kill(os.getpid(), 9)",
       mismatch + "\"0.0.22\""},
      {"word_after_version", "os.write(1, b'0.0.22 beta\\n')", mismatch + "\"0.0.22 beta\""},
      {"other_version", "os.write(1, b'prog 0.0.21\\n')", mismatch + "\"prog 0.0.21\""},
      {"empty", "pass", mismatch + "\"\""},
      {"quoting", "os.write(1, 'a\"b\\\\c\\td\\x01e \\u00e9 0.0.23'.encode())",
       mismatch + "\"a\\\"b\\\\c\\td\\u{1}e é 0.0.23\""},
      {"exactly_4096_bytes", "os.write(1, b'x' * 4089 + b' 0.0.22')", ""},
      {"exactly_4097_bytes", "os.write(1, b'x' * 4090 + b' 0.0.22')",
       "Plumo worker Spawn failure: worker version output exceeds 4096 bytes"},
      // Far past a pipe's capacity: the child blocks writing until it is killed.
      {"one_mebibyte", "os.write(1, b'x' * 1048576 + b' 0.0.22')",
       "Plumo worker Spawn failure: worker version output exceeds 4096 bytes"},
      {"not_utf8", "os.write(1, b'\\xff 0.0.22')",
       "Plumo worker Spawn failure: worker version output is not UTF-8"},
      // The output is judged after the exit, whatever it closed first.
      {"closes_then_exits_later", "os.write(1, b'0.0.22'); os.close(1); time.sleep(0.3)", ""},
  };
  ScriptDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path =
        dir.write(row.name, "#!/usr/bin/python3\nimport os, sys, time\n" + row.script + "\n");
    const auto started = std::chrono::steady_clock::now();
    auto host = check_worker_version(config_for(path));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (row.failure.empty()) {
      ASSERT_TRUE(host) << host.error().display();
      EXPECT_EQ((*host)->executable(), path);
    } else {
      EXPECT_EQ(failure_text(host), row.failure);
    }
    EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
  }
}

TEST(WorkerHandshake, StartFailures) {
  ScriptDir dir;
  const std::string plain = dir.write("not-executable", "#!/bin/sh\necho 0.0.22\n", 0644);
  const std::pair<WorkerHostConfig, std::string> rows[] = {
      {config_for(dir.path() + "/missing"), "Plumo worker Spawn failure: cannot inspect " +
                                                dir.path() +
                                                "/missing: No such file or directory (os error 2)"},
      {config_for(plain),
       "Plumo worker Spawn failure: cannot inspect " + plain + ": Permission denied (os error 13)"},
      {config_for("qor-plumo-worker-that-is-nowhere"),
       "Plumo worker Spawn failure: cannot inspect qor-plumo-worker-that-is-nowhere: No such "
       "file or directory (os error 2)"},
      {WorkerHostConfig{OsBridgeConfig::create("/workspace"), plain, Duration{0, 0}, 4},
       "Plumo worker Spawn failure: worker wall timeout must be greater than zero"},
  };
  for (const auto& [config, text] : rows) {
    EXPECT_EQ(failure_text(check_worker_version(config)), text);
  }
  // A wall timeout of one nanosecond is not zero.
  const std::string ok = dir.write("ok", "#!/bin/sh\necho 0.0.22\n");
  EXPECT_TRUE(check_worker_version(
      WorkerHostConfig{OsBridgeConfig::create("/workspace"), ok, Duration{0, 1}, 4}));
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

TEST(WorkerHandshake, SleeperIsKilledAtTheDeadline) {
  ScriptDir dir;
  const std::string sleeper = dir.write("sleeper", "#!/bin/sh\nexec /bin/sleep 100\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_text(check_worker_version(config_for(sleeper))),
            "Plumo worker Spawn failure: worker version check exceeded 10 seconds");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(children_of_self(), std::vector<pid_t>{});
}

TEST(WorkerHandshake, BareNameIsResolvedOnceOnPath) {
  ScriptDir first, second;
  const std::string found = first.write("qor-plumo-worker", "#!/bin/sh\necho 0.0.22\n");
  second.write("qor-plumo-worker", "#!/bin/sh\necho 9.9.9\n");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  // A directory without the name first, so the search goes on past it.
  ::setenv("PATH", (second.path() + "/none:" + first.path() + ":" + second.path()).c_str(), 1);
  auto host = check_worker_version(config_for("qor-plumo-worker"));
  ::setenv("PATH", (second.path() + ":" + first.path()).c_str(), 1);
  ASSERT_TRUE(host) << host.error().display();
  // Later spawns run the verified file, whatever PATH says now.
  EXPECT_EQ((*host)->executable(), found);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace qor::host::testing
