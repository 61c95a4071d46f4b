/*
 * Turns the nodes of a directory tree into a snapshot with one digest over its sorted paths and
 * states, and fetches the bytes of file nodes on demand. A file's bytes come from a stored blob,
 * from a lazy content captured into the blob store when first needed, or from a growing content in
 * memory; read_content() and full_state() choose by the node's source. A lazy capture runs under a
 * lock and publishes its digest through an atomic flag. The builder takes nodes singly or as
 * directory listings and sums the payload length; build() then orders them, checks duplicates and
 * parents, and hashes.
 */
#include "qor/vfs/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::vfs {

// Each kind reads just the fields its maker filled in, so a new kind needs both a case here and a
// place that sets the fields it prints.
std::string SnapshotError::message() const {
  switch (kind) {
    case Kind::Blob:
      return fmt::format("blob store failure: {}", blob.message());
    case Kind::DuplicatePath:
      return fmt::format("duplicate snapshot path: {}", path.str());
    case Kind::MissingParent:
      return fmt::format("snapshot path {} has missing parent {}", path.str(), parent.str());
    case Kind::NonDirectoryParent:
      return fmt::format("snapshot path {} has non-directory parent {}", path.str(), parent.str());
    case Kind::LazyDirectory:
      return fmt::format("directory {} cannot have lazy byte content", path.str());
    case Kind::ExpectedDirectoryStamp:
      return fmt::format("expected a directory stamp for {}, got {}", path.str(),
                         node_kind_name(stamp.kind));
    case Kind::NoReadableContent:
      return fmt::format("{} has no readable byte content ({})", path.str(),
                         node_kind_name(node_kind));
    case Kind::CaptureFailed:
      return fmt::format("failed to capture snapshot content for {}: {}", path.str(), io_error);
    case Kind::ContentChanged:
      return fmt::format("snapshot content changed while reading {}", path.str());
    case Kind::SizeChanged:
      return fmt::format("snapshot content size changed for {}: expected {}, got {}", path.str(),
                         expected_size, actual_size);
    case Kind::Poisoned:
      return fmt::format("lazy snapshot state was poisoned for {}", path.str());
  }
  return {};
}

namespace {

// Given to the store when a whole blob is wanted, whatever its size.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

SnapshotError error_at(SnapshotError::Kind kind, const VPath& path) {
  SnapshotError e;
  e.kind = kind;
  e.path = path;
  return e;
}

SnapshotError blob_error(const VPath& path, BlobStoreError blob) {
  SnapshotError e = error_at(SnapshotError::Kind::Blob, path);
  e.blob = std::move(blob);
  return e;
}

SnapshotError capture_failed(const VPath& path, std::string io_error) {
  SnapshotError e = error_at(SnapshotError::Kind::CaptureFailed, path);
  e.io_error = std::move(io_error);
  return e;
}

// Passes at most `limit` bytes of a capture stream on to the blob store, counts them, optionally
// keeps a copy, and notices a stream that holds more than `limit` bytes without reading it all.
class BoundedCapture : public ByteSource {
 public:
  BoundedCapture(CaptureStream& in, std::uint64_t limit, std::vector<std::uint8_t>* copy)
      : in_(in), limit_(limit), copy_(copy) {}

  // After `limit` bytes a one-byte probe tells a stream that ends there from a longer one. With a
  // limit of 10 and 15 bytes in the stream, 10 are passed on, the probe makes the count 11 and 0
  // ends the stream; capture() then sees 11 != 10.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    if (count_ >= limit_) {
      std::array<std::uint8_t, 1> probe{};
      auto got = in_.read(probe);
      if (!got) return fail(got.error());
      count_ += *got;
      return 0;
    }
    // Asking for no more than what is left under the limit keeps the surplus out of the store and
    // out of the copy.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit_ - count_));
    auto got = in_.read(buffer.first(want));
    if (!got) return fail(got.error());
    if (*got > want) throw InternalFault("capture stream returned more bytes than asked for");
    count_ += *got;
    if (copy_) copy_->insert(copy_->end(), buffer.begin(), buffer.begin() + *got);
    return *got;
  }

  std::uint64_t count() const { return count_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The message is kept as well as returned: the store hands back its own error type, and
  // capture() needs to know that the read, not the store, failed.
  std::unexpected<std::string> fail(const std::string& message) {
    error_ = message;
    return std::unexpected(message);
  }

  CaptureStream& in_;
  std::uint64_t limit_;
  std::vector<std::uint8_t>* copy_;
  std::uint64_t count_ = 0;
  std::optional<std::string> error_;
};

// The digest a node over a growing content carries in its state.
const Digest& grown_digest(const NodeState& state) {
  const Digest* digest = state.content.blob();
  if (digest == nullptr) throw InternalFault("a grown file's state has no content digest");
  return *digest;
}

// A count rather than a flag, so that the end of an inner scope does not clear the mark of an
// outer one. Being per thread, it marks the writes made on the capturing thread and says nothing
// about other threads.
thread_local unsigned t_captured_writes = 0;

}  // namespace

CapturedWrite::CapturedWrite() { ++t_captured_writes; }
CapturedWrite::~CapturedWrite() { --t_captured_writes; }

bool storing_captured_content() { return t_captured_writes != 0; }

// The acquire load pairs with the release store in capture(): a thread that sees the flag set also
// sees the digest written before it, without taking the lock. The digest is not written again
// after that, as capture() returns early once the flag is set.
std::optional<Digest> LazyContent::captured() const {
  if (!is_captured_.load(std::memory_order_acquire)) return std::nullopt;
  return captured_;
}

// Captures the content once for all threads that ask; the others wait on the lock and take the
// finished digest. `collected` is true when this call filled `bytes`; for a content captured
// earlier `bytes` is left untouched and the caller has to read the store. A returned error leaves
// the node open to another attempt, while an exception poisons it.
std::expected<LazyContent::Capture, SnapshotError> LazyContent::capture(
    const VPath& path, BlobStoreHandle& store, std::vector<std::uint8_t>* bytes) {
  if (auto done = captured()) return Capture{*done, false};
  std::unique_lock guard(lock_);
  if (poisoned_) return std::unexpected(error_at(SnapshotError::Kind::Poisoned, path));
  // Asked again under the lock, because another thread may have finished the capture while this
  // one waited.
  if (auto done = captured()) return Capture{*done, false};
  try {
    auto stream = QOR_TRY_MAP(capturer_->open(stamp_), capture_failed, path);
    if (bytes) {
      bytes->clear();
      // The size comes from the stamp before any byte has been read, so at most 1 GiB is reserved
      // on its word; a larger file grows the vector as its bytes arrive.
      if (stamp_.size <= (std::uint64_t{1} << 30)) bytes->reserve(stamp_.size);
    }
    auto changed = [&](const FileStamp& after) {
      SnapshotError e = error_at(SnapshotError::Kind::ContentChanged, path);
      e.stamp = stamp_;
      e.observed_before = stream->stamp_before();
      e.observed_after = after;
      return std::unexpected(e);
    };
    // A node already changed when opened is refused before any byte is read or stored.
    bool changed_early = !stream->stamp_before().eq(stamp_);
    // Starts out holding a default digest, not an error. When the node had already changed,
    // nothing assigns it, and the stamp check below returns before it is used.
    std::expected<Digest, BlobStoreError> digest;
    BoundedCapture source(*stream, stamp_.size, bytes);
    if (!changed_early) {
      if (bytes) {
        // The caller holds the content anyway: it is read whole and written in one piece once the
        // stamps and the size have been checked, so a changed file stores nothing.
        const std::size_t room =
            stamp_.size < 65536 ? static_cast<std::size_t>(stamp_.size) + 1 : 65536;
        // Scratch space, overwritten in each round: the bytes are gathered in `bytes` through the
        // copy that BoundedCapture keeps. A 100-byte file gets a chunk of 101 bytes instead of 64
        // KiB, and one read can deliver it whole.
        auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(room);
        const std::span<std::uint8_t> chunk(storage.get(), room);
        while (true) {
          auto n = source.read(chunk);
          if (!n) return std::unexpected(capture_failed(path, n.error()));
          if (*n == 0) break;
        }
      } else {
        const CapturedWrite marked;
        digest = store.write_stream(source, stamp_.size);
        // Looked at before the store's result, so that a failed read of the host is reported as a
        // failed capture and not as a fault of the blob store.
        if (source.error()) return std::unexpected(capture_failed(path, *source.error()));
        if (!digest) return std::unexpected(blob_error(path, digest.error()));
      }
    }
    // Taken after the last read, so that a change made during the reading shows. The stamps are
    // compared before the size, and a file that grew and has a new stamp is therefore reported as
    // changed, with all three stamps.
    auto after = QOR_TRY_MAP(stream->stamp_after(), capture_failed, path);
    if (changed_early || !after.eq(stamp_)) return changed(after);
    // Reached with equal stamps but another number of bytes than stamped. For a stamped size of
    // 10, a stream of 7 bytes gives an actual size of 7, and a longer one gives 11 however long it
    // is, since the probe reads one byte.
    if (source.count() != stamp_.size) {
      SnapshotError e = error_at(SnapshotError::Kind::SizeChanged, path);
      e.expected_size = stamp_.size;
      e.actual_size = source.count();
      return std::unexpected(e);
    }
    if (bytes) {
      const CapturedWrite marked;
      digest = store.write(*bytes);
      if (!digest) return std::unexpected(blob_error(path, digest.error()));
    }
    // The digest has to be in place before the flag is set: captured() reads it without the lock
    // as soon as it sees the flag.
    captured_ = *digest;
    is_captured_.store(true, std::memory_order_release);
    return Capture{*digest, bytes != nullptr};
  } catch (...) {
    // A capture abandoned half-way leaves no trustworthy state behind; later readers see it.
    poisoned_ = true;
    throw;
  }
}

// The size is taken from the member after the move, so `initial_` must be declared before `size_`.
// Hashing the initial bytes here lets append_at() go on from them.
GrowingContent::GrowingContent(std::vector<std::uint8_t> initial)
    : initial_(std::move(initial)), size_(initial_.size()) {
  hasher_.update(initial_);
}

// Passes the first `length` bytes on in order, as spans into the initial bytes and the blocks;
// empty pieces are skipped. The caller holds the lock, as append_at() changes the blocks and the
// size.
template <class Piece>
void GrowingContent::for_each_piece(std::uint64_t length, Piece&& piece) const {
  if (length > size_) throw InternalFault("growing content shorter than its node");
  std::uint64_t left = length;
  auto take = [&](const std::uint8_t* data, std::uint64_t available) {
    std::size_t n = static_cast<std::size_t>(std::min(left, available));
    if (n > 0) piece(std::span<const std::uint8_t>(data, n));
    left -= n;
  };
  take(initial_.data(), initial_.size());
  for (const auto& block : blocks_) {
    if (left == 0) break;
    // The last block may be partly filled, yet its unused end is not reached: `length` is at most
    // `size_`, so `left` runs out at or before the last byte written.
    take(block.get(), kBlockSize);
  }
}

// Appends only at the current end and returns the digest of the whole content, hashing just the
// new bytes. With 10 bytes held, an append of 5 at 10 makes 15; a second append at 10 then gets
// nullopt and changes nothing. Bytes already written are not moved or overwritten, so nodes of a
// shorter length still read their own prefix.
std::optional<Digest> GrowingContent::append_at(std::uint64_t length,
                                                std::span<const std::uint8_t> bytes) {
  std::lock_guard guard(lock_);
  if (length != size_) return std::nullopt;
  hasher_.update(bytes);
  while (!bytes.empty()) {
    if (blocks_.empty() || last_used_ == kBlockSize) {
      blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize));
      last_used_ = 0;
    }
    std::size_t n = std::min(bytes.size(), kBlockSize - last_used_);
    std::memcpy(blocks_.back().get() + last_used_, bytes.data(), n);
    last_used_ += n;
    size_ += n;
    bytes = bytes.subspan(n);
  }
  return hasher_.finalize();
}

std::vector<std::uint8_t> GrowingContent::prefix(std::uint64_t length) const {
  std::lock_guard guard(lock_);
  std::vector<std::uint8_t> out;
  // The smaller of the two lengths is reserved, so a length beyond the content ends in the fault
  // of for_each_piece() and not in a huge allocation.
  out.reserve(static_cast<std::size_t>(std::min(length, size_)));
  for_each_piece(length, [&](std::span<const std::uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
  return out;
}

namespace {

// The pieces of a growing content, read in order by the blob store's stream writer.
class PieceSource : public ByteSource {
 public:
  // Holds spans and no bytes: the content must stay in place while the source is read, which
  // store() ensures by keeping its lock during the write.
  explicit PieceSource(std::vector<std::span<const std::uint8_t>> pieces)
      : pieces_(std::move(pieces)) {}

  // Fills the buffer across piece borders. Pieces of 3 and 5 bytes read through a buffer of 4 give
  // 4 (3 + 1), then 4, then 0 for the end.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    std::size_t filled = 0;
    while (filled < buffer.size() && next_ < pieces_.size()) {
      std::span<const std::uint8_t> piece = pieces_[next_].subspan(offset_);
      std::size_t n = std::min(piece.size(), buffer.size() - filled);
      std::memcpy(buffer.data() + filled, piece.data(), n);
      filled += n;
      offset_ += n;
      if (offset_ == pieces_[next_].size()) {
        ++next_;
        offset_ = 0;
      }
    }
    return filled;
  }

 private:
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace

// Writes the first `length` bytes unless they were the last ones stored. The lock is held during
// the write, so appends wait and two callers with the same digest write once. Just one digest is
// remembered: storing another length in between makes the first be written again.
std::expected<void, BlobStoreError> GrowingContent::store(std::uint64_t length,
                                                          const Digest& digest,
                                                          BlobStoreHandle& store) {
  std::lock_guard guard(lock_);
  if (stored_ == digest) return {};
  std::vector<std::span<const std::uint8_t>> pieces;
  for_each_piece(length, [&](std::span<const std::uint8_t> piece) { pieces.push_back(piece); });
  // One piece is written as it is; several are streamed, so nothing is joined in memory.
  std::expected<Digest, BlobStoreError> written;
  if (pieces.size() <= 1) {
    written = store.write(pieces.empty() ? std::span<const std::uint8_t>() : pieces[0]);
  } else {
    PieceSource source(std::move(pieces));
    written = store.write_stream(source, length);
  }
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written != digest) throw InternalFault("growing content does not match its digest");
  // Set after the write has succeeded and its digest has matched, so that a failed write is tried
  // again by the next call.
  stored_ = digest;
  return {};
}

// Nothing is read here. The state carries the stamp in place of a digest until the content is
// captured.
SharedNode SnapshotNode::lazy_file(const FileStamp& stamp, SharedCapturer capturer) {
  NodeState state{stamp.kind, stamp.size, stamp.mode, NodeContent::stamp(stamp)};
  return std::make_shared<const SnapshotNode>(
      std::move(state), std::make_shared<LazyContent>(stamp, std::move(capturer)));
}

// The kind is set to directory whatever the stamp says, so callers check the stamp's kind first,
// as insert_directory() and the builder's constructor do.
SharedNode SnapshotNode::captured_directory(const FileStamp& stamp) {
  NodeState state{NodeKind::Directory, stamp.size, stamp.mode, NodeContent::stamp(stamp)};
  return std::make_shared<const SnapshotNode>(std::move(state), NoSource{});
}

const LazyContent* SnapshotNode::lazy() const {
  auto* lazy = std::get_if<std::shared_ptr<LazyContent>>(&source_);
  return lazy ? lazy->get() : nullptr;
}

std::shared_ptr<GrowingContent> SnapshotNode::growing() const {
  auto* growing = std::get_if<std::shared_ptr<GrowingContent>>(&source_);
  return growing ? *growing : nullptr;
}

// Does no I/O and starts no capture: a lazy file shows its digest if some call has captured it
// already, and its stamp otherwise. full_state() is the one that captures.
NodeState SnapshotNode::known_state() const {
  if (state_.kind != NodeKind::Directory) {
    if (const LazyContent* lazy = this->lazy()) {
      if (auto digest = lazy->captured()) {
        return NodeState{state_.kind, state_.size, state_.mode, NodeContent::blob(*digest)};
      }
    }
  }
  return state_;
}

// Returns the bytes with their digest. A growing content is copied from memory without being
// stored, cut to this node's own size, as it may have grown since. A lazy file captured by this
// call hands over the bytes it collected; one captured before is read back from the store.
std::expected<std::pair<Digest, std::vector<std::uint8_t>>, SnapshotError>
SnapshotNode::read_content(const VPath& path, BlobStoreHandle& store) const {
  std::optional<Digest> stored;
  if (std::holds_alternative<NoSource>(source_)) {
    SnapshotError e = error_at(SnapshotError::Kind::NoReadableContent, path);
    e.node_kind = state_.kind;
    return std::unexpected(e);
  }
  if (const Digest* digest = std::get_if<Digest>(&source_)) {
    stored = *digest;
  } else if (auto growing = this->growing()) {
    return std::pair{grown_digest(state_), growing->prefix(state_.size)};
  } else {
    auto& lazy = *std::get<std::shared_ptr<LazyContent>>(source_);
    std::vector<std::uint8_t> bytes;
    auto captured = QOR_TRY(lazy.capture(path, store, &bytes));
    if (captured.collected) return std::pair{captured.digest, std::move(bytes)};
    stored = captured.digest;
  }
  auto bytes = QOR_TRY_MAP(store.read(*stored, kNoLimit), blob_error, path);
  return std::pair{*stored, std::move(bytes)};
}

// Returns a state whose digest names content the store has, capturing a lazy file or writing a
// growing one first. A directory keeps its stamp, and the size of a stored blob is asked of the
// store.
std::expected<NodeState, SnapshotError> SnapshotNode::full_state(const VPath& path,
                                                                 BlobStoreHandle& store) const {
  if (state_.kind == NodeKind::Directory) return state_;
  if (std::holds_alternative<NoSource>(source_)) {
    SnapshotError e = error_at(SnapshotError::Kind::NoReadableContent, path);
    e.node_kind = state_.kind;
    return std::unexpected(e);
  }
  if (const Digest* digest = std::get_if<Digest>(&source_)) {
    auto size = QOR_TRY_MAP(store.size(*digest), blob_error, path);
    return NodeState{state_.kind, size, state_.mode, NodeContent::blob(*digest)};
  }
  if (auto growing = this->growing()) {
    QOR_TRY_MAP(growing->store(state_.size, grown_digest(state_), store), blob_error, path);
    return state_;
  }
  auto& lazy = *std::get<std::shared_ptr<LazyContent>>(source_);
  auto captured = QOR_TRY(lazy.capture(path, store, nullptr));
  // A capture succeeds only when the byte count equals the stamped size.
  return NodeState{state_.kind, lazy.stamp().size, state_.mode, NodeContent::blob(captured.digest)};
}

// A binary search, which relies on the entries being sorted by path text; build() sees to that
// before it makes the map.
NodeMap::const_iterator NodeMap::lower_bound(std::string_view path) const {
  return std::lower_bound(
      entries_.begin(), entries_.end(), path,
      [](const value_type& e, std::string_view p) { return e.first.view() < p; });
}

NodeMap::const_iterator NodeMap::find(std::string_view path) const {
  auto it = lower_bound(path);
  return it != end() && it->first.view() == path ? it : end();
}

SharedNode Snapshot::get(const VPath& path) const {
  auto it = nodes_.find(path.view());
  return it == nodes_.end() ? nullptr : it->second;
}

namespace {

// The text every descendant of the non-root `path` starts with.
std::string descendant_prefix(const VPath& path) {
  std::string prefix;
  prefix.reserve(path.size() + 1);
  prefix.append(path.view());
  prefix.push_back('/');
  return prefix;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The list of a directory is made on the first request and kept. It is filled under the lock, so
// no other thread meets it half made, and it must not be altered later, because callers go on
// using the reference after the lock is released. An absent path or a file gives an empty list.
const std::vector<VPath>& Snapshot::children(const VPath& path) const {
  static const std::vector<VPath> kNone;
  auto at = nodes_.find(path.view());
  if (at == nodes_.end() || at->second->kind() != NodeKind::Directory) return kNone;
  std::lock_guard guard(children_lock_);
  auto [it, added] = children_.try_emplace(path.str());
  if (!added) return it->second;
  // The descendants of a directory are one run of the path order; its children are those with
  // no separator after the directory's own prefix.
  std::vector<VPath>& children = it->second;
  // The root's path is no text prefix of its descendants, so its children are found by scanning
  // for paths without a separator.
  if (path.is_root()) {
    for (const auto& [child, node] : nodes_) {
      if (!child.is_root() && child.view().find('/') == std::string_view::npos) {
        children.push_back(child);
      }
    }
    return children;
  }
  const std::string prefix = descendant_prefix(path);
  // For "a" the run starts at "a/": "a/b" is a child, "a/b/c" is skipped for its second separator,
  // and "a0" ends the run.
  for (auto e = nodes_.lower_bound(prefix); e != nodes_.end(); ++e) {
    std::string_view text = e->first.view();
    if (!starts_with(text, prefix)) break;
    if (text.find('/', prefix.size()) == std::string_view::npos) children.push_back(e->first);
  }
  return children;
}

std::vector<VPath> Snapshot::subtree_paths(const VPath& prefix) const {
  std::vector<VPath> out;
  auto at = nodes_.find(prefix.view());
  if (at == nodes_.end()) return out;
  if (prefix.is_root()) {
    out.reserve(nodes_.size());
    for (const auto& [path, node] : nodes_) out.push_back(path);
    return out;
  }
  out.push_back(prefix);
  const std::string below = descendant_prefix(prefix);
  // The search starts anew at the prefix and "/" instead of going on from the directory's own
  // entry, because siblings can lie between: "a" is followed by "a-b" and only then by "a/x".
  for (auto e = nodes_.lower_bound(below); e != nodes_.end(); ++e) {
    if (!starts_with(e->first.view(), below)) break;
    out.push_back(e->first);
  }
  return out;
}

namespace {

// Must match byte for byte what digest_of() appends for a node: 8 bytes of path length, the path
// and the encoded state. A path of 3 bytes thus counts 11 plus its state.
std::uint64_t payload_piece_length(const VPath& path, const SnapshotNode& node) {
  return 8 + path.size() + node.state().encoded_size();
}

// Feeds the payload of the sorted nodes to the hasher through one buffer, so that the hasher
// sees large pieces rather than one short piece a node.
Digest digest_of(const NodeMap& sorted, std::uint64_t length) {
  constexpr std::size_t kFeed = 64 * 1024;
  // The hasher is told the payload length before any of it, which is why the builder adds it up as
  // nodes arrive.
  TaggedHasher hasher(tags::kSnapshot, length);
  std::string buffer;
  // The buffer is emptied after it has reached kFeed, so it can overshoot by one node; the extra
  // room covers a path of up to 4096 bytes, and a longer one makes the string grow.
  buffer.reserve(kFeed + 8 + 4096 + NodeState::kStampWithCtimeSize);
  for (const auto& [path, node] : sorted) {
    append_u64le(buffer, path.size());
    buffer.append(path.view());
    node->state().encode(buffer);
    if (buffer.size() >= kFeed) {
      hasher.update(buffer);
      buffer.clear();
    }
  }
  hasher.update(buffer);
  return hasher.finalize();
}

}  // namespace

// The root is entry 0, which listing_order() depends on. `listing_of_` runs parallel to
// `entries_`, so every insertion appends to both.
SnapshotBuilder::SnapshotBuilder(SharedBlobStore store, const FileStamp& root_stamp)
    : store_(std::move(store)) {
  if (!store_) throw InternalFault("snapshot without a blob store");
  if (root_stamp.kind != NodeKind::Directory) {
    throw InternalFault("the workspace root stamp is not a directory stamp");
  }
  SharedNode root = SnapshotNode::captured_directory(root_stamp);
  payload_length_ = payload_piece_length(VPath::root(), *root);
  entries_.emplace_back(VPath::root(), std::move(root));
  listing_of_.push_back(kNoListing);
  inserted_.insert(VPath::root().str());
}

std::expected<void, SnapshotError> SnapshotBuilder::insert_directory(const VPath& path,
                                                                     const FileStamp& stamp) {
  if (stamp.kind != NodeKind::Directory) {
    SnapshotError e = error_at(SnapshotError::Kind::ExpectedDirectoryStamp, path);
    e.stamp = stamp;
    return std::unexpected(e);
  }
  return insert_node(path, SnapshotNode::captured_directory(stamp));
}

std::expected<void, SnapshotError> SnapshotBuilder::check_node(const VPath& path,
                                                               const SharedNode& node) const {
  if (!node) throw InternalFault("snapshot node is null");
  if (node->kind() == NodeKind::Directory && node->lazy() != nullptr) {
    return std::unexpected(error_at(SnapshotError::Kind::LazyDirectory, path));
  }
  return {};
}

// Nodes may come in any order, even before their parents, which build() checks. One node added
// this way turns off the listing order for the whole snapshot, and build() sorts.
std::expected<void, SnapshotError> SnapshotBuilder::insert_node(const VPath& path,
                                                                SharedNode node) {
  QOR_TRY(check_node(path, node));
  if (!inserted_.insert(path.str()).second) {
    return std::unexpected(error_at(SnapshotError::Kind::DuplicatePath, path));
  }
  payload_length_ += payload_piece_length(path, *node);
  entries_.emplace_back(path, std::move(node));
  listing_of_.push_back(kNoListing);
  listed_only_ = false;
  return {};
}

// A listing is a range of entries, empty at first. With just the root present, its listing starts
// as [1, 1) and is [1, 3) after two nodes. `directory` is 0 for the root or an index returned by
// insert_listed_node().
void SnapshotBuilder::begin_listing(std::size_t directory) {
  if (directory >= entries_.size() || listing_of_[directory] != kNoListing) {
    throw InternalFault("a listing begun for no directory, or twice");
  }
  listing_of_[directory] = listings_.size();
  listings_.push_back(Listing{entries_.size(), entries_.size()});
}

// Adds to the listing begun last, whose entries must be contiguous; an insert_node() in between
// breaks that and is a fault. Children must come in path order, but this and duplicates are left
// for build() to find.
std::expected<std::size_t, SnapshotError> SnapshotBuilder::insert_listed_node(VPath path,
                                                                              SharedNode node) {
  if (listings_.empty() || listings_.back().end != entries_.size()) {
    throw InternalFault("a listed node outside its listing");
  }
  QOR_TRY(check_node(path, node));
  payload_length_ += payload_piece_length(path, *node);
  entries_.emplace_back(std::move(path), std::move(node));
  listing_of_.push_back(kNoListing);
  ++listings_.back().end;
  return entries_.size() - 1;
}

namespace {

// Whether `directory` + "/" sorts before `other`: where the descendants of a directory fall among
// its siblings (after "a-b" and "a.b", before "a0", for a directory "a").
bool descendants_before(std::string_view directory, std::string_view other) {
  std::size_t common = std::min(directory.size(), other.size());
  int order = directory.substr(0, common).compare(other.substr(0, common));
  if (order != 0) return order < 0;
  // An equal or shorter `other` sorts before the directory's descendants. Otherwise the byte after
  // the common part decides: '/' is 0x2F, so for "a" the sibling "a-b" (0x2D) comes first and "a0"
  // (0x30) comes after.
  if (other.size() <= directory.size()) return false;
  return static_cast<unsigned char>('/') < static_cast<unsigned char>(other[directory.size()]);
}

}  // namespace

// Merges the listings into path order without a sort and returns entry indexes, or nothing when
// the listings do not cover the tree. For root children "a" (holding "x"), "a-b" and "a0" the
// order is ".", "a", "a-b", "a/x", "a0".
std::vector<std::size_t> SnapshotBuilder::listing_order() const {
  std::vector<std::size_t> order;
  if (!listed_only_ || listings_.empty() || listing_of_[0] != 0) return order;
  order.reserve(entries_.size());
  // A directory's children are in path order within its listing; the descendants of a child
  // directory come after the siblings that sort before its path and "/", so each level keeps the
  // child directories whose descendants are still owed. Of those, the one pushed last sorts first:
  // a sibling between "c" and "c/" extends "c" with a byte below '/'.
  struct Level {
    std::size_t next;  // the next child of the listing to place
    std::size_t end;
    std::vector<std::size_t> owed;  // child directories, their descendants not yet placed
  };
  std::vector<Level> levels;
  levels.push_back(Level{listings_[0].begin, listings_[0].end, {}});
  // The root "." sorts among the paths of its own children: after those below '.'.
  bool root_placed = false;
  auto place_root_before = [&](std::string_view path) {
    if (!root_placed && path.compare(".") > 0) {
      order.push_back(0);
      root_placed = true;
    }
  };
  while (!levels.empty()) {
    Level& level = levels.back();
    std::optional<std::size_t> descend;
    if (level.next < level.end) {
      std::string_view child = entries_[level.next].first.view();
      if (!level.owed.empty() &&
          descendants_before(entries_[level.owed.back()].first.view(), child)) {
        descend = level.owed.back();
        level.owed.pop_back();
      } else {
        if (levels.size() == 1) place_root_before(child);
        order.push_back(level.next);
        if (listing_of_[level.next] != kNoListing) level.owed.push_back(level.next);
        ++level.next;
      }
    } else if (!level.owed.empty()) {
      // No siblings are left, so the owed directories follow, the last first: with directories "c"
      // and "c-x", the descendants of "c-x" precede those of "c".
      descend = level.owed.back();
      level.owed.pop_back();
    } else {
      levels.pop_back();
      continue;
    }
    if (descend) {
      if (levels.size() == 1) place_root_before(entries_[*descend].first.view());
      const Listing& below = listings_[listing_of_[*descend]];
      levels.push_back(Level{below.begin, below.end, {}});  // `level` is not used after this
    }
  }
  if (!root_placed) order.push_back(0);
  // An order that misses an entry is given up, and build() sorts all of them rather than lose a
  // node.
  if (order.size() != entries_.size()) order.clear();
  return order;
}

// Consumes the builder: entries and store are moved out, and it is not usable afterwards, whether
// or not an error is returned.
std::expected<SharedSnapshot, SnapshotError> SnapshotBuilder::build() && {
  auto by_path = [](const NodeMap::value_type& a, const NodeMap::value_type& b) {
    return a.first.view() < b.first.view();
  };
  std::vector<std::size_t> order = listing_order();
  bool ordered = !order.empty();
  // Checks the merged order before any entry is moved, since the sort below needs them all in
  // place. A step backwards means a listing was given out of order and is a fault; two equal paths
  // just end the loop, and the duplicate is reported after the sort.
  for (std::size_t i = 1; ordered && i < order.size(); ++i) {
    const VPath& before = entries_[order[i - 1]].first;
    const VPath& after = entries_[order[i]].first;
    if (after < before) throw InternalFault("listed snapshot nodes out of path order");
    ordered = before < after;
  }
  std::vector<NodeMap::value_type> sorted;
  if (ordered) {
    sorted.reserve(entries_.size());
    for (std::size_t at : order) sorted.push_back(std::move(entries_[at]));
  } else {
    // Not all listed, or a path given twice: sorted here, where the duplicate is found.
    sorted = std::move(entries_);
    std::sort(sorted.begin(), sorted.end(), by_path);
  }
  NodeMap nodes(std::move(sorted));
  // The parent of a node is looked up once for a run of siblings.
  std::string_view checked_parent;
  bool parent_checked = false;
  const VPath* previous = nullptr;
  for (const auto& [path, node] : nodes) {
    // In sorted order equal paths are neighbours, so comparing with the previous one finds each
    // duplicate.
    if (previous != nullptr && *previous == path) {
      return std::unexpected(error_at(SnapshotError::Kind::DuplicatePath, path));
    }
    previous = &path;
    if (path.is_root()) continue;
    std::string_view parent = path.parent_view();
    if (parent_checked && parent == checked_parent) continue;
    auto it = nodes.find(parent);
    if (it == nodes.end() || it->second->kind() != NodeKind::Directory) {
      SnapshotError e = error_at(it == nodes.end() ? SnapshotError::Kind::MissingParent
                                                   : SnapshotError::Kind::NonDirectoryParent,
                                 path);
      e.parent = *path.parent();
      return std::unexpected(e);
    }
    // A view into a key of `nodes`, valid as the map is not changed in this loop. Just a parent
    // that passed is remembered, so "a/x" and "a/y" look up "a" once.
    checked_parent = it->first.view();
    parent_checked = true;
  }
  // Computed in a statement of its own, before the call below moves the nodes away.
  Digest digest = digest_of(nodes, payload_length_);
  return std::make_shared<const Snapshot>(std::move(store_), digest, std::move(nodes));
}

// Gives the digest build() would give for the same nodes, with the payload length summed afresh
// from the map.
Digest snapshot_digest(const NodeMap& nodes) {
  std::uint64_t length = 0;
  for (const auto& [path, node] : nodes) length += payload_piece_length(path, *node);
  return digest_of(nodes, length);
}

}  // namespace qor::vfs
