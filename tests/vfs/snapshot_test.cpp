/*
 * Checks how a captured tree is encoded, digested, built, walked and lazily read, comparing
 * results with bytes, hashes and messages spelled out by hand. Expected encodings come from the
 * byte helpers and expected digests from b3sum_hex, so the encoder under test does not supply its
 * own answers, except where the tree digest test takes each node's encode() as given. A lazy node
 * starts with only a stamp; its first successful read goes through a capturer into the blob store,
 * after which its digest is known. The capture tests drive that path with a scripted capturer, or
 * with a real temporary workspace whose files are read only after the tree is captured.
 */
#include "qor/vfs/snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "qor/fault.hpp"
#include "support/b3sum.hpp"
#include "vfs/support/bytes.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "vfs/support/temp_workspace.hpp"

namespace qor::vfs {
namespace {

using namespace qor::vfs::testing;
using qor::testing::b3sum_hex;
using Kind = SnapshotError::Kind;

// The last two arguments become file_id.high and file_id.low in that order, which is also the
// order in which stamp_bytes writes them.
FileStamp stamp(NodeKind kind, std::uint64_t size, std::uint32_t mode, __int128 mtime,
                std::optional<__int128> ctime, std::uint64_t dev, std::uint64_t ino) {
  return FileStamp{kind, size, mode, mtime, ctime, {dev, ino}};
}

// Only the inode number varies, so directories in one tree can have distinct identities while the
// rest of the stamp stays equal.
FileStamp dir_stamp(std::uint64_t ino = 1) {
  return stamp(NodeKind::Directory, 4096, 0755, 1000, std::nullopt, 7, ino);
}

// The stamp bytes written out by hand: kind+1, size, mode, mtime (16), ctime flag (+16), ids.
std::string stamp_bytes(const FileStamp& s) {
  // The kind is written one higher than its enum value, so the encoded kinds are 1 for File, 2 for
  // Directory and 3 for Symlink.
  std::string out =
      byte(static_cast<int>(s.kind) + 1) + u64(s.size) + u32(s.mode) + i128(s.mtime_ns);
  // An absent ctime is a single zero byte with no padding, so a stamp takes 46 bytes without one
  // and 62 with one.
  out += s.ctime_ns ? byte(1) + i128(*s.ctime_ns) : byte(0);
  return out + u64(s.file_id.high) + u64(s.file_id.low);
}

// The symlink stamp uses extreme values to expose narrowing: an mtime of -5 must come out as fb
// followed by fifteen ff bytes, a ctime of 2^70 does not fit in 64 bits, and the device number has
// its top bit set. Its bytes are written inline instead of through stamp_bytes, so the helper
// itself is not relied on there.
TEST(NodeState, EncodesEachContentKind) {
  Digest d = blake3_digest(std::string_view("hi"));
  FileStamp neg = stamp(NodeKind::Symlink, 3, 0777, -5, __int128(1) << 70, 0xfffffffffffffffe, 9);
  FileStamp plain = stamp(NodeKind::File, 10, 0600, 123456789012345678, std::nullopt, 1, 2);
  struct Case {
    NodeState state;
    std::string want;
  } cases[] = {
      {{NodeKind::File, 2, 0644, NodeContent::blob(d)},
       byte(1) + u64(2) + u32(0644) + byte(1) + raw(d)},
      {{NodeKind::Directory, 0, 0755, NodeContent::none()}, byte(2) + u64(0) + u32(0755) + byte(0)},
      {{NodeKind::File, 10, 0600, NodeContent::stamp(plain)},
       byte(1) + u64(10) + u32(0600) + byte(2) + stamp_bytes(plain)},
      {{NodeKind::Symlink, 3, 0777, NodeContent::stamp(neg)},
       byte(3) + u64(3) + u32(0777) + byte(2) + byte(3) + u64(3) + u32(0777) +
           std::string(1, '\xfb') + std::string(15, '\xff') + byte(1) + i128(__int128(1) << 70) +
           u64(0xfffffffffffffffe) + u64(9)},
  };
  // Kind, size, mode and content tag take 1 + 8 + 4 + 1 = 14 bytes, which is the whole encoding of
  // a node without content. A blob adds a 32-byte digest for 46, a stamp without ctime adds 46 for
  // 60, and a stamp with ctime adds 62 for 76.
  std::size_t sizes[] = {46, 14, 60, 76};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].state.encode(), cases[i].want) << "case " << i;
    // encoded_size() has to agree with the length encode() really produces; checking both against
    // the same number keeps them from drifting apart.
    EXPECT_EQ(cases[i].state.encoded_size(), sizes[i]) << "case " << i;
    EXPECT_EQ(cases[i].want.size(), sizes[i]) << "case " << i;
  }
}

// Kind, size and content all have to match; only the mode of the node itself is left out. A stamp
// is compared whole, so a ctime present on one side alone makes a difference, and a stamp never
// equals a blob even when kind and size agree.
TEST(NodeState, SameContentIgnoresModeOnly) {
  Digest a = blake3_digest(std::string_view("a"));
  Digest b = blake3_digest(std::string_view("b"));
  FileStamp s = stamp(NodeKind::File, 1, 0644, 1, std::nullopt, 1, 1);
  FileStamp s2 = s;
  s2.ctime_ns = 5;
  struct Case {
    NodeState x, y;
    bool same;
  } cases[] = {
      {{NodeKind::File, 1, 0644, NodeContent::blob(a)},
       {NodeKind::File, 1, 0755, NodeContent::blob(a)},
       true},
      {{NodeKind::File, 1, 0644, NodeContent::blob(a)},
       {NodeKind::File, 1, 0644, NodeContent::blob(b)},
       false},
      {{NodeKind::File, 1, 0644, NodeContent::blob(a)},
       {NodeKind::File, 2, 0644, NodeContent::blob(a)},
       false},
      {{NodeKind::File, 1, 0644, NodeContent::blob(a)},
       {NodeKind::Symlink, 1, 0644, NodeContent::blob(a)},
       false},
      {{NodeKind::File, 1, 0644, NodeContent::stamp(s)},
       {NodeKind::File, 1, 0600, NodeContent::stamp(s)},
       true},
      {{NodeKind::File, 1, 0644, NodeContent::stamp(s)},
       {NodeKind::File, 1, 0644, NodeContent::stamp(s2)},
       false},
      {{NodeKind::File, 1, 0644, NodeContent::stamp(s)},
       {NodeKind::File, 1, 0644, NodeContent::blob(a)},
       false},
      {{NodeKind::Directory, 0, 0644, NodeContent::none()},
       {NodeKind::Directory, 0, 0700, NodeContent::none()},
       true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].x.same_content(cases[i].y), cases[i].same) << "case " << i;
  }
}

// A root-only snapshot still has one entry: the path length as eight bytes, the path ".", then the
// 76-byte state, 85 bytes of payload in all. The root's content is its directory stamp, not the
// empty content that a directory state may also carry.
TEST(SnapshotDigest, RootOnlyMatchesIndependentPayload) {
  FileStamp root =
      stamp(NodeKind::Directory, 4096, 0755, 1700000000123456789, 1700000000987654321, 2049, 131);
  auto snap = SnapshotBuilder(std::make_shared<MemoryBlobStore>(), root).build().value();
  std::string root_state = byte(2) + u64(4096) + u32(0755) + byte(2) + stamp_bytes(root);
  ASSERT_EQ(root_state.size(), 76u);
  std::string payload = u64(1) + "." + root_state;
  EXPECT_EQ(snap->digest().to_hex(), b3sum_hex(framed("snapshot-v1", payload)));
  EXPECT_EQ(snap->node_count(), 1u);
}

// Paths are hashed in plain byte order, not in tree order: "a.txt" comes before "a/b" because '.'
// (0x2e) sorts below '/' (0x2f). Changing that order would change the digest of an unchanged tree.
TEST(SnapshotDigest, CoversEveryNodeInPathOrderAndIgnoresReads) {
  auto store = std::make_shared<MemoryBlobStore>();
  TempWorkspace ws;
  ws.write("a.txt", "abc");
  ws.write("a/b", "xy");
  auto snap = ws.capture(store);
  std::string payload;
  for (const char* path : {".", "a", "a.txt", "a/b"}) {
    payload += u64(std::strlen(path)) + path + snap->get(p(path))->state().encode();
  }
  std::string want = b3sum_hex(framed("snapshot-v1", payload));
  EXPECT_EQ(snap->digest().to_hex(), want);
  // Reading a file captures it but leaves the state as created, and so the digest.
  ASSERT_TRUE(snap->get(p("a/b"))->read_content(p("a/b"), *store).has_value());
  // Recomputed from the nodes, so a state altered by the read would show even if digest() merely
  // returned an earlier result.
  EXPECT_EQ(snapshot_digest(snap->nodes()).to_hex(), want);
  // A captured node has two views: known_state() now names the blob, while state() keeps the stamp
  // that the digest was made from.
  EXPECT_TRUE(snap->get(p("a/b"))->known_state().content.blob());
  EXPECT_TRUE(snap->get(p("a/b"))->state().content.stamp());
}

TEST(SnapshotBuilder, RefusesInconsistentTrees) {
  auto file = stamp(NodeKind::File, 1, 0644, 1, std::nullopt, 7, 50);
  // A null capturer is enough here because no content is read while a tree is built.
  auto node = [&] { return SnapshotNode::lazy_file(file, nullptr); };
  struct Step {
    const char* path;
    bool directory;
  };
  struct Case {
    std::vector<Step> steps;
    Kind kind;
    std::string message;
  } cases[] = {
      {{{"a/b", false}}, Kind::MissingParent, "snapshot path a/b has missing parent a"},
      {{{"f", false}, {"f/g", false}},
       Kind::NonDirectoryParent,
       "snapshot path f/g has non-directory parent f"},
      // The first failing path in path order is reported, whatever the insertion order.
      {{{"z/y", false}, {"b/c", false}},
       Kind::MissingParent,
       "snapshot path b/c has missing parent b"},
  };
  for (const auto& c : cases) {
    SnapshotBuilder b(std::make_shared<MemoryBlobStore>(), dir_stamp());
    for (const auto& s : c.steps) {
      // Insertion does not look at parents, so each step succeeds and a child may be given before
      // its directory. The tree's shape is judged only in build(), which consumes the builder.
      ASSERT_TRUE(s.directory ? b.insert_directory(p(s.path), dir_stamp(9)).has_value()
                              : b.insert_node(p(s.path), node()).has_value());
    }
    auto got = std::move(b).build();
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Unlike a missing parent, these mistakes are refused by the insertion itself and leave the
// builder usable for the next one.
TEST(SnapshotBuilder, RefusesDuplicatesWrongStampsAndLazyDirectories) {
  SnapshotBuilder b(std::make_shared<MemoryBlobStore>(), dir_stamp());
  auto file = stamp(NodeKind::File, 1, 0644, 1, std::nullopt, 7, 50);
  auto link = stamp(NodeKind::Symlink, 1, 0777, 1, std::nullopt, 7, 51);
  ASSERT_TRUE(b.insert_directory(p("d"), dir_stamp(2)).has_value());

  auto dup = b.insert_directory(p("d"), dir_stamp(3));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "duplicate snapshot path: d");
  // The constructor has already placed the root, so inserting it again counts as a duplicate.
  auto root_again = b.insert_directory(VPath::root(), dir_stamp(3));
  ASSERT_FALSE(root_again.has_value());
  EXPECT_EQ(root_again.error().kind, Kind::DuplicatePath);

  auto wrong = b.insert_directory(p("e"), link);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "expected a directory stamp for e, got Symlink");
  EXPECT_EQ(wrong.error().stamp, link);
  wrong = b.insert_directory(p("e"), file);
  EXPECT_EQ(wrong.error().message(), "expected a directory stamp for e, got File");

  // lazy_file() accepts a directory stamp without complaint; it is insert_node() that refuses the
  // pairing, since a directory has no bytes to read.
  auto lazy_dir = b.insert_node(p("x"), SnapshotNode::lazy_file(dir_stamp(4), nullptr));
  ASSERT_FALSE(lazy_dir.has_value());
  EXPECT_EQ(lazy_dir.error().message(), "directory x cannot have lazy byte content");

  // A root that is not a directory is treated as a programming fault and thrown, not returned as a
  // SnapshotError.
  EXPECT_THROW(SnapshotBuilder(std::make_shared<MemoryBlobStore>(), file), InternalFault);
}

// Nodes given as listings are not looked up one by one: a path listed twice is refused when the
// snapshot is built, and a listing out of path order, or begun twice, is the caller's fault.
TEST(SnapshotBuilder, ListedNodesAreCheckedWhenBuilt) {
  auto file = stamp(NodeKind::File, 1, 0644, 1, std::nullopt, 7, 50);
  auto listed = [&](std::vector<const char*> names) {
    // Listings name their parent by index: the root is 0, and insert_listed_node() returns the
    // index of the new node, here 1 for "d". That index is then passed to begin_listing() before
    // the directory's children are inserted.
    SnapshotBuilder b(std::make_shared<MemoryBlobStore>(), dir_stamp());
    b.begin_listing(0);
    auto d = b.insert_listed_node(p("d"), SnapshotNode::captured_directory(dir_stamp(2)));
    EXPECT_EQ(d.value(), 1u);
    b.begin_listing(*d);
    for (const char* name : names) {
      EXPECT_TRUE(b.insert_listed_node(p(name), SnapshotNode::lazy_file(file, nullptr)));
    }
    return b;
  };
  auto twice = listed({"d/x", "d/x"}).build();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "duplicate snapshot path: d/x");
  // The statement covers both the insertions and build(), so the fault may be raised by either.
  EXPECT_THROW(listed({"d/y", "d/x"}).build(), InternalFault);
  auto again = listed({"d/x"});
  // Index 1 is "d", whose listing was already begun inside the helper.
  EXPECT_THROW(again.begin_listing(1), InternalFault);
  auto built = listed({"d/x", "d/y"}).build();
  ASSERT_TRUE(built.has_value());
  // The four nodes are the root, d, d/x and d/y.
  EXPECT_EQ((*built)->node_count(), 4u);
}

// The names are chosen so that a text prefix is not enough to find a subtree. "a-b" and "a.txt"
// begin with "a" and sort between "a" and "a/x", since '-' and '.' are below '/', yet they are
// siblings of "a". A walk that took a contiguous run of sorted paths would include them or stop
// too early.
TEST(Snapshot, ChildrenAndSubtreesFollowTheTree) {
  auto store = std::make_shared<MemoryBlobStore>();
  TempWorkspace ws;
  for (const char* f : {"a/x", "a/y/z", "a-b", "a.txt", "a0"}) ws.write(f, "1");
  auto snap = ws.capture(store);
  using V = std::vector<std::string>;
  EXPECT_EQ(strs(snap->children(VPath::root())), (V{"a", "a-b", "a.txt", "a0"}));
  EXPECT_EQ(strs(snap->subtree_paths(p("a"))), (V{"a", "a/x", "a/y", "a/y/z"}));
  EXPECT_EQ(strs(snap->subtree_paths(p("a.txt"))), (V{"a.txt"}));
  // A path that is not in the snapshot gives an empty list, not an error, and so do the children
  // of a file.
  EXPECT_EQ(strs(snap->subtree_paths(p("missing"))), V{});
  EXPECT_EQ(strs(snap->children(p("a/x"))), V{});
  // Five files, the directories a and a/y that hold them, and the root make eight.
  EXPECT_EQ(snap->node_count(), 8u);
}

// A capturer that answers with scripted stamps and bytes, counting how often it is opened.
class ScriptedCapturer : public ContentCapturer {
 public:
  // The stream reads its owner's script through a reference, so the capturer has to outlive it.
  struct Stream : CaptureStream {
    Stream(const ScriptedCapturer& o) : owner(o) {}
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override {
      if (owner.read_error) return std::unexpected(*owner.read_error);
      // Once the bytes run out n becomes 0, which is how the reader learns that the content has
      // ended.
      std::size_t n = std::min(buf.size(), owner.bytes.size() - at);
      std::memcpy(buf.data(), owner.bytes.data() + at, n);
      at += n;
      return n;
    }
    const FileStamp& stamp_before() const override { return owner.before; }
    std::expected<FileStamp, std::string> stamp_after() override { return owner.after; }
    const ScriptedCapturer& owner;
    std::size_t at = 0;
  };
  // The expected stamp is ignored on purpose of the script: noticing a mismatch is left to the
  // node, which compares it with stamp_before() and stamp_after().
  std::expected<std::unique_ptr<CaptureStream>, std::string> open(const FileStamp&) override {
    ++opens;
    if (throw_on_open) throw std::runtime_error("capturer broke");
    if (open_error) return std::unexpected(*open_error);
    // Yielding in the middle of a capture gives other threads a chance to arrive while it is still
    // in progress.
    std::this_thread::yield();
    return std::make_unique<Stream>(*this);
  }
  FileStamp before, after;
  std::string bytes;
  std::optional<std::string> open_error, read_error;
  bool throw_on_open = false;
  // Atomic because readers on several threads would increment it together if the node let more
  // than one of them capture.
  std::atomic<int> opens{0};
};

TEST(LazyContent, RefusesChangedOrFailingCapturesAndStaysUncaptured) {
  FileStamp s = stamp(NodeKind::File, 3, 0644, 10, 11, 7, 70);
  FileStamp touched = s;
  // Only the mtime moves, from 10 to 12, so the change can be seen in the stamps but not in the
  // size or the bytes.
  touched.mtime_ns = 12;
  struct Case {
    const char* name;
    FileStamp before, after;
    std::string bytes;
    std::optional<std::string> open_error, read_error;
    Kind kind;
    std::string message;
  } cases[] = {
      {"stamp before",
       touched,
       s,
       "abc",
       {},
       {},
       Kind::ContentChanged,
       "snapshot content changed while reading f"},
      {"stamp after",
       s,
       touched,
       "abc",
       {},
       {},
       Kind::ContentChanged,
       "snapshot content changed while reading f"},
      {"shorter",
       s,
       s,
       "ab",
       {},
       {},
       Kind::SizeChanged,
       "snapshot content size changed for f: expected 3, got 2"},
      {"longer",
       s,
       s,
       "abcd",
       {},
       {},
       Kind::SizeChanged,
       "snapshot content size changed for f: expected 3, got 4"},
      {"open",
       s,
       s,
       "abc",
       "denied (os error 13)",
       {},
       Kind::CaptureFailed,
       "failed to capture snapshot content for f: denied (os error 13)"},
      {"read",
       s,
       s,
       "abc",
       {},
       "io (os error 5)",
       Kind::CaptureFailed,
       "failed to capture snapshot content for f: io (os error 5)"},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<MemoryBlobStore>();
    auto cap = std::make_shared<ScriptedCapturer>();
    cap->before = c.before;
    cap->after = c.after;
    cap->bytes = c.bytes;
    cap->open_error = c.open_error;
    cap->read_error = c.read_error;
    auto node = SnapshotNode::lazy_file(s, cap);
    auto got = node->read_content(p("f"), *store);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    // The error carries all three stamps, so a caller can tell whether the file had changed before
    // the read or during it.
    if (c.kind == Kind::ContentChanged) {
      EXPECT_EQ(got.error().stamp, s);
      EXPECT_EQ(got.error().observed_before, c.before);
      EXPECT_EQ(got.error().observed_after, c.after);
    }
    EXPECT_FALSE(node->lazy()->captured().has_value()) << c.name;
    // A refused capture stores nothing: its bytes are not the stamped content.
    EXPECT_EQ(store->writes(), 0u) << c.name;
    // Once the host file is as stamped again, the next read captures it.
    cap->before = cap->after = s;
    cap->bytes = "abc";
    cap->open_error.reset();
    cap->read_error.reset();
    auto again = node->read_content(p("f"), *store);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(std::string(again->second.begin(), again->second.end()), "abc");
    EXPECT_EQ(again->first.to_hex(), b3sum_hex("abc"));
    EXPECT_EQ(store->writes(), 1u) << c.name;
    EXPECT_TRUE(store->contains(again->first)) << c.name;
  }
}

// All threads are released together, half through read_content() and half through full_state(),
// because both routes have to share one capture and reach the same digest.
TEST(LazyContent, ConcurrentReadersCaptureOnce) {
  FileStamp s = stamp(NodeKind::File, 5, 0644, 10, std::nullopt, 7, 71);
  auto store = std::make_shared<MemoryBlobStore>();
  auto cap = std::make_shared<ScriptedCapturer>();
  cap->before = cap->after = s;
  cap->bytes = "hello";
  auto node = SnapshotNode::lazy_file(s, cap);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Each thread writes only its own slot, so no lock is needed, and a slot left empty means that
  // thread's read failed.
  std::vector<std::optional<Digest>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (i % 2) {
        auto r = node->read_content(p("f"), *store);
        if (r) got[i] = r->first;
      } else {
        auto r = node->full_state(p("f"), *store);
        if (r) got[i] = *r->content.blob();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cap->opens.load(), 1);
  for (const auto& d : got) {
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->to_hex(), b3sum_hex("hello"));
  }
}

// An exception differs from a returned error: the node cannot tell how far the capture got, so it
// refuses later reads even though the capturer works again.
TEST(LazyContent, CaptureLeftByAnExceptionIsPoisoned) {
  FileStamp s = stamp(NodeKind::File, 1, 0644, 10, std::nullopt, 7, 72);
  auto store = std::make_shared<MemoryBlobStore>();
  auto cap = std::make_shared<ScriptedCapturer>();
  cap->before = cap->after = s;
  cap->bytes = "x";
  cap->throw_on_open = true;
  auto node = SnapshotNode::lazy_file(s, cap);
  EXPECT_THROW((void)node->read_content(p("f"), *store), std::runtime_error);
  cap->throw_on_open = false;
  auto got = node->read_content(p("f"), *store);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "lazy snapshot state was poisoned for f");
}

TEST(SnapshotNode, ContentOfEachSource) {
  auto store = std::make_shared<MemoryBlobStore>();
  TempWorkspace ws;
  ws.write("f", "file bytes", 0600);
  ws.symlink("l", "target/path");
  ws.mkdir("d");
  auto snap = ws.capture(store);

  auto dir = snap->get(p("d"))->read_content(p("d"), *store);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "d has no readable byte content (Directory)");
  // A directory has nothing to capture, so its full state is simply the state it was created with.
  auto dir_state = snap->get(p("d"))->full_state(p("d"), *store);
  ASSERT_TRUE(dir_state.has_value());
  EXPECT_EQ(*dir_state, snap->get(p("d"))->state());

  // A symlink's content is its target text, which is hashed and sized like file bytes:
  // "target/path" is 11 bytes long.
  auto link = snap->get(p("l"))->full_state(p("l"), *store);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->kind, NodeKind::Symlink);
  EXPECT_EQ(link->size, 11u);
  EXPECT_EQ(link->content.blob()->to_hex(), b3sum_hex("target/path"));

  auto file = snap->get(p("f"))->full_state(p("f"), *store);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, (NodeState{NodeKind::File, 10, 0600,
                              NodeContent::blob(blake3_digest(std::string_view("file bytes")))}));
  // Read again after capture: served from the store, not the host.
  auto bytes = snap->get(p("f"))->read_content(p("f"), *store);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->second.begin(), bytes->second.end()), "file bytes");

  // This node names its blob by digest, but "hi" was never put into the store, so the read fails
  // with a Blob error instead of returning empty content.
  SnapshotNode written(
      {NodeKind::File, 2, 0644, NodeContent::blob(blake3_digest(std::string_view("hi")))},
      blake3_digest(std::string_view("hi")));
  auto missing = written.read_content(p("w"), *store);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::Blob);
  EXPECT_TRUE(missing.error().message().starts_with("blob store failure: open blob at "));
}

// The size also goes from 3 to 6, yet the error is ContentChanged: SizeChanged is for a byte count
// that disagrees while the stamps still match. Capturing the tree reads no file bytes, so the old
// content cannot be recovered here.
TEST(SnapshotNode, HostFileChangedSinceTheSnapshotIsRefused) {
  auto store = std::make_shared<MemoryBlobStore>();
  TempWorkspace ws;
  ws.write("f", "old");
  auto snap = ws.capture(store);
  ws.write("f", "newer!");
  auto got = snap->get(p("f"))->read_content(p("f"), *store);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::ContentChanged);
  EXPECT_EQ(store->writes(), 0u);
}

}  // namespace
}  // namespace qor::vfs
