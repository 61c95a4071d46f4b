#pragma once
// A seam for tests of the store and the commit subsystem: records every call that passes the
// syscall seam with the host path it concerns, fails chosen calls with a chosen error, and runs a
// test's action just before or after a chosen call (to replace a node between two steps of a
// sequence).
//
//   TracingSyscalls trace;
//   ScopedSyscalls installed(trace);
//   trace.fail("fsync", "/w/.qor-runtime", EIO);      // the first fsync of that path fails
//   ... run the code ...
//   trace.calls()                                     // what was called, in order

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/hostfs/hostfs.hpp"

namespace qor::hostfs::testing {

// The host path of an open descriptor.
inline std::string fd_path(int fd) {
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

inline std::string at_path(int dir, std::string_view name) {
  std::string base = fd_path(dir);
  if (name == ".") return base;
  return base == "/" ? "/" + std::string(name) : base + "/" + std::string(name);
}

// Number of descriptors open in this process.
inline int open_descriptor_count() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

struct TracedCall {
  std::string op;    // "open", "mkdir", "write", "pwrite", "fsync", "rename", "link", "symlink",
                     // "unlink", "rmdir", "chmod", "truncate", "flock"
  std::string path;  // the host path (for rename and link: the source)
  std::string to;    // rename and link: the destination
  int flags = 0;     // open flags, flock operation, rename flags
  int error = 0;     // errno of the outcome, 0 on success

  TracedCall(std::string op_, std::string path_, std::string to_ = {}, int flags_ = 0)
      : op(std::move(op_)), path(std::move(path_)), to(std::move(to_)), flags(flags_) {}
};

class TracingSyscalls : public Syscalls {
 public:
  using Action = std::function<void(const TracedCall&)>;

  // The `nth` (1-based) call of `op` whose path ends with `path_suffix` fails with `error`
  // without reaching the system.
  void fail(std::string op, std::string path_suffix, int error, int nth = 1) {
    std::lock_guard g(mutex_);
    rules_.push_back(Rule{std::move(op), std::move(path_suffix), error, nth, 0, {}, {}});
  }
  // Runs `action` before (or after) the `nth` call (every call when `nth` is 0) of `op` whose path
  // ends with `path_suffix`.
  void before(std::string op, std::string path_suffix, Action action, int nth = 1) {
    std::lock_guard g(mutex_);
    rules_.push_back(Rule{std::move(op), std::move(path_suffix), 0, nth, 0, std::move(action), {}});
  }
  void after(std::string op, std::string path_suffix, Action action, int nth = 1) {
    std::lock_guard g(mutex_);
    rules_.push_back(Rule{std::move(op), std::move(path_suffix), 0, nth, 0, {}, std::move(action)});
  }

  std::vector<TracedCall> calls() const {
    std::lock_guard g(mutex_);
    return calls_;
  }
  // The calls of one kind, as "op path" lines.
  std::vector<std::string> lines(std::string_view op = {}) const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (!op.empty() && c.op != op) continue;
      out.push_back(c.op + " " + c.path + (c.to.empty() ? "" : " -> " + c.to));
    }
    return out;
  }
  void clear() {
    std::lock_guard g(mutex_);
    calls_.clear();
  }

  IoResult<UniqueFd> open(int dir, std::string_view name, int flags, mode_t mode) override {
    TracedCall call("open", at_path(dir, name), {}, flags);
    return run(call, [&] { return Syscalls::open(dir, name, flags, mode); });
  }
  IoResult<void> mkdir(int dir, std::string_view name, mode_t mode) override {
    return run(TracedCall("mkdir", at_path(dir, name)),
               [&] { return Syscalls::mkdir(dir, name, mode); });
  }
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    return run(TracedCall("write", fd_path(fd)), [&] { return Syscalls::write(fd, bytes); });
  }
  IoResult<std::size_t> pwrite(int fd, std::span<const std::uint8_t> bytes,
                               std::uint64_t offset) override {
    return run(TracedCall("pwrite", fd_path(fd)),
               [&] { return Syscalls::pwrite(fd, bytes, offset); });
  }
  IoResult<void> fsync(int fd) override {
    return run(TracedCall("fsync", fd_path(fd)), [&] { return Syscalls::fsync(fd); });
  }
  IoResult<void> rename(int from_dir, std::string_view from, int to_dir, std::string_view to,
                        unsigned flags) override {
    TracedCall call("rename", at_path(from_dir, from), at_path(to_dir, to),
                    static_cast<int>(flags));
    return run(call, [&] { return Syscalls::rename(from_dir, from, to_dir, to, flags); });
  }
  IoResult<void> link(int from_dir, std::string_view from, int to_dir,
                      std::string_view to) override {
    TracedCall call("link", at_path(from_dir, from), at_path(to_dir, to));
    return run(call, [&] { return Syscalls::link(from_dir, from, to_dir, to); });
  }
  IoResult<void> symlink(std::string_view target, int dir, std::string_view name) override {
    return run(TracedCall("symlink", at_path(dir, name), std::string(target)),
               [&] { return Syscalls::symlink(target, dir, name); });
  }
  IoResult<void> unlink(int dir, std::string_view name) override {
    return run(TracedCall("unlink", at_path(dir, name)),
               [&] { return Syscalls::unlink(dir, name); });
  }
  IoResult<void> rmdir(int dir, std::string_view name) override {
    return run(TracedCall("rmdir", at_path(dir, name)), [&] { return Syscalls::rmdir(dir, name); });
  }
  IoResult<void> chmod(int fd, mode_t mode) override {
    return run(TracedCall("chmod", fd_path(fd)), [&] { return Syscalls::chmod(fd, mode); });
  }
  IoResult<void> truncate(int fd, std::uint64_t size) override {
    return run(TracedCall("truncate", fd_path(fd)), [&] { return Syscalls::truncate(fd, size); });
  }
  IoResult<void> flock(int fd, int operation) override {
    return run(TracedCall("flock", fd_path(fd), {}, operation),
               [&] { return Syscalls::flock(fd, operation); });
  }

 private:
  struct Rule {
    std::string op;
    std::string suffix;
    int error = 0;
    int nth = 1;
    int seen = 0;
    Action before;
    Action after;
  };

  static bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  template <typename F>
  auto run(TracedCall call, F&& real) -> decltype(real()) {
    int fail_with = 0;
    std::vector<Action> befores, afters;
    {
      std::lock_guard g(mutex_);
      for (auto& rule : rules_) {
        if (rule.op != call.op || !ends_with(call.path, rule.suffix)) continue;
        if (++rule.seen != rule.nth && rule.nth != 0) continue;
        if (rule.error != 0 && fail_with == 0) fail_with = rule.error;
        if (rule.before) befores.push_back(rule.before);
        if (rule.after) afters.push_back(rule.after);
      }
    }
    for (auto& action : befores) action(call);
    decltype(real()) result =
        fail_with != 0 ? decltype(real())(std::unexpected(IoError::from_errno(fail_with))) : real();
    call.error = result ? 0 : result.error().os_error;
    {
      std::lock_guard g(mutex_);
      calls_.push_back(call);
    }
    for (auto& action : afters) action(call);
    return result;
  }

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<TracedCall> calls_;
};

}  // namespace qor::hostfs::testing
