// The tools that run on the host keep to the run's time limit: a search or patch costs time
// linear in its text (a query of one repeated character against a file of that character is
// not quadratic), a tool that finds the run's time spent ends the run with the program's
// TimeoutError, and a patch whose result could not be written is refused before it is built.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "in_process_fixture.hpp"
#include "qor/commit/commit.hpp"
#include "qor/interpreter_host/interpreter_host.hpp"
#include "qor/interpreter_host/tools_walk.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "workspace_runner.hpp"

namespace qor::host {
namespace {

namespace plumo = interp::plumo;
using interp::PlumoObject;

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

// The positional arguments of a tool call (the values are move-only).
template <class... T>
std::vector<PlumoObject> args(T... values) {
  std::vector<PlumoObject> out;
  (out.push_back(std::move(values)), ...);
  return out;
}

TEST(ToolDeadline, FindTextAgreesWithAPlainSearchAcrossItsWindows) {
  RunBudget budget;
  std::mt19937 rng(7);
  // Texts of a few MiB over a two-letter alphabet, so that needles match often and straddle
  // the boundaries of the search windows.
  for (int round = 0; round < 20; ++round) {
    std::string text((std::size_t{3} << 20) + rng() % 1000, 'a');
    for (int k = 0; k < 50; ++k) text[rng() % text.size()] = 'b';
    std::size_t len = 1 + rng() % 3000;
    std::size_t at = (std::size_t{1} << 20) - len / 2 + rng() % 8;  // across the first boundary
    std::string needle = text.substr(at, len);
    std::size_t from = rng() % 2 ? 0 : rng() % text.size();
    auto got = detail::find_text(text, needle, budget, from);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text.find(needle, from)) << round;
  }
  auto missing =
      detail::find_text(std::string(5 << 20, 'a'), std::string(200000, 'a') + "b", budget);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::string::npos);
}

TEST(ToolDeadline, SearchAndPatchOfAPathologicalQueryAreLinear) {
  const std::string big(4'000'000, 'a');
  CapturedWorkspace w({{"big", big}});
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  RunBudget budget(config.limits);
  budget.start_clock();
  auto start = std::chrono::steady_clock::now();
  const std::string query = std::string(1'000'000, 'a') + "b";
  std::vector<PlumoObject> search = args(PlumoObject::str(query));
  OsCallOutcome found = dispatch_tool_call("qor_search", search, {}, *w.overlay, config, budget);
  ASSERT_TRUE(std::holds_alternative<outcome::Answer>(found));
  EXPECT_TRUE(std::get<outcome::Answer>(found).value.as<plumo::List>().items.empty());
  std::vector<PlumoObject> patch =
      args(PlumoObject::str("big"), PlumoObject::str(query), PlumoObject::str("c"));
  OsCallOutcome patched = dispatch_tool_call("qor_patch", patch, {}, *w.overlay, config, budget);
  ASSERT_TRUE(std::holds_alternative<outcome::PythonError>(patched));
  EXPECT_EQ(std::get<outcome::PythonError>(patched).message,
            "qor_patch() could not find the requested text in \"big\"");
  // Far below the ~15 s the quadratic scan took, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ToolDeadline, AToolPastTheRunsTimeEndsTheRunWithTheTimeoutError) {
  CapturedWorkspace w({{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}});
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  config.limits.duration = Duration{0, 50'000'000};
  RunBudget budget(config.limits);
  EXPECT_TRUE(budget.check_deadline()) << "a budget never started has no deadline";
  budget.start_clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::vector<PlumoObject> query = args(PlumoObject::str("a"));
  for (const char* tool : {"qor_search", "qor_glob"}) {
    OsCallOutcome out = dispatch_tool_call(tool, query, {}, *w.overlay, config, budget);
    ASSERT_TRUE(std::holds_alternative<LimitExceeded>(out)) << tool;
    const LimitExceeded& e = std::get<LimitExceeded>(out);
    EXPECT_EQ(e.kind, BudgetLimit::ElapsedTime);
    EXPECT_EQ(e.limit, 50'000'000u);
    EXPECT_GT(e.observed, e.limit);
    EXPECT_TRUE(e.display().starts_with("time limit exceeded: ")) << e.display();
    EXPECT_TRUE(e.display().ends_with(" > 50ms")) << e.display();
  }
}

TEST(ToolDeadline, TheRunEndsWithTheProgramsTimeoutError) {
  programs::WorkspaceCopy copy;
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  config.limits.duration = Duration{0, 300'000'000};
  // Some 60 MB searched without regard to case: far more host work than the run may do.
  auto run = testing::run_in_process_on(
      "for i in range(15):\n    qor_write(f'f{i}.txt', 'Ab' * 2000000)\n"
      "qor_search('zz', case_sensitive=False)\n",
      copy.workspace(), config);
  ASSERT_FALSE(run.outcome);
  std::string text = run.outcome.error().display();
  EXPECT_TRUE(text.starts_with("Plumo Runtime failure: TimeoutError: time limit exceeded: "))
      << text;
  EXPECT_TRUE(text.ends_with(" > 300ms")) << text;
}

TEST(ToolDeadline, APatchTooLargeToWriteIsRefusedBeforeItIsBuilt) {
  CapturedWorkspace w({{"big", std::string(4'000'000, 'a')}});
  OsBridgeConfig config = OsBridgeConfig::create("/workspace");
  RunBudget budget(config.limits);
  std::vector<PlumoObject> patch =
      args(PlumoObject::str("big"), PlumoObject::str("a"), PlumoObject::str(std::string(1000, 'b')),
           PlumoObject::integer(4'000'000));
  OsCallOutcome out = dispatch_tool_call("qor_patch", patch, {}, *w.overlay, config, budget);
  ASSERT_TRUE(std::holds_alternative<LimitExceeded>(out));
  EXPECT_EQ(std::get<LimitExceeded>(out),
            (LimitExceeded{BudgetLimit::WriteCallBytes, 4'194'304, 4'000'000'000}));
  EXPECT_EQ(budget.write_bytes, 0u);
}

}  // namespace
}  // namespace qor::host
