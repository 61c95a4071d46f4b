// What a staged node takes over from the workspace: the owner, group and extended attributes of
// the file it replaces, the group of a set-group-id parent; the modes the plan gives written
// files and created directories; and an attribute that cannot be copied failing the staging, and
// the commit with it, before any change.

#include "qor/commit/metadata.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commit/commit_world.hpp"
#include "commit/support/temp_dir.hpp"
#include "qor/commit/stage.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace qor::commit {
namespace {

using testing::TempDir;
using vfs::NodeContent;
using vfs::NodeKind;
using vfs::NodeState;
using vfs::VPath;
using K = CommitOperationKind;

// The parse result is dereferenced unchecked, so pass valid paths only.
VPath P(std::string_view text) { return *VPath::parse(text); }

// Serves as a foreign owner and group. Tests that set both use kOtherId + 1 for the group, so that
// swapping the two would show.
constexpr uid_t kOtherId = 1234;

hostfs::UniqueFd open_dir(const std::string& path) {
  return hostfs::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Returns the value, or the error text in angle brackets, so an empty attribute ("") differs from
// a missing one ("<No data available>"). Values over 256 bytes come back as an error text. The
// call does not follow a symbolic link at the end of the path.
std::string xattr(const std::string& path, const char* name) {
  std::string value(256, '\0');
  ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return "<" + std::string(std::strerror(errno)) + ">";
  value.resize(static_cast<std::size_t>(n));
  return value;
}

bool set_xattr(const std::string& path, const char* name, std::string_view value) {
  return ::lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// ASSERT cannot be used in a function that returns a value, so a failed lstat is recorded as a
// test failure and the zeroed struct is returned.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << path;
  return st;
}

// A file capability granting CAP_NET_BIND_SERVICE (version 2, little-endian words).
std::string file_capability() {
  std::uint32_t words[5] = {0x02000000u, 1u << 10, 0, 0, 0};
  // The length is explicit because the 20 bytes contain NULs. The words are copied in memory
  // order, which gives the little-endian form on a little-endian host.
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// Holds a workspace "w" and a staging directory side by side, each with an open descriptor. A
// staged node is named after the last number of its operation, padded to eight digits: number 1
// becomes stage/00000001, and a symbolic link numbered 5 becomes 00000005.link.
struct Stage : ::testing::Test {
  TempDir tmp;
  vfs::testing::MemoryBlobStore blobs;
  hostfs::UniqueFd root, stage;

  void SetUp() override {
    ::umask(022);
    tmp.mkdir("w");
    tmp.mkdir("stage");
    root = open_dir(tmp / "w");
    stage = open_dir(tmp / "stage");
    tmp.write("w/probe", "");
    // Probes with a real attribute first; a skip in SetUp keeps the test body from running on a
    // file system that would fail it for unrelated reasons.
    if (!set_xattr(tmp / "w/probe", "user.probe", "1")) {
      GTEST_SKIP() << "the temporary file system takes no user attributes";
    }
  }

  // Stores the bytes in the blob store and returns a state with their digest, so staging can find
  // the content by that digest.
  NodeState blob_state(NodeKind kind, std::string_view bytes, std::uint32_t mode) {
    auto digest = blobs.write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return NodeState{kind, bytes.size(), mode, NodeContent::blob(*digest)};
  }
  // The write precondition of an existing workspace file, as an unread file records it.
  NodeState stamp_of(std::string_view path) {
    // The first dereference takes the result, the second the stamp inside it. Neither is checked,
    // so the file must exist.
    auto s = **read_file_stamp(root.get(), P(path));
    return NodeState{s.kind, s.size, s.mode, NodeContent::stamp(s)};
  }
  CommitResult<void> stage_ops(const std::vector<CommitOperation>& ops) {
    return stage_commit_content(blobs, "/blobs", ops, stage.get(), root.get());
  }
};

TEST_F(Stage, AReplacedFileHandsOnItsOwnerGroupAndAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  tmp.write("w/f", "old");
  // Owner 1234 and group 1235 differ from each other and from root, which runs the test.
  ASSERT_EQ(::chown((tmp / "w/f").c_str(), kOtherId, kOtherId + 1), 0);
  ASSERT_TRUE(set_xattr(tmp / "w/f", "user.tag", "keep"));
  // The value has a NUL in the middle, so a copy that treated it as a C string would stop after
  // "bin".
  ASSERT_TRUE(set_xattr(tmp / "w/f", "trusted.note", std::string("bin\0ary", 7)));
  ASSERT_TRUE(set_xattr(tmp / "w/f", "user.empty", ""));
  // Quarantine and install share the path "f", which makes this a replacement. Owner, group and
  // attributes come from the old file, but the mode 0640 comes from the plan.
  std::vector<CommitOperation> ops{
      {K::Quarantine, P("f"), stamp_of("f"), 0},
      {K::InstallFile, P("f"), blob_state(NodeKind::File, "new content", 0640), 1},
  };
  ASSERT_TRUE(stage_ops(ops));
  struct stat st = lstat_of(tmp / "stage/00000001");
  EXPECT_EQ(st.st_uid, kOtherId);
  EXPECT_EQ(st.st_gid, kOtherId + 1);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(xattr(tmp / "stage/00000001", "user.tag"), "keep");
  EXPECT_EQ(xattr(tmp / "stage/00000001", "trusted.note"), std::string("bin\0ary", 7));
  // A lost attribute would read as "<No data available>", so the empty string proves that it was
  // copied with its empty value.
  EXPECT_EQ(xattr(tmp / "stage/00000001", "user.empty"), "");
  EXPECT_EQ(tmp.read("w/f"), "old");  // staging changes nothing in the workspace
}

TEST_F(Stage, WrittenContentDropsFileCapabilitiesAModeChangeKeepsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "file capabilities need root";
  tmp.write("w/written", "old");
  tmp.write("w/chmodded", "same");
  for (const char* name : {"w/written", "w/chmodded"}) {
    if (!set_xattr(tmp / name, "security.capability", file_capability())) {
      GTEST_SKIP() << "the temporary file system takes no file capabilities";
    }
    ASSERT_TRUE(set_xattr(tmp / name, "user.tag", "keep"));
  }
  // Both states of "chmodded" carry the digest of the same four bytes and differ in mode alone,
  // 0644 against 0755. "written" has a stamp as its old state and new bytes as its new one.
  NodeState same = blob_state(NodeKind::File, "same", 0644);
  std::vector<CommitOperation> ops{
      {K::Quarantine, P("chmodded"), same, 0},
      {K::Quarantine, P("written"), stamp_of("written"), 1},
      {K::InstallFile, P("chmodded"), blob_state(NodeKind::File, "same", 0755), 2},
      {K::InstallFile, P("written"), blob_state(NodeKind::File, "new", 0755), 3},
  };
  ASSERT_TRUE(stage_ops(ops));
  EXPECT_EQ(xattr(tmp / "stage/00000002", "security.capability"), file_capability());
  // New content must not inherit privileges granted to the old content. The ordinary attribute
  // checked next survives, so it is the capability that is dropped, not the whole set.
  EXPECT_EQ(xattr(tmp / "stage/00000003", "security.capability"), "<No data available>");
  EXPECT_EQ(xattr(tmp / "stage/00000003", "user.tag"), "keep");
}

TEST_F(Stage, NewNodesTakeTheGroupOfASetGroupIdParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "a foreign group needs root";
  tmp.mkdir("w/sg");
  tmp.mkdir("w/plain");
  ASSERT_EQ(::chown((tmp / "w/sg").c_str(), 0, kOtherId), 0);
  ASSERT_EQ(::chmod((tmp / "w/sg").c_str(), 02775), 0);
  // This directory has the foreign group but no set-group-id bit, so a file made in it must not
  // take that group.
  ASSERT_EQ(::chown((tmp / "w/plain").c_str(), 0, kOtherId), 0);
  // Directories in this state do not exist yet while files are staged, so the group of a file
  // below them has to be worked out from the plan.
  NodeState new_sg{NodeKind::Directory, 0, 02755, NodeContent::none()};
  NodeState new_plain{NodeKind::Directory, 0, 0755, NodeContent::none()};
  // For sg/d/e/f the group passes from sg on disk through the planned d and e, which both have the
  // bit. sg/p is planned as 0755 without it, which ends the chain, so sg/p/f gets the process's
  // own group.
  std::vector<CommitOperation> ops{
      {K::CreateDirectory, P("sg/d"), new_sg, 0},
      {K::CreateDirectory, P("sg/d/e"), new_sg, 0},
      {K::CreateDirectory, P("sg/p"), new_plain, 0},
      {K::InstallFile, P("sg/f"), blob_state(NodeKind::File, "1", 0644), 1},
      {K::InstallFile, P("sg/d/e/f"), blob_state(NodeKind::File, "2", 0644), 2},
      {K::InstallFile, P("sg/p/f"), blob_state(NodeKind::File, "3", 0644), 3},
      {K::InstallFile, P("plain/f"), blob_state(NodeKind::File, "4", 0644), 4},
      {K::InstallSymlink, P("sg/l"), blob_state(NodeKind::Symlink, "f", 0777), 5},
  };
  ASSERT_TRUE(stage_ops(ops));
  EXPECT_EQ(lstat_of(tmp / "stage/00000001").st_gid, kOtherId);
  EXPECT_EQ(lstat_of(tmp / "stage/00000002").st_gid, kOtherId);     // through two new set-gid dirs
  EXPECT_EQ(lstat_of(tmp / "stage/00000003").st_gid, ::getegid());  // below a plain new dir
  EXPECT_EQ(lstat_of(tmp / "stage/00000004").st_gid, ::getegid());  // a plain existing dir
  // lstat reads the link itself, so this is the group of the staged link and not of a target.
  EXPECT_EQ(lstat_of(tmp / "stage/00000005.link").st_gid, kOtherId);
}

// A parent swapped for a symbolic link after the preview is the revalidation's to name: staging
// takes nothing through it and does not fail.
TEST_F(Stage, NothingIsReadThroughASwappedParent) {
  tmp.write("w/real/e/x", "old");
  ASSERT_TRUE(set_xattr(tmp / "w/real/e/x", "user.tag", "outside"));
  // The stamp is taken by the real path before the link exists. The precondition therefore fits
  // the file that the link leads to, and the link in the path is the one thing out of place.
  NodeState old = stamp_of("real/e/x");
  // From here an ordinary lookup of d/e/x would reach the tagged file under "real".
  tmp.symlink("real", "w/d");
  std::vector<CommitOperation> ops{
      {K::Quarantine, P("d/e/x"), old, 0},
      {K::InstallFile, P("d/e/new"), blob_state(NodeKind::File, "1", 0644), 1},
      {K::InstallFile, P("d/e/x"), blob_state(NodeKind::File, "2", 0644), 2},
  };
  auto staged = stage_ops(ops);
  ASSERT_TRUE(staged) << staged.error().message();
  // Operation 2 replaces d/e/x; had staging followed the link, the tag "outside" would be here.
  EXPECT_EQ(xattr(tmp / "stage/00000002", "user.tag"), "<No data available>");
}

// Fails the chosen attribute call with EOPNOTSUPP, as a file system without that namespace does.
struct AttributeFault : hostfs::Syscalls {
  // Left empty it matches no attribute name, so set calls go through to the real implementation.
  std::string fail_set;  // name whose set fails
  bool fail_list = false;
  hostfs::IoResult<void> set_xattr(int fd, std::string_view name,
                                   std::span<const std::uint8_t> value) override {
    if (name == fail_set) return std::unexpected(hostfs::IoError::from_errno(EOPNOTSUPP));
    return Syscalls::set_xattr(fd, name, value);
  }
  hostfs::IoResult<std::size_t> list_xattrs(int fd, std::span<char> names) override {
    if (fail_list) return std::unexpected(hostfs::IoError::from_errno(EIO));
    return Syscalls::list_xattrs(fd, names);
  }
};

TEST_F(Stage, AnAttributeThatCannotBeCopiedFailsNamingFileAndAttribute) {
  tmp.write("w/d/f", "old");
  ASSERT_TRUE(set_xattr(tmp / "w/d/f", "user.a", "1"));
  // The second attribute is the one made to fail, so the message has to name the attribute that
  // failed and not merely the first in the file.
  ASSERT_TRUE(set_xattr(tmp / "w/d/f", "user.b", "2"));
  std::vector<CommitOperation> ops{
      {K::Quarantine, P("d/f"), stamp_of("d/f"), 0},
      {K::InstallFile, P("d/f"), blob_state(NodeKind::File, "new", 0644), 1},
  };
  struct Row {
    std::string fail_set;
    bool fail_list;
    std::string message;
  };
  for (const Row& row : std::vector<Row>{
           {"user.b", false,
            "copy extended attribute user.b at d/f: Operation not supported (os error 95)"},
           {"", true, "list extended attributes at d/f: Input/output error (os error 5)"},
       }) {
    AttributeFault fault;
    fault.fail_set = row.fail_set;
    fault.fail_list = row.fail_list;
    // Each row starts with an empty staging directory, free of leftovers from the row before. It
    // must also be reopened, since the old descriptor would still refer to the removed directory.
    std::filesystem::remove_all(tmp / "stage");
    tmp.mkdir("stage");
    stage = open_dir(tmp / "stage");
    // Installed after the directory is rebuilt and removed at the end of the iteration. The fault
    // is declared earlier and so outlives its installation.
    hostfs::ScopedSyscalls installed(fault);
    auto staged = stage_ops(ops);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), row.message);
  }
}

TEST(CommitMetadata, TheDriverFailsAnUncopyableAttributeBeforeAnyChange) {
  testing::CommitWorld world(testing::scratch_base());
  // The test relies on old.txt carrying a user attribute; without one there would be nothing to
  // copy and the fault would not trigger.
  if (testing::xattr_text(world.w + "/old.txt").empty()) {
    GTEST_SKIP() << "the scratch file system takes no user attributes";
  }
  AttributeFault fault;
  fault.fail_set = "user.qor-tag";
  {
    // The inner scope takes the fault away before the workspace is inspected below.
    hostfs::ScopedSyscalls installed(fault);
    auto report = world.commit();
    ASSERT_FALSE(report.result);
    EXPECT_EQ(report.result.error().message(),
              "copy extended attribute user.qor-tag at old.txt: Operation not supported (os error "
              "95)");
  }
  // The failure is recorded in the transaction's state, while the workspace tree equals the one
  // before the commit and nothing is left in the runtime directory.
  EXPECT_EQ(world.state(), store::TransactionState::Failed);
  EXPECT_EQ(testing::tree_of(world.w), world.before);
  EXPECT_TRUE(world.runtime_leftovers().empty());
}

TEST(CommitMetadata, ACommitKeepsTheReplacedFilesAttribute) {
  testing::CommitWorld world(testing::scratch_base());
  // The same kind of world as in the test above, but without the fault, so the commit succeeds.
  auto report = world.commit();
  ASSERT_TRUE(report.result) << report.result.error().message();
  EXPECT_EQ(testing::tree_of(world.w), world.after);
}

// The modes the plan installs: written content loses the set-id bits, a mode change alone keeps
// them; a directory created in a set-group-id parent (observed, or created by the same commit)
// inherits the bit. The dependencies expect the same modes.
TEST(CommitMetadata, PlannedModesFollowTheKernelsRules) {
  // Hashes a single letter, so equal letters mean equal content and different letters changed
  // content.
  auto digest = [](char fill) { return vfs::blake3_digest(std::string_view(&fill, 1)); };
  auto file = [&](char fill, std::uint32_t mode) {
    return NodeState{NodeKind::File, 3, mode, NodeContent::blob(digest(fill))};
  };
  auto dir = [](std::uint32_t mode) { return NodeState{NodeKind::Directory, 0, mode, {}}; };
  using vfs::CanonicalChange;
  using vfs::ChangeKind;
  vfs::CanonicalDiff diff;
  // "chmod" has the letter 'a' on both sides, so its content is unchanged and 04755 stays. "tool"
  // goes from 'c' to 'd' and drops to 0755, although its planned mode equals the old one. "new" is
  // written content too, so 06755 becomes 0755.
  diff.changes = {
      {P("chmod"), ChangeKind::MetadataChange, file('a', 0755), file('a', 04755)},
      {P("new"), ChangeKind::Create, std::nullopt, file('b', 06755)},
      {P("plain"), ChangeKind::Create, std::nullopt, dir(0755)},
      {P("sg/a"), ChangeKind::Create, std::nullopt, dir(0755)},
      {P("sg/a/b"), ChangeKind::Create, std::nullopt, dir(0700)},
      {P("tool"), ChangeKind::Modify, file('c', 04755), file('d', 04755)},
  };
  vfs::WriteBases writes;
  // Each write base is the state before the change; for created paths it is empty.
  for (const CanonicalChange& c : diff.changes) writes[c.path] = c.before;
  vfs::ReadDependencies reads;
  reads[P(".")] = vfs::ReadDependency{true, dir(0755), std::nullopt, std::nullopt};
  // sg is not part of the diff, so its bit is known from this read alone. It turns sg/a from 0755
  // into 02755, and that new bit in turn makes sg/a/b 02700 instead of 0700.
  reads[P("sg")] = vfs::ReadDependency{true, dir(02775), std::nullopt, std::nullopt};
  vfs::TransactionBinding binding;
  auto plan = CommitPlan::build(diff, writes, reads, binding, 100, 100);
  ASSERT_TRUE(plan) << plan.error().message();
  std::map<std::string, std::uint32_t> installed, expected;
  for (const CommitOperation& op : plan->operations) {
    // Quarantine operations carry the old state, such as 04755 for "tool", and would mix replaced
    // modes into the map of installed ones.
    if (op.kind != K::Quarantine) installed[op.path.str()] = op.state.mode;
  }
  for (const CommitDependency& d : plan->dependencies) expected[d.path.str()] = d.expected->mode;
  std::map<std::string, std::uint32_t> want{{"chmod", 04755}, {"new", 0755},     {"plain", 0755},
                                            {"sg/a", 02755},  {"sg/a/b", 02700}, {"tool", 0755}};
  EXPECT_EQ(installed, want);
  // The dependencies must match the adjusted modes and not those in the diff. The maps are
  // compared whole, so a dependency on any further path, such as sg, would fail as well.
  EXPECT_EQ(expected, want);
}

}  // namespace
}  // namespace qor::commit
