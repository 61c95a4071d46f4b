#include "qor/vfs/overlay.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/b3sum.hpp"
#include "vfs/support/bytes.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "vfs/support/temp_workspace.hpp"

namespace qor::vfs {
namespace {

using namespace qor::vfs::testing;
using qor::testing::b3sum_hex;
using Op = EffectOperation::Kind;

std::vector<Op> kinds(const EffectLog& effects, std::size_t from = 0) {
  std::vector<Op> out;
  for (std::size_t i = from; i < effects.size(); ++i) out.push_back(effects[i].operation.kind);
  return out;
}

// Base tree: f (mode 0755, "base f"), d/a, d/b, x/f ("xf"), e/ (empty), link -> f.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.write("f", "base f", 0755);
    ws.write("d/a", "A");
    ws.write("d/b", "B");
    ws.write("x/f", "xf");
    ws.mkdir("e");
    ws.symlink("link", "f");
    snap = ws.capture(store);
    overlay.emplace(snap);
  }
  Overlay& o() { return *overlay; }
  NodeState base(const char* path) { return snap->get(p(path))->state(); }

  TempWorkspace ws;
  std::shared_ptr<MemoryBlobStore> store = std::make_shared<MemoryBlobStore>();
  SharedSnapshot snap;
  std::optional<Overlay> overlay;
};

// A content read once in the run is read again from memory, with the same records and effects
// as the first read; only what was read is kept (a content written and never read is not), by
// digest (a rewritten file reads its new bytes), and not beyond the bound (a larger content is
// read from the store each time). The store's blob is forgotten after the first read, so a
// second read that reached the store would fail.
TEST_F(OverlayTest, AContentReadAgainComesFromTheRunsMemory) {
  const std::string large(16u * 1024 * 1024 + 1, 'z');
  ws.write("large", large);
  snap = ws.capture(store);
  overlay.emplace(snap);
  struct Row {
    const char* path;
    std::function<void()> between;      // after the blob is forgotten, before the second read
    std::optional<std::string> second;  // the second read's bytes; none: it fails
  };
  ASSERT_TRUE(o().write_file(p("w"), bytes_of("written")));
  const Row rows[] = {
      {"f", [] {}, "base f"},
      {"d/a", [&] { ASSERT_TRUE(o().write_file(p("d/a"), bytes_of("rewritten"))); }, "rewritten"},
      {"large", [] {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto first = o().read_file(p(row.path));
    ASSERT_TRUE(first);
    const Digest digest = blake3_digest(*first);
    store->forget(digest);
    row.between();
    const std::size_t before = o().effects().size();
    auto second = o().read_file(p(row.path));
    if (!row.second) {
      EXPECT_FALSE(second);
      continue;
    }
    ASSERT_TRUE(second);
    EXPECT_EQ(text(*second), *row.second);
    ASSERT_EQ(o().effects().size(), before + 1);
    EXPECT_EQ(o().effects()[before].operation.kind, Op::ContentRead);
    EXPECT_EQ(*o().effects()[before].operation.digest, blake3_digest(*second));
  }
  EXPECT_EQ(o().reads().at(p("f")).content, blake3_digest(bytes_of("base f")));
  // Written, never read: its forgotten blob is not in memory either.
  auto written = o().read_file(p("w"));
  ASSERT_TRUE(written);
  store->forget(blake3_digest(bytes_of("written")));
  EXPECT_TRUE(o().read_file(p("w")));  // read once above, so now it is
  ASSERT_TRUE(o().write_file(p("w2"), bytes_of("never read")));
  store->forget(blake3_digest(bytes_of("never read")));
  EXPECT_FALSE(o().read_file(p("w2")));
}

TEST_F(OverlayTest, RemoveTreeDeletesChildrenBeforeParents) {
  ASSERT_TRUE(o().remove_tree(p("d")).has_value());
  const auto& fx = o().effects();
  ASSERT_EQ(fx.size(), 3u);
  const char* order[] = {"d/b", "d/a", "d"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fx[i].sequence, i);
    EXPECT_EQ(fx[i].origin, EffectOrigin::VirtualFs);
    EXPECT_EQ(fx[i].operation, EffectOperation::remove(p(order[i]), base(order[i])));
  }
  for (const char* path : {"d", "d/a", "d/b"}) {
    EXPECT_FALSE(o().visible_node(p(path))) << path;
    EXPECT_EQ(o().writes().at(p(path)), base(path)) << path;
  }
  // A directory created again at d shows no children: each old child has its own tombstone.
  ASSERT_TRUE(o().mkdir(p("d"), 0700).has_value());
  EXPECT_EQ(strs(o().list_directory(p("d")).value()), std::vector<std::string>{});
  EXPECT_EQ(o().writes().at(p("d")), base("d"));  // the first base state stays
}

TEST_F(OverlayTest, RenameMovesATreeWithOneEffect) {
  ASSERT_TRUE(o().rename(p("x"), p("y")).has_value());
  ASSERT_EQ(o().effects().size(), 1u);
  EXPECT_EQ(o().effects()[0].operation, EffectOperation::rename(p("x"), p("y"), base("x")));
  EXPECT_FALSE(o().visible_node(p("x")));
  EXPECT_FALSE(o().visible_node(p("x/f")));
  ASSERT_TRUE(o().visible_node(p("y")));
  auto yf = o().visible_node(p("y/f"));
  ASSERT_TRUE(yf);
  EXPECT_EQ(yf->base_path, p("x/f"));
  for (const char* path : {"x", "x/f"}) EXPECT_EQ(o().writes().at(p(path)), base(path));
  for (const char* path : {"y", "y/f"}) EXPECT_EQ(o().writes().at(p(path)), std::nullopt);

  // Reading the moved file records its dependency under its base path.
  EXPECT_EQ(text(o().read_file(p("y/f")).value()), "xf");
  Digest d = blake3_digest(std::string_view("xf"));
  EXPECT_EQ(o().reads().at(p("x/f")).content, d);
  EXPECT_FALSE(o().reads().contains(p("y/f")));
  EXPECT_EQ(o().effects()[1].operation, EffectOperation::content_read(p("y/f"), d));
  // The lazy content is shared: the base node now knows its digest too.
  EXPECT_EQ(*snap->get(p("x/f"))->known_state().content.blob(), d);
}

TEST_F(OverlayTest, RenameOntoFilesAndEmptyDirectories) {
  // A file onto a file replaces it without a separate effect.
  ASSERT_TRUE(o().rename(p("d/a"), p("f")).has_value());
  EXPECT_EQ(kinds(o().effects()), std::vector<Op>{Op::Rename});
  EXPECT_EQ(text(o().read_file(p("f")).value()), "A");
  EXPECT_EQ(o().writes().at(p("f")), base("f"));
  // A directory onto an empty directory.
  ASSERT_TRUE(o().rename(p("x"), p("e")).has_value());
  EXPECT_EQ(strs(o().visible_children(p("e"))), std::vector<std::string>{"e/f"});
  // Renaming a path to itself records nothing.
  std::size_t before = o().effects().size();
  ASSERT_TRUE(o().rename(p("e"), p("e")).has_value());
  EXPECT_EQ(o().effects().size(), before);
}

TEST_F(OverlayTest, PathBelowAPresentFileIsHidden) {
  ASSERT_TRUE(o().remove_tree(p("d")).has_value());
  ASSERT_TRUE(o().write_file(p("d"), bytes_of("now a file")).has_value());
  EXPECT_FALSE(o().visible_node(p("d/a")));
  EXPECT_TRUE(snap->get(p("d/a")));
}

TEST_F(OverlayTest, WritesKeepModesAndRecordCreateOrModify) {
  ASSERT_TRUE(o().write_file(p("new"), bytes_of("hi")).has_value());
  ASSERT_TRUE(o().write_file(p("f"), bytes_of("base f")).has_value());  // same bytes
  Digest hi = blake3_digest(std::string_view("hi"));
  Digest bf = blake3_digest(std::string_view("base f"));
  const auto& fx = o().effects();
  ASSERT_EQ(fx.size(), 2u);
  EXPECT_EQ(fx[0].operation,
            EffectOperation::create(p("new"), {NodeKind::File, 2, 0644, NodeContent::blob(hi)}));
  // The never-read base file carries its capture stamp as the before state.
  EXPECT_EQ(fx[1].operation,
            EffectOperation::modify_content(p("f"), base("f"),
                                            {NodeKind::File, 6, 0755, NodeContent::blob(bf)}));
  EXPECT_TRUE(store->contains(hi));
  EXPECT_EQ(o().writes().at(p("new")), std::nullopt);
  EXPECT_EQ(o().writes().at(p("f")), base("f"));
  EXPECT_TRUE(o().reads().empty());

  o().set_origin(EffectOrigin::PlumoToolCall);
  ASSERT_TRUE(o().append_file(p("new"), bytes_of(" there")).has_value());
  EXPECT_EQ(kinds(o().effects(), 2), (std::vector<Op>{Op::ContentRead, Op::ModifyContent}));
  EXPECT_EQ(o().effects()[3].origin, EffectOrigin::PlumoToolCall);
  EXPECT_EQ(o().effects()[3].sequence, 3u);
  EXPECT_EQ(text(o().read_file(p("new")).value()), "hi there");
  // A file the program wrote records no read dependency.
  EXPECT_TRUE(o().reads().empty());
}

TEST_F(OverlayTest, StatAndReadOnlyRunsRecordReadsButNoChanges) {
  auto missing = o().stat(p("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "virtual path not found: nope");
  EXPECT_EQ(o().effects()[0].operation, EffectOperation::metadata_read(p("nope"), std::nullopt));
  EXPECT_TRUE(o().reads().at(p("nope")).metadata_recorded);
  EXPECT_EQ(o().reads().at(p("nope")).metadata, std::nullopt);

  EXPECT_EQ(o().stat(p("link")).value(), base("link"));
  EXPECT_EQ(text(o().read_file(p("d/a")).value()), "A");
  // After the read, stat shows the known state with the captured digest.
  NodeState known = o().stat(p("d/a")).value();
  EXPECT_EQ(*known.content.blob(), blake3_digest(std::string_view("A")));
  EXPECT_EQ(o().reads().at(p("d/a")).metadata, base("d/a"));  // base state as created
  ASSERT_TRUE(o().list_directory(p("d")).has_value());
  EXPECT_TRUE(o().nodes().empty());
  EXPECT_TRUE(o().writes().empty());
  EXPECT_EQ(kinds(o().effects()),
            (std::vector<Op>{Op::MetadataRead, Op::MetadataRead, Op::ContentRead, Op::MetadataRead,
                             Op::DirectoryRead}));
  for (std::size_t i = 0; i < o().effects().size(); ++i) EXPECT_EQ(o().effects()[i].sequence, i);
}

// A changed path's parent is recorded by what a commit needs of it: a base directory by its kind
// and mode only, anything else as the base has it, and a path the program observed keeps the
// program's observation.
TEST_F(OverlayTest, ParentDirectoriesAreRecordedByKindAndMode) {
  ASSERT_TRUE(o().stat(p("x")).has_value());
  for (const char* parent : {".", "d", "e", "f", "x", "new"})
    o().record_parent_directory(p(parent));
  auto recorded = [&](const char* path) {
    const ReadDependency& dep = o().reads().at(p(path));
    EXPECT_TRUE(dep.metadata_recorded) << path;
    EXPECT_EQ(dep.content, std::nullopt) << path;
    EXPECT_EQ(dep.listing, std::nullopt) << path;
    return dep.metadata;
  };
  for (const char* dir : {".", "d", "e"}) {
    NodeState b = base(dir);
    ASSERT_TRUE(b.content.stamp() != nullptr) << dir;
    EXPECT_EQ(recorded(dir), (NodeState{NodeKind::Directory, 0, b.mode, NodeContent::none()}))
        << dir;
  }
  EXPECT_EQ(recorded("f"), base("f"));  // a file the change replaces: its stamp
  EXPECT_EQ(recorded("x"), base("x"));  // stat'ed by the program: its stamp
  EXPECT_EQ(recorded("new"), std::nullopt);
  EXPECT_EQ(o().effects().size(), 1u);  // the stat; recording a parent is no effect of the run
}

TEST_F(OverlayTest, ListingDigestsCoverFullPathsAndKnownStates) {
  ASSERT_TRUE(o().write_file(p("d/c"), bytes_of("C")).has_value());
  auto children = o().list_directory(p("d"));
  ASSERT_TRUE(children.has_value());
  EXPECT_EQ(strs(*children), (std::vector<std::string>{"d/a", "d/b", "d/c"}));

  auto entry = [](const std::string& path, const NodeState& s) {
    return u64(path.size()) + path + s.encode();
  };
  NodeState c{NodeKind::File, 1, 0644, NodeContent::blob(blake3_digest(std::string_view("C")))};
  std::string base_payload = entry("d/a", base("d/a")) + entry("d/b", base("d/b"));
  std::string seen_payload = base_payload + entry("d/c", c);
  EXPECT_EQ(o().effects().back().operation.digest->to_hex(),
            b3sum_hex(framed("directory-v1", seen_payload)));
  EXPECT_EQ(o().reads().at(p("d")).listing->to_hex(),
            b3sum_hex(framed("directory-v1", base_payload)));

  // A directory that exists only in the overlay records no listing.
  ASSERT_TRUE(o().mkdir(p("only"), 0755).has_value());
  ASSERT_TRUE(o().list_directory(p("only")).has_value());
  EXPECT_FALSE(o().reads().at(p("only")).listing.has_value());
  EXPECT_EQ(o().effects().back().operation.digest->to_hex(), b3sum_hex(framed("directory-v1", "")));
}

TEST_F(OverlayTest, RemoveDirectoryListsFirst) {
  ASSERT_TRUE(o().remove_directory(p("e")).has_value());
  EXPECT_EQ(kinds(o().effects()), (std::vector<Op>{Op::DirectoryRead, Op::Delete}));
  EXPECT_EQ(o().effects()[1].operation, EffectOperation::remove(p("e"), base("e")));

  auto full = o().remove_directory(p("d"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "virtual directory is not empty: d");
  EXPECT_EQ(kinds(o().effects(), 2), std::vector<Op>{Op::DirectoryRead});
  EXPECT_TRUE(o().visible_node(p("d")));
}

// Each failing operation: its message, and that it changed nothing but what an inner read
// records. A failure on what is at a path records that path's base state as a read dependency (a
// program that catches the error goes on from that answer); one on the paths alone records none.
TEST_F(OverlayTest, FailuresInCheckOrder) {
  using Fn = std::function<std::expected<void, VfsError>(Overlay&)>;
  auto w = [](const char* path) {
    return Fn([=](Overlay& o) { return o.write_file(p(path), bytes_of("z")); });
  };
  auto ren = [](const char* a, const char* b) {
    return Fn([=](Overlay& o) { return o.rename(p(a), p(b)); });
  };
  auto ok = [](auto r) {
    return r.has_value() ? std::expected<void, VfsError>() : std::unexpected(r.error());
  };
  using Paths = std::vector<std::string>;
  struct Case {
    Fn run;
    std::string message;
    std::vector<Op> inner_effects;
    Paths learned;   // paths whose base metadata the failure records
    Paths listings;  // directories whose base listing it records
  } cases[] = {
      {w("f/new"), "virtual path f is not a directory (File)", {}, {"f"}, {}},
      {w("link/new"), "virtual path link is not a directory (Symlink)", {}, {"link"}, {}},
      {w("missing/new"), "virtual path not found: missing", {}, {"missing"}, {}},
      {w("d"), "virtual path d is not a file (Directory)", {}, {"d"}, {}},
      {w("link"), "virtual path link is not a file (Symlink)", {}, {"link"}, {}},
      {w("."), "the virtual root cannot be mutated", {}, {}, {}},
      {ren("d/a", "d/a/c"), "rename subtrees overlap: d/a -> d/a/c", {}, {}, {}},
      {ren("x/f", "x"), "rename subtrees overlap: x/f -> x", {}, {}, {}},
      {ren(".", "q"), "the virtual root cannot be mutated", {}, {}, {}},
      {ren("f", "d"), "rename type mismatch: f -> d", {}, {"d", "f"}, {}},
      {ren("e", "f"), "rename type mismatch: e -> f", {}, {"e", "f"}, {}},
      {ren("e", "d"), "virtual directory is not empty: d", {}, {"d"}, {"d"}},
      {ren("nope", "q"), "virtual path not found: nope", {}, {"nope"}, {}},
      {ren("f", "nope/q"), "virtual path not found: nope", {}, {"nope"}, {}},
      {[](Overlay& o) { return o.mkdir(p("d"), 0755); }, "virtual path exists: d", {}, {"d"}, {}},
      {[](Overlay& o) { return o.mkdir(p("f/x"), 0755); },
       "virtual path f is not a directory (File)",
       {},
       {"f"},
       {}},
      {[](Overlay& o) { return o.mkdir(p("d/a/b/c"), 0755); },
       "virtual path not found: d/a/b",
       {},
       {"d/a/b"},
       {}},
      {[](Overlay& o) { return o.remove_file(p("d")); },
       "virtual path is a directory: d",
       {},
       {"d"},
       {}},
      {[](Overlay& o) { return o.remove_file(p("nope")); },
       "virtual path not found: nope",
       {},
       {"nope"},
       {}},
      {[](Overlay& o) { return o.remove_tree(p("nope")); },
       "virtual path not found: nope",
       {},
       {"nope"},
       {}},
      {[](Overlay& o) { return o.remove_tree(p(".")); },
       "the virtual root cannot be mutated",
       {},
       {},
       {}},
      {[](Overlay& o) { return o.remove_directory(p("f")); },
       "virtual path f is not a directory (File)",
       {},
       {"f"},
       {}},
      {[](Overlay& o) { return o.remove_directory(p("nope")); },
       "virtual path not found: nope",
       {},
       {"nope"},
       {}},
      {[=](Overlay& o) { return ok(o.read_file(p("d"))); },
       "virtual path d is not a file (Directory)",
       {},
       {"d"},
       {}},
      {[=](Overlay& o) { return ok(o.read_file(p("link"))); },
       "virtual path link is not a file (Symlink)",
       {},
       {"link"},
       {}},
      {[=](Overlay& o) { return ok(o.read_file(p("nope"))); },
       "virtual path not found: nope",
       {},
       {"nope"},
       {}},
      {[=](Overlay& o) { return ok(o.list_directory(p("f"))); },
       "virtual path f is not a directory (File)",
       {},
       {"f"},
       {}},
      {[=](Overlay& o) { return ok(o.list_directory(p("nope/deeper"))); },
       "virtual path not found: nope/deeper",
       {},
       {"nope/deeper"},
       {}},
      {[=](Overlay& o) { return o.append_file(p("nope"), bytes_of("z")); },
       "virtual path not found: nope",
       {},
       {"nope"},
       {}},
      {[=](Overlay& o) { return o.append_file(p("e"), bytes_of("z")); },
       "virtual path e is not a file (Directory)",
       {},
       {"e"},
       {}},
      {[=](Overlay& o) { return ok(o.stat(p("nope"))); },
       "virtual path not found: nope",
       {Op::MetadataRead},
       {"nope"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Overlay fresh(snap);
    auto got = c.run(fresh);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_TRUE(fresh.nodes().empty());
    EXPECT_TRUE(fresh.writes().empty());
    EXPECT_EQ(kinds(fresh.effects()), c.inner_effects);
    Paths learned, listings;
    for (const auto& [path, dep] : fresh.reads()) {
      EXPECT_FALSE(dep.content) << path.str();
      if (dep.metadata_recorded) {
        learned.push_back(std::string(path.str()));
        SharedNode node = snap->get(path);
        EXPECT_EQ(dep.metadata, node ? std::optional(node->state()) : std::nullopt) << path.str();
      }
      if (dep.listing) listings.push_back(std::string(path.str()));
    }
    EXPECT_EQ(learned, c.learned);
    EXPECT_EQ(listings, c.listings);
  }
}

// A write needs its parent to be a visible directory after whatever the overlay changed above
// it: removed, replaced, renamed or created directories, and files where directories were.
TEST_F(OverlayTest, WritesCheckTheirParentThroughTheOverlaysChanges) {
  using Step = std::function<std::expected<void, VfsError>(Overlay&)>;
  auto mkdir = [](const char* path) {
    return Step([=](Overlay& o) { return o.mkdir(p(path), 0755); });
  };
  auto tree = [](const char* path) {
    return Step([=](Overlay& o) { return o.remove_tree(p(path)); });
  };
  auto write = [](const char* path) {
    return Step([=](Overlay& o) { return o.write_file(p(path), bytes_of("z")); });
  };
  auto rename = [](const char* a, const char* b) {
    return Step([=](Overlay& o) { return o.rename(p(a), p(b)); });
  };
  struct Case {
    std::vector<Step> before;
    const char* target;
    std::string error;  // empty: the write succeeds
  };
  const std::vector<Case> cases = {
      {{tree("d")}, "d/new", "virtual path not found: d"},
      {{tree("d"), mkdir("d")}, "d/new", ""},
      {{mkdir("n"), mkdir("n/m")}, "n/m/f", ""},
      {{mkdir("n"), write("n/f"), tree("n")}, "n/f", "virtual path not found: n"},
      {{Step([](Overlay& o) { return o.remove_file(p("f")); }), mkdir("f")}, "f/x", ""},
      {{Step([](Overlay& o) { return o.remove_directory(p("e")); }), write("e")},
       "e/x",
       "virtual path e is not a directory (File)"},
      {{rename("d", "q")}, "d/new", "virtual path not found: d"},
      {{rename("d", "q")}, "q/new", ""},
      {{tree("x")}, "x/sub/f", "virtual path not found: x/sub"},
      {{mkdir("x/sub"), tree("x")}, "x/sub/f", "virtual path not found: x/sub"},
      {{mkdir("x/sub")}, "x/sub/f", ""},
      {{tree("x"), write("x")}, "x/f", "virtual path x is not a directory (File)"},
      {{mkdir("n")}, "top", ""},
      {{write("d/a")}, "d/c", ""},
      {{write("d/a")}, "d/a/c", "virtual path d/a is not a directory (File)"},
      {{mkdir("n")}, "e/x", ""},
      {{mkdir("n")}, "f/x", "virtual path f is not a directory (File)"},
      {{mkdir("n")}, "missing/x", "virtual path not found: missing"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.target);
    Overlay fresh(snap);
    for (const Step& step : c.before) ASSERT_TRUE(step(fresh).has_value());
    std::size_t effects = fresh.effects().size();
    auto got = fresh.write_file(p(c.target), bytes_of("w"));
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(fresh.visible_node(p(c.target)));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(fresh.effects().size(), effects);
    }
  }
}

TEST_F(OverlayTest, ReadRefusesAHostFileChangedSinceTheSnapshot) {
  ws.write("d/a", "changed on the host");
  auto got = o().read_file(p("d/a"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, VfsError::Kind::Snapshot);
  EXPECT_EQ(got.error().message(), "snapshot failure: snapshot content changed while reading d/a");
  EXPECT_TRUE(o().effects().empty());
  EXPECT_TRUE(o().reads().empty());
}

TEST_F(OverlayTest, VisibleSubtreeAndChildrenMergeBaseAndOverlay) {
  ASSERT_TRUE(o().write_file(p("d/c"), bytes_of("C")).has_value());
  ASSERT_TRUE(o().remove_file(p("d/a")).has_value());
  ASSERT_TRUE(o().write_file(p("d-x"), bytes_of("not below d")).has_value());
  ASSERT_TRUE(o().mkdir(p("d/sub"), 0755).has_value());
  ASSERT_TRUE(o().write_file(p("d/sub/z"), bytes_of("Z")).has_value());
  EXPECT_EQ(strs(o().visible_children(p("d"))), (std::vector<std::string>{"d/b", "d/c", "d/sub"}));
  std::vector<std::string> sub;
  for (const auto& e : o().visible_subtree(p("d"))) sub.push_back(e.path.str());
  EXPECT_EQ(sub, (std::vector<std::string>{"d", "d/b", "d/c", "d/sub", "d/sub/z"}));
  EXPECT_EQ(strs(o().visible_children(VPath::root())),
            (std::vector<std::string>{"d", "d-x", "e", "f", "link", "x"}));
}

}  // namespace
}  // namespace qor::vfs

namespace qor::vfs {
namespace {

TEST(VfsTexts, NamesShownToPythonAndInMessages) {
  using Op = EffectOperation::Kind;
  std::pair<EffectOrigin, const char*> origins[] = {
      {EffectOrigin::VirtualFs, "virtual_fs"},
      {EffectOrigin::PlumoOsCall, "plumo_os_call"},
      {EffectOrigin::PlumoToolCall, "plumo_tool_call"}};
  for (auto [o, t] : origins) EXPECT_EQ(effect_origin_text(o), t);
  const char* ops[] = {"metadata_read",  "content_read", "directory_read", "create",
                       "modify_content", "delete",       "rename"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(effect_operation_text(static_cast<Op>(i)), ops[i]);
  std::tuple<NodeKind, const char*, const char*> nodes[] = {
      {NodeKind::File, "file", "File"},
      {NodeKind::Directory, "directory", "Directory"},
      {NodeKind::Symlink, "symlink", "Symlink"}};
  for (auto [k, text, name] : nodes) {
    EXPECT_EQ(node_kind_text(k), text);
    EXPECT_EQ(node_kind_name(k), name);
  }
  EXPECT_EQ(VfsError::from_path(VPathError{VPathError::Kind::EscapesRoot}).message(),
            "virtual path failure: virtual path escapes the workspace root");
  EXPECT_EQ(
      VfsError::of_kind(VfsError::Kind::NotSymlink, testing::p("a"), NodeKind::File).message(),
      "virtual path a is not a symlink (File)");
}

}  // namespace
}  // namespace qor::vfs
