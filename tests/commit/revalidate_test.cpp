// Revalidation of read and write dependencies against the live workspace, and the post-commit
// verification.

#include "qor/commit/revalidate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit/support/resolution.hpp"
#include "commit/support/temp_dir.hpp"
#include "qor/commit/capture.hpp"
#include "qor/commit/stamps.hpp"

namespace qor::commit {
namespace {

using testing::ResolutionMode;
using testing::TempDir;
using vfs::VPath;

// The parse result is dereferenced unchecked, so pass only text that is a valid path.
VPath vp(std::string_view text) { return *VPath::parse(text); }

// Sets a file's modification time, so that a rewrite is visible in its stamp whatever the clock's
// resolution.
void set_mtime(const std::string& path, long seconds) {
  // The access time is left alone, and a link at the path would have its own time set, not its
  // target's.
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Moves the directory `name` aside and leaves a link to it in its place.
void move_behind_link(const TempDir& t, const std::string& name) {
  // The link target is relative and is resolved from the link's own directory, so name must be a
  // top-level entry: "d" becomes a link to "d-moved" beside it.
  std::filesystem::rename(t / name, t / (name + "-moved"));
  t.symlink(name + "-moved", name);
}

// A temporary workspace opened as a commit would see it. The directory is declared before the
// capability because the capability is built from it and must be destroyed first.
struct Fixture {
  TempDir dir;
  WorkspaceCapability cap;

  explicit Fixture(const std::function<void(const TempDir&)>& layout, CommitLimits limits = {})
      : cap(open(dir, layout, limits)) {}

  // Static because it runs while cap is still being initialised. The layout is written before the
  // runtime directory is opened, and a failure to open throws, so a test body starts with a usable
  // capability.
  static WorkspaceCapability open(const TempDir& dir,
                                  const std::function<void(const TempDir&)>& layout,
                                  CommitLimits limits) {
    layout(dir);
    auto dirs = open_runtime_directory(dir.path());
    if (!dirs) throw std::runtime_error(dirs.error().message());
    return WorkspaceCapability{*dirs, nullptr, {}, limits};
  }
  int ws() const { return cap.directories.workspace.handle(); }
  // Reads the live node, so call it before the change under test. Both dereferences are unchecked:
  // the path must exist at that moment. A link is stamped as a link.
  vfs::NodeState stamp_state(const std::string& path) const {
    return uncaptured_state(**read_file_stamp(ws(), vp(path)));
  }
  // Keeps just kind and mode. With size zero and no content, there is nothing in the state that
  // adding a child or moving the modification time could contradict.
  vfs::NodeState directory_state(const std::string& path) const {
    vfs::NodeState s = stamp_state(path);
    return vfs::NodeState{s.kind, 0, s.mode, vfs::NodeContent::none()};
  }
  // Also reads the live directory unchecked, so the path must be a listable directory when this is
  // called.
  vfs::Digest listing(const std::string& path) const {
    return *live_listing_digest(ws(), vp(path), 1000);
  }
};

// The flag separates "looked and found nothing" from "did not look": an empty state with the flag
// set is a recorded absence, and a node appearing there later is a conflict.
vfs::ReadDependency metadata(std::optional<vfs::NodeState> state) {
  vfs::ReadDependency d;
  d.metadata_recorded = true;
  d.metadata = std::move(state);
  return d;
}

// Leaves the metadata unrecorded, so a new modification time alone does not make this dependency
// stale.
vfs::ReadDependency content(std::string_view bytes) {
  vfs::ReadDependency d;
  d.content = vfs::blake3_digest(bytes);
  return d;
}

vfs::ReadDependency listing(const vfs::Digest& digest) {
  vfs::ReadDependency d;
  d.listing = digest;
  return d;
}

// Each case records dependencies against the fresh layout, changes the disk, then compares the
// kinds of conflict reported. Conflicts are expected reads first, then writes, so one path held in
// both maps can appear twice.
TEST(Revalidation, EachKindOfDependency) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, vfs::ReadDependencies&, vfs::WriteBases&)> before;
    std::function<void(const TempDir&)> change;
    std::vector<StaleDependency::Kind> conflicts;  // kinds, in order
  };
  // Bytes and length stay the same while the time moves from the layout's 500 to 1000, so a
  // difference can be seen in the stamp but not in the content digest.
  auto rewrite_same = [](const TempDir& t) {
    t.write("f", "same bytes");
    set_mtime(t / "f", 1000);
  };
  std::vector<Case> cases = {
      {"content read, rewritten with the same bytes",
       [](Fixture&, vfs::ReadDependencies& r, vfs::WriteBases&) {
         r[vp("f")] = content("same bytes");
       },
       rewrite_same,
       {}},
      {"metadata observed, rewritten with the same bytes",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases&) {
         // The same rewrite that a content read tolerates is a conflict here, because the recorded
         // state comes from the file's stamp.
         r[vp("f")] = metadata(f.stamp_state("f"));
       },
       rewrite_same,
       {StaleDependency::Kind::State}},
      {"content read, rewritten with other bytes",
       [](Fixture&, vfs::ReadDependencies& r, vfs::WriteBases&) {
         r[vp("f")] = content("same bytes");
       },
       [](const TempDir& t) { t.write("f", "other bytes"); },
       {StaleDependency::Kind::Content}},
      {"metadata and content, both changed: one state conflict",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases&) {
         // Both halves of this dependency are out of date, yet one conflict is expected: a state
         // mismatch stands for the path and the content mismatch is not added to it.
         auto d = metadata(f.stamp_state("f"));
         d.content = vfs::blake3_digest(std::string_view("same bytes"));
         r[vp("f")] = d;
       },
       [](const TempDir& t) { t.write("f", "other bytes"); },
       {StaleDependency::Kind::State}},
      {"observed absent, now present",
       [](Fixture&, vfs::ReadDependencies& r, vfs::WriteBases&) {
         r[vp("new")] = metadata(std::nullopt);
       },
       [](const TempDir& t) { t.write("new", ""); },
       {StaleDependency::Kind::State}},
      {"created file, a node appeared at its path",
       [](Fixture&, vfs::ReadDependencies&, vfs::WriteBases& w) {
         // An empty base means the commit expects to create the path. A directory appearing there
         // conflicts just as a file would.
         w[vp("created")] = std::nullopt;
       },
       [](const TempDir& t) { t.mkdir("created"); },
       {StaleDependency::Kind::State}},
      {"modified file, untouched meanwhile",
       [](Fixture& f, vfs::ReadDependencies&, vfs::WriteBases& w) {
         w[vp("f")] = f.stamp_state("f");
       },
       [](const TempDir&) {},
       {}},
      {"listing, a file added",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases&) {
         r[vp("d")] = listing(f.listing("d"));
       },
       [](const TempDir& t) { t.write("d/added", ""); },
       {StaleDependency::Kind::Listing}},
      {"root listing, only the runtime directory changed",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases&) {
         // The new file lies inside the runtime directory, so activity there must not make a
         // listing of the workspace root stale.
         r[VPath::root()] = listing(f.listing("."));
       },
       [](const TempDir& t) { t.write(".qor-runtime/noise", ""); },
       {}},
      // A changed path's parent, observed as a directory by kind and mode.
      {"parent directory, a sibling added and its modification time moved",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases&) {
         r[vp("d")] = metadata(f.directory_state("d"));
       },
       [](const TempDir& t) {
         t.write("d/sibling", "");
         // The time is set explicitly so that the case does not depend on the clock having moved
         // when the sibling was added.
         set_mtime(t / "d", 2000);
       },
       {}},
      {"parent directory, its mode changed",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases&) {
         // This relies on the directory starting with a mode other than 0700; otherwise the chmod
         // would change nothing and no conflict would appear.
         r[vp("d")] = metadata(f.directory_state("d"));
       },
       [](const TempDir& t) { ::chmod((t / "d").c_str(), 0700); },
       {StaleDependency::Kind::State}},
      {"parent directory replaced by a file, the changed path below it",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases& w) {
         // Four records give three conflicts: d is read as a directory, d/x is both read and
         // written, and d/new stays absent, so it agrees with its empty base.
         r[vp("d")] = metadata(f.directory_state("d"));
         r[vp("d/x")] = metadata(f.stamp_state("d/x"));
         w[vp("d/x")] = f.stamp_state("d/x");
         w[vp("d/new")] = std::nullopt;
       },
       [](const TempDir& t) {
         std::filesystem::remove_all(t / "d");
         t.write("d", "a file now");
       },
       // d as a file; d/x gone (read and write); d/new still absent below the file.
       {StaleDependency::Kind::State, StaleDependency::Kind::State, StaleDependency::Kind::State}},
      {"a file the commit replaces by a directory, its new child absent below it",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases& w) {
         r[vp("f")] = metadata(f.stamp_state("f"));
         w[vp("f")] = f.stamp_state("f");
         // A path below a regular file must count as absent rather than as an error, or a commit
         // could not turn a file into a directory with new children.
         w[vp("f/child")] = std::nullopt;
         w[vp("f/child/deeper")] = std::nullopt;
       },
       [](const TempDir&) {},
       {}},
      // A path below a link names no node, whatever the link points at and however it changes,
      // until a real directory takes the link's place.
      {"observed absent below a link, the link untouched",
       [](Fixture&, vfs::ReadDependencies& r, vfs::WriteBases&) {
         // Following the links would find real nodes here: lib64 leads to lib, which holds
         // site/m.py, and out leads to the host's root. Expecting no conflict therefore shows that
         // links are not followed; nowhere covers a dangling one.
         r[vp("lib64/site")] = metadata(std::nullopt);
         r[vp("lib64/site/m.py")] = metadata(std::nullopt);
         r[vp("out/etc/passwd")] = metadata(std::nullopt);
         r[vp("nowhere/x")] = metadata(std::nullopt);
       },
       [](const TempDir&) {},
       {}},
      {"observed absent below a link, the link retargeted",
       [](Fixture&, vfs::ReadDependencies& r, vfs::WriteBases&) {
         r[vp("lib64/site")] = metadata(std::nullopt);
         r[vp("lib64/site/m.py")] = metadata(std::nullopt);
       },
       [](const TempDir& t) {
         // The new target holds the same names, so a lookup that followed the link would report
         // both paths as present.
         t.write("other/site/m.py", "other");
         std::filesystem::remove(t / "lib64");
         t.symlink("other", "lib64");
       },
       {}},
      {"observed absent below a link, a directory holding the path in the link's place",
       [](Fixture&, vfs::ReadDependencies& r, vfs::WriteBases&) {
         r[vp("lib64/site")] = metadata(std::nullopt);
         r[vp("lib64/site/m.py")] = metadata(std::nullopt);
       },
       [](const TempDir& t) {
         std::filesystem::remove(t / "lib64");
         // With a real directory in place, both recorded absences are wrong: site is now a
         // directory and m.py a file.
         t.write("lib64/site/m.py", "now real");
       },
       {StaleDependency::Kind::State, StaleDependency::Kind::State}},
      {"a link the commit replaces by a directory, its new child absent below it",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases& w) {
         // The link is recorded by its own stamp and is untouched, while the paths below it are
         // absent even though lib/site exists behind it.
         r[vp("lib64")] = metadata(f.stamp_state("lib64"));
         w[vp("lib64")] = f.stamp_state("lib64");
         w[vp("lib64/site")] = std::nullopt;
         w[vp("lib64/site/new")] = std::nullopt;
       },
       [](const TempDir&) {},
       {}},
      {"parent directory replaced by a link to a copy, the changed path below it",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases& w) {
         // The moved copy still holds x, so following the link would hide the loss of d/x. Three
         // conflicts are expected, as when a file takes the directory's place.
         r[vp("d")] = metadata(f.directory_state("d"));
         r[vp("d/x")] = metadata(f.stamp_state("d/x"));
         w[vp("d/x")] = f.stamp_state("d/x");
         w[vp("d/new")] = std::nullopt;
       },
       [](const TempDir& t) { move_behind_link(t, "d"); },
       // d as a link; d/x gone (read and write) below it; d/new still absent.
       {StaleDependency::Kind::State, StaleDependency::Kind::State, StaleDependency::Kind::State}},
      {"read conflicts come before write conflicts",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases& w) {
         // The names are chosen so that sorting by path alone would put a-write first; the
         // expected order has z-read first because it is a read.
         w[vp("a-write")] = std::nullopt;
         r[vp("z-read")] = metadata(std::nullopt);
         (void)f;
       },
       [](const TempDir& t) {
         t.write("a-write", "");
         t.write("z-read", "");
       },
       {StaleDependency::Kind::State, StaleDependency::Kind::State}},
  };
  // The whole table runs under both ways of resolving paths with the same expectations, so the two
  // must agree about links, missing parents and files used as parents.
  for (bool components : testing::kResolutionModes) {
    ResolutionMode mode(components);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " (" + testing::resolution_name(components) + ")");
      // A new workspace for every case keeps one case's change from reaching the next. The paths
      // and the time 500 are what the table's entries count on.
      Fixture f([](const TempDir& t) {
        t.write("f", "same bytes");
        set_mtime(t / "f", 500);
        t.write("d/x", "x");
        t.write("lib/site/m.py", "m");
        t.symlink("lib", "lib64");
        t.symlink("/", "out");
        t.symlink("missing", "nowhere");
      });
      vfs::ReadDependencies reads;
      vfs::WriteBases writes;
      // Must come before the change: the recorded states and listings are read from the live disk,
      // and taken later they would already match it.
      c.before(f, reads, writes);
      c.change(f.dir);
      auto conflicts = revalidate_dependencies(f.cap, reads, writes);
      ASSERT_TRUE(conflicts) << conflicts.error().message();
      std::vector<StaleDependency::Kind> kinds;
      for (const auto& conflict : *conflicts) kinds.push_back(conflict.kind);
      EXPECT_EQ(kinds, c.conflicts);
      // Both kinds are State, so the kinds alone cannot prove the order. The case is found by the
      // start of its name, and renaming it would skip these checks without failing.
      if (c.name.starts_with("read conflicts")) {
        ASSERT_EQ(conflicts->size(), 2u);
        EXPECT_EQ((*conflicts)[0].path.str(), "z-read");
        EXPECT_EQ((*conflicts)[1].path.str(), "a-write");
      }
      // Also selected by name. It checks the details carried by a conflict: the empty expected
      // state is the recorded absence, and the observed one describes the directory that took the
      // link's place.
      if (c.name.starts_with("observed absent below a link, a directory")) {
        ASSERT_EQ(conflicts->size(), 2u);
        EXPECT_EQ((*conflicts)[0].path.str(), "lib64/site");
        EXPECT_EQ((*conflicts)[1].path.str(), "lib64/site/m.py");
        EXPECT_FALSE((*conflicts)[0].expected_state.has_value());
        ASSERT_TRUE((*conflicts)[0].observed_state.has_value());
        EXPECT_EQ((*conflicts)[0].observed_state->kind, vfs::NodeKind::Directory);
      }
    }
  }
}

// There are 201 stale dependencies, and the default limit ends the report at 128. Reads are taken
// in path order, from file1000 to file1127 (1000 + 127), so neither the later reads nor the write
// zzz is reached.
TEST(Revalidation, ConflictsStopAtTheirLimit) {
  Fixture f([](const TempDir&) {});
  vfs::ReadDependencies reads;
  vfs::WriteBases writes;
  for (int i = 0; i < 200; ++i) {
    // Counting from 1000 gives all names four digits, so their text order is also their numeric
    // order.
    std::string name = "file" + std::to_string(1000 + i);
    reads[vp(name)] = metadata(std::nullopt);
    f.dir.write(name, "appeared");
  }
  writes[vp("zzz")] = std::nullopt;
  f.dir.write("zzz", "");
  auto conflicts = revalidate_dependencies(f.cap, reads, writes);
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 128u);
  EXPECT_EQ(conflicts->front().path.str(), "file1000");
  EXPECT_EQ(conflicts->back().path.str(), "file1127");
  EXPECT_EQ(CommitError::stale(*conflicts).message(),
            "commit dependencies are stale (128 conflict(s))");

  // A limit of zero still reports the first conflict.
  f.cap.commit.max_stale_conflicts = 0;
  // Zero must not yield an empty list, since that would look the same as having no conflicts.
  auto one = revalidate_dependencies(f.cap, reads, writes);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

// Reads and writes count together against the limit. Two of each make 4, over the maximum of 3,
// and the message about the count shows that the missing files had not been read yet.
TEST(Revalidation, TooManyDependenciesFailBeforeAnythingIsObserved) {
  CommitLimits limits;
  limits.max_commit_dependencies = 3;
  Fixture f([](const TempDir&) {}, limits);
  vfs::ReadDependencies reads;
  vfs::WriteBases writes;
  reads[vp("gone-a")] = content("x");  // would fail to read if observed
  reads[vp("gone-b")] = content("x");
  writes[vp("c")] = std::nullopt;
  // One write is within the limit and its path is absent as expected, so this call succeeds and
  // shows that the limit is not failing everything.
  ASSERT_TRUE(revalidate_dependencies(f.cap, {}, writes));
  writes[vp("d")] = std::nullopt;
  auto failed = revalidate_dependencies(f.cap, reads, writes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "commit has 4 dependencies; maximum is 3");
}

// A content or listing dependency needs something to read. When the node is gone or of the wrong
// kind, the whole call fails with an error, where a metadata dependency would give a conflict.
TEST(Revalidation, UnobservableDependenciesAreErrors) {
  struct Case {
    std::string name;
    vfs::ReadDependency dependency;
    std::string path;
    std::function<void(const TempDir&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {"content read of a vanished file", content("x"), "f",
       [](const TempDir& t) { std::filesystem::remove(t / "f"); },
       "capture content at f: node disappeared"},
      {"content read of what became a directory", content("x"), "f",
       [](const TempDir& t) {
         std::filesystem::remove(t / "f");
         t.mkdir("f");
       },
       "capture directory content at f: directories have no byte content"},
      {"listing of a vanished directory", listing(vfs::Digest()), "d",
       [](const TempDir& t) { std::filesystem::remove_all(t / "d"); },
       "read directory at d: directory disappeared"},
      {"listing of what became a file", listing(vfs::Digest()), "d",
       [](const TempDir& t) {
         std::filesystem::remove_all(t / "d");
         t.write("d", "");
       },
       "read directory at d: node is not a directory"},
      // A directory moved away and a link to it left in its place: what was below it is gone.
      {"content read of a file whose directory became a link", content("x"), "d/x",
       [](const TempDir& t) { move_behind_link(t, "d"); },
       "capture content at d/x: node disappeared"},
      {"listing of a directory that became a link", listing(vfs::Digest()), "d",
       [](const TempDir& t) { move_behind_link(t, "d"); },
       "read directory at d: node is not a directory"},
      {"listing of a directory below one that became a link", listing(vfs::Digest()), "d/sub",
       [](const TempDir& t) { move_behind_link(t, "d"); },
       "read directory at d/sub: directory disappeared"},
  };
  for (bool components : testing::kResolutionModes) {
    ResolutionMode mode(components);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " (" + testing::resolution_name(components) + ")");
      // This layout suits all the cases; d/sub is there so that a listing can be asked for below a
      // directory that turns into a link.
      Fixture f([](const TempDir& t) {
        t.write("f", "x");
        t.write("d/x", "x");
        t.mkdir("d/sub");
      });
      vfs::ReadDependencies reads;
      reads[vp(c.path)] = c.dependency;
      c.change(f.dir);
      auto result = revalidate_dependencies(f.cap, reads, {});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// Both dependency maps are empty, so the error can come only from checking the pinned runtime
// directory. That check has to run even when there is nothing to compare.
TEST(Revalidation, AReplacedWorkspaceIsRefused) {
  Fixture f([](const TempDir&) {});
  testing::swap_directory(f.dir / ".qor-runtime");
  auto result = revalidate_dependencies(f.cap, {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "verify pinned QOR runtime directory: protected runtime directory identity changed");
}

// Verification stops at the first entry that disagrees and returns an error naming it, unlike
// revalidation, which collects conflicts.
TEST(VerifyCommitDependencies, TheFirstMismatchFails) {
  Fixture f([](const TempDir& t) {
    t.write("kept", "k");
    t.write("target/child", "c");
    t.symlink("target", "linked");
  });
  struct Dependency {
    VPath path;
    std::optional<vfs::NodeState> expected;
  };
  // A path below a file or a link is absent: the tree of a directory the commit replaced by a
  // file or by a link, even one to a directory that holds the same names.
  std::vector<Dependency> holds = {{vp("kept"), f.stamp_state("kept")},
                                   {vp("removed"), {}},
                                   {vp("kept/child"), {}},
                                   {vp("kept/child/deeper"), {}},
                                   {vp("linked"), f.stamp_state("linked")},
                                   {vp("linked/child"), {}},
                                   {vp("linked/child/deeper"), {}}};
  // The first entry holds, the second names a path that does not exist, and the third is wrong
  // too. The message must name created, which shows that entries are checked in order and the walk
  // ends there.
  std::vector<Dependency> fails = {{vp("kept"), f.stamp_state("kept")},
                                   {vp("created"), f.stamp_state("kept")},
                                   {vp("kept"), std::nullopt}};
  // Below a link, a node that was expected is missing, however the link resolves on the host.
  std::vector<Dependency> fails_below_a_link = {
      {vp("linked/child"), f.stamp_state("target/child")}};
  // The stamps above are taken once and serve both modes, since nothing in the loop changes the
  // disk.
  for (bool components : testing::kResolutionModes) {
    SCOPED_TRACE(testing::resolution_name(components));
    ResolutionMode mode(components);
    EXPECT_TRUE(verify_commit_dependencies(f.ws(), holds));
    auto failed = verify_commit_dependencies(f.ws(), fails);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "post-commit verification failed at created");
    const auto* record = failed.error().get<CommitError::VerificationFailed>();
    ASSERT_NE(record, nullptr);
    // An empty observed state says that the node was missing, as opposed to present with a
    // different state.
    EXPECT_FALSE(record->record->observed.has_value());
    auto below = verify_commit_dependencies(f.ws(), fails_below_a_link);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message(), "post-commit verification failed at linked/child");
    // The pointer is reused for the second error and is null if the error is of another kind,
    // hence the assertion before it is dereferenced.
    record = below.error().get<CommitError::VerificationFailed>();
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->record->observed.has_value());
  }
}

}  // namespace
}  // namespace qor::commit
