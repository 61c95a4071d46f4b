// The run's budget ledger and value checks: each limit passes at its value and fails one above
// it with its display, leaving its counter unchanged; the bridge's stat answers; and the UTF-8
// decode errors of text reads against python3's bytes.decode.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "qor/commit/commit.hpp"
#include "qor/interpreter_host/bridge_steps.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "workspace_runner.hpp"

namespace qor::host {
namespace {

using interp::PlumoObject;
namespace plumo = interp::plumo;
using programs::run_workspace_program;
using programs::WorkspaceCopy;

// LimitExceeded holds the limit kind, the limit, and the total the refused charge would have
// reached. A refused charge adds nothing, so each later expectation builds on the accepted charges
// alone.
TEST(Budget, EachChargePassesAtItsLimitAndFailsAboveWithoutMoving) {
  ExecutionLimits l;
  l.max_os_calls = 2;
  l.max_io_call_bytes = 10;
  l.max_write_bytes = 15;
  l.max_read_bytes = 12;
  l.max_directory_entries = 3;
  RunBudget b(l);
  EXPECT_TRUE(b.charge_os_call());
  EXPECT_TRUE(b.charge_os_call());
  EXPECT_EQ(b.charge_os_call().error(), (LimitExceeded{BudgetLimit::OsCalls, 2, 3}));
  EXPECT_EQ(b.os_calls, 2u);
  // 11 is within the run's total of 15, so only the limit on a single call can refuse it.
  EXPECT_EQ(b.charge_write(11).error(), (LimitExceeded{BudgetLimit::WriteCallBytes, 10, 11}));
  EXPECT_TRUE(b.charge_write(10));
  // 10 already written plus 6 makes 16, above 15. The refused 6 is not kept, so the next charge of
  // 5 lands exactly on 15.
  EXPECT_EQ(b.charge_write(6).error(), (LimitExceeded{BudgetLimit::WriteBytes, 15, 16}));
  EXPECT_TRUE(b.charge_write(5));
  EXPECT_EQ(b.write_bytes, 15u);
  EXPECT_EQ(b.charge_read(11).error(), (LimitExceeded{BudgetLimit::ReadCallBytes, 10, 11}));
  EXPECT_TRUE(b.charge_read(10));
  // 3 passes the limit for one call, but 10 + 3 = 13 exceeds the total of 12, and the counter
  // stays at 10.
  EXPECT_EQ(b.charge_read(3).error(), (LimitExceeded{BudgetLimit::ReadBytes, 12, 13}));
  EXPECT_EQ(b.read_bytes, 10u);
  EXPECT_TRUE(b.charge_listing(3));
  EXPECT_EQ(b.charge_listing(1).error(), (LimitExceeded{BudgetLimit::DirectoryEntries, 3, 4}));
  EXPECT_EQ(b.directory_entries, 3u);
  // The limits above leave the path length alone, so the default of 16384 bytes applies.
  EXPECT_TRUE(b.check_path(std::string(16384, 'a')));
  EXPECT_EQ(b.check_path(std::string(16385, 'a')).error().display(),
            "path bytes limit exceeded: 16385 > 16384");
  // A wrapping sum would give 4 here and slip under a limit; the sum stays at the largest value
  // instead.
  EXPECT_EQ(saturating_add(~0ull, 5), ~0ull);
}

TEST(Budget, ConfigurationHoldsTheRootAndTheTwoVariables) {
  OsBridgeConfig c = OsBridgeConfig::create("/workspace");
  EXPECT_EQ(c.script_name, "<qor>");
  // With the size fixed at two, a variable added to the program's environment shows up here.
  EXPECT_EQ(c.environment.size(), 2u);
  EXPECT_EQ(c.environment.at("HOME"), "/home/qor");
  EXPECT_EQ(c.environment.at("PWD"), "/workspace");
  EXPECT_EQ(c.limits.max_path_bytes, 16384u);
  EXPECT_EQ(c.limits.max_os_calls, 10000u);
}

// The innermost integer counts as level 1, so nested(1) is a bare integer and nested(200) is that
// integer inside 199 lists.
PlumoObject nested(int depth) {
  PlumoObject v = PlumoObject::integer(1);
  for (int i = 1; i < depth; ++i) {
    plumo::List l;
    l.items.push_back(std::move(v));
    v = std::move(l);
  }
  return v;
}

TEST(ValueChecks, SizeAndDepth) {
  plumo::List l;
  l.items.push_back(PlumoObject::str("abc"));
  l.items.push_back(PlumoObject::integer(1));
  PlumoObject v = std::move(l);
  // The check returns the measured size, 219 bytes for ['abc', 1], whatever the limit; the next
  // two lines put the limit exactly on that size and one below it.
  EXPECT_EQ(check_value_size(v, 1000).value(), 219u);
  EXPECT_EQ(check_value_size(v, 219).value(), 219u);
  EXPECT_EQ(check_value_size(v, 218).error().kind, BudgetLimit::ResultBytes);
  // With true the depth limit of 200 applies: 200 levels pass and 201 fail. With false, 1000
  // levels pass as well.
  EXPECT_TRUE(check_value_depth(nested(200), true));
  auto deep = check_value_depth(nested(201), true);
  ASSERT_FALSE(deep);
  EXPECT_EQ(std::get<DepthExceeded>(deep.error()).display(),
            "Python result depth exceeds converter limit: 201 > 200");
  EXPECT_TRUE(check_value_depth(nested(1000), false));
  interp::RaisedException e(interp::ExcType::ValueError, "boom");
  EXPECT_EQ(exception_size(e), 76u);
  // The same exception measures 76 bytes, so a limit of 75 is the largest that must refuse it.
  EXPECT_FALSE(
      check_exception_size(interp::RaisedException(interp::ExcType::ValueError, "boom"), 75, 1));
}

TEST(BridgeRuns, OsCallLimitAndBigWritesEndTheRunAndChangeNothing) {
  WorkspaceCopy copy;
  ExecutionLimits two;
  two.max_os_calls = 2;
  // Each write_text costs one OS call, so the first two use up the limit and the third is refused.
  // The counter then still reads 2, while the message names the attempted 3.
  auto out = run_workspace_program(
      "from pathlib import Path\nPath('a').write_text('1')\nPath('b').write_text('2')\n"
      "Path('c').write_text('3')\n",
      "job.py", copy.workspace(), two);
  EXPECT_EQ(out.failure, "OS calls limit exceeded: 3 > 2");
  EXPECT_EQ(out.budget.os_calls, 2u);
  // No limits are passed, so the default of 4 MiB (4194304 bytes) for one write applies to 5 *
  // 1024 * 1024 = 5242880 bytes. The write is refused whole: nothing is charged and no file
  // appears among the changes.
  auto big = run_workspace_program(
      "from pathlib import Path\nprint(Path('a').write_text('x' * (5 * 1024 * 1024)))\n", "job.py",
      copy.workspace());
  EXPECT_EQ(big.failure, "write call bytes limit exceeded: 5242880 > 4194304");
  EXPECT_TRUE(big.changes.empty());
  EXPECT_EQ(big.budget.write_bytes, 0u);
}

TEST(BridgeRuns, StatAnswersModeLinksAndSizeOfEachKind) {
  WorkspaceCopy copy;
  // The modes are set with chmod after creation because the umask would otherwise decide them, and
  // the expected output names them exactly.
  std::filesystem::create_directory(copy.workspace() / "d");
  ::chmod((copy.workspace() / "d").c_str(), 0755);
  std::ofstream(copy.workspace() / "d" / "f.txt") << "hello";
  ::chmod((copy.workspace() / "d" / "f.txt").c_str(), 0640);
  auto out = run_workspace_program(
      "from pathlib import Path\nimport os\n"
      "s = Path('d').stat()\nprint(oct(s.st_mode), s.st_nlink, s.st_size)\n"
      "s = Path('d/f.txt').stat()\nprint(oct(s.st_mode), s.st_nlink, s.st_size, s.st_mtime > 0)\n"
      "Path('d/f.txt').write_text('changed')\n"
      "s = Path('d/f.txt').stat()\nprint(s.st_size, s.st_mtime, s.st_atime, s.st_ctime)\n",
      "job.py", copy.workspace());
  // The directory shows 2 links and 4096 bytes; the untouched file keeps its mode, its 5 bytes and
  // a real modification time. Once the program writes the 7 bytes of "changed", all three times
  // read 0.0. The last line is not printed by the program: the runner's text ends with the list of
  // changes.
  EXPECT_EQ(out.text(), "0o40755 2 4096\n0o100640 1 5 True\n7 0.0 0.0 0.0\nmodify d/f.txt\n");
}

// Two digits for each byte, so that bytes.fromhex restores the input. An empty input becomes an
// empty line, which Python reads back as b''.
std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Utf8Decode, MatchesBytesDecodeOnSeededRandomInputs) {
  // The fixed seed gives the same inputs on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20251217);
  // Bytes drawn mostly from the lead and continuation ranges, so most inputs are invalid in
  // interesting places.
  const uint8_t pool[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0,
                          0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef,
                          0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff, 0x00, 0x62};
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 0; i < 10000; ++i) {
    // Lengths run from 0 to 6, enough for a whole four-byte sequence with bytes before or after
    // it, and for sequences cut short.
    std::vector<uint8_t> b(rng() % 7);
    for (uint8_t& c : b)
      c = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : pool[rng() % std::size(pool)];
    inputs.push_back(std::move(b));
  }
  std::string in_path = ::testing::TempDir() + "utf8_inputs.txt";
  {
    // The stream lives in its own block so that it is flushed and closed before Python opens the
    // file.
    std::ofstream f(in_path);
    for (const auto& b : inputs) f << hex(b) << "\n";
  }
  // The script prints exactly one line for each input, either "ok" or the error's start, end,
  // reason and full message, which is the format built for our side below.
  std::string cmd =
      "/usr/bin/python3 -c \"import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        b.decode('utf-8'); print('ok')\n"
      "    except UnicodeDecodeError as e:\n"
      "        print(e.start, e.end, e.reason, '|', e)\n\" " +
      in_path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string python;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) python.append(buf, n);
  // A nonzero status means that the script itself failed, so the test stops before comparing
  // partial output.
  ASSERT_EQ(::pclose(p), 0);
  std::string ours;
  for (const auto& b : inputs) {
    // No error means the bytes are valid UTF-8. Otherwise the payload carries the byte range and
    // the reason, and the exception's message is the full text.
    auto e = detail::utf8_decode_error(b);
    if (!e) {
      ours += "ok\n";
      continue;
    }
    const auto& data = *std::get<std::unique_ptr<interp::UnicodeErrorData>>(*e->payload);
    ours += fmt::format("{} {} {} | {}\n", data.start, data.end, data.reason, e->message);
  }
  EXPECT_EQ(ours, python);
}

}  // namespace
}  // namespace qor::host

namespace qor::host {
namespace {

// An overlay over a captured copy of a workspace holding one 5-byte file.
struct CapturedWorkspace {
  // Declared before the overlay, so the directory is destroyed after it.
  programs::WorkspaceCopy copy;
  // Optional because the overlay can be built only from a snapshot, which the constructor takes
  // after writing the file.
  std::optional<vfs::Overlay> overlay;
  CapturedWorkspace() {
    // The temporary stream closes at the end of this statement, so the 5 bytes are on disk before
    // the capture.
    std::ofstream(copy.workspace() / "log.txt") << "12345";
    auto dirs = commit::open_runtime_directory(copy.workspace().string());
    commit::WorkspaceCapability cap{
        *dirs, std::make_shared<vfs::testing::MemoryBlobStore>(), {}, {}};
    overlay.emplace(*commit::capture_workspace_snapshot(cap, cap.capture));
  }
};

TEST(BridgeOpen, AppendingHandlesStartAtTheEndOfTheFile) {
  CapturedWorkspace w;
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  RunBudget budget;
  struct Row {
    const char* path;
    interp::FileModeKind kind;
    std::uint64_t position;
  };
  // The rows share one overlay and run in order, so each open sees what the earlier ones did. W,
  // which in Python empties the file, comes last, after the rows that need the 5 bytes of log.txt.
  // Appending to the absent new.txt starts at 0.
  const Row rows[] = {
      {"log.txt", interp::FileModeKind::A, 5},     {"log.txt", interp::FileModeKind::APlus, 5},
      {"new.txt", interp::FileModeKind::A, 0},     {"log.txt", interp::FileModeKind::R, 0},
      {"log.txt", interp::FileModeKind::RPlus, 0}, {"log.txt", interp::FileModeKind::W, 0},
  };
  for (const Row& r : rows) {
    auto request = interp::OsCallRequest::open(r.path, interp::FileMode{r.kind, false});
    OsCallOutcome out = dispatch_os_call(request, *w.overlay, config, budget);
    ASSERT_TRUE(std::holds_alternative<outcome::Answer>(out)) << r.path;
    const auto& handle = std::get<outcome::Answer>(out).value.as<interp::plumo::FileHandle>();
    EXPECT_EQ(handle.position, r.position) << r.path << " " << static_cast<int>(r.kind);
    // The handle carries the absolute path, the configured root joined with the relative path that
    // was asked for.
    EXPECT_EQ(handle.path, std::string("/workspace/") + r.path);
  }
}

}  // namespace
}  // namespace qor::host
