/*
 * Exercises directory pinning, file opening below a directory handle and error reporting on real
 * files in a scratch directory. Most tests lay out files, links and fifos by path, then reach them
 * by name through a descriptor of the directory that holds them, and compare the error kind or
 * exact text as well as the outcome. The tests of path resolution run twice, once for each setting
 * of a switch that the fixture sets before a test and clears after it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "qor/hostfs/hostfs.hpp"
#include "store/store_fixture.hpp"

namespace qor::hostfs {
namespace {

using store::testing::ScratchDir;
namespace fs = std::filesystem;

// Each row passes through both steps, errno to kind and kind to text, so two errno values may
// share a text, as EPERM and EACCES do. Zero and EDOM stand for values without a kind of their
// own, which must end in the uncategorized text.
TEST(IoErrorKind, MapsErrnoValuesToTheirKindTexts) {
  struct Case {
    int errno_value;
    std::string_view text;
  } cases[] = {
      {ENOENT, "entity not found"},
      {EPERM, "permission denied"},
      {EACCES, "permission denied"},
      {EEXIST, "entity already exists"},
      {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
      {EROFS, "read-only filesystem or storage medium"},
      {ENOSPC, "no storage space"},
      {ENAMETOOLONG, "invalid filename"},
      {ENOSYS, "unsupported"},
      {EOPNOTSUPP, "unsupported"},
      {EXDEV, "cross-device link or rename"},
      {EINPROGRESS, "in progress"},
      {0, "uncategorized error"},
      {EDOM, "uncategorized error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_error_kind_text(io_error_kind(c.errno_value)), c.text) << c.errno_value;
  }
  // No row of the table yields these four texts, so the kinds are named directly.
  EXPECT_EQ(io_error_kind_text(IoErrorKind::InvalidData), "invalid data");
  EXPECT_EQ(io_error_kind_text(IoErrorKind::UnexpectedEof), "unexpected end of file");
  EXPECT_EQ(io_error_kind_text(IoErrorKind::WriteZero), "write zero");
  EXPECT_EQ(io_error_kind_text(IoErrorKind::Other), "other error");
}

TEST(IoError, DisplaysTheSystemMessageWithItsNumberOrTheCheckAlone) {
  // The wording is the C library's message for ENOENT, and the 2 is its Linux value.
  EXPECT_EQ(IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
  // No errno lies behind this error, so the text must carry no "(os error ...)" suffix.
  EXPECT_EQ(IoError::invalid_data(std::string(kNotStableFile)).display(),
            "internal QOR file is not a stable real file");
}

TEST(PinInternalDirectory, CreatesMissingAndKeepsTheModeOfAnExistingDirectory) {
  ScratchDir dir;
  auto root = dir.pin();
  auto created = PinnedDirectory::child(root, "fresh");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(fs::is_directory(dir / "fresh"));
  EXPECT_EQ(created->path(), dir / "fresh");

  ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0700), 0);
  // mkdir's mode is cut down by the umask, while chmod sets the bits exactly. 0710 also differs
  // from 0700, so pinning that reset the directory to owner-only access would show below.
  ASSERT_EQ(::chmod((dir / "kept").c_str(), 0710), 0);
  auto kept = PinnedDirectory::child(root, "kept");
  ASSERT_TRUE(kept);
  struct stat st;
  ASSERT_EQ(::stat((dir / "kept").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and keeps the permission, setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  // The handle really is the directory: a file created through it appears there.
  UniqueFd f(::openat(kept->handle(), "x", O_CREAT | O_WRONLY, 0600));
  EXPECT_TRUE(fs::exists(dir / "kept/x"));
}

TEST(PinInternalDirectory, RefusesLinksAndNonDirectories) {
  ScratchDir dir;
  fs::create_directory(dir / "target");
  // The link leads to a real directory, so its refusal can only come from its being a link.
  fs::create_directory_symlink(dir / "target", dir / "link");
  store::testing::write_file(dir / "file", "x");
  auto root = dir.pin();
  for (const char* name : {"link", "file"}) {
    auto pinned = PinnedDirectory::child(root, name);
    ASSERT_FALSE(pinned) << name;
    EXPECT_EQ(pinned.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(pinned.error().message, kNotRealDirectory);
  }
  // The refusal must leave the link in place, neither removed nor replaced by a new directory.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(OpenStableFile, AcceptsRegularFilesWithOneLinkOnly) {
  ScratchDir dir;
  store::testing::write_file(dir / "file", "content");
  store::testing::write_file(dir / "linked", "content");
  // Both names now share one inode with a link count of 2. The symlink made next adds nothing to
  // the count of "file", which stays at 1 and is accepted.
  fs::create_hard_link(dir / "linked", dir / "hard");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "to-dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto root = dir.pin();

  auto fd = open_stable_file(root.handle(), "file", OpenOptions::read_only());
  ASSERT_TRUE(fd) << fd.error().display();
  // Either name of a file with two links is refused, by name, before any truncation; so is a
  // pinned internal file.
  for (const char* name : {"linked", "hard"}) {
    // Truncation is requested so that the content read back after the loop shows whether the check
    // came first: a truncating open would have emptied the inode behind both names.
    auto linked = open_stable_file(root.handle(), name, {.write = true, .truncate = true});
    ASSERT_FALSE(linked) << name;
    EXPECT_EQ(linked.error().message,
              std::string("internal QOR file ") + name + " has 2 links; it must have exactly one");
    EXPECT_EQ(linked.error().kind, IoErrorKind::InvalidData);
    auto pinned = pin_internal_file(root.handle(), name, O_RDWR);
    ASSERT_FALSE(pinned) << name;
    EXPECT_EQ(pinned.error().message, linked.error().message);
  }
  EXPECT_EQ(store::testing::read_file(dir / "linked"), "content");
  // A fifo opened for reading would block; opened read-write it does not.
  for (const char* name : {"to-file", "to-dir", "sub", "fifo"}) {
    auto fd = open_stable_file(root.handle(), name, {.read = true, .write = true});
    ASSERT_FALSE(fd) << name;
    if (std::string_view(name) == "sub") {
      // A directory cannot even be opened for writing.
      EXPECT_EQ(fd.error().os_error, EISDIR);
    } else {
      // Links get the check's own text here, not the system's message for ELOOP.
      EXPECT_EQ(fd.error().message, kNotStableFile) << name;
      EXPECT_EQ(fd.error().kind, IoErrorKind::InvalidData) << name;
    }
  }
  // The system lets a directory be opened read-only, so this time the refusal comes from the
  // stable-file check and not from EISDIR.
  auto dir_read = open_stable_file(root.handle(), "sub", OpenOptions::read_only());
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().message, kNotStableFile);
}

TEST(OpenStableFile, CreateExclusiveOnAnExistingNameIsAlreadyExists) {
  ScratchDir dir;
  store::testing::write_file(dir / "file", "x");
  // The link's target does not exist. An exclusive create must count the link itself as the
  // existing name; following it would create "nowhere", which is checked after the loop.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto root = dir.pin();
  for (const char* name : {"file", "dangling"}) {
    auto fd = open_stable_file(root.handle(), name, {.write = true, .create_exclusive = true});
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(fd.error().kind, IoErrorKind::AlreadyExists) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  auto fresh = open_stable_file(root.handle(), "new", {.write = true, .create_exclusive = true});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fs::is_regular_file(dir / "new"));
}

// Runs each test under one way of resolving paths: true forces the walk component by component,
// false leaves it unforced.
class OpenBeneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_component_resolution(GetParam()); }
  // Clears the switch even after a failed assertion, so that later tests in the process do not
  // inherit the forced walk.
  void TearDown() override { force_component_resolution(false); }
};

TEST_P(OpenBeneath, NeverLeavesTheDirectoryOrFollowsALink) {
  ScratchDir dir;
  fs::create_directories(dir / "inner/deep");
  store::testing::write_file(dir / "outside", "x");
  store::testing::write_file(dir / "inner/deep/file", "x");
  // The link stays inside "inner", so refusing it shows that links are rejected as such, not
  // merely when they lead out.
  fs::create_directory_symlink(dir / "inner/deep", dir / "inner/hop");
  int inner_fd = ::open((dir / "inner").c_str(), O_RDONLY | O_DIRECTORY);
  UniqueFd inner(inner_fd);

  EXPECT_TRUE(open_beneath(inner.get(), "deep/file", O_RDONLY));
  EXPECT_FALSE(open_beneath(inner.get(), "../outside", O_RDONLY));
  // Plain openat ignores its directory handle when given an absolute path, so this form needs its
  // own refusal.
  EXPECT_FALSE(open_beneath(inner.get(), (dir / "outside"), O_RDONLY));
  EXPECT_FALSE(open_beneath(inner.get(), "hop/file", O_RDONLY));
  EXPECT_FALSE(open_beneath(inner.get(), "hop", O_RDONLY | O_DIRECTORY));
  // A directory open that carries a mode is not mistaken for an O_TMPFILE creation.
  EXPECT_TRUE(open_beneath(inner.get(), "deep", O_RDONLY | O_DIRECTORY, 0755));
  // The stable-file checks hold on either resolution path.
  fs::create_symlink(dir / "inner/deep/file", dir / "inner/link");
  auto linked = open_stable_file(inner.get(), "link", OpenOptions::read_only());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, kNotStableFile);
  EXPECT_TRUE(open_stable_file(inner.get(), "deep/file", OpenOptions::read_only()));
}

// The observation of a node: a name below a file or a link is no node, just as a missing one;
// the raw lstat keeps telling the three apart, and a failure to look stays a failure.
TEST_P(OpenBeneath, AStatBelowAFileOrALinkFindsNoNode) {
  ScratchDir dir;
  fs::create_directories(dir / "real/deep");
  store::testing::write_file(dir / "real/deep/file", "x");
  store::testing::write_file(dir / "plain", "x");
  fs::create_directory_symlink("real", dir / "hop");
  // If followed, this link would lead the lookup of "root_hop/etc/passwd" out to the host's root.
  fs::create_directory_symlink("/", dir / "root_hop");
  fs::create_symlink("plain", dir / "file_hop");
  fs::create_symlink("nowhere", dir / "dangling");
  UniqueFd root(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name :
       {"missing", "real/missing", "missing/x", "plain/x", "plain/x/y", "hop/deep", "hop/deep/file",
        "root_hop/etc/passwd", "file_hop/x", "dangling/x"}) {
    auto st = stat_beneath_if_present(root.get(), name);
    // Two layers are checked: the call itself succeeds, and the optional inside it is empty.
    ASSERT_TRUE(st) << name << ": " << st.error().message;
    EXPECT_FALSE(st->has_value()) << name;
  }
  // A link as the last component is itself the node, so even a dangling one is found.
  for (const char* name : {"hop", "real/deep/file", "dangling"}) {
    auto st = stat_beneath_if_present(root.get(), name);
    ASSERT_TRUE(st && st->has_value()) << name;
  }
  EXPECT_TRUE(S_ISLNK((*stat_beneath_if_present(root.get(), "hop"))->st_mode));
  // The raw call reports the same kind of path as an error, which names_no_directory must
  // recognize.
  auto below_link = stat_beneath(root.get(), "hop/deep");
  ASSERT_FALSE(below_link);
  EXPECT_TRUE(names_no_directory(below_link.error())) << below_link.error().message;
  // 300 bytes exceed Linux's limit of 255 for one name. "real" exists, so the lookup gets as far
  // as the long name and must report the failure instead of an absent node.
  std::string long_name(300, 'n');
  auto too_long = stat_beneath_if_present(root.get(), "real/" + long_name + "/x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().os_error, ENAMETOOLONG);
}

// The parameter picks the suffix of the test name: false gives "Openat2", true gives
// "PerComponent".
INSTANTIATE_TEST_SUITE_P(Resolution, OpenBeneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PerComponent" : "Openat2"; });

TEST(SyncDirectory, FlushesAnOpenDirectoryAndReportsABadHandle) {
  ScratchDir dir;
  auto root = dir.pin();
  EXPECT_TRUE(sync_directory(root.handle()));
  // -1 is never an open descriptor, so the system answers EBADF.
  auto bad = sync_directory(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().os_error, EBADF);
}

TEST(SameDirectoryIdentity, MatchesOnlyTheSameDeviceAndInode) {
  ScratchDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // The identity is taken from "a" beforehand and compared with what each path names now. "b"
  // exists at the same time, so it must have another inode, and a missing path counts as a
  // mismatch.
  EXPECT_TRUE(same_directory_identity(st.st_dev, st.st_ino, dir / "a"));
  EXPECT_FALSE(same_directory_identity(st.st_dev, st.st_ino, dir / "b"));
  EXPECT_FALSE(same_directory_identity(st.st_dev, st.st_ino, dir / "missing"));
}

TEST(TrustedDirectoryErrors, NameThePathAndTheCheck) {
  EXPECT_EQ(not_real_directory_error("/d").message(),
            "verify trusted data directory at /d: internal QOR path is not a real directory");
  EXPECT_EQ(directory_changed_error("/d").message(),
            "verify trusted data directory at /d: internal QOR directory changed while it was "
            "being pinned");
}

}  // namespace
}  // namespace qor::hostfs
