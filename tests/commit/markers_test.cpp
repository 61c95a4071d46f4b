/*
 * Checks the byte layout of two marker files and how they behave on disk: one names a finished
 * transaction, the other ties a created directory to a transaction and an operation index. The
 * tests rebuild the expected bytes by hand, so a change of layout shows up even if writer and
 * reader change together. The disk tests write into a fresh scratch workspace, read back through
 * the library, and use traced system calls to pin down the order of writes and syncs. Clearing an
 * ownership marker needs the pinned directory, its witness and the marker to agree, which a shared
 * fixture sets up and single cases then spoil.
 */
#include "qor/commit/markers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "commit/plan_test_bytes.hpp"
#include "commit/plan_test_fs.hpp"

namespace qor::commit {
namespace {

using namespace qor::commit::testing;

// The 72 marker bytes: magic, id, and b3sum over the framing and the first 40 bytes, no length.
std::string marker_b3(const vfs::Digest& id) {
  // 8 magic bytes and the 32 id bytes give the 40 that are hashed; the 32-byte digest brings the
  // marker to 72.
  std::string head = "QORDONE1" + raw(id);
  // The framing holds two NUL bytes, so its length is given: 3 + 1 + 16 + 1 = 21. Without it the
  // string would end after "qor".
  return head + unhex(qor::testing::b3sum_hex(std::string("qor\0commit-marker-v1\0", 21) + head));
}

TEST(CommitMarker, BytesAreMagicIdAndDigest) {
  vfs::Digest id = filled(0x3c);
  std::string expected = marker_b3(id);
  ASSERT_EQ(expected.size(), 72u);
  EXPECT_EQ(commit_marker_bytes(id), expected);
  EXPECT_TRUE(commit_marker_valid(expected, id));
}

TEST(CommitMarker, AnythingElseIsInvalid) {
  vfs::Digest id = filled(0x3c);
  std::string good = marker_b3(id);
  EXPECT_FALSE(commit_marker_valid(good.substr(0, 71), id));
  // The NUL is appended as a char and makes 73 bytes; as a string literal it would add nothing.
  EXPECT_FALSE(commit_marker_valid(good + '\0', id));
  EXPECT_FALSE(commit_marker_valid("", id));
  // A valid marker of another transaction.
  EXPECT_FALSE(commit_marker_valid(marker_b3(filled(0x3d)), id));
  // Every single changed byte: magic, id and digest.
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    // Flipping the low bit changes any byte value, so no offset passes by chance. Offsets 0 to 7
    // are magic, 8 to 39 id, 40 to 71 digest.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_FALSE(commit_marker_valid(bad, id)) << "offset " << at;
  }
}

TEST(OwnershipMarker, BytesAreMagicIdAndIndex) {
  // The four bytes of the index all differ, so a swapped byte order would fail the comparison.
  EXPECT_EQ(ownership_marker_bytes(filled(0x77), 0x01020304),
            "QOROWN01" + raw(filled(0x77)) + u32(0x01020304));
  // 8 magic bytes, 32 id bytes and 4 index bytes make 44; this marker carries no digest.
  EXPECT_EQ(ownership_marker_bytes(filled(0x77), 0).size(), 44u);
}

// Folds the three outcomes into one string: the error's message, "valid" for a true result,
// "absent" for a false one.
std::string marker_read(const ScratchWorkspace& ws, const vfs::Digest& id) {
  auto r = read_commit_marker(ws.fd(), id);
  if (!r) return r.error().message();
  return *r ? "valid" : "absent";
}

TEST(CommitMarkerOnDisk, WrittenDurablyOnceAndReadBack) {
  ScratchWorkspace ws;
  vfs::Digest id = filled(0x3c);
  EXPECT_EQ(marker_read(ws, id), "absent");
  TraceSyscalls trace;
  {
    hostfs::ScopedSyscalls seam(trace);
    ASSERT_TRUE(write_commit_marker(ws.fd(), id));
  }
  // The file is synced before its directory: the first sync makes the bytes durable, the second
  // the name. In the other order a crash could leave a durable name over incomplete bytes.
  EXPECT_EQ(trace.calls,
            (std::vector<std::string>{"create commit-complete", "write commit-complete",
                                      "fsync commit-complete", "open .", "fsync ."}));
  EXPECT_EQ(ws.read("commit-complete"), marker_b3(id));
  EXPECT_EQ(marker_read(ws, id), "valid");

  // A second write fails with EEXIST even for the same id; an existing marker is not overwritten.
  auto again = write_commit_marker(ws.fd(), id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "sync commit-complete marker: " + hostfs::IoError::from_errno(EEXIST).display());
}

TEST(CommitMarkerOnDisk, WrongMarkersAreErrorsNeverAbsent) {
  vfs::Digest id = filled(0x3c);
  std::string good = marker_b3(id);
  std::string flipped = good;
  // Offset 50 is byte 10 of the digest, so magic, id and length stay right and just the digest
  // check can reject it.
  flipped[50] = static_cast<char>(flipped[50] ^ 0x10);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"71 bytes", good.substr(0, 71)},
      {"73 bytes", good + "x"},
      {"empty", ""},
      {"another transaction", marker_b3(filled(0x3d))},
      {"a changed digest byte", flipped},
  };
  for (const Case& c : cases) {
    ScratchWorkspace ws;
    ws.write("commit-complete", c.bytes);
    EXPECT_EQ(marker_read(ws, id), "commit-complete marker is invalid") << c.name;
  }
  ScratchWorkspace ws;
  // A directory under the marker's name cannot be read as a file, so the result is an I/O error,
  // not an invalid marker.
  ASSERT_EQ(::mkdirat(ws.fd(), "commit-complete", 0777), 0);
  EXPECT_EQ(marker_read(ws, id), "commit journal I/O failed");
}

TEST(OwnershipMarkerOnDisk, MatchesOnlyItsOwnTransactionAndOperation) {
  vfs::Digest id = filled(0x77);
  ScratchWorkspace ws;
  auto check = [&](const vfs::Digest& tx, std::uint32_t index) {
    auto r = check_ownership_marker(ws.fd(), tx, index);
    if (!r) return std::string("error");
    return std::string(*r ? "matches" : "does not match");
  };
  // A missing marker is a plain "does not match", not an error, just like a wrong one.
  EXPECT_EQ(check(id, 4), "does not match");  // missing
  ASSERT_TRUE(write_ownership_marker(ws.fd(), id, 4));
  EXPECT_EQ(ws.read(".qor-runtime-owner"), "QOROWN01" + raw(id) + u32(4));
  EXPECT_EQ(check(id, 4), "matches");
  EXPECT_EQ(check(id, 5), "does not match");
  EXPECT_EQ(check(filled(0x78), 4), "does not match");
  ws.write(".qor-runtime-owner", "QOROWN01" + raw(id) + u32(4) + "x");
  EXPECT_EQ(check(id, 4), "does not match");
  // Cutting one index byte leaves 43 bytes; the case before has 45. Both lengths are refused
  // although the id is right.
  ws.write(".qor-runtime-owner", "QOROWN01" + raw(id) + u32(4).substr(0, 3));
  EXPECT_EQ(check(id, 4), "does not match");

  // The malformed file still occupies the name, so writing fails with EEXIST and does not repair
  // it.
  auto again = write_ownership_marker(ws.fd(), id, 4);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "write directory ownership marker: " + hostfs::IoError::from_errno(EEXIST).display());
}

// A directory the commit created at "d", pinned, with its marker and its done witness.
struct CreatedDirectory {
  ScratchWorkspace ws;
  vfs::Digest id = filled(0x42);
  CommitOperation op{CommitOperationKind::CreateDirectory, *vfs::VPath::parse("d"),
                     vfs::NodeState{vfs::NodeKind::Directory, 0, 0700, {}}, 0};
  PinnedDirectories pinned;
  JournalWitness witness;

  CreatedDirectory() {
    // The constructor throws because the ASSERT macros return from the function, which a
    // constructor does not allow.
    if (::mkdirat(ws.fd(), "d", 0700) != 0) throw std::runtime_error("mkdir");
    int fd = ::openat(ws.fd(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    // The witness is taken from the open descriptor, so it names the very directory that is pinned
    // next.
    witness = {vfs::NodeKind::Directory, {static_cast<std::uint64_t>(st.st_dev), st.st_ino}};
    // The UniqueFd takes over the descriptor here; the raw number is used once more below and must
    // not be closed by hand.
    pinned.emplace(op.path, hostfs::PinnedDirectory::make(ws / "d", hostfs::UniqueFd(fd)));
    if (!write_ownership_marker(fd, id, 3)) throw std::runtime_error("marker");
  }
  std::string clear(std::uint32_t index = 3) {
    // The marker was written with index 3, the default here, so another index makes a mismatch
    // without touching the disk.
    auto r = clear_ownership_marker(id, index, op, pinned, witness);
    return r ? "cleared" : r.error().message();
  }
};

TEST(OwnershipMarkerOnDisk, ClearingProvesTheDirectoryAndItsMarker) {
  {
    CreatedDirectory c;
    TraceSyscalls trace;
    {
      hostfs::ScopedSyscalls seam(trace);
      EXPECT_EQ(c.clear(), "cleared");
    }
    EXPECT_FALSE(c.ws.exists("d/.qor-runtime-owner"));
    EXPECT_EQ(trace.calls.back(), "fsync .");  // the removal is made durable
    // Once cleared, the marker no longer proves anything.
    EXPECT_EQ(c.clear(), "directory ownership marker mismatch: ownership marker mismatch");
  }
  struct Case {
    const char* name;
    std::function<void(CreatedDirectory&)> spoil;
    const char* text;
  } cases[] = {
      {"another operation's marker", [](CreatedDirectory&) {},
       "directory ownership marker mismatch: ownership marker mismatch"},
      {"not pinned", [](CreatedDirectory& c) { c.pinned.clear(); },
       "locate pinned created directory: created directory d was not pinned"},
      {"another directory than the done record's",
       [](CreatedDirectory& c) { c.witness.id.low += 1; },
       "created directory ownership witness mismatch: ownership witness mismatch"},
      {"a witness of another kind",
       [](CreatedDirectory& c) { c.witness.kind = vfs::NodeKind::File; },
       "created directory ownership witness mismatch: ownership witness mismatch"},
  };
  for (const Case& k : cases) {
    CreatedDirectory c;
    k.spoil(c);
    EXPECT_EQ(c.clear(std::string(k.name) == "another operation's marker" ? 4 : 3), k.text)
        << k.name;
    // A refused clearing leaves the marker where it was.
    EXPECT_TRUE(c.ws.exists("d/.qor-runtime-owner")) << k.name;
  }
  {
    CreatedDirectory c;
    TraceSyscalls trace;
    trace.fail = "unlink .qor-runtime-owner";
    hostfs::ScopedSyscalls seam(trace);
    EXPECT_EQ(c.clear(), "remove directory ownership marker at d: " +
                             hostfs::IoError::from_errno(EIO).display());
  }
  {
    // Other operations have no marker to clear.
    CreatedDirectory c;
    c.op.kind = CommitOperationKind::SetMode;
    // With no pin, a directory creation would fail as "not pinned"; success shows that the kind is
    // checked first.
    c.pinned.clear();
    EXPECT_EQ(c.clear(), "cleared");
    EXPECT_TRUE(c.ws.exists("d/.qor-runtime-owner"));
  }
}

}  // namespace
}  // namespace qor::commit
