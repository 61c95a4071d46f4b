#include "qor/commit/stamps.hpp"

#include "qor/store/store.hpp"
#include "qor/try.hpp"

namespace qor::commit {
namespace {

__int128 nanoseconds(const struct timespec& t) {
  return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// An unsupported node is named by its path; a host path that is no virtual path (it never is for
// the callers, which pass "." or internal entry names) is shown as the root.
vfs::VPath as_vpath(std::string_view text) {
  auto parsed = vfs::VPath::parse(text);
  return parsed ? *parsed : vfs::VPath::root();
}

}  // namespace

std::optional<vfs::FileStamp> stamp_from_stat(const struct stat& st) {
  vfs::FileStamp s;
  if (S_ISREG(st.st_mode)) {
    s.kind = vfs::NodeKind::File;
    s.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = vfs::NodeKind::Directory;
    s.size = 0;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = vfs::NodeKind::Symlink;
    s.size = static_cast<std::uint64_t>(st.st_size);
  } else {
    return std::nullopt;
  }
  s.mode = static_cast<std::uint32_t>(st.st_mode) & 07777;
  s.mtime_ns = nanoseconds(st.st_mtim);
  s.ctime_ns = nanoseconds(st.st_ctim);
  // dev_t is unsigned 64-bit on Linux, so widening keeps every value.
  s.file_id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return s;
}

std::expected<std::optional<vfs::FileStamp>, CaptureError> read_file_stamp(int dir,
                                                                           const vfs::VPath& path) {
  // A path below a file or a link names no node: it is absent, like a missing name, for every
  // caller: capture, revalidation, the commit's own checks, verification and recovery.
  auto st = QOR_TRY_MAP(hostfs::stat_beneath_if_present(dir, path.view()), CaptureError::io,
                        "read metadata", path);
  if (!st) return std::optional<vfs::FileStamp>();
  auto stamp = stamp_from_stat(*st);
  if (!stamp) return std::unexpected(CaptureError::unsupported(path));
  return stamp;
}

std::expected<vfs::FileStamp, CaptureError> read_open_file_stamp(int fd, const vfs::VPath& path) {
  auto st = QOR_TRY_MAP(hostfs::stat_fd(fd), CaptureError::io, "read open-file metadata", path);
  auto stamp = stamp_from_stat(st);
  if (!stamp) return std::unexpected(CaptureError::unsupported(path));
  return *stamp;
}

std::expected<vfs::FileStamp, CaptureError> read_open_directory_stamp(int fd,
                                                                      std::string_view host_path) {
  auto st = QOR_TRY_MAP(hostfs::stat_fd(fd), CaptureError::host_io, "read open-directory metadata",
                        std::string(host_path));
  auto stamp = stamp_from_stat(st);
  if (!stamp) return std::unexpected(CaptureError::unsupported(as_vpath(host_path)));
  return *stamp;
}

}  // namespace qor::commit
