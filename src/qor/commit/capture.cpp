#include "qor/commit/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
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
constexpr unsigned kListingHelpers = 3;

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

// The directories of a snapshot walk, listed ahead of it. The walk visits them in its own
// depth-first order and takes each listing in that order, so what it captures, and the first
// failure it meets, are those of listing every directory when it is reached; a few helper threads
// list the directories the walk has pushed but not reached yet, most recently pushed first (the
// ones the walk reaches next), while the walk inserts what it took. A directory no helper has
// started is listed by the walk itself, and while a helper lists the one the walk needs, the walk
// lists the next ones rather than wait. At most kMaxListedAhead listings (and kMaxEntriesAhead
// entries) are made ahead, so memory stays near that of one listing at a time; a failed walk
// stops the helpers, and they are joined before the capture returns.
class ListingAhead {
 public:
  struct Job {
    Job(VPath p, const FileStamp& s, std::uint64_t d, std::size_t n)
        : path(std::move(p)), listed(s), depth(d), node(n) {}
    VPath path;
    FileStamp listed;  // the directory's stamp in its parent's listing
    std::uint64_t depth;
    std::size_t node;  // the directory's index in the snapshot builder
    enum class State : std::uint8_t { Open, Taken, Listed };
    State state = State::Open;       // guarded by the mutex
    std::optional<Listing> listing;  // a helper's result, set before state becomes Listed
  };

  ListingAhead(const hostfs::PinnedDirectory& workspace, unsigned helpers)
      : workspace_(workspace), max_helpers_(helpers) {}
  ~ListingAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  // A directory the walk will visit; helpers may list it from now on.
  Job& push(VPath path, const FileStamp& listed, std::uint64_t depth, std::size_t node) {
    Job& job = jobs_.emplace_back(std::move(path), listed, depth, node);
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      open_.push_back(&job);
      start = open_.size() > 1 && idle_ == 0 && helpers_.size() < max_helpers_;
    }
    if (start) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (const std::system_error&) {
        max_helpers_ = helpers_.size();  // the walk lists what the others do not
      }
    }
    work_.notify_one();
    return job;
  }

  // The listing of a pushed directory: listed here unless a helper took it first, in which case
  // the walk lists the directories it reaches next itself until the helper's result is there.
  Listing take(Job& job) {
    std::unique_lock lock(mutex_);
    if (job.state == Job::State::Open) {
      job.state = Job::State::Taken;
      lock.unlock();
      return captured_listing(workspace_, job.path, job.listed);
    }
    while (job.state != Job::State::Listed) {
      Job* other = may_list_ahead() ? next_open() : nullptr;
      if (other == nullptr) {
        listed_.wait(lock, [&] { return job.state == Job::State::Listed; });
        break;
      }
      list_ahead(lock, *other);
    }
    --listed_ahead_;
    Listing listing = std::move(*job.listing);
    job.listing.reset();
    if (listing) entries_ahead_ -= listing->entries.size();
    lock.unlock();
    work_.notify_one();
    return listing;
  }

 private:
  static constexpr std::size_t kMaxListedAhead = 64;
  static constexpr std::size_t kMaxEntriesAhead = 1 << 18;

  bool may_list_ahead() const {
    return listed_ahead_ < kMaxListedAhead && entries_ahead_ < kMaxEntriesAhead;
  }

  // The most recently pushed directory no one has taken, or null; mutex_ held.
  Job* next_open() {
    while (!open_.empty()) {
      Job* job = open_.back();
      open_.pop_back();
      if (job->state == Job::State::Open) return job;  // else the walk listed it itself
    }
    return nullptr;
  }

  // Lists `job` ahead of the walk, `lock` (on mutex_) held on entry and on return.
  void list_ahead(std::unique_lock<std::mutex>& lock, Job& job) {
    job.state = Job::State::Taken;
    lock.unlock();
    Listing listing = captured_listing(workspace_, job.path, job.listed);
    lock.lock();
    if (listing) entries_ahead_ += listing->entries.size();
    job.listing = std::move(listing);
    job.state = Job::State::Listed;
    ++listed_ahead_;
    listed_.notify_all();
  }

  void help() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stopping_ || (!open_.empty() && may_list_ahead()); });
      --idle_;
      if (stopping_) return;
      if (Job* job = next_open()) list_ahead(lock, *job);
    }
  }

  const hostfs::PinnedDirectory& workspace_;
  std::size_t max_helpers_;
  std::deque<Job> jobs_;  // every pushed directory; only the walk adds to it
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable work_;    // a job was pushed, room ahead was made, or the walk stops
  std::condition_variable listed_;  // a helper finished a listing
  // Guarded by mutex_, like the jobs' states.
  std::vector<Job*> open_;  // pushed and not taken by a helper yet, most recent last
  std::size_t idle_ = 0;
  std::size_t listed_ahead_ = 0;   // listed by helpers, not taken by the walk yet
  std::size_t entries_ahead_ = 0;  // the entries of those listings
  bool stopping_ = false;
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

  ListingAhead ahead(workspace, kListingHelpers);
  std::vector<ListingAhead::Job*> stack{&ahead.push(VPath::root(), root, 0, 0)};
  std::uint64_t nodes = 1;
  std::uint64_t file_bytes = 0;
  while (!stack.empty()) {
    ListingAhead::Job& dir = *stack.back();
    stack.pop_back();
    auto listing = QOR_TRY(ahead.take(dir));
    builder.begin_listing(dir.node);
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
        std::uint64_t depth = saturating_add(dir.depth, 1);
        if (depth > limits.max_snapshot_depth) {
          return std::unexpected(
              CaptureError::limit_exceeded("depth", depth, limits.max_snapshot_depth));
        }
        // The walk's job keeps its own copy of the path: the builder takes this one.
        VPath path = entry.path;
        inserted = builder.insert_listed_node(std::move(entry.path), std::move(node));
        if (inserted) {
          stack.push_back(&ahead.push(std::move(path), entry.stamp, depth, *inserted));
        }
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
