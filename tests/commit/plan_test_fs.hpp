/*
 * Gives a test a real temporary directory and a system-call layer that can be made to fail at a
 * chosen step. The directory is created and opened on construction, and it is closed and deleted
 * with the object. The overridden calls first go through one private check, which logs them and
 * decides whether they fail; the rest go on to the real implementation. Write and fsync know a
 * descriptor's name from a map that open fills, so the file must have been opened through the same
 * object.
 */
#pragma once
// A scratch transaction workspace per test, and a seam that traces the calls the commit files
// make (by the name each descriptor was opened under) and fails a chosen one.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/hostfs/hostfs.hpp"

namespace qor::commit::testing {

class ScratchWorkspace {
 public:
  ScratchWorkspace() {
    char tmpl[] = "/tmp/qor-commit-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open scratch directory");
  }
  ~ScratchWorkspace() {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchWorkspace(const ScratchWorkspace&) = delete;
  ScratchWorkspace& operator=(const ScratchWorkspace&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  std::string read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    // A file that cannot be opened reads as an empty string; use exists to tell absent from empty.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(*this / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  bool exists(const std::string& name) const {
    std::error_code ec;
    // The entry itself is examined, so a dangling link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(*this / name, ec));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Records "create NAME", "open NAME", "write NAME", "fsync NAME", "unlink NAME"; a call whose
// record equals `fail` (the `fail_at`-th such call, counting from 1) fails with `fail_errno`.
class TraceSyscalls : public hostfs::Syscalls {
 public:
  std::vector<std::string> calls;
  std::string fail;
  int fail_at = 1;
  int fail_errno = EIO;

  hostfs::IoResult<hostfs::UniqueFd> open(int dir, std::string_view name, int flags,
                                          mode_t mode) override {
    std::string what = std::string((flags & O_CREAT) ? "create " : "open ") + std::string(name);
    // A chosen failure returns before the real call, so the disk stays as it was.
    if (auto e = failing(what)) return std::unexpected(*e);
    auto fd = hostfs::Syscalls::open(dir, name, flags, mode);
    // Descriptor numbers are reused after a close; a later open replaces the old name.
    if (fd) names_[fd->get()] = std::string(name);
    return fd;
  }
  hostfs::IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    if (auto e = failing("write " + names_[fd])) return std::unexpected(*e);
    return hostfs::Syscalls::write(fd, bytes);
  }
  hostfs::IoResult<void> fsync(int fd) override {
    if (auto e = failing("fsync " + names_[fd])) return std::unexpected(*e);
    return hostfs::Syscalls::fsync(fd);
  }
  hostfs::IoResult<void> unlink(int dir, std::string_view name) override {
    if (auto e = failing("unlink " + std::string(name))) return std::unexpected(*e);
    return hostfs::Syscalls::unlink(dir, name);
  }

 private:
  std::optional<hostfs::IoError> failing(const std::string& what) {
    calls.push_back(what);
    // With fail_at 2, the first match lowers it to 1 and passes, the second reaches 0 and fails,
    // and later ones go negative and pass.
    if (what == fail && --fail_at == 0) return hostfs::IoError::from_errno(fail_errno);
    return std::nullopt;
  }
  std::map<int, std::string> names_;
};

}  // namespace qor::commit::testing
