// Appends grow a file in place: the records, effects and diff are exactly those of reading the
// old content and writing the old bytes and the new, while the cost is what the append adds and
// the content reaches the blob store once, when the diff asks for it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qor/vfs/diff.hpp"
#include "qor/vfs/overlay.hpp"
#include "support/b3sum.hpp"
#include "vfs/support/bytes.hpp"
#include "vfs/support/memory_blob_store.hpp"
#include "vfs/support/temp_workspace.hpp"

namespace qor::vfs {
namespace {

using namespace qor::vfs::testing;
using qor::testing::b3sum_hex;

// An append as the operation is defined: read the old bytes, write them back with the new ones.
std::expected<void, VfsError> read_then_write(Overlay& o, const VPath& path,
                                              std::span<const std::uint8_t> bytes) {
  auto old = o.read_file(path);
  if (!old) return std::unexpected(std::move(old.error()));
  old->insert(old->end(), bytes.begin(), bytes.end());
  return o.write_file(path, *old);
}

using Append =
    std::function<std::expected<void, VfsError>(Overlay&, const VPath&, std::span<const uint8_t>)>;

// One step of a scenario, run once with `append_file` and once with `read_then_write`.
using Step = std::function<std::string(Overlay&, const Append&)>;

std::string outcome(const std::expected<void, VfsError>& r) {
  return r ? "ok" : r.error().message();
}
Step append(const char* path, std::string bytes) {
  return [=](Overlay& o, const Append& a) { return outcome(a(o, p(path), bytes_of(bytes))); };
}
Step write(const char* path, std::string bytes) {
  return [=](Overlay& o, const Append&) { return outcome(o.write_file(p(path), bytes_of(bytes))); };
}
Step read(const char* path) {
  return [=](Overlay& o, const Append&) {
    auto r = o.read_file(p(path));
    return r ? text(*r) : r.error().message();
  };
}
Step rename(const char* from, const char* to) {
  return [=](Overlay& o, const Append&) { return outcome(o.rename(p(from), p(to))); };
}
Step remove_tree(const char* path) {
  return [=](Overlay& o, const Append&) { return outcome(o.remove_tree(p(path))); };
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Base tree: f (mode 0755, "base f"), d/a ("A"), e/ (empty), link -> f.
class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.write("f", "base f", 0755);
    ws.write("d/a", "A");
    ws.mkdir("e");
    ws.symlink("link", "f");
  }

  struct Run {
    std::vector<std::string> results;
    EffectLog effects;
    ReadDependencies reads;
    WriteBases writes;
    std::string diff;
  };

  // A fresh capture per run, so that one run's content captures do not show in the other's
  // known states.
  Run run(const Scenario& s, const Append& how) {
    Overlay o(ws.capture(std::make_shared<MemoryBlobStore>()));
    Run out;
    for (const Step& step : s.steps) out.results.push_back(step(o, how));
    out.effects = o.effects();
    out.reads = o.reads();
    out.writes = o.writes();
    auto diff = compute_canonical_diff(o);
    if (!diff) {
      out.diff = diff.error().message();
      return out;
    }
    for (const CanonicalChange& c : diff->changes) c.encode(out.diff);
    out.diff += diff->digest.to_hex();
    return out;
  }

  TempWorkspace ws;
};

TEST_F(AppendTest, RecordsEffectsAndDiffExactlyAsAReadThenAWrite) {
  const std::vector<Scenario> scenarios = {
      {"base file, never read before", {append("f", "+1"), append("f", "+2"), read("f")}},
      {"new file", {write("n", ""), append("n", "ab"), append("n", ""), append("n", "cd\n")}},
      {"read between appends", {append("d/a", "x"), read("d/a"), append("d/a", "y"), read("d/a")}},
      {"grown file renamed and grown again",
       {append("f", "1"), rename("f", "e/g"), append("e/g", "2"), append("f", "3"), read("e/g")}},
      {"base file renamed, then appended", {rename("d/a", "e/a"), append("e/a", "z"), read("e/a")}},
      {"rewritten after appends", {append("f", "1"), write("f", "new"), append("f", "2")}},
      {"grown then removed", {append("d/a", "1"), remove_tree("d"), append("d/a", "2")}},
      {"refusals",
       {append("nope", "x"), append("e", "x"), append("link", "x"), append("d/a/b", "x")}},
      {"identical final content", {append("f", ""), write("g", "base f"), append("g", "")}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Run grown = run(s, [](Overlay& o, const VPath& path, std::span<const std::uint8_t> bytes) {
      return o.append_file(path, bytes);
    });
    Run reference = run(s, read_then_write);
    EXPECT_EQ(grown.results, reference.results);
    EXPECT_EQ(grown.effects, reference.effects);
    EXPECT_EQ(grown.reads, reference.reads);
    EXPECT_EQ(grown.writes, reference.writes);
    EXPECT_EQ(grown.diff, reference.diff);
  }
}

TEST_F(AppendTest, HundredThousandAppendsCostWhatTheyAddAndStoreOnce) {
  auto store = std::make_shared<MemoryBlobStore>();
  Overlay o(ws.capture(store));
  const std::string line = std::string(99, 'x') + "\n";
  constexpr std::size_t kWrites = 100000;
  ASSERT_TRUE(o.write_file(p("big.csv"), {}).has_value());  // what open('w') does
  ASSERT_TRUE(o.append_file(p("f"), bytes_of(line)).has_value());
  std::size_t blob_writes = store->writes();  // the empty file and the capture of base file f
  for (std::size_t i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(o.append_file(p("big.csv"), bytes_of(line)).has_value()) << i;
  }
  EXPECT_EQ(store->writes(), blob_writes);  // no append reached the store

  std::string content;
  content.reserve(kWrites * line.size());
  for (std::size_t i = 0; i < kWrites; ++i) content += line;
  Digest expected = Digest::from_hex(b3sum_hex(content)).value();
  const Effect& last = o.effects().back();
  ASSERT_EQ(last.operation.kind, EffectOperation::Kind::ModifyContent);
  EXPECT_EQ(last.operation,
            EffectOperation::modify_content(
                p("big.csv"),
                {NodeKind::File, content.size() - line.size(), 0644,
                 NodeContent::blob(blake3_digest(std::string_view(content).substr(line.size())))},
                {NodeKind::File, content.size(), 0644, NodeContent::blob(expected)}));
  EXPECT_EQ(o.effects().size(), 1 + 2 * (kWrites + 1));  // Create, then two per append

  // The diff stores each grown content once, and a second diff stores nothing more.
  std::uint64_t bytes_before = store->written_bytes();
  auto diff = compute_canonical_diff(o);
  ASSERT_TRUE(diff.has_value());
  ASSERT_EQ(diff->changes.size(), 2u);
  EXPECT_EQ(*diff->changes[0].after->content.blob(), expected);
  EXPECT_EQ(store->writes(), blob_writes + 2);
  EXPECT_EQ(store->written_bytes() - bytes_before, content.size() + 6 + line.size());
  ASSERT_TRUE(compute_canonical_diff(o).has_value());
  EXPECT_EQ(store->writes(), blob_writes + 2);
  EXPECT_EQ(store->read(expected, UINT64_MAX).value().size(), content.size());
  EXPECT_EQ(text(o.read_file(p("big.csv")).value()), content);
}

TEST_F(AppendTest, ANodeLeftBehindKeepsItsOwnPrefix) {
  // Two nodes over one growing content: the newer one grows it; the older one still reads its
  // own bytes, and growing it again starts a copy instead of overwriting the newer one's end.
  auto store = std::make_shared<MemoryBlobStore>();
  auto content = std::make_shared<GrowingContent>(std::vector<std::uint8_t>{'a', 'b'});
  Digest ab = blake3_digest(std::string_view("ab"));
  SnapshotNode older({NodeKind::File, 2, 0644, NodeContent::blob(ab)}, content);
  Digest abc = content->append_at(2, bytes_of("c")).value();
  EXPECT_EQ(abc, blake3_digest(std::string_view("abc")));
  EXPECT_FALSE(content->append_at(2, bytes_of("X")).has_value());
  auto read = older.read_content(p("f"), *store).value();
  EXPECT_EQ(read.first, ab);
  EXPECT_EQ(text(read.second), "ab");
  EXPECT_EQ(older.full_state(p("f"), *store).value(), older.state());
  EXPECT_EQ(text(store->read(ab, 10).value()), "ab");
  EXPECT_EQ(text(content->prefix(3)), "abc");
}

// The pieces of a digest check: appends of these sizes, in turn, from an initial content of
// `initial` bytes; the content crosses BLAKE3's chunk boundaries (1,024 bytes and every 1,024*2^k
// above) and the content's block boundaries many times.
struct GrowthCase {
  const char* name;
  std::size_t initial;
  std::vector<std::size_t> sizes;
  std::size_t total;
};

// Byte i of a test content; no period that lines up with a chunk or a block.
std::string content_bytes(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((from + i) * 131 + 7) % 251);
  return out;
}

TEST(GrowingContentTest, EveryDigestIsTheDigestOfTheWholeContentSoFar) {
  constexpr std::size_t kBlock = GrowingContent::kBlockSize;
  const std::vector<GrowthCase> cases = {
      {"100-byte lines from empty", 0, {100}, 3 * kBlock + 500},
      {"single bytes across the first chunks", 0, {1}, 3 * 1024 + 3},
      {"odd sizes from a base content", 1000, {1, 23, 1000, 1024, 4097, 63}, 2 * kBlock + 9000},
      {"whole and broken blocks", 5, {kBlock - 5, kBlock, 1, kBlock + 1, 2 * kBlock + 3}, 0},
      {"empty appends", 1024, {0, 1024, 0}, 8192},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reference = content_bytes(0, c.initial);
    GrowingContent grown(std::vector<std::uint8_t>(reference.begin(), reference.end()));
    std::size_t total = c.total;
    if (total == 0) {
      total = c.initial;
      for (std::size_t n : c.sizes) total += n;
    }
    for (std::size_t k = 0; reference.size() < total || k < c.sizes.size(); ++k) {
      std::size_t n = std::min(c.sizes[k % c.sizes.size()], total - reference.size());
      std::string piece = content_bytes(reference.size(), n);
      auto digest = grown.append_at(reference.size(), bytes_of(piece));
      reference += piece;
      ASSERT_TRUE(digest.has_value()) << reference.size();
      ASSERT_EQ(*digest, blake3_digest(reference)) << reference.size();
    }
    EXPECT_EQ(text(grown.prefix(reference.size())), reference);
    EXPECT_EQ(text(grown.prefix(reference.size() / 3)), reference.substr(0, reference.size() / 3));
  }
}

TEST(GrowingContentTest, DigestsAtChunkAndBlockBoundariesMatchB3sum) {
  // Grown in 100-byte pieces to one byte short of each length, then by that one byte; the lengths
  // sit just before, on and just after the boundaries.
  const std::vector<std::size_t> lengths = {1023,   1024,   1025,   2047,   2048,   2049,   4096,
                                            8192,   16384,  32768,  65535,  65536,  65537,  98304,
                                            131071, 131072, 131073, 262144, 524288, 1048576};
  GrowingContent grown({});
  std::string content;
  auto grow_to = [&](std::size_t length, std::size_t step) -> std::optional<Digest> {
    std::optional<Digest> last;
    while (content.size() < length) {
      std::string piece = content_bytes(content.size(), std::min(step, length - content.size()));
      last = grown.append_at(content.size(), bytes_of(piece));
      if (!last) return std::nullopt;
      content += piece;
    }
    return last;
  };
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(grow_to(length - 1, 100).has_value() || content.size() == length - 1);
    auto digest = grow_to(length, 1);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->to_hex(), b3sum_hex(content));
  }
  // Stored whole, across its blocks, under the same digest.
  auto store = std::make_shared<MemoryBlobStore>();
  Digest whole = blake3_digest(content);
  ASSERT_TRUE(grown.store(content.size(), whole, *store).has_value());
  EXPECT_EQ(text(store->read(whole, UINT64_MAX).value()), content);
  // A prefix inside a block is stored as exactly its own bytes.
  std::string part = content.substr(0, 3 * GrowingContent::kBlockSize + 17);
  ASSERT_TRUE(grown.store(part.size(), blake3_digest(part), *store).has_value());
  EXPECT_EQ(text(store->read(blake3_digest(part), UINT64_MAX).value()), part);
}

TEST_F(AppendTest, AStoreFailureAtTheDiffNamesTheFile) {
  // The content is written when the diff needs it; a failing store fails the diff there.
  class FailingStore : public MemoryBlobStore {
   public:
    std::expected<Digest, BlobStoreError> write(std::span<const std::uint8_t> bytes) override {
      if (!bytes.empty()) {
        BlobStoreError e;
        e.context = "write blob";
        e.path = "blobs/x";
        e.error = "No space left on device (os error 28)";
        return std::unexpected(e);
      }
      return MemoryBlobStore::write(bytes);
    }
  };
  Overlay o(ws.capture(std::make_shared<FailingStore>()));
  ASSERT_TRUE(o.write_file(p("n"), {}).has_value());
  ASSERT_TRUE(o.append_file(p("n"), bytes_of("data")).has_value());
  auto diff = compute_canonical_diff(o);
  ASSERT_FALSE(diff.has_value());
  EXPECT_EQ(diff.error().message(),
            "snapshot failure: blob store failure: write blob at blobs/x: No space left on device "
            "(os error 28)");
}

}  // namespace
}  // namespace qor::vfs
