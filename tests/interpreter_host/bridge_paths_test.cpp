// Program path texts mapped onto workspace paths: the normal-form texts of open files take a
// shortcut, which must map every text exactly as the full normalisation does.

#include "qor/interpreter_host/bridge_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace
}  // namespace qor::host
