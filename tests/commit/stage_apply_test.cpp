// Staging of install content, and the five plan operations applied beneath a pinned parent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commit/support/temp_dir.hpp"
#include "qor/commit/apply.hpp"
#include "qor/commit/markers.hpp"
#include "qor/commit/stage.hpp"
#include "qor/commit/stamps.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace qor::commit {
namespace {

using testing::TempDir;
using vfs::NodeContent;
using vfs::NodeKind;
using vfs::NodeState;
using vfs::VPath;

// Dereferences the parse result without a check, so it is meant for text already known to be a
// valid path.
VPath P(std::string_view text) { return *VPath::parse(text); }

// O_DIRECTORY makes the open fail on anything that is not a directory.
hostfs::UniqueFd open_dir(const std::string& path) {
  return hostfs::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Workspace, stage and quarantine are siblings in one temporary directory, which keeps them on one
// filesystem, as hard links and renames between them require. The temporary directory is declared
// first and so destroyed last, after the descriptors into it.
struct Fixture : ::testing::Test {
  TempDir tmp;
  vfs::testing::MemoryBlobStore blobs;
  hostfs::UniqueFd root, stage, quarantine;
  vfs::TransactionId id = vfs::blake3_digest(std::string_view("tx"));

  void SetUp() override {
    // The directories must exist before they are opened, as the descriptors are what staging and
    // applying work through.
    tmp.mkdir("w");
    tmp.mkdir("stage");
    tmp.mkdir("quarantine");
    root = open_dir(tmp / "w");
    stage = open_dir(tmp / "stage");
    quarantine = open_dir(tmp / "quarantine");
  }

  // Stores the bytes first, so the returned operation refers to a blob that exists and whose size
  // matches. For a symlink the bytes are the target text, and the mode argument is ignored in
  // favour of 0777.
  CommitOperation install(CommitOperationKind kind, std::string_view path, std::string bytes,
                          std::uint32_t slot, std::uint32_t mode = 0644) {
    auto digest = blobs.write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // Any kind other than InstallFile is treated as a symlink, so only the two install kinds
    // should be passed in.
    NodeKind node = kind == CommitOperationKind::InstallFile ? NodeKind::File : NodeKind::Symlink;
    return {kind, P(path),
            NodeState{node, bytes.size(), node == NodeKind::File ? mode : 0777,
                      NodeContent::blob(*digest)},
            slot};
  }

  std::vector<std::string> stage_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "stage")) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Reads the stage descriptor at each call, so a test that replaces the stage directory must also
  // reopen it.
  CommitResult<void> stage_ops(const std::vector<CommitOperation>& ops) {
    return stage_commit_content(blobs, "/blobs", ops, stage.get(), root.get());
  }
};

TEST_F(Fixture, SlotNamesAreEightLowercaseHexDigits) {
  EXPECT_EQ(slot_name(3), "00000003");
  // 26 is 1a in hex and is padded to eight digits. The largest 32-bit slot fills all eight, so
  // names keep one width.
  EXPECT_EQ(slot_name(26), "0000001a");
  EXPECT_EQ(slot_name(0xffffffffu), "ffffffff");
  EXPECT_EQ(staged_link_name(10), "0000000a.link");
}

TEST_F(Fixture, StagingWritesContentLinksAndExactModes) {
  ::umask(077);
  std::vector<CommitOperation> ops{
      install(CommitOperationKind::InstallFile, "a.txt", "hello", 2, 0755),
      install(CommitOperationKind::InstallSymlink, "l", "x\\y", 3),
      {CommitOperationKind::CreateDirectory, P("d"), NodeState{NodeKind::Directory, 0, 0700, {}},
       0},
  };
  ::umask(022);
  ASSERT_TRUE(stage_ops(ops));
  // A file takes one entry, named by its slot. A symlink takes two: its content as 00000003 and
  // the ready-made link beside it. Creating a directory stages nothing.
  EXPECT_EQ(stage_entries(), (std::vector<std::string>{"00000002", "00000003", "00000003.link"}));
  EXPECT_EQ(tmp.read("stage/00000002"), "hello");
  struct stat st {};
  ASSERT_EQ(::lstat((tmp / "stage/00000002").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The stored target is x\y with a backslash, and the staged link carries the portable form with
  // a slash.
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "stage/00000003.link").string(), "x/y");
  auto witness = staged_symlink_witness(ops[1], stage.get());
  // There are two levels to check: the outer result says the lookup worked, the inner optional
  // says a staged link was found. For a file operation the lookup succeeds with an empty optional.
  ASSERT_TRUE(witness && *witness);
  EXPECT_EQ((*witness)->kind, NodeKind::Symlink);
  EXPECT_FALSE(staged_symlink_witness(ops[0], stage.get()).value().has_value());
}

TEST_F(Fixture, SymlinkTargetsThatLeaveTheWorkspaceAreRefused) {
  struct Case {
    std::string path, target, message;
  };
  // Targets are judged from the directory that holds the link, with backslashes counted as
  // separators. From sub/l, ../../x climbs two levels where only one exists, so it escapes. At the
  // top level a single ..\x is already too much.
  std::vector<Case> cases{
      {"l", "", "validate symlink target at l: symlink target is empty"},
      {"l", "..\\x",
       "validate symlink target at l: " +
           vfs::VPathError{vfs::VPathError::Kind::EscapesRoot}.message()},
      {"sub/l", "/etc/passwd",
       "validate symlink target at sub/l: " +
           vfs::VPathError{vfs::VPathError::Kind::Absolute}.message()},
      {"sub/l", "\\etc\\passwd",
       "validate symlink target at sub/l: " +
           vfs::VPathError{vfs::VPathError::Kind::Absolute}.message()},
      {"sub/l", "../../x",
       "validate symlink target at sub/l: " +
           vfs::VPathError{vfs::VPathError::Kind::EscapesRoot}.message()},
  };
  for (const Case& c : cases) {
    auto r = stage_ops({install(CommitOperationKind::InstallSymlink, c.path, c.target, 1)});
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.message);
    // The cases share slot 1, and an entry left there would make the next staging fail for the
    // wrong reason. The descriptor is reopened because the old one still refers to the deleted
    // directory.
    std::filesystem::remove_all(tmp / "stage");
    tmp.mkdir("stage");
    stage = open_dir(tmp / "stage");
  }
  // The accepted counterpart: from sub, ../x lands on x in the workspace root. It occupies slot 1,
  // so the next staging uses slot 2.
  EXPECT_TRUE(stage_ops({install(CommitOperationKind::InstallSymlink, "sub/l", "../x", 1)}));
  // The byte 0xff cannot occur in UTF-8, so the target is refused as text.
  auto bad = stage_ops({install(CommitOperationKind::InstallSymlink, "m", "\xff", 2)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "symlink target at m is not portable UTF-8");
}

TEST_F(Fixture, StagingRefusesNonBlobStatesAndShortBlobs) {
  CommitOperation op = install(CommitOperationKind::InstallFile, "a", "abc", 1);
  CommitOperation no_blob = op;
  no_blob.state.content = NodeContent::none();
  auto r = stage_ops({no_blob});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "commit after-state at a is not blob-backed");
  // The state now claims four bytes while the blob holds three. The mismatch is a blob error, and
  // the stage must be left without a partial file.
  op.state.size = 4;
  r = stage_ops({op});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommitError::Kind::Blob);
  EXPECT_TRUE(stage_entries().empty());
  // An entry left by an earlier staging is never overwritten.
  tmp.write("stage/00000001", "old");
  r = stage_ops({install(CommitOperationKind::InstallFile, "a", "abc", 1)});
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(r.error().message().rfind("create staged content: ", 0), 0u) << r.error().message();
}

TEST_F(Fixture, EveryKindAppliesAndLeavesItsWitness) {
  tmp.write("w/old", "gone");
  tmp.mkdir("w/m");
  ::chmod((tmp / "w/m").c_str(), 0755);
  // The stamps serve as preconditions, so they are read after the setup has finished changing the
  // nodes; a later chmod would alter the change time. The two dereferences unwrap the result and
  // then the optional.
  auto old_stamp = **read_file_stamp(root.get(), P("old"));
  auto m_stamp = **read_file_stamp(root.get(), P("m"));
  // The state means different things by kind: for Quarantine and SetMode it describes the node as
  // it is now, for the others the node to be made. The last number is a slot for installs and
  // quarantine, but the new mode for SetMode, here 0755 to 0711.
  std::vector<CommitOperation> ops{
      {CommitOperationKind::Quarantine, P("old"),
       NodeState{NodeKind::File, 4, old_stamp.mode, NodeContent::stamp(old_stamp)}, 0},
      {CommitOperationKind::CreateDirectory, P("d"), NodeState{NodeKind::Directory, 0, 0700, {}},
       0},
      {CommitOperationKind::SetMode, P("m"),
       NodeState{NodeKind::Directory, 0, 0755, NodeContent::stamp(m_stamp)}, 0711},
      install(CommitOperationKind::InstallFile, "f", "data", 1, 0600),
      install(CommitOperationKind::InstallSymlink, "l", "f", 2),
  };
  ASSERT_TRUE(stage_ops(ops));
  for (std::uint32_t i = 0; i < ops.size(); ++i) {
    // The index is the operation's number within the transaction. Together with the id it
    // identifies the ownership marker checked below, so both calls must use the same value.
    auto applied = apply_commit_operation(id, i, ops[i], root.get(), stage.get(), quarantine.get());
    ASSERT_TRUE(applied) << i << ": " << applied.error().message();
    if (ops[i].kind == CommitOperationKind::CreateDirectory) {
      ASSERT_TRUE(applied->created.valid());
      EXPECT_EQ(*applied->created_path, P("d"));
      EXPECT_EQ(*check_ownership_marker(applied->created.get(), id, i), true);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "w/old"));
  EXPECT_EQ(tmp.read("quarantine/00000000"), "gone");
  struct stat st {};
  ::lstat((tmp / "w/d").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::lstat((tmp / "w/m").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  ::lstat((tmp / "w/f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The two names are w/f and stage/00000001, so a file is installed as a hard link to its staged
  // content.
  EXPECT_EQ(st.st_nlink, 2u);  // the staged name stays as a second link
  EXPECT_EQ(tmp.read("w/f"), "data");
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "w/l").string(), "f");
  // Unlike a file, the staged link is gone from the stage once the symlink is installed.
  EXPECT_FALSE(std::filesystem::exists(tmp / "stage/00000002.link"));
}

TEST_F(Fixture, InterferenceIsRefusedAndKeepsTheUsersNode) {
  std::vector<CommitOperation> ops{install(CommitOperationKind::InstallFile, "f", "data", 1),
                                   install(CommitOperationKind::InstallSymlink, "l", "f", 2)};
  ASSERT_TRUE(stage_ops(ops));
  // Nodes appear at both destinations after staging and before applying, as if a user had created
  // them in between. An install must fail with File exists and not replace them.
  tmp.write("w/f", "user");
  tmp.write("w/l", "user link");
  auto file = apply_commit_operation(id, 0, ops[0], root.get(), stage.get(), quarantine.get());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "install committed file at f: File exists (os error 17)");
  auto link = apply_commit_operation(id, 1, ops[1], root.get(), stage.get(), quarantine.get());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "install committed symbolic link at l: File exists (os error 17)");
  EXPECT_EQ(tmp.read("w/f"), "user");
  EXPECT_EQ(tmp.read("w/l"), "user link");

  // A quarantine source whose modification time changed no longer matches its precondition.
  tmp.write("w/q", "old");
  auto q = **read_file_stamp(root.get(), P("q"));
  // The file itself is untouched. Only the expected stamp is shifted, by one nanosecond, which
  // must be enough to refuse the move and leave the file under its own name.
  q.mtime_ns += 1;
  CommitOperation quarantine_op{CommitOperationKind::Quarantine, P("q"),
                                NodeState{NodeKind::File, 3, q.mode, NodeContent::stamp(q)}, 5};
  auto moved =
      apply_commit_operation(id, 2, quarantine_op, root.get(), stage.get(), quarantine.get());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "post-commit verification failed at q");
  EXPECT_EQ(tmp.read("w/q"), "old");
}

}  // namespace
}  // namespace qor::commit
