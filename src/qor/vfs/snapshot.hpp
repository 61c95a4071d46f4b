#pragma once
// Base snapshots: the immutable, path-ordered picture of the workspace a transaction runs on.
//
// Nodes record kind, size, mode and capture stamp; file bytes are read from the host only when
// first needed, checked against the stamp, streamed into the blob store, and served from there.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "qor/vfs/blob_store.hpp"
#include "qor/vfs/capture.hpp"
#include "qor/vfs/node.hpp"
#include "qor/vfs/vpath.hpp"

namespace qor::vfs {

struct SnapshotError {
  enum class Kind {
    Blob,
    DuplicatePath,
    MissingParent,
    NonDirectoryParent,
    LazyDirectory,
    ExpectedDirectoryStamp,
    NoReadableContent,
    CaptureFailed,
    ContentChanged,
    SizeChanged,
    Poisoned,
  };
  Kind kind = Kind::Blob;
  VPath path;
  VPath parent;                     // MissingParent, NonDirectoryParent
  NodeKind node_kind{};             // NoReadableContent
  BlobStoreError blob;              // Blob
  std::string io_error;             // CaptureFailed
  FileStamp stamp;                  // ExpectedDirectoryStamp: the stamp; ContentChanged: expected
  FileStamp observed_before;        // ContentChanged
  FileStamp observed_after;         // ContentChanged
  std::uint64_t expected_size = 0;  // SizeChanged
  std::uint64_t actual_size = 0;    // SizeChanged

  std::string message() const;
};

// True on a thread while it writes a base file's or link's captured content to the blob store: a
// store may keep such a blob for a while once nothing needs it, since the next request over the
// same workspace captures the same content again (content a program wrote is rarely written
// again, and is not marked).
bool storing_captured_content();

// Marks the thread's blob writes as captured content for as long as it lives.
class CapturedWrite {
 public:
  CapturedWrite();
  ~CapturedWrite();
  CapturedWrite(const CapturedWrite&) = delete;
  CapturedWrite& operator=(const CapturedWrite&) = delete;
};

// The lazily captured bytes of one base file or symbolic link. Captured at most once, under the
// capture lock; the captured digest is published so that later readers need no lock.
class LazyContent {
 public:
  LazyContent(const FileStamp& stamp, SharedCapturer capturer)
      : stamp_(stamp), capturer_(std::move(capturer)) {}

  const FileStamp& stamp() const { return stamp_; }
  std::optional<Digest> captured() const;

  // Captures the bytes into the store when not yet done and returns their digest. When `bytes`
  // is given and this call does the capture, the content is also collected there (the caller
  // needs it); otherwise nothing beyond one buffer is held. A content captured earlier is not
  // collected: the caller reads it from the store.
  struct Capture {
    Digest digest;
    bool collected = false;  // `*bytes` holds the content
  };
  std::expected<Capture, SnapshotError> capture(const VPath& path, BlobStoreHandle& store,
                                                std::vector<std::uint8_t>* bytes);

 private:
  FileStamp stamp_;
  SharedCapturer capturer_;
  std::mutex lock_;
  bool poisoned_ = false;  // a capture left by an exception; guarded by lock_
  std::atomic<bool> is_captured_{false};
  Digest captured_;  // written once under lock_ before is_captured_ is released
};

// The bytes of a file the program grows by appends: held in memory and grown in place, so that
// an append costs what it adds, and stored in the blob store only when a node's full state is
// asked for (the diff). Append-only: every node made from it carries its own length and digest,
// so a node left behind by a later append still reads exactly its own prefix. Only a node whose
// length is the current end may grow it; any other appender starts a copy of its prefix.
//
// The bytes are the initial content as given, then fixed blocks of kBlockSize bytes, each filled
// before the next is allocated: growing never copies or moves what is held, and touches only the
// memory it fills. The hasher is over all bytes held, so the digest after an append is one
// finalize of its state (the pending chunk and a merge per subtree), never a rehash.
class GrowingContent {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  // Hashes the initial bytes once; every later digest costs only what was appended since.
  explicit GrowingContent(std::vector<std::uint8_t> initial);

  // Appends when `length` is the current end and returns the digest of the whole new content;
  // nothing, and no change, when another node has grown the content past `length`.
  std::optional<Digest> append_at(std::uint64_t length, std::span<const std::uint8_t> bytes);
  // A copy of the first `length` bytes.
  std::vector<std::uint8_t> prefix(std::uint64_t length) const;
  // Writes the first `length` bytes, whose digest is `digest`, to the store; a content stored
  // last time is not written again.
  std::expected<void, BlobStoreError> store(std::uint64_t length, const Digest& digest,
                                            BlobStoreHandle& store);

 private:
  // Calls `piece` with the consecutive pieces of the first `length` bytes; lock_ held.
  template <class Piece>
  void for_each_piece(std::uint64_t length, Piece&& piece) const;

  mutable std::mutex lock_;
  // Guarded by lock_, like everything below.
  std::vector<std::uint8_t> initial_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;  // all full but the last
  std::size_t last_used_ = 0;                            // bytes used in the last block
  std::uint64_t size_ = 0;                               // initial_ and the blocks' used bytes
  Hasher hasher_;                                        // over all size_ bytes
  std::optional<Digest> stored_;
};

class SnapshotNode;
using SharedNode = std::shared_ptr<const SnapshotNode>;

// A node of the snapshot or the overlay; never changed after creation except for its lazy content
// (captured once) and the unused end of a growing content (appended to by a later node). A node
// with a growing content carries the digest of its own bytes in its state.
class SnapshotNode {
 public:
  struct NoSource {};
  using Source =
      std::variant<NoSource, Digest, std::shared_ptr<LazyContent>, std::shared_ptr<GrowingContent>>;

  SnapshotNode(NodeState state, Source source)
      : state_(std::move(state)), source_(std::move(source)) {}
  // A node without bytes of its own (a directory): the source is NoSource from the start.
  SnapshotNode(NodeState state, NoSource) : state_(std::move(state)) {}
  // Not copied: a source may be part of a block of nodes that only the node's owner keeps alive.
  SnapshotNode(const SnapshotNode&) = delete;
  SnapshotNode& operator=(const SnapshotNode&) = delete;

  // A base file or symbolic link whose bytes are read on demand.
  static SharedNode lazy_file(const FileStamp& stamp, SharedCapturer capturer);
  // A directory, as captured: its content is the stamp.
  static SharedNode captured_directory(const FileStamp& stamp);

  const NodeState& state() const { return state_; }
  const Source& source() const { return source_; }
  const LazyContent* lazy() const;
  // The growing content of a file the program appended to, or null.
  std::shared_ptr<GrowingContent> growing() const;
  NodeKind kind() const { return state_.kind; }

  // The state without forcing a capture: a captured lazy file carries its digest, anything else
  // its state as created.
  NodeState known_state() const;

  // The content digest and bytes; captures a base file from the host on first use.
  std::expected<std::pair<Digest, std::vector<std::uint8_t>>, SnapshotError> read_content(
      const VPath& path, BlobStoreHandle& store) const;

  // The full state with the content digest. Directories give their state as created; files and
  // links are captured if needed, streaming, so no whole content is held in memory; a growing
  // content is stored in the blob store here.
  std::expected<NodeState, SnapshotError> full_state(const VPath& path,
                                                     BlobStoreHandle& store) const;

 private:
  NodeState state_;
  Source source_;
};

// The nodes of a snapshot, sorted bytewise by path, each path once: one contiguous vector, looked
// up by binary search.
class NodeMap {
 public:
  using value_type = std::pair<VPath, SharedNode>;
  using const_iterator = std::vector<value_type>::const_iterator;

  NodeMap() = default;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The node at exactly `path`, or end().
  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != end(); }
  // The first node whose path is not less than `path`.
  const_iterator lower_bound(std::string_view path) const;

 private:
  friend class SnapshotBuilder;
  explicit NodeMap(std::vector<value_type> sorted) : entries_(std::move(sorted)) {}
  std::vector<value_type> entries_;
};

class Snapshot {
 public:
  Snapshot(SharedBlobStore store, Digest digest, NodeMap nodes)
      : blob_store_(std::move(store)), digest_(digest), nodes_(std::move(nodes)) {}

  const SharedBlobStore& blob_store() const { return blob_store_; }
  const Digest& digest() const { return digest_; }
  const NodeMap& nodes() const { return nodes_; }
  std::size_t node_count() const { return nodes_.size(); }

  SharedNode get(const VPath& path) const;
  // The sorted full paths of a directory's children; empty when it has none. Gathered on the
  // first ask for that directory and kept for the snapshot's life.
  const std::vector<VPath>& children(const VPath& path) const;
  // The prefix and all its descendants, sorted; empty when the prefix is not in the snapshot.
  std::vector<VPath> subtree_paths(const VPath& prefix) const;

 private:
  SharedBlobStore blob_store_;
  Digest digest_;
  NodeMap nodes_;
  mutable std::mutex children_lock_;
  // Guarded by children_lock_; a value, once made, is neither changed nor moved.
  mutable std::unordered_map<std::string, std::vector<VPath>> children_;
};

using SharedSnapshot = std::shared_ptr<const Snapshot>;

// Filled by host capture, then finished into a snapshot.
class SnapshotBuilder {
 public:
  // `root_stamp` must be a directory stamp.
  SnapshotBuilder(SharedBlobStore store, const FileStamp& root_stamp);

  std::expected<void, SnapshotError> insert_directory(const VPath& path, const FileStamp& stamp);
  std::expected<void, SnapshotError> insert_node(const VPath& path, SharedNode node);
  // Starts the nodes of one listed directory: the directory's node is the one at `directory`
  // (an index insert_listed_node returned, or 0 for the root).
  void begin_listing(std::size_t directory);
  // A node of the directory listing begun last, given in path order (a listing out of order is
  // an internal fault); returns its index. The
  // caller knows the path is new (a listing names each entry once and each directory is listed
  // once), so it is not looked up here; build() still refuses a path given twice.
  std::expected<std::size_t, SnapshotError> insert_listed_node(VPath path, SharedNode node);
  // Orders the nodes by path, checks that no path is given twice and that every parent is a
  // directory, and computes the "snapshot-v1" digest.
  std::expected<SharedSnapshot, SnapshotError> build() &&;

 private:
  std::expected<void, SnapshotError> check_node(const VPath& path, const SharedNode& node) const;
  // The indexes of entries_ in path order, made from the listings without comparing siblings
  // across directories; empty when the entries were not all given as listings.
  std::vector<std::size_t> listing_order() const;

  static constexpr std::size_t kNoListing = static_cast<std::size_t>(-1);
  struct Listing {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  SharedBlobStore store_;
  std::vector<NodeMap::value_type> entries_;  // in insertion order until built
  std::unordered_set<std::string> inserted_;  // the paths given to insert_node
  std::uint64_t payload_length_ = 0;          // of the "snapshot-v1" digest, over entries_
  std::vector<Listing> listings_;             // the runs of entries_ begun by begin_listing
  std::vector<std::size_t> listing_of_;       // per entry: the listing of its children
  bool listed_only_ = true;                   // no node but the root given to insert_node
};

// The "snapshot-v1" payload of a node map: per node in path order, the path's length and bytes
// and the encoded state as created.
Digest snapshot_digest(const NodeMap& nodes);

}  // namespace qor::vfs
