// Writing a file in many small pieces through the bridge costs what the pieces add: each append
// charges its bytes to the write budget, the old content is charged to the read budget once (at
// the first append, which copies it), the content reaches the blob store once (at the diff), and a
// program writing a file line by line under the default budgets succeeds.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "in_process_fixture.hpp"
#include "qor/commit/commit.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "support/b3sum.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "workspace_runner.hpp"

namespace qor::host {
namespace {

namespace plumo = interp::plumo;
using interp::FileMode;
using interp::FileModeKind;
using interp::OsCallRequest;
using interp::OsFunction;

// A workspace copy holding `files`, captured, and an overlay over the capture.
struct CapturedWorkspace {
  programs::WorkspaceCopy copy;
  std::shared_ptr<vfs::testing::MemoryBlobStore> blobs =
      std::make_shared<vfs::testing::MemoryBlobStore>();
  std::optional<vfs::Overlay> overlay;

  explicit CapturedWorkspace(std::initializer_list<std::pair<const char*, std::string>> files) {
    for (const auto& [name, content] : files) std::ofstream(copy.workspace() / name) << content;
    auto dirs = commit::open_runtime_directory(copy.workspace().string());
    if (!dirs) throw std::runtime_error(dirs.error().message());
    commit::WorkspaceCapability cap{*dirs, blobs, {}, {}};
    overlay.emplace(*commit::capture_workspace_snapshot(cap, cap.capture));
  }
};

TEST(BridgeAppend, HundredThousandWritesCostOnlyWhatTheyAdd) {
  CapturedWorkspace captured({{"base.txt", "base\n"}});
  auto& blobs = captured.blobs;
  vfs::Overlay& overlay = *captured.overlay;
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  RunBudget budget(config.limits);  // the defaults

  auto answer = [&](const OsCallRequest& r) {
    return dispatch_os_call(r, overlay, config, budget);
  };
  ASSERT_TRUE(std::holds_alternative<outcome::Answer>(
      answer(OsCallRequest::open("out.csv", FileMode{FileModeKind::W, false}))));
  const std::string line = std::string(99, 'x') + "\n";
  constexpr std::size_t kWrites = 100000;
  for (std::size_t i = 0; i < kWrites; ++i) {
    OsCallOutcome out = answer(OsCallRequest::path_text(OsFunction::AppendText, "out.csv", line));
    ASSERT_TRUE(std::holds_alternative<outcome::Answer>(out)) << i;
    ASSERT_EQ(std::get<outcome::Answer>(out).value.as<plumo::Int>().value, 100) << i;
  }
  // An existing file is copied once, on its first append, and that copy is its one read.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<outcome::Answer>(
        answer(OsCallRequest::path_bytes(OsFunction::AppendBytes, "base.txt", {'+'}))));
  }
  EXPECT_EQ(budget.read_bytes, 5u);
  EXPECT_EQ(budget.write_bytes, kWrites * line.size() + 3);
  std::size_t blob_writes = blobs->writes();
  EXPECT_EQ(blob_writes, 2u);  // the empty file of open('w') and the capture of base.txt

  auto diff = vfs::compute_canonical_diff(overlay);
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(blobs->writes(), blob_writes + 2);
  std::string content;
  for (std::size_t i = 0; i < kWrites; ++i) content += line;
  ASSERT_EQ(diff->changes.size(), 2u);
  EXPECT_EQ(diff->changes[1].path.str(), "out.csv");
  EXPECT_EQ(diff->changes[1].after->content.blob()->to_hex(), qor::testing::b3sum_hex(content));
  EXPECT_EQ(diff->changes[0].after->content.blob()->to_hex(), qor::testing::b3sum_hex("base\n+++"));
}

TEST(BridgeAppend, AProgramWritingLineByLineRunsUnderTheDefaultBudgets) {
  // 5,000 lines of 100 bytes: charging each append the file's old content would have read
  // about 1.2 GiB and stopped the run near the 1,160th line.
  programs::WorkspaceCopy copy;
  testing::InProcessRun run = testing::run_in_process_on(
      "with open('log.txt', 'w') as f:\n"
      "    for i in range(5000):\n"
      "        f.write(str(i % 10) * 99 + '\\n')\n"
      "with open('log.txt') as f:\n"
      "    lines = f.readlines()\n"
      "print(len(lines), lines[-1][:3], sum([len(x) for x in lines]))\n",
      copy.workspace(), OsBridgeConfig::create("/workspace"));
  ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().display();
  EXPECT_EQ(run.outcome->stdout_text, "5000 999 500000\n");
  EXPECT_EQ(run.outcome->counters.read_bytes, 500000u);  // the one read of the whole file
  EXPECT_EQ(run.outcome->counters.write_bytes, 500000u);
  EXPECT_EQ(run.outcome->counters.os_calls, 5003u);
  ASSERT_EQ(run.changes.size(), 1u);
}

TEST(BridgeAppend, TheFirstAppendToAFileIsBoundedLikeAReadOfItsOldContent) {
  // The copy that grows the file would otherwise pull a file of any size into this process.
  CapturedWorkspace captured(
      {{"big.bin", std::string(5u << 20, 'b')}, {"small.txt", "0123456789"}});
  vfs::Overlay& overlay = *captured.overlay;
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  config.limits.max_read_bytes = 15;
  RunBudget budget(config.limits);
  auto append = [&](const char* path) {
    return dispatch_os_call(OsCallRequest::path_bytes(OsFunction::AppendBytes, path, {'+'}),
                            overlay, config, budget);
  };
  OsCallOutcome big = append("big.bin");
  const auto* over = std::get_if<LimitExceeded>(&big);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->display(), "read call bytes limit exceeded: 5242880 > 4194304");
  EXPECT_TRUE(std::holds_alternative<outcome::Answer>(append("small.txt")));
  EXPECT_TRUE(std::holds_alternative<outcome::Answer>(append("small.txt")));
  EXPECT_EQ(budget.read_bytes, 10u);  // charged once, by the copying append
}

}  // namespace
}  // namespace qor::host
