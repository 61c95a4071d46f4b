#pragma once
// A system-call seam that kills the process with SIGKILL right after its n-th mutating call (the
// opens that create included), as a crash at that moment would: what was written stays exactly
// as it was. The count is shared by every thread that passes the seam (staged files are flushed
// from several).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "qor/hostfs/hostfs.hpp"

namespace qor::commit::testing {

class KillAfter : public hostfs::Syscalls {
 public:
  explicit KillAfter(int n) : n_(n) {}
  hostfs::IoResult<hostfs::UniqueFd> open(int d, std::string_view name, int flags,
                                          mode_t mode) override {
    auto r = hostfs::Syscalls::open(d, name, flags, mode);
    if (flags & O_CREAT) count();
    return r;
  }
  hostfs::IoResult<void> mkdir(int d, std::string_view n, mode_t m) override {
    return counted(hostfs::Syscalls::mkdir(d, n, m));
  }
  hostfs::IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    return counted(hostfs::Syscalls::write(fd, b));
  }
  hostfs::IoResult<std::size_t> pwrite(int fd, std::span<const std::uint8_t> b,
                                       std::uint64_t at) override {
    return counted(hostfs::Syscalls::pwrite(fd, b, at));
  }
  hostfs::IoResult<void> fsync(int fd) override { return counted(hostfs::Syscalls::fsync(fd)); }
  hostfs::IoResult<void> rename(int a, std::string_view f, int b, std::string_view t,
                                unsigned flags) override {
    return counted(hostfs::Syscalls::rename(a, f, b, t, flags));
  }
  hostfs::IoResult<void> link(int a, std::string_view f, int b, std::string_view t) override {
    return counted(hostfs::Syscalls::link(a, f, b, t));
  }
  hostfs::IoResult<void> symlink(std::string_view t, int d, std::string_view n) override {
    return counted(hostfs::Syscalls::symlink(t, d, n));
  }
  hostfs::IoResult<void> unlink(int d, std::string_view n) override {
    return counted(hostfs::Syscalls::unlink(d, n));
  }
  hostfs::IoResult<void> rmdir(int d, std::string_view n) override {
    return counted(hostfs::Syscalls::rmdir(d, n));
  }
  hostfs::IoResult<void> chmod(int fd, mode_t m) override {
    return counted(hostfs::Syscalls::chmod(fd, m));
  }
  hostfs::IoResult<void> truncate(int fd, std::uint64_t s) override {
    return counted(hostfs::Syscalls::truncate(fd, s));
  }

 private:
  template <typename R>
  R counted(R r) {
    count();
    return r;
  }
  void count() {
    if (seen_.fetch_add(1) + 1 == n_) ::kill(::getpid(), SIGKILL);
  }
  int n_;
  std::atomic<int> seen_{0};
};

}  // namespace qor::commit::testing
