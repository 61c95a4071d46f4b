// Every text of the commit errors and of the capture errors, each built from its parts.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qor/commit/commit.hpp"

namespace qor::commit {
namespace {

using vfs::Digest;
using vfs::VPath;

// The text must be a valid path, because the parse result is dereferenced without a check. Pass
// only literals that are known to parse.
VPath path(std::string_view text) { return *VPath::parse(text); }

// Repeats one byte 32 times, so that the digest's hex form can be predicted from that byte alone.
// It pairs with hex_of: filled(0x3c) must render as hex_of(0x3c).
Digest filled(std::uint8_t byte) {
  std::array<std::uint8_t, 32> b;
  b.fill(byte);
  return Digest::from_span(b);
}

// Builds the expected 64 digits by hand instead of asking the digest for them, so a mistake in the
// digest's own hex rendering cannot cancel out. The high nibble comes first: 0x0f gives "0f" 32
// times, which also shows that leading zeros are kept.
std::string hex_of(std::uint8_t byte) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += digits[byte >> 4];
    s += digits[byte & 15];
  }
  return s;
}

// A stamp with awkward values: a time before the epoch and a file id whose low half is the largest
// 64-bit number. The capture test copies it and changes two fields to get a before and after pair.
vfs::FileStamp sample_stamp() {
  vfs::FileStamp s;
  s.kind = vfs::NodeKind::Symlink;
  s.size = 7;
  s.mode = 0777;
  s.mtime_ns = -5;
  // The cast widens the first factor before the multiplication; as plain ints the product of
  // 1.7e18 would overflow. The trailing 123 ns makes the rendered fraction need zero padding:
  // 1700000000.000000123.
  s.ctime_ns = static_cast<__int128>(1700000000) * 1000000000 + 123;
  s.file_id = {2049, 18446744073709551615ull};
  return s;
}

// One expectation per error variant. The error member is also filled from narrower error types,
// such as a validation, capture, store, blob or plan codec error, so the table covers those
// implicit conversions and the kind each one must yield.
struct Row {
  CommitError error;
  CommitError::Kind kind;
  std::string text;
};

// Rows are pushed in the order of the CommitError::Kind enumerators, because the final loop
// compares each row's index with the numeric value of its kind. A new variant needs its row at the
// matching position and a higher count in the size check.
TEST(CommitErrorText, EveryVariantRendersItsFixedText) {
  using K = CommitValidationError::Kind;
  vfs::BlobStoreError corrupt;
  corrupt.kind = vfs::BlobStoreError::Kind::Corruption;
  corrupt.path = "/data/blobs/ab/cd";
  // The two digests differ so that swapping expected and actual would change the text.
  corrupt.expected = filled(0x01);
  corrupt.actual = filled(0x02);

  vfs::NodeState file_state{vfs::NodeKind::File, 3, 0644, vfs::NodeContent::blob(filled(9))};
  // Used twice below: once alone as the Io row, and once as the cause inside requires_recovery,
  // whose text must end with this error's full message.
  CommitError flush_failure =
      CommitError::io("sync commit staging directory", hostfs::IoError::from_errno(EIO));

  std::vector<Row> rows;
  rows.push_back({CommitValidationError::of(K::DiffDigestMismatch), CommitError::Kind::Validation,
                  "commit diff digest does not match its transaction binding"});
  rows.push_back({CommitError::reservation_mismatch(filled(0xaa), filled(0x0f)),
                  CommitError::Kind::ReservationMismatch,
                  "commit reservation " + hex_of(0xaa) + " does not bind plan " + hex_of(0x0f)});
  rows.push_back({CommitError::base_snapshot_mismatch(), CommitError::Kind::BaseSnapshotMismatch,
                  "commit reservation and plan bind different base snapshots"});
  // The observed count is one above the maximum, so the two numbers cannot be exchanged unnoticed.
  // The plan size row does the same with 2^27 + 1 against 2^27.
  rows.push_back({CommitError::too_many_dependencies(250001, 250000),
                  CommitError::Kind::TooManyDependencies,
                  "commit has 250001 dependencies; maximum is 250000"});
  rows.push_back({CommitError::plan_too_large(134217729, 134217728),
                  CommitError::Kind::PlanTooLarge,
                  "commit plan is 134217729 bytes; maximum is 134217728"});
  rows.push_back(
      {CommitError::workspace_exists(filled(0x3c)), CommitError::Kind::WorkspaceExists,
       "transaction workspace already exists for " + hex_of(0x3c) + "; recovery is required"});
  rows.push_back({CommitError::blob_store_overlap("/w/data/blobs", "/w"),
                  CommitError::Kind::BlobStoreOverlap,
                  "blob store /w/data/blobs must be disjoint from workspace /w"});
  rows.push_back({CaptureError::unsupported(path("a/fifo")), CommitError::Kind::Capture,
                  "unsupported host node at a/fifo"});
  rows.push_back({store::StoreError::no_such(filled(0x11)), CommitError::Kind::Store,
                  "unknown transaction: " + hex_of(0x11)});
  rows.push_back(
      {corrupt, CommitError::Kind::Blob,
       "blob corruption at /data/blobs/ab/cd: expected " + hex_of(0x01) + ", got " + hex_of(0x02)});
  rows.push_back({CommitError::path_io("open workspace", "/w", hostfs::IoError::from_errno(ENOENT)),
                  CommitError::Kind::PathIo,
                  "open workspace at /w: No such file or directory (os error 2)"});
  // The journal text is fixed and leaves out the cause: ENOSPC does not appear in it, whereas the
  // PathIo and Io rows spell out their errno.
  rows.push_back({CommitError::journal_io(hostfs::IoError::from_errno(ENOSPC)),
                  CommitError::Kind::Journal, "commit journal I/O failed"});
  rows.push_back({PlanCodecError::TrailingBytes, CommitError::Kind::PlanCodec,
                  "commit plan contains trailing bytes"});
  rows.push_back({flush_failure, CommitError::Kind::Io,
                  "sync commit staging directory: Input/output error (os error 5)"});
  // One content conflict and one state conflict are both counted, giving 2; the paths and the
  // values that disagree stay out of the text.
  rows.push_back({CommitError::stale({StaleDependency::content(path("a"), filled(1), filled(2)),
                                      StaleDependency::state(path("b"), std::nullopt, file_state)}),
                  CommitError::Kind::Stale, "commit dependencies are stale (2 conflict(s))"});
  rows.push_back({CommitError::verification_failed(path("dir/f.txt"), file_state, std::nullopt),
                  CommitError::Kind::VerificationFailed,
                  "post-commit verification failed at dir/f.txt"});
  rows.push_back({CommitError::requires_recovery(filled(0xee), flush_failure),
                  CommitError::Kind::RequiresRecovery,
                  "transaction " + hex_of(0xee) +
                      " requires recovery: sync commit staging directory: Input/output error (os "
                      "error 5)"});
  rows.push_back(
      {CommitError::recovery_conflicted(filled(0x00), "journal names an unknown state"),
       CommitError::Kind::RecoveryConflicted,
       "transaction " + hex_of(0x00) + " recovery conflict: journal names an unknown state"});

  // An assertion rather than an expectation, so a missing or extra row stops the test before the
  // index comparison reports every shifted row.
  ASSERT_EQ(rows.size(), 18u);  // one row per variant, in order
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].text);
    // Ties the table to the enum: row 0 must be Validation and row 17 RecoveryConflicted.
    // Reordering the enumerators fails here even when the texts are unchanged.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].kind), i);
    EXPECT_EQ(rows[i].error.kind(), rows[i].kind);
    EXPECT_EQ(rows[i].error.message(), rows[i].text);
  }
}

// Checks each validation text twice, on the error itself and after conversion to CommitError,
// which must add no prefix. Kinds that carry a path, a parent or a limit are built by their own
// factories, the others by of().
TEST(CommitErrorText, ValidationVariants) {
  using K = CommitValidationError::Kind;
  struct V {
    CommitValidationError e;
    std::string text;
  };
  std::vector<V> rows = {
      {CommitValidationError::of(K::DiffDigestMismatch),
       "commit diff digest does not match its transaction binding"},
      {CommitValidationError::of(K::ReadSetDigestMismatch),
       "commit read-set digest does not match its transaction binding"},
      {CommitValidationError::of(K::WriteSetDigestMismatch),
       "commit write-set digest does not match its transaction binding"},
      {CommitValidationError::of(K::RootMutation), "the workspace root cannot be mutated"},
      {CommitValidationError::at(K::ReservedPath, path(".qor-runtime/commit.lock")),
       "commit targets reserved QOR path .qor-runtime/commit.lock"},
      {CommitValidationError::at(K::MissingWritePrecondition, path("a/b")),
       "diff path a/b has no write precondition"},
      {CommitValidationError::missing_parent(path("a/b"), path("a")),
       "diff path a/b has no metadata dependency for parent a"},
      {CommitValidationError::at(K::PreconditionMismatch, path("x")),
       "diff before-state and write precondition disagree at x"},
      {CommitValidationError::at(K::AfterStateNotBlob, path("x")),
       "commit after-state at x is not blob-backed"},
      {CommitValidationError::too_many_operations(100001, 100000),
       "commit has 100001 operations; maximum is 100000"},
      {CommitValidationError::path_too_long(path("long"), 16384),
       "commit path long exceeds the 16384-byte limit"},
      {CommitValidationError::of(K::OperationCountOverflow),
       "commit operation count cannot be encoded"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.e.message(), row.text);
    // Wrapped, the text is unchanged.
    EXPECT_EQ(CommitError(row.e).message(), row.text);
  }
}

TEST(CommitErrorText, JournalAndPlanCodecKinds) {
  // The position in the list is the enumerator's value, since the loop casts the index to
  // JournalFailureKind. Keep both in the same order; index 0 is the same text that journal_io
  // gives in the table above.
  const std::vector<std::string> journal = {
      "commit journal I/O failed",
      "commit journal has an unknown format",
      "commit journal record length is invalid",
      "commit journal checksum mismatch",
      "commit journal operation sequence is invalid",
      "commit journal contains an unknown record tag",
      "commit-complete marker is invalid",
  };
  for (std::size_t i = 0; i < journal.size(); ++i) {
    auto kind = static_cast<JournalFailureKind>(i);
    EXPECT_EQ(CommitError::journal(kind).message(), journal[i]);
  }
  // Ordered like PlanCodecError for the same reason: index 8, for example, must be TrailingBytes.
  const std::vector<std::string> plan = {
      "commit plan is truncated",
      "commit plan checksum mismatch",
      "commit plan has an unknown format",
      "commit plan contains an unknown tag",
      "commit plan path is not UTF-8",
      "commit plan path is invalid",
      "commit plan node state is invalid",
      "commit plan exceeds configured bounds",
      "commit plan contains trailing bytes",
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(CommitError(static_cast<PlanCodecError>(i)).message(), plan[i]);
  }
}

// The expected and observed states are reachable only through the typed record, not through the
// message. An absent observed state means that no node was found, and it must stay distinguishable
// from a present one.
TEST(CommitErrorText, VerificationKeepsBothStatesOutOfTheText) {
  vfs::NodeState dir{vfs::NodeKind::Directory, 0, 0755, vfs::NodeContent::none()};
  CommitError e = CommitError::verification_failed(path("d"), dir, std::nullopt);
  const auto* v = e.get<CommitError::VerificationFailed>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->record->expected, dir);
  EXPECT_FALSE(v->record->observed.has_value());
  // A copy must render the same text as the error it was made from.
  CommitError copy = e;
  EXPECT_EQ(copy.message(), "post-commit verification failed at d");
}

TEST(CaptureErrorText, EveryVariant) {
  vfs::FileStamp before = sample_stamp();
  vfs::FileStamp after = before;
  // Only the status-change time and the kind are altered, so the "changed" row must list exactly
  // these two differences and say nothing of size, mode, modification time or file id. The cleared
  // time renders as "none".
  after.ctime_ns.reset();
  after.kind = vfs::NodeKind::File;
  vfs::SnapshotError dup;
  dup.kind = vfs::SnapshotError::Kind::DuplicatePath;
  dup.path = path("a");
  struct C {
    CaptureError e;
    std::string text;
  };
  // The non-UTF-8 name is given with its length, 5 bytes: b, 0xff, a backslash and the two bytes
  // of a valid UTF-8 letter. In the text the invalid byte becomes \xff, the backslash is doubled
  // so that it cannot be mistaken for an escape, and the valid letter passes through unchanged.
  std::vector<C> rows = {
      {CaptureError::from_snapshot(dup), dup.message()},
      {CaptureError::io("read metadata", path("a/b"), hostfs::IoError::from_errno(EACCES)),
       "read metadata at a/b: Permission denied (os error 13)"},
      {CaptureError::host_io("open workspace", "/tmp/w", hostfs::IoError::from_errno(ENOTDIR)),
       "open workspace at /tmp/w: Not a directory (os error 20)"},
      {CaptureError::unsupported(path("p")), "unsupported host node at p"},
      {CaptureError::non_utf8_entry(std::string("b\xff\\\xc3\xa9", 5), path("d")),
       "non-UTF-8 entry b\\xff\\\\\xc3\xa9 below d"},
      {CaptureError::non_portable_link(path("l")), "symlink target at l is not portable UTF-8"},
      {CaptureError::changed(path("."), before, after),
       "host node changed during capture at .: kind Symlink -> File, status-change time "
       "1700000000.000000123 s -> none"},
      {CaptureError::limit_exceeded("node-count", 4, 3),
       "snapshot node-count limit exceeded: observed 4, maximum 3"},
  };
  // Wrapping a capture error in CommitError must leave its text as it is, just as for validation
  // errors.
  for (const auto& row : rows) {
    EXPECT_EQ(row.e.message(), row.text);
    EXPECT_EQ(CommitError(row.e).message(), row.text);
  }
}

// Covers both ends of the 128-bit range. The minimum, -2^127, has no positive counterpart, so a
// renderer that simply negates the value before printing digits would overflow on it.
TEST(CaptureErrorText, StampDebugOfExtremeTimes) {
  vfs::FileStamp s;
  s.mtime_ns = static_cast<__int128>(1) << 127;  // the smallest 128-bit value
  // Inverting every bit of the minimum gives the maximum, 2^127 - 1, without an overflowing
  // subtraction.
  s.ctime_ns = ~(static_cast<__int128>(1) << 127);
  // The modification time prints as a bare number while the optional status-change time is wrapped
  // in Some(...). The fields left unset show the stamp's defaults: kind File and zeros.
  EXPECT_EQ(stamp_debug(s),
            "FileStamp { kind: File, size: 0, mode: 0, mtime_ns: "
            "-170141183460469231731687303715884105728, ctime_ns: "
            "Some(170141183460469231731687303715884105727), file_id: PlatformFileId { high: 0, "
            "low: 0 } }");
}

}  // namespace
}  // namespace qor::commit
