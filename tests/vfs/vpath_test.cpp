/*
 * Checks VPath through tables of inputs and expected results: parsing and its error texts,
 * joining, parents, rebasing, containment and ordering. Parse and join cases go through one helper
 * that compares either the normalised text or the error kind. The join table builds on the parse
 * rules, because a joined text is judged as a whole. The containment and ordering tables both use
 * neighbours such as "a-b", "a.txt" and "a/b", where a shared text prefix does not mean a shared
 * directory.
 */
#include "qor/vfs/vpath.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vfs/support/bytes.hpp"

namespace qor::vfs {
namespace {

using Kind = VPathError::Kind;
using qor::vfs::testing::p;

// Either the normalised text or the error kind.
struct Expect {
  // Ignored by check when error is set.
  std::string text;
  std::optional<Kind> error;
};
Expect ok(std::string t) { return {std::move(t), std::nullopt}; }
Expect err(Kind k) { return {"", k}; }

void check(const std::expected<VPath, VPathError>& got, const Expect& want,
           const std::string& label) {
  // An ASSERT in a void helper returns from the helper alone, so after a failed case the calling
  // loop still runs the remaining ones.
  if (want.error) {
    ASSERT_FALSE(got.has_value()) << label << " gave " << got->str();
    EXPECT_EQ(got.error().kind, *want.error) << label;
  } else {
    ASSERT_TRUE(got.has_value()) << label << " failed: " << got.error().message();
    EXPECT_EQ(got->str(), want.text) << label;
  }
}

TEST(VPathParse, NormalisesOrRefuses) {
  // Backslash counts as a separator, so "\a" is absolute. A drive prefix is refused just at the
  // very start of the input and when nothing or a separator follows the colon: "C:" and "z:/dir"
  // fail, while "C:x", "x/C:" and "./C:" pass. "a/../.." escapes because the first ".." returns to
  // the root and the second goes above it.
  struct Case {
    std::string input;
    Expect want;
  } cases[] = {
      {"", err(Kind::Empty)},
      {std::string("a\0b", 3), err(Kind::NulByte)},
      {"/", err(Kind::Absolute)},
      {"//x", err(Kind::Absolute)},
      {"\\\\server\\share", err(Kind::Absolute)},
      {"\\a", err(Kind::Absolute)},
      {"C:", err(Kind::PlatformPrefix)},
      {"z:/dir", err(Kind::PlatformPrefix)},
      {"C:\\dir", err(Kind::PlatformPrefix)},
      {"C:x", ok("C:x")},
      {"x/C:", ok("x/C:")},
      {"./C:", ok("C:")},
      {"1:", ok("1:")},
      {".", ok(".")},
      {"./", ok(".")},
      {"./.", ok(".")},
      {".//", ok(".")},
      {"a/..", ok(".")},
      {"..", err(Kind::EscapesRoot)},
      {"../a", err(Kind::EscapesRoot)},
      {"a/../..", err(Kind::EscapesRoot)},
      {"a//b/./c/", ok("a/b/c")},
      {"a\\b", ok("a/b")},
      {"a/b/../c", ok("a/c")},
      {"...", ok("...")},
      {"a/.b/..c", ok("a/.b/..c")},
      {"Ab/ÿ", ok("Ab/ÿ")},
  };
  for (const auto& c : cases) check(VPath::parse(c.input), c.want, "parse \"" + c.input + "\"");
}

TEST(VPathParse, ErrorTexts) {
  // Pins the exact wording, so changing a message means changing this table as well.
  struct Case {
    Kind kind;
    const char* text;
  } cases[] = {
      {Kind::Empty, "virtual path must not be empty"},
      {Kind::Absolute, "virtual path must be relative"},
      {Kind::EscapesRoot, "virtual path escapes the workspace root"},
      {Kind::NulByte, "virtual path contains a NUL byte"},
      {Kind::PlatformPrefix, "virtual path contains an absolute platform prefix"},
  };
  for (const auto& c : cases) EXPECT_EQ(VPathError{c.kind}.message(), c.text);
}

TEST(VPathJoin, ReparsesTheJoinedText) {
  // A base of "." adds nothing to the text, which is why the same child can give different
  // results. "/b" joined to "a" reads as "a//b" and becomes "a/b", but joined to "." it is still
  // "/b" and is absolute. Likewise an empty child leaves "a" unchanged but is Empty on ".", and
  // "C:" is refused on "." but plain after "a/".
  struct Case {
    std::string base, child;
    Expect want;
  } cases[] = {
      {"a", "b", ok("a/b")},
      {"a", "/b", ok("a/b")},
      {".", "/b", err(Kind::Absolute)},
      {"a/b", "../x", ok("a/x")},
      {"a", "", ok("a")},
      {".", "", err(Kind::Empty)},
      {".", "b/c", ok("b/c")},
      {"a", "../..", err(Kind::EscapesRoot)},
      {"a", "C:", ok("a/C:")},
      // One plain component, and the texts next to it that parse must still see.
      {".", "C:", err(Kind::PlatformPrefix)},
      {".", "1:", ok("1:")},
      {".", "C:x", ok("C:x")},
      {".", "name.py", ok("name.py")},
      {"a/b", "name.py", ok("a/b/name.py")},
      {".", ".", ok(".")},
      {"a", ".", ok("a")},
      {".", "..", err(Kind::EscapesRoot)},
      {"a", "..", ok(".")},
      {".", "x\\y", ok("x/y")},
      {"a", "x\\..", ok("a")},
      {"a", std::string("x\0y", 3), err(Kind::NulByte)},
      {".", "\xc3\x9f", ok("\xc3\x9f")},
  };
  for (const auto& c : cases) {
    check(p(c.base).join(c.child), c.want, "join \"" + c.child + "\" to " + c.base);
  }
}

TEST(VPathParent, OfRootOneAndManyComponents) {
  EXPECT_EQ(p("a").parent(), VPath::root());
  EXPECT_EQ(p("a/b/c").parent(), p("a/b"));
  // The root has no parent, which ends a walk upwards; a single component still has the root as
  // its parent.
  EXPECT_EQ(VPath::root().parent(), std::nullopt);
  EXPECT_EQ(p("a").parent_view(), ".");
  EXPECT_EQ(p("a/b/c").parent_view(), "a/b");
}

TEST(VPathRebase, MovesPathsBetweenPrefixes) {
  // The source prefix is cut off and the rest is put after the target: "src/x/y" without "src"
  // leaves "x/y", giving "dst/z/x/y". "srcx" merely starts with the same letters, so it is not
  // within "src". Moving to "." adds no prefix, so "a/b" becomes "b" and not "./b".
  struct Case {
    std::string path, from, to;
    std::optional<std::string> want;  // absent: not within the source
  } cases[] = {
      {"src/x/y", "src", "dst/z", "dst/z/x/y"},
      {"src", "src", "dst/z", "dst/z"},
      {"srcx", "src", "dst", std::nullopt},
      {"a", ".", "b", "b/a"},
      {".", ".", "b", "b"},
      {"a/b", "a", ".", "b"},
  };
  for (const auto& c : cases) {
    auto got = p(c.path).rebase(p(c.from), p(c.to));
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.path;
      // The checks below look inside got, which is empty for this case.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path;
    // The result has two layers: the outer is empty when the path is not within the source, and
    // the inner must hold the rebased path as well.
    ASSERT_TRUE(got->has_value()) << c.path;
    EXPECT_EQ((*got)->str(), *c.want) << c.path;
  }
}

TEST(VPathWithin, ComponentBoundaries) {
  // A path is within itself, and all of the paths tried here are within ".". Otherwise the
  // ancestor must be followed by a separator: "a/b" is within "a", but "ab", "a-b" and "a.txt" are
  // not.
  struct Case {
    std::string path, ancestor;
    bool want;
  } cases[] = {
      {"ab", "a", false}, {"a/b", "a", true},    {"a", "a", true},    {"x/y", ".", true},
      {".", ".", true},   {"a", "a/b", false},   {"a-b", "a", false}, {"a/b/c", "a/b", true},
      {".", "a", false},  {"a.txt", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p(c.path).is_within(p(c.ancestor)), c.want) << c.path << " within " << c.ancestor;
  }
}

TEST(VPathOrder, BytewiseWithDescendantsNotContiguous) {
  // '-' is 0x2D, '.' 0x2E, '/' 0x2F and '0' 0x30, so "a-b" and "a.txt" fall between "a" and its
  // child "a/b", and "a0" follows the descendants. Code that scans sorted paths for what lies
  // under "a" must therefore not stop at the first path that is outside it.
  std::vector<VPath> paths = {p("a0"), p("a/b"),      p("a.txt"), p("a-b"),  p("a"),
                              p("."),  p("\xc3\xa9"), p("Z"),     p("a/b/c")};
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> got;
  for (const auto& v : paths) got.push_back(v.str());
  // Bytes above 0x7F sort after ASCII: comparison is unsigned.
  std::vector<std::string> want = {".", "Z", "a", "a-b", "a.txt", "a/b", "a/b/c", "a0", "\xc3\xa9"};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qor::vfs
