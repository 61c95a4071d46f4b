#include "qor/hostfs/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

namespace qor::hostfs {
namespace {

// Large enough for a few hundred entries a call; the kernel fills what fits.
constexpr std::size_t kBufferBytes = 32 * 1024;

// The fields a stamp is made of; owner, link count, blocks and access time are never read.
constexpr unsigned kStampMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

struct timespec timespec_of(const struct statx_timestamp& t) {
  struct timespec out {};
  out.tv_sec = static_cast<time_t>(t.tv_sec);
  out.tv_nsec = static_cast<long>(t.tv_nsec);
  return out;
}

}  // namespace

DirectoryReader::DirectoryReader() : buffer_(new char[kBufferBytes]) {}

IoResult<std::size_t> DirectoryReader::fill(int dir) {
  for (;;) {
    ssize_t n = ::getdents64(dir, buffer_.get(), kBufferBytes);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

const char* DirectoryReader::entry_name(std::size_t at) const {
  return buffer_.get() + at + offsetof(struct dirent64, d_name);
}

std::size_t DirectoryReader::next_entry(std::size_t at) const {
  unsigned short length;
  std::memcpy(&length, buffer_.get() + at + offsetof(struct dirent64, d_reclen), sizeof length);
  return at + length;
}

IoResult<struct stat> stat_entry(int dir, const char* name) {
  struct statx sx;
  // AT_NO_AUTOMOUNT: look at an automount point itself, as fstatat does.
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStampMask, &sx) != 0) {
    return std::unexpected(IoError::last());
  }
  struct stat st {};
  if ((sx.stx_mask & kStampMask) != kStampMask) {
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(IoError::last());
    }
    return st;
  }
  // The device as stat(2) reports it: the kernel encodes major and minor the way makedev does.
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = timespec_of(sx.stx_mtime);
  st.st_ctim = timespec_of(sx.stx_ctime);
  return st;
}

}  // namespace qor::hostfs
