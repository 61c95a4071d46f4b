// The disjointness proof of a caller-named data directory, on a real temporary tree.

#include "qor/engine/data_directory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qor::engine {
namespace {

// Purely lexical cases: the listed paths need not exist. A ".." takes back the name before it, as
// in "/a/.." giving "/", while one with no name left to take back yields nullopt instead of
// stopping at the root.
TEST(NormalizedAbsolutePath, DropsDotsAndRefusesClimbingAboveTheRoot) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/ws/../ws/data", "/ws/data"}, {"/a/./b//c/", "/a/b/c"},     {"/", "/"}, {"/a/..", "/"},
      {"/..", std::nullopt},          {"/a/../../b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalized_absolute_path(c.in), c.out) << c.in;
  // With a null buffer getcwd allocates the result itself, so it has to be released with free. A
  // relative input is expected to be joined to this directory.
  char* cwd = ::getcwd(nullptr, 0);
  EXPECT_EQ(normalized_absolute_path("x/./y"), std::string(cwd) + "/x/y");
  std::free(cwd);
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  // "/a/b" is a string prefix of "/a/bc" but not a parent of it, so a plain prefix test would fail
  // here.
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  // The root already ends in its separator, so it can't be handled by looking for a "/" after the
  // prefix.
  EXPECT_TRUE(path_within("/a", "/"));
}

class DataDirectoryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, which is why the template is a mutable string and is
    // copied to root_ only afterwards.
    std::string tmpl = "/tmp/qor-datadir-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/srv/ws/inner");
    std::filesystem::create_directories(root_ + "/srv/ws-data");
    std::filesystem::create_symlink(root_ + "/srv/ws", root_ + "/into-ws");
    std::filesystem::create_symlink(root_ + "/srv", root_ + "/srv-link");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload doesn't throw, and remove_all deletes the symlinks themselves
    // without following them.
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(DataDirectoryTree, OverlappingDataDirectoriesAreRefusedNamingTheDataDirectoryFirst) {
  const std::string ws = root_ + "/srv/ws";
  // Overlap counts in both directions: "/srv" contains the workspace, the others resolve to it or
  // below it. Paths that don't exist yet are refused too.
  const std::string refused[] = {
      ws,
      ws + "/inner",
      ws + "/not-yet/data",
      root_ + "/srv",
      ws + "/../ws/data",
      std::string("/..") + ws,          // more ".." than names
      root_ + "/into-ws/data",          // a link outside pointing in
      root_ + "/into-ws",               //
      root_ + "/srv-link/ws/new/data",  // missing tail below a link, resolved through it
  };
  for (const std::string& data : refused) {
    auto result = check_data_directory_disjoint(ws, data);
    ASSERT_FALSE(result.has_value()) << data;
    EXPECT_EQ(result.error().kind(), NativeErrorKind::DataDirectoryOverlap);
    // The message repeats both paths exactly as passed in, not in their resolved form.
    EXPECT_EQ(result.error().display(),
              "trusted data directory " + data + " must be disjoint from workspace " + ws);
  }
}

TEST_F(DataDirectoryTree, DisjointDataDirectoriesAreAccepted) {
  const std::string ws = root_ + "/srv/ws";
  // "ws-data" shares its first letters with "ws" but is a sibling. Passing through srv-link is
  // fine as long as the resolved path stays outside the workspace.
  for (const std::string& data : {root_ + "/srv/ws-data", root_ + "/srv/ws-data/new/deeper",
                                  root_ + "/srv-link/ws-data", root_ + "/elsewhere"}) {
    auto result = check_data_directory_disjoint(ws, data);
    EXPECT_TRUE(result.has_value()) << data << ": " << result.error().display();
  }
  // Through the workspace's own link the forms as written differ but the resolved ones overlap.
  EXPECT_FALSE(check_data_directory_disjoint(root_ + "/into-ws", ws + "/d").has_value());
}

}  // namespace
}  // namespace qor::engine
