#include "qor/store/blob_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::store {
namespace {

constexpr std::size_t kVerifyChunk = 16384;
constexpr std::size_t kStreamChunk = 65536;
constexpr int kTemporaryAttempts = 1024;

// Numbers the temporary files of every blob store in the process; only uniqueness matters.
std::atomic<std::uint64_t> g_temporary_counter{0};

BlobStoreError io_error(std::string path, std::string context, const hostfs::IoError& error) {
  BlobStoreError e;
  e.kind = BlobStoreError::Kind::Io;
  e.path = std::move(path);
  e.context = std::move(context);
  e.error = error.display();
  return e;
}

BlobStoreError too_large(std::string path, std::uint64_t size, std::uint64_t maximum) {
  BlobStoreError e;
  e.kind = BlobStoreError::Kind::TooLarge;
  e.path = std::move(path);
  e.size = size;
  e.maximum = maximum;
  return e;
}

BlobStoreError corruption(std::string path, const vfs::Digest& expected,
                          const vfs::Digest& actual) {
  BlobStoreError e;
  e.kind = BlobStoreError::Kind::Corruption;
  e.path = std::move(path);
  e.expected = expected;
  e.actual = actual;
  return e;
}

// When each shard's last successful flush began, by path: every entry renamed into the shard
// before that moment is durable. Shared by every blob store of the process.
std::mutex g_flushed_mutex;
std::map<std::string, struct timespec> g_flushed_shards;

struct timespec realtime_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// Flushes the shard after a blob was renamed into it, or before one found in it is acknowledged.
// The pinned handle is a directory opened for reading, which can be flushed as it is.
std::expected<void, BlobStoreError> flush_shard(const hostfs::PinnedDirectory& shard) {
  const struct timespec started = realtime_now();
  QOR_TRY_MAP(hostfs::full_flush(shard.handle()), io_error, shard.path(), "sync blob shard");
  std::lock_guard lock(g_flushed_mutex);
  g_flushed_shards[shard.path()] = started;
  return {};
}

// Whether a flush of the shard that began more than a second after `changed` (the blob's change
// time, which its rename into the shard set) succeeded: its entry is durable then. The second
// covers the coarse clock of file times.
bool flushed_since(const std::string& shard_path, const struct timespec& changed) {
  std::lock_guard lock(g_flushed_mutex);
  auto it = g_flushed_shards.find(shard_path);
  return it != g_flushed_shards.end() && it->second.tv_sec > changed.tv_sec + 1;
}

// Blob entries found present whose durability this process has established (a flush of their
// shard that succeeded after they were there), by device, inode and change time: the same entry
// found again needs no flush, whenever it was made. A replaced entry has another inode or change
// time. Bounded; forgetting only costs a flush.
using EntryIdentity = std::tuple<dev_t, ino_t, std::int64_t, std::int64_t>;
constexpr std::size_t kDurableEntriesKept = 65536;
std::set<EntryIdentity> g_durable_entries;  // guarded by g_flushed_mutex

EntryIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

void remember_durable(const EntryIdentity& entry) {
  std::lock_guard lock(g_flushed_mutex);
  if (g_durable_entries.size() >= kDurableEntriesKept) g_durable_entries.clear();
  g_durable_entries.insert(entry);
}

bool known_durable(const EntryIdentity& entry) {
  std::lock_guard lock(g_flushed_mutex);
  return g_durable_entries.contains(entry);
}

// A blob found present: unless this process flushed its shard since the blob was renamed into it,
// the shard is flushed before the blob is acknowledged (the writer that installed it may have
// failed at its own shard flush, in this process or another, leaving a name that a crash would
// take away); then its content is checked against its name, every time.
// `found` is the inspection that found it.
std::expected<void, BlobStoreError> accept_present(const vfs::Digest& digest,
                                                   const hostfs::PinnedDirectory& shard,
                                                   const std::string& name, const std::string& path,
                                                   const struct stat& found) {
  const EntryIdentity entry = identity_of(found);
  if (!known_durable(entry)) {
    if (!flushed_since(shard.path(), found.st_ctim)) QOR_TRY(flush_shard(shard));
    remember_durable(entry);
  }
  return verify_blob(digest, shard.handle(), name, path);
}

// inspect_blob_entry with the inspection kept: none when absent.
hostfs::IoResult<std::optional<struct stat>> inspect_entry(int shard, const std::string& name) {
  auto st = hostfs::stat_beneath(shard, name);
  if (!st) {
    if (st.error().os_error == ENOENT) return std::nullopt;
    return std::unexpected(st.error());
  }
  if (S_ISREG(st->st_mode)) return *st;
  return std::unexpected(hostfs::IoError::invalid_data("immutable blob path is not a real file"));
}

void remove_quietly(int dir, const std::string& name) {
  (void)hostfs::syscalls().unlink(dir, name);
}

struct Temporary {
  hostfs::UniqueFd fd;
  std::string name;
  std::string path;
};

// Creates a fresh temporary file in the shard, trying new names while they already exist.
std::expected<Temporary, BlobStoreError> create_temporary(const hostfs::PinnedDirectory& shard) {
  hostfs::OpenOptions options{.write = true, .create_exclusive = true};
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::uint64_t counter = g_temporary_counter.fetch_add(1, std::memory_order_relaxed);
    std::string name = fmt::format(".qor-blob-{}-{}.tmp", ::getpid(), counter);
    std::string path = fmt::format("{}/{}", shard.path(), name);
    auto fd = hostfs::open_stable_file(shard.handle(), name, options);
    if (fd) return Temporary{std::move(*fd), std::move(name), std::move(path)};
    if (fd.error().os_error != EEXIST) {
      return std::unexpected(io_error(path, "create temporary blob", fd.error()));
    }
  }
  BlobStoreError e;
  e.kind = BlobStoreError::Kind::TemporaryNamesExhausted;
  e.path = shard.path();
  return std::unexpected(e);
}

// Flushes and closes the temporary file; on failure its name is removed.
std::expected<void, BlobStoreError> seal_temporary(const hostfs::PinnedDirectory& shard,
                                                   Temporary& temp) {
  auto flushed = hostfs::full_flush(temp.fd.get());
  temp.fd.reset();
  if (!flushed) {
    remove_quietly(shard.handle(), temp.name);
    return std::unexpected(io_error(temp.path, "sync temporary blob", flushed.error()));
  }
  QOR_FAULT_POINT(BlobTemporarySynced);
  return {};
}

}  // namespace

BlobPaths blob_paths(const std::string& root, const vfs::Digest& digest) {
  BlobPaths p;
  p.hex = digest.to_hex();
  p.shard = fmt::format("{}/{}", root, std::string_view(p.hex).substr(0, 2));
  p.blob = fmt::format("{}/{}", p.shard, std::string_view(p.hex).substr(2));
  return p;
}

// Installs a finished temporary file under its blob name without ever replacing a blob that is
// already there. A replacing rename would swap the inode under a concurrent reader of the same
// blob, whose stable-file check would then fail; refused with EEXIST, the caller takes the path
// of a blob installed first by another writer. File systems without the no-replace flag get the
// ordinary rename, which is still correct for one writer.
hostfs::IoResult<void> install_no_replace(int shard, const std::string& from,
                                          const std::string& to) {
  auto renamed = hostfs::syscalls().rename(shard, from, shard, to, RENAME_NOREPLACE);
  if (!renamed && (renamed.error().os_error == EINVAL || renamed.error().os_error == ENOSYS)) {
    return hostfs::syscalls().rename(shard, from, shard, to, 0);
  }
  return renamed;
}

hostfs::IoResult<BlobEntry> inspect_blob_entry(int shard, const std::string& name) {
  auto found = QOR_TRY(inspect_entry(shard, name));
  return found ? BlobEntry::Present : BlobEntry::Absent;
}

std::expected<void, BlobStoreError> verify_blob(const vfs::Digest& expected, int shard,
                                                const std::string& name, const std::string& path) {
  auto fd = QOR_TRY_MAP(hostfs::open_stable_file(shard, name, hostfs::OpenOptions::read_only()),
                        io_error, path, "verify immutable blob");
  vfs::Hasher hasher;
  std::vector<std::uint8_t> chunk(kVerifyChunk);
  std::uint64_t offset = 0;
  while (true) {
    auto n = QOR_TRY_MAP(hostfs::read_at(fd.get(), chunk.data(), chunk.size(), offset), io_error,
                         path, "verify immutable blob");
    hasher.update(std::span<const std::uint8_t>(chunk.data(), n));
    offset += n;
    if (n < chunk.size()) break;  // read_at fills the chunk unless the end came first
  }
  fd.reset();
  vfs::Digest actual = hasher.finalize();
  if (actual != expected) return std::unexpected(corruption(path, expected, actual));
  return {};
}

std::expected<BlobStore, BlobStoreError> BlobStore::open(
    const hostfs::PinnedDirectory& data_directory) {
  std::string root_path = fmt::format("{}/blobs", data_directory.path());
  auto root = QOR_TRY_MAP(hostfs::PinnedDirectory::child(data_directory, "blobs"), io_error,
                          root_path, "open capability-rooted blob store");
  QOR_TRY_MAP(hostfs::sync_directory(data_directory.handle()), io_error, data_directory.path(),
              "sync blob-store parent");
  return BlobStore(std::move(root));
}

std::expected<hostfs::PinnedDirectory, BlobStoreError> BlobStore::shard(
    const BlobPaths& paths) const {
  const std::string_view name = std::string_view(paths.hex).substr(0, 2);
  auto made = hostfs::syscalls().mkdir(root_.handle(), name, hostfs::kDirectoryMode);
  if (!made && made.error().os_error != EEXIST) {
    return std::unexpected(io_error(paths.shard, "open blob shard", made.error()));
  }
  auto fd = QOR_TRY_MAP(hostfs::pin_internal_directory(root_.handle(), name), io_error, paths.shard,
                        "open blob shard");
  // A shard made here gets its entry in the root flushed before a blob in it is acknowledged.
  if (made) {
    QOR_TRY_MAP(hostfs::sync_directory(root_.handle()), io_error, root_.path(),
                "sync blob store root");
  }
  return hostfs::PinnedDirectory::make(paths.shard, std::move(fd));
}

std::expected<vfs::Digest, BlobStoreError> BlobStore::install(const vfs::Digest& digest,
                                                              const BlobPaths& paths,
                                                              const hostfs::PinnedDirectory& shard,
                                                              const std::string& temp_name) const {
  std::string name = paths.hex.substr(2);
  if (auto installed = install_no_replace(shard.handle(), temp_name, name); !installed) {
    hostfs::IoError rename_error = installed.error();
    auto found = QOR_TRY_MAP(inspect_entry(shard.handle(), name), io_error, paths.blob,
                             "inspect raced immutable blob");
    remove_quietly(shard.handle(), temp_name);
    if (!found) {
      return std::unexpected(io_error(paths.blob, "install immutable blob", rename_error));
    }
    QOR_TRY(accept_present(digest, shard, name, paths.blob, *found));
    return digest;
  }
  QOR_FAULT_POINT(BlobRenamed);
  QOR_TRY(flush_shard(shard));
  QOR_FAULT_POINT(BlobShardSynced);
  QOR_TRY(verify_blob(digest, shard.handle(), name, paths.blob));
  return digest;
}

std::expected<std::optional<BlobHolds::WriteGuard>, BlobStoreError> BlobStore::enter(
    const BlobPaths& paths, const vfs::Digest& digest) const {
  if (!holds_) return std::nullopt;
  auto guard = holds_->enter_write(digest, vfs::storing_captured_content());
  if (!guard) {
    BlobStoreError e;
    e.kind = BlobStoreError::Kind::Io;
    e.path = guard.error().path;
    e.context = guard.error().context;
    e.error = guard.error().error.display();
    (void)paths;
    return std::unexpected(std::move(e));
  }
  return std::optional<BlobHolds::WriteGuard>(std::move(*guard));
}

std::unique_ptr<vfs::HoldLoan> BlobStore::lend_holds() {
  if (!holds_) return vfs::BlobStoreHandle::lend_holds();
  return std::make_unique<LentHolds>();
}

std::expected<vfs::Digest, BlobStoreError> BlobStore::write(std::span<const std::uint8_t> bytes) {
  vfs::Digest digest = vfs::blake3_digest(bytes);
  BlobPaths paths = blob_paths(root_.path(), digest);
  auto held = QOR_TRY(enter(paths, digest));
  auto shard_dir = QOR_TRY(shard(paths));
  std::string name = paths.hex.substr(2);
  auto found = QOR_TRY_MAP(inspect_entry(shard_dir.handle(), name), io_error, paths.blob,
                           "inspect immutable blob");
  if (found) {
    QOR_TRY(accept_present(digest, shard_dir, name, paths.blob, *found));
    return digest;
  }
  auto temp = QOR_TRY(create_temporary(shard_dir));
  if (auto written = hostfs::write_at(temp.fd.get(), bytes.data(), bytes.size(), 0); !written) {
    temp.fd.reset();
    remove_quietly(shard_dir.handle(), temp.name);
    return std::unexpected(io_error(temp.path, "write temporary blob", written.error()));
  }
  QOR_FAULT_POINT(BlobTemporaryWritten);
  QOR_TRY(seal_temporary(shard_dir, temp));
  return install(digest, paths, shard_dir, temp.name);
}

std::expected<vfs::Digest, BlobStoreError> BlobStore::write_stream(vfs::ByteSource& source,
                                                                   std::uint64_t maximum) {
  // The digest, and so the shard, is known only at the end: the bytes are streamed into a
  // temporary file of the root, which is moved into its shard once flushed and then installed like
  // any other write.
  vfs::Hasher hasher;
  auto temp = QOR_TRY(create_temporary(root_));
  auto fail = [&](BlobStoreError error) -> std::expected<vfs::Digest, BlobStoreError> {
    temp.fd.reset();
    remove_quietly(root_.handle(), temp.name);
    return std::unexpected(std::move(error));
  };
  std::vector<std::uint8_t> chunk(kStreamChunk);
  std::uint64_t total = 0;
  while (true) {
    auto n = source.read(chunk);
    if (!n) {
      BlobStoreError e;
      e.kind = BlobStoreError::Kind::Io;
      e.path = temp.path;
      e.context = "read blob source";
      e.error = n.error();
      return fail(std::move(e));
    }
    if (*n == 0) break;
    if (*n > chunk.size())
      return fail(io_error(temp.path, "read blob source", hostfs::IoError::from_errno(EINVAL)));
    if (total + *n > maximum || total + *n < total) {
      return fail(too_large(temp.path, total + *n, maximum));
    }
    std::span<const std::uint8_t> piece(chunk.data(), *n);
    if (auto written = hostfs::write_at(temp.fd.get(), piece.data(), piece.size(), total);
        !written) {
      return fail(io_error(temp.path, "write temporary blob", written.error()));
    }
    hasher.update(piece);
    total += *n;
  }
  QOR_FAULT_POINT(BlobTemporaryWritten);

  vfs::Digest digest = hasher.finalize();
  BlobPaths paths = blob_paths(root_.path(), digest);
  auto held = enter(paths, digest);
  if (!held) return fail(held.error());
  auto shard_dir = shard(paths);
  if (!shard_dir) return fail(shard_dir.error());
  // Content already stored (a file captured again by a later run) was flushed when it was
  // installed: the temporary copy is dropped unflushed, so reading a known file costs no flush.
  std::string name = paths.hex.substr(2);
  auto found = inspect_entry(shard_dir->handle(), name);
  if (!found) return fail(io_error(paths.blob, "inspect immutable blob", found.error()));
  if (*found) {
    temp.fd.reset();
    remove_quietly(root_.handle(), temp.name);
    QOR_TRY(accept_present(digest, *shard_dir, name, paths.blob, **found));
    return digest;
  }
  QOR_TRY(seal_temporary(root_, temp));
  // The temporary name is unique in the process, so it is free in the shard as well.
  if (auto moved =
          hostfs::syscalls().rename(root_.handle(), temp.name, shard_dir->handle(), temp.name, 0);
      !moved) {
    hostfs::IoError error = moved.error();
    remove_quietly(root_.handle(), temp.name);
    return std::unexpected(io_error(temp.path, "move temporary blob", error));
  }
  return install(digest, paths, *shard_dir, temp.name);
}

namespace {

struct OpenedBlob {
  hostfs::UniqueFd fd;
  std::uint64_t size;
};

// Opens a stored blob for reading (the shard is never created) and inspects its size.
std::expected<OpenedBlob, BlobStoreError> open_blob(int root, const BlobPaths& paths) {
  auto shard_dir =
      hostfs::open_beneath(root, std::string_view(paths.hex).substr(0, 2), O_RDONLY | O_DIRECTORY);
  if (!shard_dir) {
    return std::unexpected(io_error(paths.blob, "open blob shard", shard_dir.error()));
  }
  auto fd = QOR_TRY_MAP(hostfs::open_stable_file(shard_dir->get(), paths.hex.substr(2),
                                                 hostfs::OpenOptions::read_only()),
                        io_error, paths.blob, "open immutable blob");
  auto st = QOR_TRY_MAP(hostfs::stat_fd(fd.get()), io_error, paths.blob, "inspect immutable blob");
  return OpenedBlob{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, BlobStoreError> BlobStore::read(
    const vfs::Digest& digest, std::uint64_t maximum) const {
  BlobPaths paths = blob_paths(root_.path(), digest);
  auto blob = QOR_TRY(open_blob(root_.handle(), paths));
  std::uint64_t size = blob.size;
  if (size > maximum) return std::unexpected(too_large(paths.blob, size, maximum));

  // Read at most maximum + 1 bytes, so that a file that grew since it was inspected is caught.
  std::uint64_t limit =
      maximum == std::numeric_limits<std::uint64_t>::max() ? maximum : maximum + 1;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::uint64_t have = 0;
  while (have < limit) {
    if (have == bytes.size()) {
      std::uint64_t grown =
          std::min<std::uint64_t>(limit, std::max<std::uint64_t>(bytes.size() * 2, kVerifyChunk));
      bytes.resize(static_cast<std::size_t>(grown));
    }
    auto n =
        QOR_TRY_MAP(hostfs::read_at(blob.fd.get(), bytes.data() + have, bytes.size() - have, have),
                    io_error, paths.blob, "read immutable blob");
    if (n == 0) break;
    have += n;
  }
  bytes.resize(static_cast<std::size_t>(have));
  if (have > maximum) return std::unexpected(too_large(paths.blob, have, maximum));
  blob.fd.reset();
  vfs::Digest actual = vfs::blake3_digest(bytes);
  if (actual != digest) return std::unexpected(corruption(paths.blob, digest, actual));
  return bytes;
}

std::expected<std::uint64_t, BlobStoreError> BlobStore::size(const vfs::Digest& digest) const {
  auto blob = QOR_TRY(open_blob(root_.handle(), blob_paths(root_.path(), digest)));
  return blob.size;
}

}  // namespace qor::store
