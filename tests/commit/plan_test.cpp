/*
 * Tests how a diff becomes an ordered commit plan, and which evidence a transaction must show
 * before it may be committed. Fixture turns a list of changes into a diff with matching write
 * preconditions and passes them to CommitPlan::build. Evidence wraps a Fixture, adds the digests
 * and parent observations that validate_commit_diff asks for, and lets a case spoil one of them.
 * The tables compare whole operation lists or exact error texts, so a change in order, slot
 * numbering or wording shows up here. Built plans are also sent through the file codec.
 */
#include "qor/commit/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit/plan_test_bytes.hpp"
#include "qor/commit/plan_file.hpp"
#include "qor/fault.hpp"

namespace qor::commit {
namespace {

using testing::filled;
using vfs::CanonicalChange;
using vfs::ChangeKind;
using vfs::NodeContent;
using vfs::NodeKind;
using vfs::NodeState;
using vfs::VPath;
using K = CommitOperationKind;

// For valid literals, since the parse result is dereferenced without a check.
VPath P(const char* text) { return *VPath::parse(text); }

}  // namespace

// Readable failures: kind, path, slot or mode, and the state's kind, size and mode.
void PrintTo(const CommitOperation& op, std::ostream* os) {
  *os << "{" << static_cast<int>(op.kind) << " " << op.path.str() << " value " << op.value
      << " state " << static_cast<int>(op.state.kind) << "/" << op.state.size << "/" << std::oct
      << op.state.mode << std::dec << (op.state.content.stamp() ? " stamp" : "") << "}";
}

namespace {

// Size, fill and mode can be varied separately, so two files can differ in just one of them.
NodeState file(std::uint64_t size, std::uint8_t fill, std::uint32_t mode = 0644) {
  return NodeState{NodeKind::File, size, mode, NodeContent::blob(filled(fill))};
}
// Size 3 and mode 0777 are fixed; the agreement table copies both into a regular file to get a
// pair that differs in kind alone.
NodeState link(std::uint8_t fill) {
  return NodeState{NodeKind::Symlink, 3, 0777, NodeContent::blob(filled(fill))};
}
NodeState dir(std::uint32_t mode = 0755) { return NodeState{NodeKind::Directory, 0, mode, {}}; }

// Kind, size and mode come from the state, so the stamp fits the node it is attached to. The
// modification time is a parameter so that two stamps of the same node can be made to differ.
vfs::FileStamp stamp_for(const NodeState& s, __int128 mtime = 5) {
  vfs::FileStamp st;
  st.kind = s.kind;
  st.size = s.size;
  st.mode = s.mode;
  st.mtime_ns = mtime;
  st.ctime_ns = 6;
  st.file_id = {1, 2};
  return st;
}
// The same node seen without its content: a file stamp takes the place of the blob digest.
NodeState uncaptured(const NodeState& s, __int128 mtime = 5) {
  return NodeState{s.kind, s.size, s.mode, NodeContent::stamp(stamp_for(s, mtime))};
}

CanonicalChange change(const char* path, std::optional<NodeState> before,
                       std::optional<NodeState> after) {
  // No before-state means Create, a before-state alone means Delete, and both mean Modify, even
  // when the kind of node changes, as from file to directory.
  ChangeKind kind = !before ? ChangeKind::Create : !after ? ChangeKind::Delete : ChangeKind::Modify;
  return CanonicalChange{P(path), kind, std::move(before), std::move(after)};
}

// A diff with the write set its before-states imply, as the overlay records it.
struct Fixture {
  vfs::CanonicalDiff diff;
  WritePreconditions writes;
  vfs::ReadDependencies reads;  // parents' observed modes
  vfs::TransactionBinding binding;

  // Each before-state is copied as the write precondition, so the two agree by default. A creation
  // gets an entry holding nullopt, which is not the same as having no entry. Tests that need a
  // disagreement edit writes after construction.
  explicit Fixture(std::vector<CanonicalChange> changes) {
    diff.changes = std::move(changes);
    for (const CanonicalChange& c : diff.changes) writes[c.path] = c.before;
    binding.base_snapshot = filled(0x5a);
    binding.diff = filled(0x01);
  }
  // Turns a returned error into an exception, so a test that expects a plan stops with the error
  // text. An InternalFault thrown by build passes through unchanged.
  CommitPlan plan(std::uint64_t max_ops = kMaxCommitOperations,
                  std::uint64_t max_path = kMaxCommitPathBytes) const {
    auto p = CommitPlan::build(diff, writes, reads, binding, max_ops, max_path);
    if (!p) throw std::runtime_error(p.error().message());
    return *p;
  }
  // For tests of the limits: gives back the error text, or "built" on success, and both limits
  // must be spelled out.
  std::string failure(std::uint64_t max_ops, std::uint64_t max_path) const {
    auto p = CommitPlan::build(diff, writes, reads, binding, max_ops, max_path);
    return p ? "built" : p.error().message();
  }
};

TEST(CommitPathOrder, ShallowerFirstThenBytewise) {
  // Depth decides first, so "a/b/c" comes last although it sorts before "a/c" bytewise. Within a
  // depth bytes are compared as unsigned values: "\xc3\xa4" follows "b", and "a/c" precedes "a0/b"
  // because '/' is 0x2f and '0' is 0x30.
  const char* ordered[] = {".",   "a",   "a-b",  "a.txt", "b",    "\xc3\xa4",
                           "a/b", "a/c", "a0/b", "b/a",   "a/b/c"};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    // Runs over the full square of pairs, so it also proves that a path does not precede itself
    // and that swapping two paths reverses the answer.
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      EXPECT_EQ(commit_path_order(P(ordered[i]), P(ordered[j])), i < j)
          << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(CommitPlanBuild, DeletedTreeIsOneQuarantineOfItsTop) {
  // Moving "a" aside takes its contents along, so the children need no operation of their own.
  // They still appear as dependencies, each expected to be absent afterwards.
  Fixture f({change("a", dir(), std::nullopt), change("a/b", dir(), std::nullopt),
             change("a/b/c", file(1, 7), std::nullopt)});
  CommitPlan plan = f.plan();
  ASSERT_EQ(plan.operations.size(), 1u);
  EXPECT_EQ(plan.operations[0], (CommitOperation{K::Quarantine, P("a"), dir(), 0}));
  EXPECT_EQ(plan.dependencies,
            (std::vector<CommitDependency>{
                {P("a"), std::nullopt}, {P("a/b"), std::nullopt}, {P("a/b/c"), std::nullopt}}));
  EXPECT_EQ(plan.transaction_id, vfs::transaction_digest(f.binding));
  EXPECT_EQ(plan.base_snapshot, filled(0x5a));
}

TEST(CommitPlanBuild, FileReplacedByDirectoryWithAChild) {
  // The old file must be gone before a directory can take its name, and the directory must exist
  // before its child is installed. CreateDirectory uses no slot, so its value is 0 and the child
  // gets slot 1, right after the quarantine's slot 0.
  Fixture f({change("x", file(3, 1), dir(0700)), change("x/y", std::nullopt, file(2, 2, 0600))});
  CommitPlan plan = f.plan();
  EXPECT_EQ(plan.operations, (std::vector<CommitOperation>{
                                 {K::Quarantine, P("x"), file(3, 1), 0},
                                 {K::CreateDirectory, P("x"), dir(0700), 0},
                                 {K::InstallFile, P("x/y"), file(2, 2, 0600), 1},
                             }));
  EXPECT_EQ(plan.dependencies,
            (std::vector<CommitDependency>{{P("x"), dir(0700)}, {P("x/y"), file(2, 2, 0600)}}));
}

TEST(CommitPlanBuild, OperationsPerKindOfChange) {
  // Slots count quarantines first and installs after them, so a replaced file uses 0 for the old
  // node and 1 for the new one. A directory that stays a directory is changed in place by SetMode:
  // the state keeps the old mode and the value holds the new one.
  struct Case {
    const char* name;
    std::vector<CanonicalChange> changes;
    std::vector<CommitOperation> operations;
  } cases[] = {
      {"file content changed",
       {change("f", file(1, 1), file(2, 2))},
       {{K::Quarantine, P("f"), file(1, 1), 0}, {K::InstallFile, P("f"), file(2, 2), 1}}},
      {"file mode changed (its node is replaced)",
       {change("f", file(1, 1), file(1, 1, 0755))},
       {{K::Quarantine, P("f"), file(1, 1), 0}, {K::InstallFile, P("f"), file(1, 1, 0755), 1}}},
      {"directory mode changed",
       {change("d", dir(0755), dir(0700))},
       {{K::SetMode, P("d"), dir(0755), 0700}}},
      {"created symlink",
       {change("l", std::nullopt, link(4))},
       {{K::InstallSymlink, P("l"), link(4), 0}}},
      {"file replaced by a symlink",
       {change("l", file(1, 1), link(4))},
       {{K::Quarantine, P("l"), file(1, 1), 0}, {K::InstallSymlink, P("l"), link(4), 1}}},
      {"directory replaced by a file",
       {change("d", dir(), file(1, 1)), change("d/old", file(2, 2), std::nullopt)},
       {{K::Quarantine, P("d"), dir(), 0}, {K::InstallFile, P("d"), file(1, 1), 1}}},
      // Creations are not destructive: nothing exists to be moved aside.
      {"created directory with a file",
       {change("n", std::nullopt, dir(0700)), change("n/f", std::nullopt, file(1, 1))},
       {{K::CreateDirectory, P("n"), dir(0700), 0}, {K::InstallFile, P("n/f"), file(1, 1), 0}}},
      {"nothing", {}, {}},
  };
  // The Fixture is a temporary, which is fine because plan returns its result by value.
  for (const Case& c : cases) {
    CommitPlan plan = Fixture(c.changes).plan();
    EXPECT_EQ(plan.operations, c.operations) << c.name;
    // What is planned is what recovery reads back.
    auto decoded = decode_commit_plan(*encode_commit_plan(plan), {});
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(*decoded, plan) << c.name;
  }
}

TEST(CommitPlanBuild, OrderAndSlotsAcrossAMixedDiff) {
  // Diff order is bytewise: "a-b" < "a/b" < "a/c" < "b" < "z/q".
  Fixture f({
      change("a", dir(0755), dir(0711)),            // SetMode
      change("a-b", file(1, 1), std::nullopt),      // Quarantine, depth 1
      change("a/b", std::nullopt, dir(0700)),       // CreateDirectory, depth 2
      change("a/b/c", std::nullopt, dir(0700)),     // CreateDirectory, depth 3
      change("a/b/c/f", std::nullopt, file(1, 2)),  // InstallFile
      change("a/c", file(1, 3), file(1, 4)),        // Quarantine depth 2, InstallFile
      change("b", std::nullopt, link(5)),           // InstallSymlink
      change("z", dir(), std::nullopt),             // Quarantine, depth 1
      change("z/q", dir(), std::nullopt),           // covered by z
      change("z/q/r", file(1, 6), std::nullopt),    // covered by z
  });
  CommitPlan plan = f.plan();
  // Three groups follow each other. Quarantines go by commit_path_order, so "z" at depth 1
  // precedes "a/c" at depth 2. Directory creations come next, parent before child. Mode changes
  // and installs then share the last group in diff order, which puts "a/b/c/f" before the
  // shallower "b". Slots 0 to 2 go to the quarantines and 3 to 5 to the installs, files and
  // symlinks alike.
  EXPECT_EQ(plan.operations, (std::vector<CommitOperation>{
                                 {K::Quarantine, P("a-b"), file(1, 1), 0},
                                 {K::Quarantine, P("z"), dir(), 1},
                                 {K::Quarantine, P("a/c"), file(1, 3), 2},
                                 {K::CreateDirectory, P("a/b"), dir(0700), 0},
                                 {K::CreateDirectory, P("a/b/c"), dir(0700), 0},
                                 {K::SetMode, P("a"), dir(0755), 0711},
                                 {K::InstallFile, P("a/b/c/f"), file(1, 2), 3},
                                 {K::InstallFile, P("a/c"), file(1, 4), 4},
                                 {K::InstallSymlink, P("b"), link(5), 5},
                             }));
  // One dependency for each of the ten changes, in diff order, including "z/q" and "z/q/r", which
  // have no operation. The first shows the mode after the commit, 0711, not the one before it.
  ASSERT_EQ(plan.dependencies.size(), 10u);
  EXPECT_EQ(plan.dependencies[0], (CommitDependency{P("a"), dir(0711)}));
  EXPECT_EQ(plan.dependencies[9], (CommitDependency{P("z/q/r"), std::nullopt}));
}

TEST(CommitPlanBuild, StatesComeFromThePreconditionAndTheAfterState) {
  // The quarantined node is the precondition (an uncaptured stamp), not the diff's blob view.
  NodeState before = file(3, 1);
  Fixture f({change("f", before, file(4, 2)), change("g", dir(0755), dir(0700))});
  // Replaces the copied blob states by stamps, so the test can tell which of the two sources an
  // operation's state was taken from.
  f.writes[P("f")] = uncaptured(before);
  f.writes[P("g")] = uncaptured(dir(0755));
  CommitPlan plan = f.plan();
  EXPECT_EQ(plan.operations[0].state, uncaptured(before));
  // Index 2, because the install of "f" is operation 1 and "g" follows "f" in diff order within
  // the last group.
  EXPECT_EQ(plan.operations[2], (CommitOperation{K::SetMode, P("g"), uncaptured(dir(0755)), 0700}));
}

TEST(CommitPlanBuild, LimitsAtTheirBoundary) {
  // Three operations, the longest path five bytes.
  Fixture f({change("f", file(1, 1), file(1, 2)), change("abcde", std::nullopt, file(1, 3))});
  // Replacing "f" takes a quarantine and an install, and creating "abcde" takes one more install,
  // which makes three. Both limits are inclusive: 3 operations and 5 bytes pass, one less of
  // either is refused.
  EXPECT_EQ(f.failure(3, 5), "built");
  EXPECT_EQ(f.failure(2, 5), "commit has 3 operations; maximum is 2");
  EXPECT_EQ(f.failure(3, 4), "commit path abcde exceeds the 4-byte limit");
  // Dependency paths are not measured here.
  Fixture deps({change("abcdefgh", file(1, 1), std::nullopt),
                change("abcdefgh/ij", file(1, 1), std::nullopt)});
  // "abcdefgh" is exactly 8 bytes and is the single operation. Its child has 11 bytes but appears
  // just as a dependency, so the limit of 8 does not stop it.
  EXPECT_EQ(deps.failure(1, 8), "built");
}

TEST(CommitPlanBuild, MissingPreconditionsAreInternalFaults) {
  Fixture f({change("f", file(1, 1), std::nullopt)});
  // Two ways to lack the state to quarantine: no entry at all, and below, an entry saying the path
  // was absent. Both contradict a deletion and are thrown as InternalFault rather than returned as
  // an error.
  f.writes.clear();
  EXPECT_THROW(f.plan(), InternalFault);
  Fixture absent({change("f", file(1, 1), std::nullopt)});
  absent.writes[P("f")] = std::nullopt;
  EXPECT_THROW(absent.plan(), InternalFault);
}

TEST(CommitPreconditionAgreement, ContentPairings) {
  NodeState blob = file(3, 1);
  // The relation is not symmetric. A stamp as precondition accepts a blob before-state if kind,
  // size and mode match, but a blob precondition does not accept a stamp. Two stamps must be equal
  // in full, times included, and a stamp does not match a directory state without content. The
  // pairs that differ in one field show that kind, size, mode and digest each count.
  struct Case {
    const char* name;
    std::optional<NodeState> before, precondition;
    bool agree;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"absent before, present precondition", std::nullopt, blob, false},
      {"present before, absent precondition", blob, std::nullopt, false},
      {"equal blobs", blob, blob, true},
      {"other digest", blob, file(3, 2), false},
      {"other size", blob, file(4, 1), false},
      {"other mode", blob, file(3, 1, 0600), false},
      {"other kind", link(1), NodeState{NodeKind::File, 3, 0777, NodeContent::blob(filled(1))},
       false},
      {"stamp precondition, blob before", blob, uncaptured(blob), true},
      {"stamp precondition, blob before of another size", file(4, 1), uncaptured(blob), false},
      {"blob precondition, stamp before", uncaptured(blob), blob, false},
      {"equal stamps", uncaptured(blob), uncaptured(blob), true},
      {"stamps of other times", uncaptured(blob, 5), uncaptured(blob, 6), false},
      {"directories", dir(), dir(), true},
      {"none against a stamp", dir(), uncaptured(dir()), false},
      {"stamp against none", uncaptured(dir()), dir(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(precondition_agrees(c.before, c.precondition), c.agree) << c.name;
  }
  // A stamp whose change time is absent differs from one with a change time.
  vfs::FileStamp no_ctime = stamp_for(blob);
  // The two stamps are otherwise equal, both with modification time 5, so the absent change time
  // alone must cause the refusal.
  no_ctime.ctime_ns.reset();
  EXPECT_FALSE(precondition_agrees(
      uncaptured(blob), NodeState{blob.kind, blob.size, blob.mode, NodeContent::stamp(no_ctime)}));
}

// A committable transaction: its binding matches, and every parent's metadata was observed.
struct Evidence {
  Fixture f;
  // Separate from the reads member inside f. check passes this one, so cases that spoil a parent
  // observation must edit this map and not f.reads.
  vfs::ReadDependencies reads;

  explicit Evidence(std::vector<CanonicalChange> changes) : f(std::move(changes)) {
    // Fills the three digests the binding must match: 0x01 for the diff, 0x02 for the read set and
    // 0x03 for the write set. check passes the last two as constants, so changing the binding
    // afterwards is enough to break the match.
    f.diff.digest = f.binding.diff;
    f.binding.read_set = filled(0x02);
    f.binding.write_set = filled(0x03);
    for (const CanonicalChange& c : f.diff.changes) {
      // Marks the parent of each changed path as observed. A path without a parent adds nothing.
      if (auto parent = c.path.parent()) reads[*parent].metadata_recorded = true;
    }
  }
  std::string check() const {
    auto r = validate_commit_diff({f.binding, f.diff, reads, filled(0x02), f.writes, filled(0x03)});
    return r ? "valid" : r.error().message();
  }
};

TEST(CommitValidation, EachRuleWithItsText) {
  // Builds new evidence on each call, so what one case spoils cannot reach the next. It covers a
  // modification below "d" and a creation.
  auto base = [] {
    return Evidence({change("d/f", file(1, 1), file(1, 2)), change("n", std::nullopt, dir())});
  };
  EXPECT_EQ(base().check(), "valid");
  EXPECT_EQ(Evidence({}).check(), "valid");

  // Most cases break one thing in valid evidence. The last one breaks two, to show that the parent
  // observation is checked before the write precondition. Emptying the parent's metadata stays
  // valid, because metadata_recorded tells whether it was looked at and an absent parent is also
  // an observation.
  struct Case {
    const char* name;
    std::function<void(Evidence&)> spoil;
    const char* text;
  } cases[] = {
      {"diff digest", [](Evidence& e) { e.f.diff.digest = filled(9); },
       "commit diff digest does not match its transaction binding"},
      {"read-set digest", [](Evidence& e) { e.f.binding.read_set = filled(9); },
       "commit read-set digest does not match its transaction binding"},
      {"write-set digest", [](Evidence& e) { e.f.binding.write_set = filled(9); },
       "commit write-set digest does not match its transaction binding"},
      {"parent never observed", [](Evidence& e) { e.reads.erase(P("d")); },
       "diff path d/f has no metadata dependency for parent d"},
      {"parent read for content only",
       [](Evidence& e) {
         e.reads[P("d")].metadata_recorded = false;
         // A recorded content digest does not replace the metadata observation, so the parent
         // still counts as unobserved.
         e.reads[P("d")].content = filled(4);
       },
       "diff path d/f has no metadata dependency for parent d"},
      {"observed absent is enough", [](Evidence& e) { e.reads[P("d")].metadata.reset(); }, "valid"},
      {"no write precondition", [](Evidence& e) { e.f.writes.erase(P("n")); },
       "diff path n has no write precondition"},
      {"precondition disagrees", [](Evidence& e) { e.f.writes[P("d/f")] = file(1, 3); },
       "diff before-state and write precondition disagree at d/f"},
      {"creation over an expected node", [](Evidence& e) { e.f.writes[P("n")] = dir(); },
       "diff before-state and write precondition disagree at n"},
      {"after-state not captured",
       [](Evidence& e) { e.f.diff.changes[0].after = uncaptured(file(1, 2)); },
       "commit after-state at d/f is not blob-backed"},
      {"parent checked before the write set",
       [](Evidence& e) {
         e.reads.erase(P("d"));
         e.f.writes.erase(P("d/f"));
       },
       "diff path d/f has no metadata dependency for parent d"},
  };
  for (const Case& c : cases) {
    Evidence e = base();
    c.spoil(e);
    EXPECT_EQ(e.check(), c.text) << c.name;
  }
}

TEST(CommitValidation, RootAndRuntimePathsAreRefusedFirst) {
  // The reserved name is matched as a whole path component: it covers itself and what lies below
  // it, but not names that merely begin with the same characters, such as ".qor-runtimes".
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {".", "the workspace root cannot be mutated"},
      {".qor-runtime", "commit targets reserved QOR path .qor-runtime"},
      {".qor-runtime/transactions/x",
       "commit targets reserved QOR path .qor-runtime/transactions/x"},
      {".qor-runtime-owner", "valid"},
      {".qor-runtimes/x", "valid"},
  };
  for (const Case& c : cases) {
    // No parent observation and no write precondition: the path rule must win.
    Evidence e({change(c.path, std::nullopt, file(1, 1))});
    // Refused paths also lose their other evidence, so the later rules would fail too and the text
    // proves which rule ran first. The valid paths keep theirs, since they must pass the remaining
    // rules.
    if (std::string(c.text) != "valid") {
      e.reads.clear();
      e.f.writes.clear();
    }
    EXPECT_EQ(e.check(), c.text) << c.path;
  }
}

}  // namespace
}  // namespace qor::commit
