/*
 * Exercises the content-addressed blob store through real files in a scratch directory, comparing
 * paths, bytes and error texts with values worked out from the content. The fixture owns that
 * directory, and each test opens one or more stores on it, so a test can plant, edit or link files
 * behind a store's back before calling it. Whole-buffer writes, streamed writes, reads and size
 * queries are covered, along with their refusals. The last tests make writers collide, first
 * through a hook inside a write and then with forked processes. Setup order matters: hooks,
 * recordings and planted files must be in place before the call they are meant to affect.
 */
#include "qor/store/blob_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <vector>

#include "qor/hostfs/hostfs.hpp"
#include "store/store_fixture.hpp"
#include "support/b3sum.hpp"

namespace qor::store {
namespace {

using qor::testing::b3sum_hex;
using testing::ScratchDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The blob's file path built from the b3sum digest: blobs/<2 digits>/<62 digits>.
std::string blob_file(const ScratchDir& dir, const std::string& content) {
  // The digest comes from the test helper and not from the store's return value, so a store that
  // misplaces a blob cannot also shift the expected path.
  std::string hex = b3sum_hex(content);
  return dir / ("blobs/" + hex.substr(0, 2) + "/" + hex.substr(2));
}

// Lists direct children only. The sort is there because directory iteration order is unspecified.
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class BlobStoreTest : public ::testing::Test {
 protected:
  // Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
  // value. Calling it twice gives two separate stores over the same directory, which the racing
  // test relies on.
  BlobStore open_store() {
    auto store = BlobStore::open(dir_.pin());
    if (!store) throw std::runtime_error(store.error().message());
    return std::move(*store);
  }
  ScratchDir dir_;
};

TEST_F(BlobStoreTest, WritesEachBlobUnderItsDigestPath) {
  auto store = open_store();
  // The empty string checks that zero bytes still get a digest, a file and a size of 0.
  for (const std::string& content : {std::string("hi"), std::string(), std::string(100000, 'z')}) {
    auto digest = store.write(bytes_of(content));
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(digest->to_hex(), b3sum_hex(content));
    std::string file = blob_file(dir_, content);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(testing::read_file(file), content);
    auto back = store.read(*digest, kNoLimit);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(text_of(*back), content);
    auto size = store.size(*digest);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, content.size());
  }
  // Only shards and blobs remain: no temporary file survives a successful write.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "blobs")) {
    EXPECT_EQ(e.path().filename().string().find(".qor-blob-"), std::string::npos) << e.path();
  }
}

TEST_F(BlobStoreTest, SecondWriteOfTheSameBytesVerifiesAndCreatesNothing) {
  auto store = open_store();
  ASSERT_TRUE(store.write(bytes_of("hi")));
  std::string shard = fs::path(blob_file(dir_, "hi")).parent_path();
  // Recording starts after the first write, so the list holds only steps passed by the second one.
  hostfs::fault::start_recording();
  auto again = store.write(bytes_of("hi"));
  auto steps = hostfs::fault::recorded();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->to_hex(), b3sum_hex("hi"));
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(steps.empty()) << hostfs::checkpoint_name(steps.front());
  EXPECT_EQ(entries(shard).size(), 1u);
}

TEST_F(BlobStoreTest, HandEditedBlobIsCorruptionForWriteAndRead) {
  auto store = open_store();
  auto digest = store.write(bytes_of("hi"));
  ASSERT_TRUE(digest);
  std::string file = blob_file(dir_, "hi");
  ::chmod(file.c_str(), 0600);
  // The replacement is as long as the original, so a length comparison could not reveal the edit;
  // only the content differs.
  testing::write_file(file, "ho");
  std::string expected =
      "blob corruption at " + file + ": expected " + b3sum_hex("hi") + ", got " + b3sum_hex("ho");
  auto written = store.write(bytes_of("hi"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, BlobStoreError::Kind::Corruption);
  EXPECT_EQ(written.error().message(), expected);
  auto read = store.read(*digest, kNoLimit);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), expected);
  EXPECT_EQ(testing::read_file(file), "ho");  // never repaired
}

TEST_F(BlobStoreTest, SizeLimitIsEnforcedBeforeReading) {
  auto store = open_store();
  // Eleven bytes put the two limits on either side of the boundary: 10 is refused and 11 is
  // accepted, so the maximum is inclusive.
  std::string eleven = "hello world";
  auto digest = store.write(bytes_of(eleven));
  ASSERT_TRUE(digest);
  std::string file = blob_file(dir_, eleven);
  auto small = store.read(*digest, 10);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "blob at " + file + " is 11 bytes; maximum is 10");
  auto exact = store.read(*digest, 11);
  ASSERT_TRUE(exact);

  // A sparse file of 1 TiB: refusing it without allocating or reading proves the size is checked
  // first.
  ::chmod(file.c_str(), 0600);
  ASSERT_EQ(::truncate(file.c_str(), std::int64_t{1} << 40), 0);
  auto huge = store.read(*digest, 1 << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, BlobStoreError::Kind::TooLarge);
  EXPECT_EQ(huge.error().size, std::uint64_t{1} << 40);
}

TEST_F(BlobStoreTest, ReadOfAMissingShardFailsAndCreatesNothing) {
  auto store = open_store();
  // The digest is computed without storing anything, so its shard directory does not exist when
  // read is called.
  vfs::Digest digest = vfs::blake3_digest("never written");
  std::string hex = digest.to_hex();
  auto read = store.read(digest, kNoLimit);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open blob shard at " + dir_.path() + "/blobs/" +
                                        hex.substr(0, 2) + "/" + hex.substr(2) +
                                        ": No such file or directory (os error 2)");
  EXPECT_TRUE(entries(dir_ / "blobs").empty());
  EXPECT_FALSE(store.size(digest));
}

TEST_F(BlobStoreTest, NamesThatAreNotRegularFilesAreRefused) {
  auto store = open_store();
  // The link target holds exactly the right bytes for "hi", so the refusal must come from the kind
  // of file and not from a digest mismatch.
  testing::write_file(dir_ / "elsewhere", "hi");
  std::string hi = blob_file(dir_, "hi");
  fs::create_directories(fs::path(hi).parent_path());
  fs::create_symlink(dir_ / "elsewhere", hi);
  std::string bye = blob_file(dir_, "bye");
  fs::create_directories(bye);

  for (const std::string& content : {std::string("hi"), std::string("bye")}) {
    std::string file = blob_file(dir_, content);
    auto written = store.write(bytes_of(content));
    ASSERT_FALSE(written) << content;
    EXPECT_EQ(written.error().message(),
              "inspect immutable blob at " + file + ": immutable blob path is not a real file");
    auto read = store.read(vfs::blake3_digest(content), kNoLimit);
    ASSERT_FALSE(read) << content;
    EXPECT_EQ(read.error().message(),
              "open immutable blob at " + file + ": internal QOR file is not a stable real file");
  }
  EXPECT_TRUE(fs::is_symlink(hi));
}

TEST_F(BlobStoreTest, OpenRefusesALinkedBlobsDirectory) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "blobs");
  auto store = BlobStore::open(dir_.pin());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "open capability-rooted blob store at " + dir_.path() +
                                         "/blobs: internal QOR path is not a real directory");
}

// Hands out its string in pieces of at most piece_ bytes, or fewer if the buffer is smaller, and
// returns 0 once exhausted. With 300000 bytes, a piece of 1000 and a buffer at least that large,
// 300 reads return data and the next returns 0.
class StringSource : public vfs::ByteSource {
 public:
  StringSource(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    // at_ grows only by n, which is capped by what remains, so the subtraction cannot wrap.
    std::size_t n = std::min({piece_, buffer.size(), bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

TEST_F(BlobStoreTest, StreamedWritesMatchWholeWritesAndKeepTheirLimit) {
  auto store = open_store();
  std::string content(300000, '\0');
  // The pattern repeats every 256 bytes, and 1000 is not a multiple of that, so swapping
  // neighbouring pieces would change the content and its digest.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  StringSource source(content, 1000);
  auto digest = store.write_stream(source, content.size());
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->to_hex(), b3sum_hex(content));
  EXPECT_EQ(testing::read_file(blob_file(dir_, content)), content);

  // The same content again finds the blob present.
  StringSource again(content, 4096);
  EXPECT_TRUE(store.write_stream(again, kNoLimit));

  StringSource too_big(content, 1000);
  // One byte below the content size, 299999, must be refused, while the first stream passed with a
  // limit of exactly 300000.
  auto refused = store.write_stream(too_big, content.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BlobStoreError::Kind::TooLarge);
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "blobs")) {
    EXPECT_EQ(e.path().filename().string().find(".qor-blob-"), std::string::npos) << e.path();
  }
}

#if QOR_FAULT_POINTS
// A second writer installs the same blob while the first is between its "absent" check and its
// rename. The first must take the already-installed blob, not replace it: a replaced inode
// makes a concurrent reader's stable-file check fail.
TEST_F(BlobStoreTest, RacingWriterNeverReplacesAnInstalledBlob) {
  auto first = open_store();
  auto second = open_store();
  const std::string content = "raced content";
  ino_t installed = 0;
  // The hook must be set before first.write, since it runs inside that call. An ASSERT failing in
  // the lambda leaves only the lambda, which is why installed is checked again afterwards.
  hostfs::fault::on_next_hit(hostfs::Checkpoint::BlobTemporaryWritten, [&] {
    auto d = second.write(bytes_of(content));
    ASSERT_TRUE(d) << d.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(blob_file(dir_, content).c_str(), &st), 0);
    installed = st.st_ino;
  });
  auto d = first.write(bytes_of(content));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_NE(installed, 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(blob_file(dir_, content).c_str(), &st), 0);
  // An equal inode number shows that the second writer's file is still the one in place; equal
  // content alone could not tell.
  EXPECT_EQ(st.st_ino, installed);
  EXPECT_EQ(entries(fs::path(blob_file(dir_, content)).parent_path()).size(), 1u);
}
#endif

TEST_F(BlobStoreTest, ConcurrentWritersOfOneBlobAllSucceed) {
  std::string content(1 << 20, 'q');
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>(i);
  std::vector<pid_t> children;
  for (int p = 0; p < 6; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own store after the fork. It leaves through _exit, with 2 for a
      // failed open and 3 for a failed write, so it never runs the fixture's destructors or
      // continues as a second test runner.
      auto store = BlobStore::open(dir_.pin());
      if (!store) ::_exit(2);
      for (int i = 0; i < 20; ++i) {
        auto d = store->write(bytes_of(content));
        if (!d) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The directory is inspected only after all six children have been reaped, when their 120 writes
  // are over.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(testing::exited_cleanly(status)) << status;
  }
  std::string file = blob_file(dir_, content);
  EXPECT_EQ(testing::read_file(file), content);
  EXPECT_EQ(entries(fs::path(file).parent_path()).size(), 1u);
}

}  // namespace
}  // namespace qor::store
