#include "qor/store/blob_holds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "qor/try.hpp"

namespace qor::store {
namespace {

thread_local HoldScope* t_scope = nullptr;

// Numbers the hold files of the process's runtimes.
std::atomic<std::uint64_t> g_hold_counter{0};

constexpr int kHoldFileAttempts = 1024;

hostfs::PathIoError path_error(std::string path, std::string context, hostfs::IoError error) {
  return hostfs::PathIoError{std::move(path), std::move(context), std::move(error)};
}

std::string join(const std::string& dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

// The names of a directory's entries, "." and ".." left out.
hostfs::IoResult<std::vector<std::string>> list_names(int dir) {
  hostfs::UniqueFd fd = QOR_TRY(hostfs::open_beneath(dir, ".", O_RDONLY | O_DIRECTORY));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return std::unexpected(hostfs::IoError::last());
  (void)fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int error = errno;
  ::closedir(stream);
  if (error != 0) return std::unexpected(hostfs::IoError::from_errno(error));
  return names;
}

// A reclaimer removes every hold file whose lock it can take, so a new hold file protects nothing
// until it is locked under its name: it is created exclusively, locked, and only then proven to be
// still the node its name names. A reclaimer that looked at it before the lock either holds a
// shared lock on it (the lock is refused here) or has removed its name (the name is gone or names
// another node); either way the file is given up, without touching the name, and the caller tries
// a fresh one. The result is the locked file, or an invalid descriptor for "try another name".
std::expected<hostfs::UniqueFd, hostfs::PathIoError> create_locked_hold_file(
    const hostfs::PinnedDirectory& holds, const std::string& name) {
  const std::string path = join(holds.path(), name);
  auto fd =
      hostfs::syscalls().open(holds.handle(), name, O_RDWR | O_CREAT | O_EXCL, hostfs::kFileMode);
  if (!fd) {
    if (fd.error().os_error == EEXIST) return hostfs::UniqueFd();
    return std::unexpected(path_error(path, "create blob hold file", fd.error()));
  }
  if (auto locked = hostfs::syscalls().flock(fd->get(), LOCK_EX | LOCK_NB); !locked) {
    if (locked.error().os_error == EWOULDBLOCK) return hostfs::UniqueFd();
    return std::unexpected(path_error(path, "lock blob hold file", locked.error()));
  }
  auto opened = hostfs::stat_fd(fd->get());
  if (!opened) return std::unexpected(path_error(path, "create blob hold file", opened.error()));
  auto named = hostfs::stat_beneath_if_present(holds.handle(), name);
  if (!named) return std::unexpected(path_error(path, "create blob hold file", named.error()));
  if (!named->has_value() || (*named)->st_dev != opened->st_dev ||
      (*named)->st_ino != opened->st_ino) {
    return hostfs::UniqueFd();
  }
  if (!S_ISREG(opened->st_mode) || !S_ISREG((*named)->st_mode)) {
    return std::unexpected(
        path_error(path, "create blob hold file",
                   hostfs::IoError::invalid_data(std::string(hostfs::kNotStableFile))));
  }
  if (opened->st_nlink != 1) {
    return std::unexpected(path_error(path, "create blob hold file",
                                      hostfs::multiply_linked_error(name, opened->st_nlink)));
  }
  return std::move(*fd);
}

}  // namespace

HoldScope::HoldScope() : outer_(t_scope) { t_scope = this; }

HoldScope::~HoldScope() {
  t_scope = outer_;
  std::set<BlobHolds*> touched;
  for (auto& [holds, digest] : held_) {
    holds->release(digest);
    touched.insert(holds.get());
  }
  for (BlobHolds* holds : touched) {
    // The rewrite that drops released digests takes the shared lock, as every writer does.
    auto guard = holds->lock_shared();
    std::lock_guard lock(holds->mutex_);
    if (guard) holds->publish_locked();
  }
}

HoldScope* HoldScope::current() { return t_scope; }

void HoldScope::keep_for_preview(const vfs::TransactionId& id) {
  for (auto& [holds, digest] : held_) holds->hold_preview(id, digest);
}

void LentHolds::run(const std::function<void()>& task) {
  if (lender_ == nullptr) {
    task();
    return;
  }
  HoldScope scope;
  // Whatever way the task ends, what it wrote stays held: its scope hands its holds over
  // before it ends, so its destructor releases nothing.
  struct HandOver {
    LentHolds& loan;
    HoldScope& scope;
    ~HandOver() {
      std::lock_guard lock(loan.mutex_);
      for (auto& held : scope.held_) loan.held_.push_back(std::move(held));
      scope.held_.clear();
    }
  } hand_over{*this, scope};
  task();
}

LentHolds::~LentHolds() {
  if (lender_ == nullptr) return;
  for (auto& held : held_) lender_->held_.push_back(std::move(held));
}

BlobHolds::BlobHolds(hostfs::PinnedDirectory data, hostfs::UniqueFd lock,
                     hostfs::PinnedDirectory holds, hostfs::UniqueFd own, std::string own_name)
    : data_(std::move(data)),
      holds_(std::move(holds)),
      own_(std::move(own)),
      own_name_(std::move(own_name)),
      owner_(::getpid()),
      share_fd_(std::move(lock)) {}

BlobHolds::~BlobHolds() {
  // The file goes with its lock; a reclaimer that finds it first removes it as well.
  if (owned_by_this_process()) (void)hostfs::syscalls().unlink(holds_.handle(), own_name_);
}

bool BlobHolds::owned_by_this_process() const { return ::getpid() == owner_; }

std::expected<std::shared_ptr<BlobHolds>, hostfs::PathIoError> BlobHolds::open(
    const hostfs::PinnedDirectory& data_directory) {
  const std::string lock_path = join(data_directory.path(), kBlobLockName);
  auto lock = hostfs::open_stable_file(data_directory.handle(), kBlobLockName,
                                       hostfs::OpenOptions::read_write_create());
  if (!lock) return std::unexpected(path_error(lock_path, "open blob lock file", lock.error()));
  auto holds =
      QOR_TRY_MAP(hostfs::PinnedDirectory::child(data_directory, kHoldsDirectoryName), path_error,
                  join(data_directory.path(), kHoldsDirectoryName), "open blob hold directory");
  QOR_TRY_MAP(hostfs::sync_directory(data_directory.handle()), path_error, data_directory.path(),
              "sync blob hold parent");
  for (int attempt = 0; attempt < kHoldFileAttempts; ++attempt) {
    std::string name =
        fmt::format("{}-{}", ::getpid(), g_hold_counter.fetch_add(1, std::memory_order_relaxed));
    auto fd = create_locked_hold_file(holds, name);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (!fd->valid()) continue;
    return std::shared_ptr<BlobHolds>(new BlobHolds(
        data_directory, std::move(*lock), std::move(holds), std::move(*fd), std::move(name)));
  }
  return std::unexpected(
      path_error(holds.path(), "create blob hold file", hostfs::IoError::from_errno(EEXIST)));
}

std::expected<hostfs::UniqueFd, hostfs::PathIoError> BlobHolds::lock_file(int operation) const {
  const std::string path = join(data_.path(), kBlobLockName);
  auto fd = QOR_TRY_MAP(hostfs::open_stable_file(data_.handle(), kBlobLockName,
                                                 hostfs::OpenOptions::read_write_create()),
                        path_error, path, "open blob lock file");
  QOR_TRY_MAP(hostfs::lock_advisory(fd.get(), operation), path_error, path, "acquire blob lock");
  return fd;
}

BlobHolds::WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : shared_(std::exchange(other.shared_, nullptr)), own_(std::move(other.own_)) {}

BlobHolds::WriteGuard& BlobHolds::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::exchange(other.shared_, nullptr);
    own_ = std::move(other.own_);
  }
  return *this;
}

BlobHolds::WriteGuard::~WriteGuard() { release(); }

void BlobHolds::WriteGuard::release() {
  if (own_.valid()) {
    hostfs::unlock_advisory(own_.get());
    own_.reset();
  }
  if (const BlobHolds* holds = std::exchange(shared_, nullptr)) holds->unshare();
}

std::expected<BlobHolds::WriteGuard, hostfs::PathIoError> BlobHolds::lock_shared() const {
  WriteGuard guard;
  if (!owned_by_this_process()) {
    guard.own_ = QOR_TRY(lock_file(LOCK_SH));
    return guard;
  }
  std::lock_guard lock(share_mutex_);
  if (sharers_ == 0) {
    QOR_TRY_MAP(hostfs::lock_advisory(share_fd_.get(), LOCK_SH), path_error,
                join(data_.path(), kBlobLockName), "acquire blob lock");
  }
  ++sharers_;
  guard.shared_ = this;
  return guard;
}

void BlobHolds::unshare() const {
  std::lock_guard lock(share_mutex_);
  if (--sharers_ == 0) hostfs::unlock_advisory(share_fd_.get());
}

std::expected<BlobHolds::WriteGuard, hostfs::PathIoError> BlobHolds::enter_write(
    const vfs::Digest& digest, bool captured) {
  WriteGuard guard = QOR_TRY(lock_shared());
  hold(digest, captured);
  if (HoldScope* scope = t_scope) scope->held_.emplace_back(shared_from_this(), digest);
  return guard;
}

void BlobHolds::hold(const vfs::Digest& digest, bool captured) {
  std::lock_guard lock(mutex_);
  if (captured && keeping_.keep_ms != 0 && keeping_.keep_bytes != 0) captured_.insert(digest);
  if (counts_[digest]++ != 0 || !owned_by_this_process()) return;
  // Appended before the write goes on; unflushed, since a hold matters only while its runtime
  // lives. A failed append keeps the blob unprotected from other processes' reclaimers only if
  // the whole rewrite below fails too.
  if (hostfs::write_at(own_.get(), digest.bytes().data(), digest.bytes().size(),
                       file_entries_ * 32)) {
    ++file_entries_;
  } else {
    publish_locked();
  }
}

void BlobHolds::release(const vfs::Digest& digest) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(digest);
  if (it == counts_.end()) return;
  if (--it->second == 0) {
    counts_.erase(it);
    candidates_[digest] = ReleasedBlob{steady_now_ms(), captured_.erase(digest) != 0, std::nullopt};
  }
}

void BlobHolds::hold_preview(const vfs::TransactionId& id, const vfs::Digest& digest) {
  std::lock_guard lock(mutex_);
  ++counts_[digest];
  previews_[id].push_back(digest);
}

void BlobHolds::release_preview(const vfs::TransactionId& id) {
  std::vector<vfs::Digest> digests;
  {
    std::lock_guard lock(mutex_);
    auto it = previews_.find(id);
    if (it == previews_.end()) return;
    digests = std::move(it->second);
    previews_.erase(it);
  }
  for (const vfs::Digest& digest : digests) release(digest);
  auto guard = lock_shared();
  std::lock_guard lock(mutex_);
  if (guard) publish_locked();
}

void BlobHolds::publish_locked() {
  if (!owned_by_this_process()) return;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(counts_.size() * 32);
  for (const auto& [digest, count] : counts_) {
    bytes.insert(bytes.end(), digest.bytes().begin(), digest.bytes().end());
  }
  if (!hostfs::write_at(own_.get(), bytes.data(), bytes.size(), 0)) return;
  if (!hostfs::syscalls().truncate(own_.get(), bytes.size())) {
    file_entries_ = std::max<std::uint64_t>(file_entries_, counts_.size());
    return;
  }
  file_entries_ = counts_.size();
}

std::expected<hostfs::UniqueFd, hostfs::PathIoError> BlobHolds::lock_exclusive() const {
  return lock_file(LOCK_EX);
}

std::expected<std::set<vfs::Digest>, hostfs::PathIoError> BlobHolds::live_holds() const {
  auto names =
      QOR_TRY_MAP(list_names(holds_.handle()), path_error, holds_.path(), "list blob hold files");
  std::set<vfs::Digest> live;
  {
    // This runtime's own holds, whatever its file could be written.
    std::lock_guard lock(mutex_);
    for (const auto& [digest, count] : counts_) live.insert(digest);
  }
  for (const std::string& name : names) {
    const std::string path = join(holds_.path(), name);
    auto fd = hostfs::open_stable_file(holds_.handle(), name, hostfs::OpenOptions::read_only());
    if (!fd) {
      if (fd.error().os_error == ENOENT) continue;  // its runtime went meanwhile
      return std::unexpected(path_error(path, "open blob hold file", fd.error()));
    }
    if (hostfs::syscalls().flock(fd->get(), LOCK_SH | LOCK_NB)) {
      // Nobody holds it: its runtime is gone.
      (void)hostfs::syscalls().unlink(holds_.handle(), name);
      continue;
    }
    auto bytes = QOR_TRY_MAP(hostfs::read_bounded(fd->get(), std::uint64_t{1} << 34), path_error,
                             path, "read blob hold file");
    for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
      live.insert(vfs::Digest::from_span(std::span<const std::uint8_t, 32>(
          reinterpret_cast<const std::uint8_t*>(bytes.data() + at), 32)));
    }
  }
  return live;
}

std::uint64_t steady_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ReleasedBlobs BlobHolds::take_candidates() {
  std::lock_guard lock(mutex_);
  return std::exchange(candidates_, {});
}

void BlobHolds::remember(const ReleasedBlobs& still_there) {
  std::lock_guard lock(mutex_);
  // insert keeps a release made since the pass took the candidates: it is the later one.
  candidates_.insert(still_there.begin(), still_there.end());
}

void BlobHolds::set_keeping(const BlobKeeping& keeping) {
  std::lock_guard lock(mutex_);
  keeping_ = keeping;
}

BlobKeeping BlobHolds::keeping() const {
  std::lock_guard lock(mutex_);
  return keeping_;
}

}  // namespace qor::store
