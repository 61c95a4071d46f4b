/*
 * Checks what a canonical diff reports after a program has changed an overlay over a captured host
 * tree. A test writes real files into a temporary workspace, captures them with start(), mutates
 * the overlay, then compares the ordered changes, their digest and the counters. The same fixture
 * store outlives a restart, so blob counts accumulate across overlays within a test. Further tests
 * build diffs straight from lists of changes to pin down validation, and measure that the byte
 * limit stops the work before large contents are read.
 */
#include "qor/vfs/diff.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/b3sum.hpp"
#include "vfs/support/bytes.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "vfs/support/temp_workspace.hpp"

namespace qor::vfs {
namespace {

using namespace qor::vfs::testing;
using qor::testing::b3sum_hex;
using CK = ChangeKind;

// The expected digest comes from the external b3sum, so a mistake in the project's own BLAKE3
// cannot hide by appearing on both sides of a comparison.
Digest b3(const std::string& s) { return *Digest::from_hex(b3sum_hex(s)); }

// A change reduced to path and kind. The stream operator below lets a failed comparison print as
// "path:kind".
struct Summary {
  std::string path;
  CK kind;
  friend bool operator==(const Summary&, const Summary&) = default;
};
std::ostream& operator<<(std::ostream& os, const Summary& s) {
  return os << s.path << ":" << change_kind_text(s.kind);
}
// Keeps the order of the changes, so comparing summaries also checks path order.
std::vector<Summary> summary(const CanonicalDiff& d) {
  std::vector<Summary> out;
  for (const auto& c : d.changes) out.push_back({c.path.str(), c.kind});
  return out;
}

class DiffTest : public ::testing::Test {
 protected:
  // Captures the workspace as it is now and starts an overlay on it.
  Overlay& start() {
    // The host files must be written before this point to be part of the base. emplace destroys
    // the previous overlay, so a test that calls start() again continues with the newly returned
    // reference.
    snap = ws.capture(store);
    overlay.emplace(snap);
    return *overlay;
  }
  // An error is recorded as a test failure and an empty diff is returned, so the test goes on.
  // Tests that expect an error call compute_canonical_diff() directly.
  CanonicalDiff diff(DiffLimits limits = {}) {
    auto d = compute_canonical_diff(*overlay, limits);
    if (!d) ADD_FAILURE() << d.error().message();
    return d.value_or(CanonicalDiff{});
  }
  // The state as captured, whatever the overlay or the host has done since.
  NodeState base(const char* path) { return snap->get(p(path))->state(); }

  TempWorkspace ws;
  std::shared_ptr<MemoryBlobStore> store = std::make_shared<MemoryBlobStore>();
  SharedSnapshot snap;
  std::optional<Overlay> overlay;
};

TEST_F(DiffTest, NoMutationGivesTheEmptyDigest) {
  ws.write("f", "x");
  Overlay& o = start();
  ASSERT_TRUE(o.read_file(p("f")).has_value());
  CanonicalDiff d = diff();
  EXPECT_TRUE(d.changes.empty());
  // An empty change list is still hashed inside its "diff-v1" frame, which is why its digest
  // differs from that of the empty string.
  EXPECT_EQ(d.digest.to_hex(), b3sum_hex(framed("diff-v1", "")));
  EXPECT_NE(d.digest, blake3_digest(std::string_view("")));
  EXPECT_EQ(d.examined_paths + d.expanded_paths + d.change_count + d.after_bytes, 0u);
}

TEST_F(DiffTest, CreatingOneFileEncodesToKnownBytes) {
  Overlay& o = start();
  ASSERT_TRUE(o.write_file(p("a"), bytes_of("hi")).has_value());
  CanonicalDiff d = diff();
  ASSERT_EQ(d.changes.size(), 1u);
  std::string want = u64(1) + "a" + byte(1) + byte(0) + byte(1) +  // path, Create, no before
                     byte(1) + u64(2) + u32(420) + byte(1) + raw(b3("hi"));  // after: blob
  std::string got;
  d.changes[0].encode(got);
  EXPECT_EQ(got, want);
  // 8 bytes of path length, 1 of path, 3 single bytes, then 46 for the rest of the after state: 1
  // + 8 (size) + 4 (mode, 420 = 0644) + 1 + 32 (digest).
  EXPECT_EQ(got.size(), 8u + 1 + 3 + 46);
  EXPECT_EQ(d.digest.to_hex(), b3sum_hex(framed("diff-v1", want)));
  EXPECT_EQ(d.examined_paths, 1u);
  EXPECT_EQ(d.change_count, 1u);
  EXPECT_EQ(d.after_bytes, 2u);
}

TEST_F(DiffTest, ChangeSetsOfTypicalRuns) {
  struct Case {
    const char* name;
    std::function<void(Overlay&)> run;
    std::vector<Summary> want;
    // Examined counts paths that end up unchanged too: the file written and then removed gives 1
    // examined and no change. In these cases expanded equals the number of Delete entries.
    std::uint64_t examined, expanded;
  } cases[] = {
      {"write then remove a new file",
       [](Overlay& o) {
         ASSERT_TRUE(o.write_file(p("tmp"), bytes_of("t")).has_value());
         ASSERT_TRUE(o.remove_file(p("tmp")).has_value());
       },
       {},
       1,
       0},
      {"remove a base tree",
       [](Overlay& o) { ASSERT_TRUE(o.remove_tree(p("d")).has_value()); },
       {{"d", CK::Delete}, {"d/a", CK::Delete}},
       2,
       2},
      {"rename a base file",
       [](Overlay& o) { ASSERT_TRUE(o.rename(p("a"), p("b")).has_value()); },
       {{"a", CK::Delete}, {"b", CK::Create}},
       2,
       1},
      {"rename there and back",
       [](Overlay& o) {
         // Four paths are touched, d, d/a, z and z/a, and each ends as it was in the base, so all
         // are examined and none is reported.
         ASSERT_TRUE(o.rename(p("d"), p("z")).has_value());
         ASSERT_TRUE(o.rename(p("z"), p("d")).has_value());
       },
       {},
       4,
       0},
      {"rewrite an unread base file with its own bytes",
       [](Overlay& o) { ASSERT_TRUE(o.write_file(p("a"), bytes_of("AAA")).has_value()); },
       {{"a", CK::Modify}},
       1,
       0},
      {"read, then rewrite with the same bytes",
       [](Overlay& o) {
         // The read makes the base digest known, so equal bytes compare as unchanged. Without it,
         // as in the case before, the base side has only its stamp and the same write is a Modify.
         ASSERT_TRUE(o.read_file(p("a")).has_value());
         ASSERT_TRUE(o.write_file(p("a"), bytes_of("AAA")).has_value());
       },
       {},
       1,
       0},
      {"replace a file by a directory",
       [](Overlay& o) {
         // Both operations hit one path, and the diff compares only its first and last states: a
         // file that became a directory is one Modify, not a Delete and a Create.
         ASSERT_TRUE(o.remove_file(p("a")).has_value());
         ASSERT_TRUE(o.mkdir(p("a"), 0755).has_value());
       },
       {{"a", CK::Modify}},
       1,
       0},
      {"remove a tree and recreate a child",
       [](Overlay& o) {
         ASSERT_TRUE(o.remove_tree(p("d")).has_value());
         ASSERT_TRUE(o.mkdir(p("d"), 0755).has_value());
         ASSERT_TRUE(o.write_file(p("d/new"), bytes_of("n")).has_value());
       },
       {{"d", CK::Modify}, {"d/a", CK::Delete}, {"d/new", CK::Create}},
       3,
       1},
  };
  ws.write("a", "AAA");
  ws.write("d/a", "da");
  // Overlay changes do not reach the host, so each case starts from the same two files.
  for (const auto& c : cases) {
    start();
    // A failed ASSERT inside the lambda leaves only the lambda; the checks below still run for
    // that case.
    c.run(*overlay);
    CanonicalDiff d = diff();
    EXPECT_EQ(summary(d), c.want) << c.name;
    EXPECT_EQ(d.examined_paths, c.examined) << c.name;
    EXPECT_EQ(d.expanded_paths, c.expanded) << c.name;
    EXPECT_EQ(d.change_count, c.want.size()) << c.name;
    // A diff rebuilt from its changes has the same digest.
    auto rebuilt = CanonicalDiff::from_changes(d.changes);
    ASSERT_TRUE(rebuilt.has_value()) << c.name;
    EXPECT_EQ(rebuilt->digest, d.digest) << c.name;
  }
}

TEST_F(DiffTest, RenameCarriesTheHostContentDigest) {
  ws.write("a", "AAA");
  Overlay& o = start();
  ASSERT_TRUE(o.rename(p("a"), p("b")).has_value());
  CanonicalDiff d = diff();
  ASSERT_EQ(d.changes.size(), 2u);
  // The two sides differ in form: the deleted path keeps its captured stamp, while the created
  // path needs a real content digest, which the diff obtains by reading the host file.
  EXPECT_EQ(d.changes[0].before, base("a"));  // never read by the program: its stamp
  EXPECT_EQ(d.changes[1].after,
            (NodeState{NodeKind::File, 3, base("a").mode, NodeContent::blob(b3("AAA"))}));
  EXPECT_EQ(d.after_bytes, 3u);
}

TEST_F(DiffTest, RenameOntoAReadFileWithEqualBytesIsAModeChange) {
  ws.write("a", "same", 0755);
  ws.write("b", "same", 0644);
  Overlay& o = start();
  ASSERT_TRUE(o.read_file(p("b")).has_value());
  ASSERT_TRUE(o.rename(p("a"), p("b")).has_value());
  CanonicalDiff d = diff();
  // Reading b gave its before state a digest. The content moved from a hashes to the same one, so
  // only the mode differs, 0644 against 0755.
  EXPECT_EQ(summary(d), (std::vector<Summary>{{"a", CK::Delete}, {"b", CK::MetadataChange}}));
  EXPECT_EQ(d.changes[1].before->mode, 0644u);
  EXPECT_EQ(d.changes[1].after->mode, 0755u);
}

TEST_F(DiffTest, AfterBytesCountUnchangedExaminedPaths) {
  ws.write("keep", "12345");
  Overlay& o = start();
  ASSERT_TRUE(o.read_file(p("keep")).has_value());
  ASSERT_TRUE(o.write_file(p("keep"), bytes_of("12345")).has_value());
  ASSERT_TRUE(o.write_file(p("n"), bytes_of("ab")).has_value());
  CanonicalDiff d = diff();
  EXPECT_EQ(d.change_count, 1u);
  // 5 bytes for keep, which was examined but is unchanged, plus 2 for n.
  EXPECT_EQ(d.after_bytes, 7u);
}

TEST_F(DiffTest, HostChangeDuringTheDiffFailsIt) {
  ws.write("a", "AAA");
  Overlay& o = start();
  ASSERT_TRUE(o.rename(p("a"), p("b")).has_value());
  // Changed after the capture but before the diff needs the bytes. The error names b, the path
  // being diffed, although the bytes come from the host's a.
  ws.write("a", "changed");
  auto d = compute_canonical_diff(o);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, VfsError::Kind::Snapshot);
  EXPECT_EQ(d.error().message(), "snapshot failure: snapshot content changed while reading b");
}

TEST(ChangeKindText, ShownToPython) {
  const char* texts[] = {"create", "delete", "modify", "metadata_change"};
  // The casts fix the numeric order of the kinds as well as their texts, so reordering the enum
  // fails here.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(change_kind_text(static_cast<CK>(i)), texts[i]);
}

TEST(CanonicalDiffFromChanges, RejectsInvalidStoredDiffs) {
  NodeState f{NodeKind::File, 1, 0644, NodeContent::blob(blake3_digest(std::string_view("x")))};
  NodeState g = f;
  // g differs from f in size alone, which still counts as a Modify; m differs in mode alone, which
  // only MetadataChange fits.
  g.size = 2;
  NodeState m = f;
  m.mode = 0755;
  struct Case {
    std::vector<CanonicalChange> changes;
    std::string message;
  } cases[] = {
      {{{p("."), CK::Create, std::nullopt, f}},
       "invalid canonical diff at .: the workspace root cannot appear in a diff"},
      {{{p("a"), CK::Create, std::nullopt, f}, {p("a"), CK::Delete, f, std::nullopt}},
       "invalid canonical diff at a: diff paths are not strictly ordered"},
      {{{p("b"), CK::Create, std::nullopt, f}, {p("a"), CK::Create, std::nullopt, f}},
       "invalid canonical diff at a: diff paths are not strictly ordered"},
      {{{p("a"), CK::Modify, f, f}},
       "invalid canonical diff at a: diff entry does not change state"},
      {{{p("a"), CK::Create, std::nullopt, std::nullopt}},
       "invalid canonical diff at a: diff entry does not change state"},
      {{{p("a"), CK::Create, f, g}},
       "invalid canonical diff at a: diff kind does not match before and after states"},
      {{{p("a"), CK::Modify, f, m}},
       "invalid canonical diff at a: diff kind does not match before and after states"},
      {{{p("a"), CK::Delete, std::nullopt, f}},
       "invalid canonical diff at a: diff kind does not match before and after states"},
  };
  // The messages also fix which check answers first: a Create with neither state is reported as
  // not changing state, not as a kind mismatch.
  for (const auto& c : cases) {
    auto got = CanonicalDiff::from_changes(c.changes);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().kind, VfsError::Kind::InvalidDiff);
    EXPECT_EQ(got.error().message(), c.message);
  }

  auto ok = CanonicalDiff::from_changes({{p("a"), CK::MetadataChange, f, m},
                                         {p("a/b"), CK::Delete, g, std::nullopt},
                                         {p("b"), CK::Modify, f, g}});
  ASSERT_TRUE(ok.has_value());
  // Built from a list alone, a diff examines exactly its entries and expands none, even though one
  // of them is a Delete.
  EXPECT_EQ(ok->examined_paths, 3u);
  EXPECT_EQ(ok->change_count, 3u);
  EXPECT_EQ(ok->expanded_paths, 0u);
  EXPECT_EQ(ok->after_bytes, 3u);  // the delete's before size does not count
}

// Peak resident memory, reset before the measured step.
std::uint64_t peak_rss_kib() {
  // VmHWM is the process's peak resident size in kB. substr(6) skips the label, and stoull skips
  // the blanks and stops at the unit. The result is 0 when the line is absent.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}
// Writing 5 to clear_refs lowers the recorded peak to the current resident size, so a later
// reading reflects only what happened since.
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST_F(DiffTest, ChangedByteLimitStopsBeforeReadingWhatWouldPassIt) {
  constexpr std::uint64_t kMiB = 1 << 20;
  for (int i = 0; i < 4; ++i) ws.sparse("x/f" + std::to_string(i), 512 * kMiB);  // 2 GiB
  // Replaced before start(), because the capture is given the store. One that kept the 512 MiB it
  // receives would spoil the peak memory check below.
  store = std::make_shared<MemoryBlobStore>(/*retain=*/false);

  // Renamed to "a": the creates under a/ come first in path order and need their content.
  Overlay& o = start();
  ASSERT_TRUE(o.rename(p("x"), p("a")).has_value());
  ASSERT_TRUE(reset_peak_rss());
  std::uint64_t rss_before = peak_rss_kib();
  auto d = compute_canonical_diff(o, DiffLimits{600 * kMiB});
  std::uint64_t peak = peak_rss_kib();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, VfsError::Kind::ChangedByteLimit);
  EXPECT_EQ(d.error().limit, 600 * kMiB);
  // The total that a/f1 would have reached: the size of the directory, carried over from x, plus
  // two files of 512 MiB. The size is known from the capture, so the limit trips before the read.
  EXPECT_EQ(d.error().observed, 1024 * kMiB + snap->get(p("x"))->state().size);
  // Only a/f0 was read, streamed; a/f1 would have passed the limit and stayed unread.
  EXPECT_EQ(store->written_bytes(), 512 * kMiB);
  // The min keeps the unsigned subtraction from wrapping if the peak fell. A bound of 64 MiB, far
  // below the 512 MiB file, shows that it was not loaded whole.
  EXPECT_LT(peak - std::min(peak, rss_before), 64u * 1024) << "peak KiB " << peak;

  // Renamed to "z": the deletes under x/ come first and cost no read at all.
  Overlay& o2 = start();
  ASSERT_TRUE(o2.rename(p("x"), p("z")).has_value());
  auto d2 = compute_canonical_diff(o2, DiffLimits{600 * kMiB});
  ASSERT_FALSE(d2.has_value());
  EXPECT_EQ(d2.error().message(), "canonical diff exceeds the changed byte limit: " +
                                      std::to_string(d2.error().observed) + " bytes > " +
                                      std::to_string(600 * kMiB));
  // The store is the one used above, so an unchanged total proves that this diff wrote nothing:
  // the sizes of the deleted files alone passed the limit.
  EXPECT_EQ(store->written_bytes(), 512 * kMiB);
}

TEST_F(DiffTest, ChangedByteLimitDeniesOnlyAboveTheLimit) {
  ws.write("a", "12345");
  Overlay& o = start();
  ASSERT_TRUE(o.write_file(p("a"), bytes_of("123")).has_value());  // 5 + 3 = 8 changed bytes
  ASSERT_TRUE(o.write_file(p("b"), bytes_of("xy")).has_value());   // + 2 = 10
  struct Case {
    std::uint64_t limit;
    bool passes;
  } cases[] = {{10, true}, {9, false}, {8, false}, {7, false}};
  // A changed path counts its before and after sizes. Limit 10 passes because equality is allowed;
  // 8 admits a exactly and then fails on b; 7 already fails on a.
  for (const auto& c : cases) {
    auto d = compute_canonical_diff(o, DiffLimits{c.limit});
    EXPECT_EQ(d.has_value(), c.passes) << c.limit;
    if (!d) {
      EXPECT_EQ(d.error().kind, VfsError::Kind::ChangedByteLimit);
    }
  }
  // An unchanged base file that must be read to compare does not count toward the limit.
  ws.write("big", std::string(100, 'q'));
  ws.write("other", std::string(100, 'q'));
  Overlay& o2 = start();
  // This read gives other a known digest to compare with; without it the rename would leave a
  // Modify.
  ASSERT_TRUE(o2.read_file(p("other")).has_value());
  ASSERT_TRUE(o2.remove_file(p("other")).has_value());       // 100
  ASSERT_TRUE(o2.rename(p("big"), p("other")).has_value());  // delete big 100; other unchanged
  // Only the delete of big counts, 100 bytes. Were other charged like a changed path, its 100
  // before and 100 after would bring the total to 300 and break the limit of 200.
  auto d = compute_canonical_diff(o2, DiffLimits{200});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(summary(*d), (std::vector<Summary>{{"big", CK::Delete}}));
}

}  // namespace
}  // namespace qor::vfs
