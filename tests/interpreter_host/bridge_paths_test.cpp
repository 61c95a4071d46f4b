// Program path texts mapped onto workspace paths: the normal-form texts of open files take a
// shortcut, which must map every text exactly as the full normalisation does; and the path step
// of a run, which remembers its last mapping, answers every text as the mapping itself does.

#include "qor/interpreter_host/bridge_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter_host/bridge_steps.hpp"

namespace qor::host {
namespace {

struct Row {
  const char* root;
  std::string_view text;
  const char* mapped;  // the workspace path, or the failure's name
};

std::string shown(const std::expected<vfs::VPath, PathFailure>& r) {
  if (r) return r->str();
  switch (r.error()) {
    case PathFailure::Empty:
      return "Empty";
    case PathFailure::Nul:
      return "Nul";
    case PathFailure::ClimbsAboveRoot:
      return "ClimbsAboveRoot";
    case PathFailure::OutsideRoot:
      return "OutsideRoot";
    case PathFailure::Invalid:
      return "Invalid";
  }
  return "?";
}

TEST(BridgePaths, TextsMapOntoTheWorkspaceWithOrWithoutTheShortcut) {
  const std::vector<Row> rows = {
      {"/workspace", "/workspace/big.csv", "big.csv"},
      {"/workspace", "/workspace/a/b", "a/b"},
      {"/workspace", "/workspace/a/./b", "a/b"},
      {"/workspace", "/workspace//a", "a"},
      {"/workspace", "/workspace/a/", "a"},
      {"/workspace", "/workspace/a/..", "."},
      {"/workspace", "/workspace/", "."},
      {"/workspace", "/workspace", "."},
      {"/workspace", "/workspace/../x", "OutsideRoot"},
      {"/workspace", "/workspace/a/../../x", "OutsideRoot"},
      {"/workspace", "/workspace/../../x", "ClimbsAboveRoot"},
      {"/workspace", "/workspace/a\\b", "a/b"},
      {"/workspace", "/workspace\\a", "a"},
      {"/workspace", "/workspacex/a", "OutsideRoot"},
      {"/workspace", "/workspace/C:/x", "Invalid"},
      {"/workspace", "/workspace/.env", ".env"},
      {"/workspace", "/workspace/..x/.y", "..x/.y"},
      {"/workspace", "/workspace/a/...", "a/..."},
      {"/workspace", "/workspace/a/.", "a"},
      {"/workspace", "/workspace/./a", "a"},
      {"/workspace", "/workspace/a/b/..", "a"},
      {"/workspace", "/workspace/.", "."},
      {"/workspace", "/workspace/..", "OutsideRoot"},
      {"/.ws", "/.ws/x", "x"},
      {"/..", "/../x", "ClimbsAboveRoot"},
      {"/workspace", std::string_view("/workspace/a\0b", 14), "Nul"},
      {"/workspace", "a/b", "a/b"},
      {"/workspace", "", "Empty"},
      {"/work//space", "/work//space/x", "OutsideRoot"},
      {"/work/./space", "/work/./space/x", "OutsideRoot"},
      {"ws", "ws/x", "ws/x"},
      {"/", "/a/b", "a/b"},
      {"/", "/", "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.root) + " " + std::string(row.text));
    EXPECT_EQ(shown(to_virtual_path(row.root, row.text)), row.mapped);
  }
}

// The path step's answer shown as text: the path, or the exception it raises.
std::string shown(const detail::Step<vfs::VPath>& r) {
  if (r) return r->str();
  const auto* e = std::get_if<outcome::PythonError>(&r.error());
  return e ? e->message : "?";
}

// The same step's answer from the mapping alone, as the step builds it.
std::string expected_step(std::string_view root, std::string_view text) {
  auto mapped = to_virtual_path(root, text);
  if (mapped) return mapped->str();
  if (mapped.error() == PathFailure::Nul) return "embedded null byte";
  return "[Errno 13] Permission denied: " + std::string(interp::str_repr(text));
}

TEST(BridgePaths, TheRunsLastMappingAnswersOnlyTheSameTextUnderTheSameRoot) {
  const OsBridgeConfig workspace = OsBridgeConfig::create("/workspace");
  const OsBridgeConfig work = OsBridgeConfig::create("/work");
  const OsBridgeConfig slash = OsBridgeConfig::create("/");
  struct Step {
    const OsBridgeConfig* config;
    std::string_view text;
  };
  const std::vector<Step> steps = {
      {&workspace, "/workspace/big.csv"},
      {&workspace, "/workspace/big.csv"},  // from the memo
      {&work, "/workspace/big.csv"},       // the same text under another root
      {&workspace, "/workspace/big.csv"},
      {&slash, "/workspace/big.csv"},
      {&workspace, "/workspace/big.cs"},    // a prefix of the kept text
      {&workspace, "/workspace/big.csvx"},  // the kept text extended
      {&workspace, "big.csv"},              // the same path from another text
      {&workspace, "/workspace/../x"},      // a refusal is not kept
      {&workspace, "/workspace/../x"},
      {&workspace, std::string_view("/workspace/big.csv\0", 19)},
      {&workspace, "/workspace/big.csv"},
      {&work, "/work/a"},
      {&workspace, "/work/a"},
      {&work, "/work/a"},
  };
  RunBudget budget(workspace.limits);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step.config->virtual_root + " " +
                 std::string(step.text));
    EXPECT_EQ(shown(detail::bridge_path(step.text, "embedded null byte", *step.config, budget)),
              expected_step(step.config->virtual_root, step.text));
  }
  EXPECT_EQ(budget.last_mapped_path.text, "/work/a");
  EXPECT_EQ(budget.last_mapped_path.root, "/work");
}

}  // namespace
}  // namespace qor::host
