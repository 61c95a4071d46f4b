#include "qor/store/blob_reclaim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::store {
namespace {

struct Entry {
  std::string name;
  unsigned char type;
};

hostfs::IoResult<std::vector<Entry>> list_entries(int dir) {
  hostfs::UniqueFd fd = QOR_TRY(hostfs::open_beneath(dir, ".", O_RDONLY | O_DIRECTORY));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return std::unexpected(hostfs::IoError::last());
  (void)fd.release();
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
    errno = 0;
  }
  int error = errno;
  ::closedir(stream);
  if (error != 0) return std::unexpected(hostfs::IoError::from_errno(error));
  return entries;
}

bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The process id of a temporary blob name ".qor-blob-<pid>-<n>.tmp", or none.
std::optional<pid_t> temporary_writer(std::string_view name) {
  constexpr std::string_view kPrefix = ".qor-blob-";
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// The boot time of the system, in seconds since the epoch, from /proc/stat.
std::optional<std::int64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("btime ")) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

// When the process `pid` started, in seconds since the epoch (rounded down); none when there is
// no such process. Unknown (no /proc, an unreadable entry) counts as alive, started long ago.
enum class Writer { Gone, Alive };
Writer writer_state(pid_t pid, std::int64_t last_written_s) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return ::kill(pid, 0) != 0 && errno == ESRCH ? Writer::Gone : Writer::Alive;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return Writer::Alive;
  // Fields after the command: state is field 3, start time field 22.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return Writer::Alive;
  }
  auto boot = boot_time();
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return Writer::Alive;
  std::int64_t started = *boot + static_cast<std::int64_t>(std::stoull(field) / ticks);
  // A process that started after the file was last written cannot be its writer: the id was
  // reused. A second of slack for the rounding of both times.
  return started > last_written_s + 1 ? Writer::Gone : Writer::Alive;
}

std::expected<std::uint64_t, std::string> remove_temporaries_in(int dir, const std::string& path,
                                                                const std::vector<Entry>& entries) {
  std::uint64_t removed = 0;
  for (const Entry& entry : entries) {
    auto pid = temporary_writer(entry.name);
    if (!pid) continue;
    auto st = hostfs::stat_beneath(dir, entry.name);
    if (!st) {
      if (st.error().os_error == ENOENT) continue;
      return std::unexpected(fmt::format("inspect temporary blob at {}/{}: {}", path, entry.name,
                                         st.error().display()));
    }
    if (!S_ISREG(st->st_mode)) continue;
    if (writer_state(*pid, st->st_mtim.tv_sec) != Writer::Gone) continue;
    if (auto r = hostfs::syscalls().unlink(dir, entry.name); !r) {
      if (r.error().os_error == ENOENT) continue;
      return std::unexpected(
          fmt::format("remove temporary blob at {}/{}: {}", path, entry.name, r.error().display()));
    }
    ++removed;
  }
  return removed;
}

}  // namespace

bool state_needs_blobs(TransactionState state) { return !is_terminal(state); }

std::expected<std::uint64_t, std::string> remove_abandoned_temporaries(const BlobStore& blobs) {
  const hostfs::PinnedDirectory& root = blobs.root();
  auto entries = list_entries(root.handle());
  if (!entries) {
    return std::unexpected(
        fmt::format("list blob store at {}: {}", root.path(), entries.error().display()));
  }
  std::uint64_t removed = QOR_TRY(remove_temporaries_in(root.handle(), root.path(), *entries));
  for (const Entry& shard : *entries) {
    if (shard.name.size() != 2 || !is_hex(shard.name)) continue;
    auto dir = hostfs::pin_internal_directory(root.handle(), shard.name);
    if (!dir) continue;  // not a real directory: nothing of ours
    const std::string path = fmt::format("{}/{}", root.path(), shard.name);
    auto names = list_entries(dir->get());
    if (!names) {
      return std::unexpected(
          fmt::format("list blob shard at {}: {}", path, names.error().display()));
    }
    removed += QOR_TRY(remove_temporaries_in(dir->get(), path, *names));
  }
  return removed;
}

namespace {

// An unneeded blob the pass found: its digest, its release (none: found by listing the store)
// and its size.
struct Unneeded {
  vfs::Digest digest;
  std::optional<std::uint64_t> released_ms;  // of captured content only: nothing else is kept
  std::uint64_t size = 0;
};

// Splits the unneeded blobs into those kept (into `kept`, with their release and size) and those
// to remove (returned): of the captured contents, the most recently released first, while each
// is younger than the age bound and all kept fit the byte bound together.
std::vector<vfs::Digest> choose_removals(std::vector<Unneeded> unneeded, const BlobKeeping& keeping,
                                         std::uint64_t now_ms, ReleasedBlobs& kept) {
  std::stable_sort(unneeded.begin(), unneeded.end(), [](const Unneeded& a, const Unneeded& b) {
    return a.released_ms.value_or(0) > b.released_ms.value_or(0);
  });
  std::vector<vfs::Digest> removals;
  std::uint64_t kept_bytes = 0;
  for (const Unneeded& blob : unneeded) {
    const bool young = blob.released_ms && keeping.keep_ms != 0 &&
                       now_ms - std::min(now_ms, *blob.released_ms) < keeping.keep_ms;
    if (young && blob.size <= keeping.keep_bytes - kept_bytes) {
      kept_bytes += blob.size;
      kept.emplace(blob.digest, ReleasedBlob{*blob.released_ms, true, blob.size});
    } else {
      removals.push_back(blob.digest);
    }
  }
  return removals;
}

}  // namespace

std::expected<ReclaimReport, std::string> reclaim_blobs(const BlobStore& blobs, BlobHolds& holds,
                                                        const TransactionStore& store,
                                                        const ArtifactContents& contents,
                                                        bool everything) {
  if (!holds.owned_by_this_process()) return ReclaimReport{};
  ReleasedBlobs candidates = holds.take_candidates();
  if (candidates.empty() && !everything) return ReclaimReport{};
  // Whatever stops the pass early hands the candidates back for the next one.
  bool finished = false;
  struct GiveBack {
    BlobHolds& holds;
    const ReleasedBlobs& candidates;
    const bool& finished;
    ~GiveBack() {
      if (!finished) holds.remember(candidates);
    }
  } give_back{holds, candidates, finished};

  auto lock = holds.lock_exclusive();
  if (!lock) return std::unexpected(lock.error().message());
  QOR_FAULT_POINT(BlobReclaimLocked);

  // What live records need.
  std::vector<vfs::Digest> artifacts;
  auto listed = store.run_step([&](const std::map<TransactionId, TransactionRecord>& records) {
    for (const auto& [id, record] : records) {
      if (record.artifact && state_needs_blobs(record.state)) artifacts.push_back(*record.artifact);
    }
    return StoreStepOutcome{};
  });
  if (!listed) return std::unexpected(listed.error().message());
  std::set<vfs::Digest> needed(artifacts.begin(), artifacts.end());
  for (const vfs::Digest& artifact : artifacts) {
    auto named = QOR_TRY(contents(artifact));
    needed.insert(named.begin(), named.end());
  }
  auto held = holds.live_holds();
  if (!held) return std::unexpected(held.error().message());
  needed.merge(*held);

  ReclaimReport report;
  const hostfs::PinnedDirectory& root = blobs.root();
  // Found by listing the store: looked at like a released digest, but never kept for its age.
  std::set<vfs::Digest> listed_only;
  if (everything) {
    auto entries = list_entries(root.handle());
    if (!entries) {
      return std::unexpected(
          fmt::format("list blob store at {}: {}", root.path(), entries.error().display()));
    }
    for (const Entry& shard : *entries) {
      if (shard.name.size() != 2 || !is_hex(shard.name)) continue;
      auto dir = hostfs::pin_internal_directory(root.handle(), shard.name);
      if (!dir) continue;
      auto names = list_entries(dir->get());
      if (!names) continue;
      for (const Entry& blob : *names) {
        if (blob.name.size() != 62 || !is_hex(blob.name)) continue;
        auto digest = vfs::Digest::from_hex(shard.name + blob.name);
        if (digest && !candidates.contains(*digest)) listed_only.insert(*digest);
      }
    }
  }
  // Every digest to look at, with its release when it has one.
  std::vector<std::pair<vfs::Digest, const ReleasedBlob*>> looked_at;
  for (const auto& [digest, released] : candidates) looked_at.emplace_back(digest, &released);
  for (const vfs::Digest& digest : listed_only) looked_at.emplace_back(digest, nullptr);

  ReleasedBlobs still_there;  // needed, kept, or not removable now: looked at again next time
  std::vector<Unneeded> unneeded;
  for (const auto& [digest, released] : looked_at) {
    if (needed.contains(digest)) {
      if (released) still_there.emplace(digest, *released);
      continue;
    }
    std::optional<std::uint64_t> released_ms;
    if (released && released->captured) released_ms = released->released_ms;
    if (released_ms && released->size) {
      unneeded.push_back({digest, released_ms, *released->size});
      continue;
    }
    const BlobPaths paths = blob_paths(root.path(), digest);
    auto shard = hostfs::open_beneath(root.handle(), std::string_view(paths.hex).substr(0, 2),
                                      O_RDONLY | O_DIRECTORY);
    if (!shard) continue;
    auto st = hostfs::stat_beneath(shard->get(), paths.hex.substr(2));
    if (!st || !S_ISREG(st->st_mode)) continue;
    unneeded.push_back({digest, released_ms, static_cast<std::uint64_t>(st->st_size)});
  }
  const std::vector<vfs::Digest> removals =
      choose_removals(std::move(unneeded), holds.keeping(), steady_now_ms(), still_there);

  for (const vfs::Digest& digest : removals) {
    const BlobPaths paths = blob_paths(root.path(), digest);
    auto shard = hostfs::open_beneath(root.handle(), std::string_view(paths.hex).substr(0, 2),
                                      O_RDONLY | O_DIRECTORY);
    if (!shard) continue;
    const std::string name = paths.hex.substr(2);
    auto st = hostfs::stat_beneath(shard->get(), name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (auto removed = hostfs::syscalls().unlink(shard->get(), name); !removed) {
      if (removed.error().os_error == ENOENT) continue;
      if (auto it = candidates.find(digest); it != candidates.end()) {
        still_there.emplace(digest, it->second);
      }
      continue;
    }
    QOR_FAULT_POINT(BlobReclaimed);
    ++report.blobs;
    report.bytes += static_cast<std::uint64_t>(st->st_size);
  }
  if (everything) {
    auto removed = remove_abandoned_temporaries(blobs);
    if (removed) report.temporaries = *removed;
  }
  finished = true;
  holds.remember(still_there);
  return report;
}

}  // namespace qor::store
