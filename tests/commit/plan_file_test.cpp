/*
 * Pins the byte layout of a stored commit plan and the calls that put it on disk and read it back.
 * Expected bytes are assembled by hand from small helpers, so the encoder and decoder are compared
 * with an independent description as well as with each other. sample_plan and sample_body describe
 * the same plan in two forms and must change together. Hand-made bodies get a valid digest from
 * sign, because the decoder checks the digest before it parses. The on-disk tests run in scratch
 * workspaces and trace system calls, or make one fail, through a scoped hook.
 */
#include "qor/commit/plan_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit/plan_test_bytes.hpp"
#include "commit/plan_test_fs.hpp"

namespace qor::commit {
namespace {

using namespace qor::commit::testing;
using vfs::NodeContent;
using vfs::NodeKind;
using vfs::NodeState;
using vfs::VPath;

// Dereferences the parse result without a check, so it takes literals known to be valid paths.
// Invalid paths are fed to the decoder as raw bytes through path_bytes instead.
VPath P(const char* text) { return *VPath::parse(text); }

// The fill byte stands in for a real content digest. Different fills make two nodes differ by
// digest alone, and the same fill can be repeated in the expected bytes.
NodeState blob_state(NodeKind kind, std::uint64_t size, std::uint32_t mode, std::uint8_t fill) {
  return NodeState{kind, size, mode, NodeContent::blob(filled(fill))};
}
NodeState dir_state(std::uint32_t mode) { return NodeState{NodeKind::Directory, 0, mode, {}}; }

// 2^70 does not fit in 64 bits, so a codec that kept just the low half would bring back 12345 and
// fail the comparison.
const __int128 kCtime = (static_cast<__int128>(1) << 70) + 12345;

// Kind, size and mode must repeat those of the node state that carries the stamp, here a 7-byte
// file with mode 0644. The decoder refuses a state whose stamp disagrees with it on one of these.
vfs::FileStamp sample_stamp(bool with_ctime) {
  vfs::FileStamp s;
  s.kind = NodeKind::File;
  s.size = 7;
  s.mode = 0644;
  s.mtime_ns = -1500000000;  // before the epoch: the sign must survive
  if (with_ctime) s.ctime_ns = kCtime;
  // No two bytes within a half are equal and the halves differ, so swapped halves or a wrong byte
  // order would show up in the byte-exact check.
  s.file_id = {0x0102030405060708ull, 0xa1a2a3a4a5a6a7a8ull};
  return s;
}

// One operation of every kind, every content form, and a non-ASCII path.
CommitPlan sample_plan() {
  CommitPlan plan;
  plan.transaction_id = filled(0x11);
  plan.base_snapshot = filled(0x22);
  // The last member of each operation depends on its kind. Quarantines and installs carry a slot,
  // numbered 0 to 3 here across both groups, while SetMode carries the new mode, 0700, beside a
  // state that holds the old one, 0755. CreateDirectory has no such value in the file, so it must
  // stay 0 or the round trip would not compare equal.
  plan.operations = {
      {CommitOperationKind::Quarantine, P("old"), blob_state(NodeKind::File, 3, 0644, 0xd1), 0},
      {CommitOperationKind::Quarantine, P("st\xc3\xa4mp"),
       NodeState{NodeKind::File, 7, 0644, NodeContent::stamp(sample_stamp(true))}, 1},
      {CommitOperationKind::CreateDirectory, P("new"), dir_state(0700), 0},
      {CommitOperationKind::InstallFile, P("new/f"), blob_state(NodeKind::File, 5, 0600, 0xd2), 2},
      {CommitOperationKind::InstallSymlink, P("new/l"),
       blob_state(NodeKind::Symlink, 4, 0777, 0xd3), 3},
      {CommitOperationKind::SetMode, P("keep"), dir_state(0755), 0700},
  };
  // These are the states expected once the plan has run: "keep" already has mode 0700 and "old" is
  // absent. The two stamps cover both forms, with a change time in the operations and without one
  // here.
  plan.dependencies = {
      {P("keep"), dir_state(0700)},
      {P("new"), dir_state(0700)},
      {P("new/f"), blob_state(NodeKind::File, 5, 0600, 0xd2)},
      {P("old"), std::nullopt},
      {P("x"), NodeState{NodeKind::File, 7, 0644, NodeContent::stamp(sample_stamp(false))}},
  };
  return plan;
}

// The prefix counts bytes, not characters: "st\xc3\xa4mp" shows five characters but is written
// with length 6.
std::string path_bytes(const std::string& p) { return u32(p.size()) + p; }

// Layout: magic, transaction id, base snapshot, operation count, operations, dependency count,
// dependencies. Each state is written as kind, size, mode and a content tag, with tag 2
// introducing a stamp.
std::string sample_body() {
  std::string b = "QORCMT01" + raw(filled(0x11)) + raw(filled(0x22)) + u32(6);
  b += byte(1) + path_bytes("old") + state_blob(1, 3, 0644, filled(0xd1)) + u32(0);
  b += byte(1) + path_bytes("st\xc3\xa4mp") + byte(1) + u64(7) + u32(0644) + byte(2) +
       stamp_bytes(1, 7, 0644, -1500000000, &kCtime, 0x0102030405060708ull, 0xa1a2a3a4a5a6a7a8ull) +
       u32(1);
  b += byte(2) + path_bytes("new") + state_none(2, 0, 0700);  // no 32-bit value
  b += byte(3) + path_bytes("new/f") + state_blob(1, 5, 0600, filled(0xd2)) + u32(2);
  b += byte(4) + path_bytes("new/l") + state_blob(3, 4, 0777, filled(0xd3)) + u32(3);
  b += byte(5) + path_bytes("keep") + state_none(2, 0, 0755) + u32(0700);
  b += u32(5);
  b += path_bytes("keep") + byte(1) + state_none(2, 0, 0700);
  b += path_bytes("new") + byte(1) + state_none(2, 0, 0700);
  b += path_bytes("new/f") + byte(1) + state_blob(1, 5, 0600, filled(0xd2));
  // Presence byte 0 ends the record at once, with no state after it. The other dependencies write
  // 1 and then their state.
  b += path_bytes("old") + byte(0);
  b += path_bytes("x") + byte(1) + byte(1) + u64(7) + u32(0644) + byte(2) +
       stamp_bytes(1, 7, 0644, -1500000000, nullptr, 0x0102030405060708ull, 0xa1a2a3a4a5a6a7a8ull);
  return b;
}

// The reference framing from b3sum, for the byte-exact checks.
std::string sign_b3(const std::string& body) {
  // The digest covers the whole body, magic included, and follows it as the last 32 bytes of the
  // file.
  return body + domain_digest("commit-plan-v1", body);
}
// The same framing from the code (checked against b3sum below), for the many re-signed bodies.
std::string sign(const std::string& body) {
  return body + raw(commit_domain_digest(domains::kPlan, body));
}

// Turns success into the text "decoded", so one table can mix accepted and refused bodies and
// compare a single string.
std::string codec_text(const std::expected<CommitPlan, CommitError>& r) {
  if (r) return "decoded";
  return r.error().message();
}

TEST(CommitPlanFile, EmptyPlanIsTheSmallestFile) {
  CommitPlan plan;
  plan.transaction_id = filled(0xab);
  plan.base_snapshot = filled(0xcd);
  std::string body = "QORCMT01" + raw(filled(0xab)) + raw(filled(0xcd)) + u32(0) + u32(0);
  // 8 bytes of magic, two 32-byte digests and two 4-byte counts make 80. With the 32-byte trailer
  // the smallest file is 112 bytes, a size the oversized-read test relies on.
  ASSERT_EQ(body.size(), 80u);

  auto bytes = encode_commit_plan(plan);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kEmptyPlanSize);
  EXPECT_EQ(*bytes, sign_b3(body));

  auto back = decode_commit_plan(*bytes, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plan);
}

TEST(CommitPlanFile, EveryOperationKindAndContentFormIsByteExact) {
  auto bytes = encode_commit_plan(sample_plan());
  ASSERT_TRUE(bytes);
  // Compared before decoding: a mistake shared by encoder and decoder would survive a round trip
  // but not this check.
  EXPECT_EQ(*bytes, sign_b3(sample_body()));
  auto back = decode_commit_plan(*bytes, {});
  ASSERT_TRUE(back) << codec_text(back);
  EXPECT_EQ(*back, sample_plan());
}

TEST(CommitPlanFile, AnyChangedBodyByteFailsTheChecksum) {
  std::string file = sign(sample_body());
  // Stops 32 bytes before the end, so it visits just the body. Damage to the magic or to a count
  // must also be reported as a checksum mismatch, since nothing is parsed until the digest
  // matches.
  for (std::size_t at = 0; at + 32 < file.size(); ++at) {
    std::string bad = file;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    EXPECT_EQ(codec_text(decode_commit_plan(bad, {})), "commit plan checksum mismatch")
        << "offset " << at;
  }
  // The trailer itself, too.
  std::string bad = file;
  bad.back() = static_cast<char>(bad.back() ^ 1);
  EXPECT_EQ(codec_text(decode_commit_plan(bad, {})), "commit plan checksum mismatch");
}

TEST(CommitPlanFile, ShortFilesAndCutBodiesAreTruncated) {
  std::string file = sign(sample_body());
  // Magic and trailer together take 8 + 32 = 40 bytes. A shorter file cannot hold both, so it is
  // called truncated rather than given a checksum error.
  for (std::size_t n = 0; n < 40; ++n) {
    EXPECT_EQ(codec_text(decode_commit_plan(file.substr(0, n), {})), "commit plan is truncated")
        << "length " << n;
  }
  // A body cut anywhere after the magic and signed again: the declared counts run past it.
  std::string body = sample_body();
  // Starts at 8 because a body of just the magic signs to exactly 40 bytes, which passes the
  // length check and must then fail on the absent transaction id. The last round drops a single
  // byte.
  for (std::size_t n = 8; n < body.size(); ++n) {
    EXPECT_EQ(codec_text(decode_commit_plan(sign(body.substr(0, n)), {})),
              "commit plan is truncated")
        << "body length " << n;
  }
}

TEST(CommitPlanFile, MagicIsTestedAfterTheDigest) {
  std::string body = sample_body();
  // Index 7 is the last character of the magic, so "QORCMT01" becomes "QORCMT02". Signing
  // afterwards keeps the digest valid and leaves the format as the one fault.
  body[7] = '2';
  EXPECT_EQ(codec_text(decode_commit_plan(sign(body), {})), "commit plan has an unknown format");
  // With the digest broken as well, the checksum is reported.
  std::string file = sign(body);
  file.back() = static_cast<char>(file.back() ^ 1);
  EXPECT_EQ(codec_text(decode_commit_plan(file, {})), "commit plan checksum mismatch");
}

// A header with one operation or one dependency whose bytes the case supplies.
std::string header(std::uint32_t ops) {
  // Ends right after the operation count. The caller must add that many operations and then a
  // dependency count, unless the case wants the body to stop early.
  return "QORCMT01" + raw(filled(1)) + raw(filled(2)) + u32(ops);
}
// The closing u32(0) is the dependency count, so op must bring its own slot or mode value where
// its kind has one.
std::string one_op(const std::string& op) { return header(1) + op + u32(0); }
std::string one_dep(const std::string& dep) { return header(0) + u32(1) + dep; }
// A quarantine of "a" whose state is a 3-byte file (mode 0644) with the given stamp bytes.
std::string stamped(const std::string& stamp) {
  // The outer state is fixed at kind 1, size 3, mode 0644, so a case spoils the agreement by
  // changing one field of the stamp.
  return one_op(byte(1) + path_bytes("a") + byte(1) + u64(3) + u32(0644) + byte(2) + stamp +
                u32(0));
}

TEST(CommitPlanFile, MalformedRecordsGiveTheirCodecError) {
  // Both states are valid on their own, which leaves the path, the kind or the framing as the
  // fault in the cases that use them.
  const std::string file_a = state_blob(1, 3, 0644, filled(9));
  const std::string none_dir = state_none(2, 0, 0755);
  // Tags are tried just outside their ranges: operation kinds 0 and 6 around 1 to 5, node kinds 0
  // and 4 around 1 to 3. An unknown content tag counts as an invalid state, not as an unknown tag.
  // In the create-directory case the extra four zero bytes are read as a dependency count of 0,
  // and the real count is then left over as trailing bytes.
  struct Case {
    const char* name;
    std::string body;
    const char* text;
  } cases[] = {
      {"operation kind 0", one_op(byte(0) + path_bytes("a") + file_a + u32(0)),
       "commit plan contains an unknown tag"},
      {"operation kind 6", one_op(byte(6) + path_bytes("a") + file_a + u32(0)),
       "commit plan contains an unknown tag"},
      {"absolute path", one_op(byte(1) + path_bytes("/etc") + file_a + u32(0)),
       "commit plan path is invalid"},
      {"escaping path", one_op(byte(1) + path_bytes("a/../..") + file_a + u32(0)),
       "commit plan path is invalid"},
      {"empty path", one_op(byte(1) + path_bytes("") + file_a + u32(0)),
       "commit plan path is invalid"},
      {"path not UTF-8", one_op(byte(1) + path_bytes("a\xff") + file_a + u32(0)),
       "commit plan path is not UTF-8"},
      {"path checked before the kind", one_op(byte(9) + path_bytes("\xc0\xaf") + file_a + u32(0)),
       "commit plan path is not UTF-8"},
      {"node kind 0", one_op(byte(1) + path_bytes("a") + state_none(0, 0, 0) + u32(0)),
       "commit plan contains an unknown tag"},
      {"node kind 4", one_op(byte(1) + path_bytes("a") + state_none(4, 0, 0) + u32(0)),
       "commit plan contains an unknown tag"},
      {"no content for a file", one_op(byte(1) + path_bytes("a") + state_none(1, 0, 0) + u32(0)),
       "commit plan node state is invalid"},
      {"no content for a sized directory",
       one_op(byte(1) + path_bytes("a") + state_none(2, 1, 0) + u32(0)),
       "commit plan node state is invalid"},
      {"blob for a directory",
       one_op(byte(1) + path_bytes("a") + state_blob(2, 0, 0, filled(3)) + u32(0)),
       "commit plan node state is invalid"},
      {"content tag 3",
       one_op(byte(1) + path_bytes("a") + byte(1) + u64(0) + u32(0) + byte(3) + u32(0)),
       "commit plan node state is invalid"},
      {"stamp of another size", stamped(stamp_bytes(1, 4, 0644, 0, nullptr, 1, 2)),
       "commit plan node state is invalid"},
      {"stamp of another kind", stamped(stamp_bytes(3, 3, 0644, 0, nullptr, 1, 2)),
       "commit plan node state is invalid"},
      {"stamp of another mode", stamped(stamp_bytes(1, 3, 0600, 0, nullptr, 1, 2)),
       "commit plan node state is invalid"},
      {"stamp kind 5", stamped(stamp_bytes(5, 3, 0644, 0, nullptr, 1, 2)),
       "commit plan contains an unknown tag"},
      {"change-time presence 2",
       stamped(byte(1) + u64(3) + u32(0644) + i128(0) + byte(2) + i128(0) + u64(1) + u64(2)),
       "commit plan contains an unknown tag"},
      {"create-directory with a value", one_op(byte(2) + path_bytes("a") + none_dir + u32(0)),
       "commit plan contains trailing bytes"},
      {"dependency presence 2", one_dep(path_bytes("a") + byte(2)),
       "commit plan contains an unknown tag"},
      {"dependency path invalid", one_dep(path_bytes("..") + byte(0)),
       "commit plan path is invalid"},
      {"dependency state invalid", one_dep(path_bytes("a") + byte(1) + state_none(1, 5, 0)),
       "commit plan node state is invalid"},
      {"bytes after the dependencies", one_dep(path_bytes("a") + byte(0)) + byte(0),
       "commit plan contains trailing bytes"},
  };
  // Each body is signed after it was malformed. Without a matching digest these cases would all
  // report a checksum mismatch and test nothing else.
  for (const Case& c : cases) {
    EXPECT_EQ(codec_text(decode_commit_plan(sign(c.body), {})), c.text) << c.name;
  }
}

TEST(CommitPlanFile, BoundsOfCountsPathsAndSize) {
  // The operation limit also bounds the dependency count, as the three-dependency case shows. The
  // body with count 3 holds no operations, so the count must be refused before records are read or
  // the error would be truncation.
  PlanLimits limits{.max_commit_operations = 2,
                    .max_commit_path_bytes = 4,
                    .max_commit_plan_bytes = kMaxCommitPlanBytes};
  std::string dep = path_bytes("a") + byte(0);
  std::string file_a = state_blob(1, 3, 0644, filled(9));
  struct Case {
    const char* name;
    std::string body;
    const char* text;
  } cases[] = {
      {"two dependencies", header(0) + u32(2) + dep + dep, "decoded"},
      {"three dependencies", header(0) + u32(3) + dep + dep + dep,
       "commit plan exceeds configured bounds"},
      {"operation count above the limit", header(3) + u32(0),
       "commit plan exceeds configured bounds"},
      {"path at the limit", one_op(byte(1) + path_bytes("abcd") + file_a + u32(0)), "decoded"},
      {"path above the limit", one_op(byte(1) + path_bytes("abcde") + file_a + u32(0)),
       "commit plan exceeds configured bounds"},
      // The length is refused before its bytes are looked for.
      {"huge path length", header(1) + byte(1) + u32(0xffffffff),
       "commit plan exceeds configured bounds"},
      {"dependency path above the limit", one_dep(path_bytes("abcde") + byte(0)),
       "commit plan exceeds configured bounds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec_text(decode_commit_plan(sign(c.body), limits)), c.text) << c.name;
  }

  std::string file = sign(sample_body());
  // The size limit is inclusive and measures the whole file, trailer included. Limits not named
  // here keep their defaults.
  PlanLimits exact{.max_commit_plan_bytes = file.size()};
  EXPECT_TRUE(decode_commit_plan(file, exact));
  PlanLimits one_less{.max_commit_plan_bytes = file.size() - 1};
  EXPECT_EQ(codec_text(decode_commit_plan(file, one_less)),
            "commit plan is " + std::to_string(file.size()) + " bytes; maximum is " +
                std::to_string(file.size() - 1));
}

TEST(CommitPlanFile, DomainDigestMatchesB3sum) {
  // Empty, one-byte and 5000-byte inputs; the last is longer than one 1024-byte BLAKE3 chunk, so
  // the tree part of the hash is covered as well.
  for (std::string data : {std::string(), std::string("x"), std::string(5000, '\x07')}) {
    for (std::string domain : {"commit-plan-v1", "commit-journal-record-v1"}) {
      EXPECT_EQ(raw(commit_domain_digest(domain, data)), domain_digest(domain, data));
    }
  }
}

// The text that an injected failure must end with.
std::string eio() { return hostfs::IoError::from_errno(EIO).display(); }

TEST(CommitPlanFileOnDisk, WrittenOnceFlushedAndReadBack) {
  ScratchWorkspace ws;
  std::string bytes = *encode_commit_plan(sample_plan());
  TraceSyscalls trace;
  {
    // The inner scope removes the hook before the file is read back, so the trace holds the calls
    // of the write alone.
    hostfs::ScopedSyscalls seam(trace);
    ASSERT_TRUE(write_commit_plan(ws.fd(), bytes));
  }
  // The file is flushed before its directory.
  EXPECT_EQ(trace.calls, (std::vector<std::string>{"create plan", "write plan", "fsync plan",
                                                   "open .", "fsync ."}));
  EXPECT_EQ(ws.read("plan"), bytes);
  auto back = read_commit_plan(ws.fd(), {});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample_plan());

  // The plan file is created exclusively. A second write fails with EEXIST, even for identical
  // bytes, and leaves the first file as it was.
  auto again = write_commit_plan(ws.fd(), bytes);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "create durable commit plan: " + hostfs::IoError::from_errno(EEXIST).display());
  EXPECT_EQ(ws.read("plan"), bytes);
}

TEST(CommitPlanFileOnDisk, EachFailedStepNamesItself) {
  struct Case {
    const char* call;
    const char* context;
  } cases[] = {
      {"create plan", "create durable commit plan"},
      {"write plan", "write durable commit plan"},
      {"fsync plan", "sync durable commit plan"},
      {"open .", "sync durable commit-plan directory"},
      {"fsync .", "sync durable commit-plan directory"},
  };
  // A new workspace for each case keeps a plan file left by one failure from turning the next
  // create into EEXIST.
  for (const Case& c : cases) {
    ScratchWorkspace ws;
    TraceSyscalls trace;
    // Names the one call that fails, in the same wording the trace records. Opening and flushing
    // the directory share one context text.
    trace.fail = c.call;
    hostfs::ScopedSyscalls seam(trace);
    auto r = write_commit_plan(ws.fd(), *encode_commit_plan(CommitPlan{}));
    ASSERT_FALSE(r) << c.call;
    EXPECT_EQ(r.error().message(), std::string(c.context) + ": " + eio()) << c.call;
  }
}

TEST(CommitPlanFileOnDisk, ReadingRefusesMissingLinkedAndOversizedPlans) {
  ScratchWorkspace ws;
  auto missing = read_commit_plan(ws.fd(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open durable commit plan: " + hostfs::IoError::from_errno(ENOENT).display());

  std::string bytes = *encode_commit_plan(CommitPlan{});
  // The link target is a complete, valid plan, so the refusal can come just from "plan" being a
  // symlink.
  ws.write("real", bytes);
  ASSERT_EQ(::symlinkat("real", ws.fd(), "plan"), 0);
  auto linked = read_commit_plan(ws.fd(), {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "open durable commit plan: internal QOR path is not a real file");

  ScratchWorkspace big;
  // The file is 112 + 1000 = 1112 bytes long, yet the message below gives 112, because the size
  // reported is what was read and not the file's length.
  big.write("plan", bytes + std::string(1000, 'x'));
  auto large = read_commit_plan(big.fd(), {.max_commit_plan_bytes = 111});
  ASSERT_FALSE(large);
  // At most the limit plus one byte is read.
  EXPECT_EQ(large.error().message(), "commit plan is 112 bytes; maximum is 111");
}

}  // namespace
}  // namespace qor::commit
