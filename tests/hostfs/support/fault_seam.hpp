#pragma once
// A seam for I/O fault tables: sorts every write, flush, rename and create that passes the
// syscall seam by its kind and by where it lands (a label the test derives from the host path),
// counts them, and fails the n-th call of one (kind, place) with a chosen error. A dry run with
// nothing armed gives the counts; the table then fails each call in turn.
//
// A failed write of ENOSPC is a short write, as a full disk gives one: the call stores the first
// half of its bytes and the next write to the same descriptor fails. EIO and every other kind
// fail without reaching the system.
//
//   FaultSeam seam([](const FaultCall& c) { return c.path.ends_with(".tmp") ? "blob" : ""; });
//   ScopedSyscalls installed(seam);
//   ... dry run ...; seam.counts()
//   seam.arm({FaultKind::Sync, "blob", 2}, {EIO});

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "hostfs/support/syscall_trace.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::hostfs::testing {

enum class FaultKind { Write, Sync, Rename, Create };

inline const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Write:
      return "write";
    case FaultKind::Sync:
      return "sync";
    case FaultKind::Rename:
      return "rename";
    case FaultKind::Create:
      return "create";
  }
  return "?";
}

// One call as the classifier sees it.
struct FaultCall {
  FaultKind kind;
  std::string op;    // the seam's call: "pwrite", "fsync", "mkdir", ...
  std::string path;  // host path (rename and link: the source)
  std::string to;    // rename and link: the destination
  int flags = 0;     // open flags
};

// The n-th (1-based) call of one kind landing in one place.
struct FaultSite {
  FaultKind kind;
  std::string where;
  int nth = 1;

  // The phrase of a place named "node: phrase", as the tables name them.
  std::string phrase() const { return where.substr(where.find(": ") + 2); }
  std::string label() const {
    return std::string(fault_kind_name(kind)) + " #" + std::to_string(nth) + " of " + where;
  }
  auto operator<=>(const FaultSite&) const = default;
};

// How the armed call fails: with one error once (the disk recovers at once), or with ENOSPC for
// it and every later write and create until healed, as a full disk does.
struct FaultMode {
  int error;
  bool disk_full = false;

  std::string name() const {
    if (disk_full) return "ENOSPC, disk stays full";
    return error == ENOSPC ? "ENOSPC" : "EIO";
  }
};

inline constexpr FaultMode kFaultModes[] = {{ENOSPC, false}, {EIO, false}, {ENOSPC, true}};

class FaultSeam : public Syscalls {
 public:
  // The place a call lands in, or "" for a call the table leaves alone. Runs under the seam's
  // mutex on every call of a counted kind.
  using Classifier = std::function<std::string(const FaultCall&)>;

  explicit FaultSeam(Classifier where) : where_(std::move(where)) {}

  void arm(FaultSite site, FaultMode mode) {
    std::lock_guard g(mutex_);
    armed_ = std::move(site);
    error_ = mode.error;
    disk_full_ = mode.disk_full;
  }
  // Frees the full disk: later calls reach the system again.
  void heal() {
    std::lock_guard g(mutex_);
    disk_full_ = false;
  }

  // How many calls of each (kind, place) passed, failed ones included.
  std::map<std::pair<FaultKind, std::string>, int> counts() const {
    std::lock_guard g(mutex_);
    return counts_;
  }
  // The call that was failed, once it was.
  std::optional<FaultCall> fired() const {
    std::lock_guard g(mutex_);
    return fired_;
  }

  IoResult<UniqueFd> open(int dir, std::string_view name, int flags, mode_t mode) override {
    if ((flags & O_CREAT) == 0) return Syscalls::open(dir, name, flags, mode);
    FaultCall call{FaultKind::Create, "open", at_path(dir, name), {}, flags};
    if (int e = should_fail(call)) return std::unexpected(IoError::from_errno(e));
    return Syscalls::open(dir, name, flags, mode);
  }
  IoResult<void> mkdir(int dir, std::string_view name, mode_t mode) override {
    FaultCall call{FaultKind::Create, "mkdir", at_path(dir, name), {}, 0};
    if (int e = should_fail(call)) return std::unexpected(IoError::from_errno(e));
    return Syscalls::mkdir(dir, name, mode);
  }
  IoResult<void> symlink(std::string_view target, int dir, std::string_view name) override {
    FaultCall call{FaultKind::Create, "symlink", at_path(dir, name), std::string(target), 0};
    if (int e = should_fail(call)) return std::unexpected(IoError::from_errno(e));
    return Syscalls::symlink(target, dir, name);
  }
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    return written(fd, bytes, "write",
                   [&](std::span<const std::uint8_t> b) { return Syscalls::write(fd, b); });
  }
  IoResult<std::size_t> pwrite(int fd, std::span<const std::uint8_t> bytes,
                               std::uint64_t offset) override {
    return written(fd, bytes, "pwrite", [&](std::span<const std::uint8_t> b) {
      return Syscalls::pwrite(fd, b, offset);
    });
  }
  IoResult<void> fsync(int fd) override {
    FaultCall call{FaultKind::Sync, "fsync", fd_path(fd), {}, 0};
    if (int e = should_fail(call)) return std::unexpected(IoError::from_errno(e));
    return Syscalls::fsync(fd);
  }
  IoResult<void> rename(int from_dir, std::string_view from, int to_dir, std::string_view to,
                        unsigned flags) override {
    FaultCall call{FaultKind::Rename, "rename", at_path(from_dir, from), at_path(to_dir, to), 0};
    if (int e = should_fail(call)) return std::unexpected(IoError::from_errno(e));
    return Syscalls::rename(from_dir, from, to_dir, to, flags);
  }
  IoResult<void> link(int from_dir, std::string_view from, int to_dir,
                      std::string_view to) override {
    FaultCall call{FaultKind::Rename, "link", at_path(from_dir, from), at_path(to_dir, to), 0};
    if (int e = should_fail(call)) return std::unexpected(IoError::from_errno(e));
    return Syscalls::link(from_dir, from, to_dir, to);
  }

 private:
  // Counts the call and tells whether it is the armed one (its error) or not (0).
  int should_fail(const FaultCall& call) {
    std::lock_guard g(mutex_);
    if (fired_ && disk_full_ && (call.kind == FaultKind::Write || call.kind == FaultKind::Create)) {
      return error_;
    }
    std::string where = where_(call);
    if (where.empty()) return 0;
    int nth = ++counts_[{call.kind, where}];
    if (!armed_ || fired_ || armed_->kind != call.kind || armed_->where != where ||
        armed_->nth != nth) {
      return 0;
    }
    fired_ = call;
    return error_;
  }

  template <typename Real>
  IoResult<std::size_t> written(int fd, std::span<const std::uint8_t> bytes, const char* op,
                                Real real) {
    {
      std::lock_guard g(mutex_);
      if (short_fd_ == fd) {
        short_fd_ = -1;
        return std::unexpected(IoError::from_errno(ENOSPC));
      }
    }
    FaultCall call{FaultKind::Write, op, fd_path(fd), {}, 0};
    int e = should_fail(call);
    if (e == 0) return real(bytes);
    if (e != ENOSPC || bytes.size() < 2) return std::unexpected(IoError::from_errno(e));
    auto n = real(bytes.first(bytes.size() / 2));
    if (n) {
      std::lock_guard g(mutex_);
      short_fd_ = fd;
    }
    return n;
  }

  mutable std::mutex mutex_;
  Classifier where_;
  std::map<std::pair<FaultKind, std::string>, int> counts_;
  std::optional<FaultSite> armed_;
  int error_ = 0;
  bool disk_full_ = false;
  std::optional<FaultCall> fired_;
  int short_fd_ = -1;  // the descriptor whose next write fails after a short one
};

// Every site of a dry run's counts, in a fixed order.
inline std::vector<FaultSite> fault_sites(
    const std::map<std::pair<FaultKind, std::string>, int>& counts) {
  std::vector<FaultSite> sites;
  for (const auto& [key, count] : counts) {
    for (int n = 1; n <= count; ++n) sites.push_back(FaultSite{key.first, key.second, n});
  }
  return sites;
}

}  // namespace qor::hostfs::testing
