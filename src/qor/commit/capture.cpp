#include "qor/commit/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "qor/commit/listing.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::commit {
namespace {

using hostfs::IoError;
using vfs::FileStamp;
using vfs::NodeKind;
using vfs::VPath;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Listing threads beside the walk's own: directories in flight at once, each a few system calls
// per entry that mostly wait for the inode cache or the disk.
constexpr unsigned kListingHelpers = 4;

const ListingRules kSnapshotListing{"capture directory",
                                    "enumerate snapshot directory",
                                    "normalize snapshot path",
                                    false,
                                    std::nullopt,
                                    false};

CaptureError node_disappeared(const VPath& path) {
  return CaptureError::io("capture content", path,
                          made_io_error(hostfs::IoErrorKind::NotFound, "node disappeared"));
}

// Reads one file's or link's content between stamps: s0 before anything, s1 of the open
// descriptor, s2 of the descriptor after the last byte and s3 of the name at the end; the content
// belongs to the node only when all four are equal.
class StableReader {
 public:
  static std::expected<StableReader, CaptureError> open(int dir, const VPath& path) {
    auto s0 = QOR_TRY(read_file_stamp(dir, path));
    if (!s0) return std::unexpected(node_disappeared(path));
    StableReader reader(dir, path, *s0);
    if (s0->kind == NodeKind::Directory) {
      return std::unexpected(CaptureError::io(
          "capture directory content", path,
          made_io_error(hostfs::IoErrorKind::InvalidInput, "directories have no byte content")));
    }
    if (s0->kind == NodeKind::Symlink) {
      auto target = QOR_TRY(read_link(dir, path));
      reader.link_ = std::move(target);
      return reader;
    }
    auto fd = hostfs::syscalls().open(dir, path.view(), O_RDONLY, 0);
    if (!fd) return std::unexpected(CaptureError::io("open file content", path, fd.error()));
    reader.fd_ = std::move(*fd);
    auto s1 = QOR_TRY(read_open_file_stamp(reader.fd_.get(), path));
    if (s1 != reader.s0_) return std::unexpected(CaptureError::changed(path, reader.s0_, s1));
    return reader;
  }

  const FileStamp& stamp() const { return s0_; }

  // Fills up to `size` bytes; 0 at the end. Never reads more than the stamp's size plus one.
  std::expected<std::size_t, CaptureError> read(std::uint8_t* out, std::size_t size) {
    if (!fd_.valid()) {
      std::size_t n = std::min(size, link_.size() - at_);
      std::copy_n(link_.data() + at_, n, out);
      at_ += n;
      return n;
    }
    std::uint64_t allowed = saturating_add(s0_.size, 1);
    if (at_ >= allowed) return 0;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, allowed - at_));
    for (;;) {
      ssize_t n = ::read(fd_.get(), out, size);
      if (n >= 0) {
        at_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        return std::unexpected(
            CaptureError::io("read file content", path_, hostfs::IoError::last()));
      }
    }
  }

  // The stamps after the read, and the length against the stamp's size.
  std::expected<void, CaptureError> finish() {
    if (fd_.valid()) {
      auto s2 = QOR_TRY(read_open_file_stamp(fd_.get(), path_));
      if (s2 != s0_) return std::unexpected(CaptureError::changed(path_, s0_, s2));
      fd_.reset();
    }
    auto s3 = QOR_TRY(read_file_stamp(dir_, path_));
    if (!s3) return std::unexpected(node_disappeared(path_));
    if (*s3 != s0_) return std::unexpected(CaptureError::changed(path_, s0_, *s3));
    if (at_ != s0_.size) {
      return std::unexpected(
          CaptureError::io("capture stable content", path_,
                           made_io_error(hostfs::IoErrorKind::InvalidData,
                                         "captured byte length does not match metadata")));
    }
    return {};
  }

 private:
  StableReader(int dir, VPath path, const FileStamp& s0)
      : dir_(dir), path_(std::move(path)), s0_(s0) {}

  static std::expected<std::string, CaptureError> read_link(int dir, const VPath& path) {
    auto fail = [&](hostfs::IoError e) {
      return CaptureError::io("read symlink target", path, std::move(e));
    };
    hostfs::UniqueFd parent;
    int at = dir;
    if (auto up = path.parent(); up && !up->is_root()) {
      auto opened = hostfs::open_beneath(dir, up->view(), O_RDONLY | O_DIRECTORY);
      if (!opened) return std::unexpected(fail(opened.error()));
      parent = std::move(*opened);
      at = parent.get();
    }
    std::string leaf(last_component(path));
    std::string target(4096, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(at, leaf.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(fail(hostfs::IoError::last()));
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);  // possibly cut: try again with more room
    }
  }

  int dir_;
  VPath path_;
  FileStamp s0_;
  hostfs::UniqueFd fd_;
  std::string link_;
  std::uint64_t at_ = 0;
};

// The stream a lazy cell reads; every failure is a capture error's text, and any stamp that is
// not the snapshot's is the lazy-capture refusal.
class HostStream final : public vfs::CaptureStream {
 public:
  HostStream(StableReader reader, const FileStamp& expected)
      : reader_(std::move(reader)), expected_(expected) {}

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    auto n = reader_.read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error().message());
    return *n;
  }
  const FileStamp& stamp_before() const override { return reader_.stamp(); }
  std::expected<FileStamp, std::string> stamp_after() override {
    auto done = reader_.finish();
    if (!done) {
      if (done.error().kind == CaptureError::Kind::Changed) {
        return std::unexpected(std::string(kChangedBeforeLazyCapture));
      }
      return std::unexpected(done.error().message());
    }
    return reader_.stamp();
  }

 private:
  StableReader reader_;
  FileStamp expected_;
};

// The nodes made for the entries of one listed directory, in one block the snapshot's nodes
// share: a directory's entries cost one allocation and one release rather than a few each.
//
// Each slot's parts refer to each other through pointers that own nothing (aliases of an empty
// owner): they are reached only through the slot's node, and whoever holds that node holds the
// block (the node's pointer shares the block's ownership), so they live as long as any of them
// can be reached.
class ListedNodes;

// Opens the node at `path` beneath the workspace for a lazy capture.
std::expected<std::unique_ptr<vfs::CaptureStream>, std::string> open_host_content(
    const hostfs::PinnedDirectory& workspace, const VPath& path, const FileStamp& expected);

// The content of one listed file or link, read on first use: the node beneath the pinned
// workspace, refused when its stamp is no longer the stamp of the listing.
class ListedContent final : public vfs::ContentCapturer {
 public:
  ListedContent(const ListedNodes& block, std::string name)
      : block_(block), name_(std::move(name)) {}
  std::expected<std::unique_ptr<vfs::CaptureStream>, std::string> open(
      const FileStamp& expected) override;

 private:
  const ListedNodes& block_;
  std::string name_;  // beneath the block's directory
};

class ListedNodes {
 public:
  ListedNodes(const hostfs::PinnedDirectory& workspace, const VPath& directory, std::size_t count)
      : workspace_(workspace), directory_(directory), slots_(count) {}
  ListedNodes(const ListedNodes&) = delete;
  ListedNodes& operator=(const ListedNodes&) = delete;

  const hostfs::PinnedDirectory& workspace() const { return workspace_; }
  const VPath& directory() const { return directory_; }

  // Makes slot `i`'s node for the listed entry; a file or link reads its bytes on first use.
  void make(std::size_t i, const ListedEntry& entry) {
    Slot& slot = slots_[i];
    if (entry.stamp.kind == NodeKind::Directory) {
      slot.node.emplace(uncaptured_state(entry.stamp), vfs::SnapshotNode::NoSource{});
      return;
    }
    slot.content.emplace(*this, std::string(last_component(entry.path)));
    slot.lazy.emplace(entry.stamp, vfs::SharedCapturer(std::shared_ptr<void>(), &*slot.content));
    slot.node.emplace(uncaptured_state(entry.stamp),
                      vfs::SnapshotNode::Source(
                          std::shared_ptr<vfs::LazyContent>(std::shared_ptr<void>(), &*slot.lazy)));
  }

  // Slot `i`'s node, sharing the ownership of `block`, which is this one.
  static vfs::SharedNode node(const std::shared_ptr<ListedNodes>& block, std::size_t i) {
    return vfs::SharedNode(block, &*block->slots_[i].node);
  }

 private:
  struct Slot {
    std::optional<ListedContent> content;
    std::optional<vfs::LazyContent> lazy;
    std::optional<vfs::SnapshotNode> node;
  };

  hostfs::PinnedDirectory workspace_;
  VPath directory_;
  std::vector<Slot> slots_;
};

std::expected<std::unique_ptr<vfs::CaptureStream>, std::string> ListedContent::open(
    const FileStamp& expected) {
  auto path = block_.directory().join(name_);
  if (!path) return std::unexpected(path.error().message());
  return open_host_content(block_.workspace(), *path, expected);
}

// One listed directory: its entries, sorted, and the block of their nodes.
struct CapturedListing {
  std::vector<ListedEntry> entries;
  std::shared_ptr<ListedNodes> nodes;
};
using Listing = std::expected<CapturedListing, CaptureError>;

// Lists `dir`, stamped `listed` by its parent's listing, and makes its entries' nodes, so that
// the walk only counts and inserts them.
Listing captured_listing(const hostfs::PinnedDirectory& workspace, const VPath& dir,
                         const FileStamp& listed) {
  auto entries = QOR_TRY(list_against_stamp(workspace.handle(), dir, listed, kSnapshotListing));
  auto nodes = std::make_shared<ListedNodes>(workspace, dir, entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) nodes->make(i, entries[i]);
  return CapturedListing{std::move(entries), std::move(nodes)};
}

// The directories of a snapshot walk, listed ahead of it by a few helper threads. Every directory
// is one DirectoryJob, made by whoever listed its parent, and listed by the first thread that
// claims it (an atomic step from Open to Taken): the walk itself when it reaches a directory no
// one has claimed, otherwise a helper. The walk visits the jobs in its own depth-first order and
// takes each listing in that order, so what it captures, and the first failure it meets, are
// those of listing every directory when it is reached.
//
// A helper lists depth-first from its own stack, first entries first: the walk, which takes the
// last entries first, lists its side of a subtree itself and meets the helper's listings in the
// middle instead of waiting behind it for each directory. A helper shares nothing with the
// others while it has work; only when some helper is idle does a thread that lists hand part of
// its pending directories (the ones it would reach last, the largest subtrees) to a shared pool.
// Threads meet on a lock a few times per capture instead of a few times per directory. At most
// kMaxEntriesAhead entries are listed and not yet taken by the walk, and nothing is listed past
// the node-count or depth limit the walk would stop at; a failed walk stops the helpers, and
// they are joined before the capture returns.
class DirectoryJob {
 public:
  DirectoryJob(VPath p, const FileStamp& s, std::uint64_t d)
      : path(std::move(p)), listed(s), depth(d) {}

  const VPath path;
  const FileStamp listed;  // the directory's stamp in its parent's listing
  const std::uint64_t depth;

  // True for the one thread that lists this job.
  bool claim() {
    State open = State::Open;
    return state_.compare_exchange_strong(open, State::Taken, std::memory_order_acq_rel);
  }
  // Sequentially consistent, as the walk's flag that it waits: a listing that sees no waiter is
  // seen listed by the walk.
  bool is_listed() const { return state_.load() == State::Listed; }

  // The claimer's result: the listing and a job for each directory among its entries, in entry
  // order, published to whoever sees is_listed().
  void publish(Listing result, std::vector<std::unique_ptr<DirectoryJob>> subdirectories) {
    listing_ = std::move(result);
    subdirectories_ = std::move(subdirectories);
    state_.store(State::Listed, std::memory_order_seq_cst);
  }
  Listing take_listing() { return std::move(*listing_); }
  DirectoryJob& subdirectory(std::size_t i) { return *subdirectories_.at(i); }
  std::size_t subdirectory_count() const { return subdirectories_.size(); }

 private:
  enum class State : std::uint8_t { Open, Taken, Listed };
  std::atomic<State> state_{State::Open};
  std::optional<Listing> listing_;
  std::vector<std::unique_ptr<DirectoryJob>> subdirectories_;
};

class ListingAhead {
 public:
  ListingAhead(const hostfs::PinnedDirectory& workspace, const CaptureLimits& limits,
               unsigned helpers)
      : workspace_(workspace), limits_(limits), max_helpers_(helpers) {}
  ~ListingAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_.store(true);
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // The listing of `job`, which the walk has reached: listed here when no one claimed it, else
  // the helper's result, waited for. The job's subdirectories are ready once this returns.
  Listing take(DirectoryJob& job) {
    if (job.claim()) {
      list(job, nullptr);
    } else if (!job.is_listed()) {
      std::unique_lock lock(mutex_);
      walk_waiting_.store(true);
      listed_.wait(lock, [&] { return job.is_listed(); });
      walk_waiting_.store(false);
    }
    Listing listing = job.take_listing();
    if (listing) {
      std::size_t before = ahead_.fetch_sub(listing->entries.size());
      if (before >= kMaxEntriesAhead && before - listing->entries.size() < kMaxEntriesAhead &&
          idle_.load() > 0) {
        std::lock_guard lock(mutex_);  // a helper may be waiting for room
        work_.notify_all();
      }
    }
    return listing;
  }

 private:
  static constexpr std::size_t kMaxEntriesAhead = 1 << 18;

  // Lists `job`, claimed by this thread, and makes its subdirectories' jobs; a helper passes its
  // stack, onto which they go with the first entry on top. The walk's own listings offer all but
  // the subdirectory it visits next to idle helpers.
  void list(DirectoryJob& job, std::vector<DirectoryJob*>* stack) {
    Listing listing = captured_listing(workspace_, job.path, job.listed);
    std::vector<std::unique_ptr<DirectoryJob>> subdirectories;
    if (listing) {
      ahead_.fetch_add(listing->entries.size());
      listed_nodes_.fetch_add(listing->entries.size());
      std::uint64_t depth = saturating_add(job.depth, 1);
      // A directory past the depth limit fails the walk when it is inserted: never listed.
      if (depth <= limits_.max_snapshot_depth) {
        for (const ListedEntry& entry : listing->entries) {
          if (entry.stamp.kind == NodeKind::Directory) {
            subdirectories.push_back(
                std::make_unique<DirectoryJob>(entry.path, entry.stamp, depth));
          }
        }
      }
    }
    std::vector<DirectoryJob*> made;
    made.reserve(subdirectories.size());
    for (auto& s : subdirectories) made.push_back(s.get());
    job.publish(std::move(listing), std::move(subdirectories));
    if (walk_waiting_.load()) {
      std::lock_guard lock(mutex_);
      listed_.notify_all();
    }
    if (stack != nullptr) {
      stack->insert(stack->end(), made.rbegin(), made.rend());
      share(*stack, stack->size() / 2);
    } else if (made.size() > 1) {
      made.pop_back();  // the walk's next directory
      start_helpers();
      share(made, made.size());
    }
  }

  // Moves the first `count` jobs of `pending` to the pool when a helper is idle.
  void share(std::vector<DirectoryJob*>& pending, std::size_t count) {
    if (count == 0 || idle_.load(std::memory_order_relaxed) == 0) return;
    {
      std::lock_guard lock(mutex_);
      pool_.insert(pool_.end(), pending.begin(), pending.begin() + static_cast<long>(count));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(count));
    work_.notify_all();
  }

  void start_helpers() {
    if (started_) return;
    started_ = true;
    for (unsigned i = 0; i < max_helpers_; ++i) {
      idle_.fetch_add(1);  // idle until its first wait ends: offered work is shared with it
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        idle_.fetch_sub(1);  // the walk lists what the others do not
        break;
      }
    }
  }

  bool room() const {
    return ahead_.load() < kMaxEntriesAhead && listed_nodes_.load() < limits_.max_snapshot_nodes;
  }

  void help() {
    std::vector<DirectoryJob*> stack;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_.load() || (!pool_.empty() && room()); });
      if (stopping_.load()) {
        idle_.fetch_sub(1);
        return;
      }
      stack.push_back(pool_.back());
      pool_.pop_back();
      idle_.fetch_sub(1);
      lock.unlock();
      while (!stack.empty() && !stopping_.load(std::memory_order_relaxed)) {
        if (!room()) {
          // The walk lists what is left when it gets there, or a helper once there is room.
          std::lock_guard hand_back(mutex_);
          pool_.insert(pool_.end(), stack.begin(), stack.end());
          stack.clear();
          break;
        }
        DirectoryJob* job = stack.back();
        stack.pop_back();
        if (job->claim()) list(*job, &stack);
      }
      lock.lock();
      idle_.fetch_add(1);
    }
  }

  const hostfs::PinnedDirectory& workspace_;
  const CaptureLimits limits_;
  const std::size_t max_helpers_;
  std::vector<std::thread> helpers_;  // only the walk starts them
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable work_;       // work was offered, room was made, or the walk stops
  std::condition_variable listed_;     // a job the walk waits for may be listed
  std::vector<DirectoryJob*> pool_;    // offered to helpers; guarded by mutex_
  std::atomic<std::size_t> idle_{0};   // helpers waiting for work, or about to
  std::atomic<std::size_t> ahead_{0};  // entries listed and not taken by the walk yet
  std::atomic<std::uint64_t> listed_nodes_{0};  // entries listed in all
  std::atomic<bool> walk_waiting_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace

vfs::NodeState uncaptured_state(const FileStamp& stamp) {
  return vfs::NodeState{stamp.kind, stamp.size, stamp.mode, vfs::NodeContent::stamp(stamp)};
}

std::expected<vfs::SharedSnapshot, CaptureError> capture_workspace_snapshot(
    const WorkspaceCapability& capability, const CaptureLimits& limits) {
  const hostfs::PinnedDirectory& workspace = capability.directories.workspace;
  int ws = workspace.handle();
  auto root = QOR_TRY(read_open_directory_stamp(ws, "."));
  vfs::SnapshotBuilder builder(capability.blobs, root);

  DirectoryJob top(VPath::root(), root, 0);
  ListingAhead ahead(workspace, limits, kListingHelpers);
  // The directories to visit with their indexes in the builder, the next on top.
  std::vector<std::pair<DirectoryJob*, std::size_t>> stack{{&top, 0}};
  std::uint64_t nodes = 1;
  std::uint64_t file_bytes = 0;
  while (!stack.empty()) {
    auto [dir, index] = stack.back();
    stack.pop_back();
    auto listing = QOR_TRY(ahead.take(*dir));
    builder.begin_listing(index);
    std::size_t subdirectories = 0;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      ListedEntry& entry = listing.entries[i];
      nodes = saturating_add(nodes, 1);
      if (nodes > limits.max_snapshot_nodes) {
        return std::unexpected(
            CaptureError::limit_exceeded("node-count", nodes, limits.max_snapshot_nodes));
      }
      std::expected<std::size_t, vfs::SnapshotError> inserted;
      vfs::SharedNode node = ListedNodes::node(listing.nodes, i);
      if (entry.stamp.kind == NodeKind::Directory) {
        std::uint64_t depth = saturating_add(dir->depth, 1);
        if (depth > limits.max_snapshot_depth) {
          return std::unexpected(
              CaptureError::limit_exceeded("depth", depth, limits.max_snapshot_depth));
        }
        inserted = builder.insert_listed_node(std::move(entry.path), std::move(node));
        if (inserted) stack.emplace_back(&dir->subdirectory(subdirectories++), *inserted);
      } else {
        file_bytes = saturating_add(file_bytes, entry.stamp.size);
        if (file_bytes > limits.max_snapshot_file_bytes) {
          return std::unexpected(CaptureError::limit_exceeded("total-file-bytes", file_bytes,
                                                              limits.max_snapshot_file_bytes));
        }
        inserted = builder.insert_listed_node(std::move(entry.path), std::move(node));
      }
      if (!inserted) return std::unexpected(CaptureError::from_snapshot(inserted.error()));
    }
  }
  auto snapshot = std::move(builder).build();
  if (!snapshot) return std::unexpected(CaptureError::from_snapshot(snapshot.error()));
  return *snapshot;
}

std::expected<StableContent, CaptureError> capture_stable_content(int dir, const VPath& path) {
  auto reader = QOR_TRY(StableReader::open(dir, path));
  std::string bytes;
  constexpr std::size_t kChunk = 64 * 1024;
  // Room for the stamped size and the one byte that would show the file grew, a chunk at a time:
  // a small file costs its own size, not a whole chunk cleared and cut again.
  const std::uint64_t wanted = saturating_add(reader.stamp().size, 1);
  for (;;) {
    std::size_t at = bytes.size();
    std::size_t room =
        wanted > at ? static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, wanted - at)) : 1;
    bytes.resize(at + room);
    auto n = QOR_TRY(reader.read(reinterpret_cast<std::uint8_t*>(bytes.data() + at), room));
    bytes.resize(at + n);
    if (n == 0) break;
  }
  QOR_TRY(reader.finish());
  return StableContent{std::move(bytes), reader.stamp()};
}

namespace {

std::expected<std::unique_ptr<vfs::CaptureStream>, std::string> open_host_content(
    const hostfs::PinnedDirectory& workspace, const VPath& path, const FileStamp& expected) {
  int ws = workspace.handle();
  auto current = read_file_stamp(ws, path);
  if (!current) return std::unexpected(current.error().message());
  if (!*current) return std::unexpected(node_disappeared(path).message());
  if (**current != expected) return std::unexpected(std::string(kChangedBeforeLazyCapture));
  auto reader = StableReader::open(ws, path);
  if (!reader) {
    if (reader.error().kind == CaptureError::Kind::Changed) {
      return std::unexpected(std::string(kChangedBeforeLazyCapture));
    }
    return std::unexpected(reader.error().message());
  }
  if (reader->stamp() != expected) return std::unexpected(std::string(kChangedBeforeLazyCapture));
  return std::make_unique<HostStream>(std::move(*reader), expected);
}

}  // namespace

std::expected<NodeObservation, CaptureError> capture_node_state(
    int dir, const VPath& path, const std::optional<vfs::NodeState>& expected) {
  auto stamp = QOR_TRY(read_file_stamp(dir, path));
  if (!expected) {
    if (!stamp) return NodeObservation{true, std::nullopt};
    return NodeObservation{false, uncaptured_state(*stamp)};
  }
  if (!stamp) return NodeObservation{false, std::nullopt};
  const FileStamp& s = *stamp;
  vfs::NodeState observed = uncaptured_state(s);
  if (const vfs::Digest* digest = expected->content.blob()) {
    (void)digest;
    if (s.kind == expected->kind && s.size == expected->size && s.mode == expected->mode) {
      auto content = QOR_TRY(capture_stable_content(dir, path));
      observed = vfs::NodeState{s.kind, s.size, s.mode,
                                vfs::NodeContent::blob(vfs::blake3_digest(content.bytes))};
    }
  } else if (expected->content.is_none() && s.kind == NodeKind::Directory) {
    observed = vfs::NodeState{s.kind, 0, s.mode, vfs::NodeContent::none()};
  }
  return NodeObservation{observed == *expected, observed};
}

}  // namespace qor::commit
