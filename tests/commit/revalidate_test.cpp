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

#include "commit/support/temp_dir.hpp"
#include "qor/commit/capture.hpp"
#include "qor/commit/stamps.hpp"

namespace qor::commit {
namespace {

using testing::TempDir;
using vfs::VPath;

VPath vp(std::string_view text) { return *VPath::parse(text); }

// Sets a file's modification time, so that a rewrite is visible in its stamp whatever the clock's
// resolution.
void set_mtime(const std::string& path, long seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

struct Fixture {
  TempDir dir;
  WorkspaceCapability cap;

  explicit Fixture(const std::function<void(const TempDir&)>& layout, CommitLimits limits = {})
      : cap(open(dir, layout, limits)) {}

  static WorkspaceCapability open(const TempDir& dir,
                                  const std::function<void(const TempDir&)>& layout,
                                  CommitLimits limits) {
    layout(dir);
    auto dirs = open_runtime_directory(dir.path());
    if (!dirs) throw std::runtime_error(dirs.error().message());
    return WorkspaceCapability{*dirs, nullptr, {}, limits};
  }
  int ws() const { return cap.directories.workspace.handle(); }
  vfs::NodeState stamp_state(const std::string& path) const {
    return uncaptured_state(**read_file_stamp(ws(), vp(path)));
  }
  vfs::NodeState directory_state(const std::string& path) const {
    vfs::NodeState s = stamp_state(path);
    return vfs::NodeState{s.kind, 0, s.mode, vfs::NodeContent::none()};
  }
  vfs::Digest listing(const std::string& path) const {
    return *live_listing_digest(ws(), vp(path), 1000);
  }
};

vfs::ReadDependency metadata(std::optional<vfs::NodeState> state) {
  vfs::ReadDependency d;
  d.metadata_recorded = true;
  d.metadata = std::move(state);
  return d;
}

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

TEST(Revalidation, EachKindOfDependency) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, vfs::ReadDependencies&, vfs::WriteBases&)> before;
    std::function<void(const TempDir&)> change;
    std::vector<StaleDependency::Kind> conflicts;  // kinds, in order
  };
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
         set_mtime(t / "d", 2000);
       },
       {}},
      {"parent directory, its mode changed",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases&) {
         r[vp("d")] = metadata(f.directory_state("d"));
       },
       [](const TempDir& t) { ::chmod((t / "d").c_str(), 0700); },
       {StaleDependency::Kind::State}},
      {"parent directory replaced by a file, the changed path below it",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases& w) {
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
         w[vp("f/child")] = std::nullopt;
         w[vp("f/child/deeper")] = std::nullopt;
       },
       [](const TempDir&) {},
       {}},
      {"read conflicts come before write conflicts",
       [](Fixture& f, vfs::ReadDependencies& r, vfs::WriteBases& w) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([](const TempDir& t) {
      t.write("f", "same bytes");
      set_mtime(t / "f", 500);
      t.write("d/x", "x");
    });
    vfs::ReadDependencies reads;
    vfs::WriteBases writes;
    c.before(f, reads, writes);
    c.change(f.dir);
    auto conflicts = revalidate_dependencies(f.cap, reads, writes);
    ASSERT_TRUE(conflicts) << conflicts.error().message();
    std::vector<StaleDependency::Kind> kinds;
    for (const auto& conflict : *conflicts) kinds.push_back(conflict.kind);
    EXPECT_EQ(kinds, c.conflicts);
    if (c.name.starts_with("read conflicts")) {
      ASSERT_EQ(conflicts->size(), 2u);
      EXPECT_EQ((*conflicts)[0].path.str(), "z-read");
      EXPECT_EQ((*conflicts)[1].path.str(), "a-write");
    }
  }
}

TEST(Revalidation, ConflictsStopAtTheirLimit) {
  Fixture f([](const TempDir&) {});
  vfs::ReadDependencies reads;
  vfs::WriteBases writes;
  for (int i = 0; i < 200; ++i) {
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
  auto one = revalidate_dependencies(f.cap, reads, writes);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST(Revalidation, TooManyDependenciesFailBeforeAnythingIsObserved) {
  CommitLimits limits;
  limits.max_commit_dependencies = 3;
  Fixture f([](const TempDir&) {}, limits);
  vfs::ReadDependencies reads;
  vfs::WriteBases writes;
  reads[vp("gone-a")] = content("x");  // would fail to read if observed
  reads[vp("gone-b")] = content("x");
  writes[vp("c")] = std::nullopt;
  ASSERT_TRUE(revalidate_dependencies(f.cap, {}, writes));
  writes[vp("d")] = std::nullopt;
  auto failed = revalidate_dependencies(f.cap, reads, writes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "commit has 4 dependencies; maximum is 3");
}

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([](const TempDir& t) {
      t.write("f", "x");
      t.write("d/x", "x");
    });
    vfs::ReadDependencies reads;
    reads[vp(c.path)] = c.dependency;
    c.change(f.dir);
    auto result = revalidate_dependencies(f.cap, reads, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(Revalidation, AReplacedWorkspaceIsRefused) {
  Fixture f([](const TempDir&) {});
  testing::swap_directory(f.dir / ".qor-runtime");
  auto result = revalidate_dependencies(f.cap, {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "verify pinned QOR runtime directory: protected runtime directory identity changed");
}

TEST(VerifyCommitDependencies, TheFirstMismatchFails) {
  Fixture f([](const TempDir& t) { t.write("kept", "k"); });
  struct Dependency {
    VPath path;
    std::optional<vfs::NodeState> expected;
  };
  // A path below a file is absent: the tree of a directory the commit replaced by a file.
  std::vector<Dependency> holds = {{vp("kept"), f.stamp_state("kept")},
                                   {vp("removed"), {}},
                                   {vp("kept/child"), {}},
                                   {vp("kept/child/deeper"), {}}};
  EXPECT_TRUE(verify_commit_dependencies(f.ws(), holds));
  std::vector<Dependency> fails = {{vp("kept"), f.stamp_state("kept")},
                                   {vp("created"), f.stamp_state("kept")},
                                   {vp("kept"), std::nullopt}};
  auto failed = verify_commit_dependencies(f.ws(), fails);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "post-commit verification failed at created");
  const auto* record = failed.error().get<CommitError::VerificationFailed>();
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->record->observed.has_value());
}

}  // namespace
}  // namespace qor::commit
