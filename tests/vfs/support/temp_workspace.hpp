/*
 * Builds real files, directories and links under a fresh directory in /tmp and turns them into a
 * SharedSnapshot. The capture walk stamps each entry but reads no file contents: what is not a
 * directory gets a HostCapturer that holds just the host path. Opening that capturer yields a
 * HostStream, which carries the stamp taken at opening and can take a second one by path after the
 * read, so that the two can be compared. Since contents are fetched from the host path on opening,
 * the workspace has to outlive such reads.
 */
#pragma once
// A temporary directory standing in for the real workspace: files are created in it, captured
// into a snapshot breadth-first (links not followed), and read lazily through a capturer that
// stamps each host node around the read, as host capture does.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "qor/vfs/snapshot.hpp"

namespace qor::vfs::testing {

inline FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.kind = S_ISDIR(st.st_mode)   ? NodeKind::Directory
           : S_ISLNK(st.st_mode) ? NodeKind::Symlink
                                 : NodeKind::File;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, which kind
  // already holds.
  s.mode = st.st_mode & 07777;
  // The cast comes before the multiplication so that the product is computed in 128 bits. 2 s and
  // 5 ns give 2000000005.
  s.mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  // Device and inode together identify the file, so a different file put at the same path shows up
  // even if size and times agree.
  s.file_id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return s;
}

inline std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno) + " (os error " + std::to_string(errno) + ")";
}

// Serves either an open descriptor, which it owns and closes, or a link's target text. A negative
// fd selects the text.
class HostStream : public CaptureStream {
 public:
  HostStream(std::string path, int fd, std::string link_target, FileStamp before)
      : path_(std::move(path)), fd_(fd), link_(std::move(link_target)), before_(before) {}
  ~HostStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
    if (fd_ < 0) {
      // at_ never passes link_.size(), so the subtraction cannot wrap. Once the text is used up, n
      // is 0, which marks the end just as a read at end of file does.
      std::size_t n = std::min(buffer.size(), link_.size() - at_);
      std::memcpy(buffer.data(), link_.data() + at_, n);
      at_ += n;
      return n;
    }
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal before it delivered anything is tried again; other errors
      // go to the caller.
      if (errno != EINTR) return std::unexpected(errno_text("read"));
    }
  }
  const FileStamp& stamp_before() const override { return before_; }
  std::expected<FileStamp, std::string> stamp_after() override {
    struct stat st;
    // Goes by path and not by descriptor, so it sees a file that was swapped in during the read.
    // lstat stamps a link itself rather than what it points to.
    if (::lstat(path_.c_str(), &st) != 0) return std::unexpected(errno_text("stat"));
    return stamp_of(st);
  }

 private:
  std::string path_;
  int fd_;
  std::string link_;
  std::size_t at_ = 0;
  FileStamp before_;
};

// Reads one host file or link of the temporary workspace.
class HostCapturer : public ContentCapturer {
 public:
  explicit HostCapturer(std::string path) : path_(std::move(path)) {}
  std::expected<std::unique_ptr<CaptureStream>, std::string> open(const FileStamp&) override {
    // Counted before anything can fail, so failed attempts are included.
    ++opens;
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) return std::unexpected(errno_text("stat"));
    if (S_ISLNK(st.st_mode)) {
      // For a link, st_size is the length of its target. With target "a/b" the buffer gets 4
      // bytes, readlink fills 3 and adds no terminator, and the resize cuts the text to 3.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlink(path_.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(errno_text("readlink"));
      target.resize(static_cast<std::size_t>(n));
      return std::make_unique<HostStream>(path_, -1, std::move(target), stamp_of(st));
    }
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since the lstat above.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text("open"));
    // Stamps the opened file itself, replacing the lstat result, so the stamp and the bytes read
    // belong to the same file.
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::unexpected(errno_text("stat"));
    }
    return std::make_unique<HostStream>(path_, fd, "", stamp_of(st));
  }
  int opens = 0;

 private:
  std::string path_;
};

class TempWorkspace {
 public:
  TempWorkspace() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qor-vfs-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempWorkspace() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must not let an
    // exception out.
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

  void write(const std::string& rel, const std::string& bytes, unsigned mode = 0644) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the mode is set; a mode without write permission therefore works. The explicit chmod
    // also keeps the umask from altering the mode.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
  }
  // A sparse file of `size` zero bytes: large contents without disk use.
  void sparse(const std::string& rel, std::uint64_t size) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      throw std::runtime_error("sparse file");
    }
    ::close(fd);
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(root_ / rel); }
  void symlink(const std::string& rel, const std::string& target) {
    // The target is stored as given and need not exist. Unlike write and sparse, this creates no
    // parent directories.
    std::filesystem::create_symlink(target, root_ / rel);
  }

  // Captures the workspace breadth-first into a snapshot over `store`.
  SharedSnapshot capture(SharedBlobStore store) const {
    struct stat st;
    if (::lstat(root_.c_str(), &st) != 0) throw std::runtime_error("stat root");
    SnapshotBuilder builder(std::move(store), stamp_of(st));
    std::deque<std::pair<std::filesystem::path, VPath>> queue{{root_, VPath::root()}};
    while (!queue.empty()) {
      // Copies the pair, so dir and vdir stay valid after pop_front destroys the queue element.
      auto [dir, vdir] = queue.front();
      queue.pop_front();
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        VPath child = vdir.join(name).value();
        if (::lstat(entry.path().c_str(), &st) != 0) throw std::runtime_error("stat entry");
        FileStamp stamp = stamp_of(st);
        if (stamp.kind == NodeKind::Directory) {
          // A directory is inserted before it is queued, so a parent is in the builder before its
          // children are reached.
          if (!builder.insert_directory(child, stamp)) throw std::runtime_error("insert dir");
          queue.emplace_back(entry.path(), child);
        } else {
          // Links take this branch too; their stamp's kind tells them apart, and the capturer
          // reads the target text as their content.
          auto node =
              SnapshotNode::lazy_file(stamp, std::make_shared<HostCapturer>(entry.path().string()));
          if (!builder.insert_node(child, node)) throw std::runtime_error("insert node");
        }
      }
    }
    auto snapshot = std::move(builder).build();
    if (!snapshot) throw std::runtime_error(snapshot.error().message());
    return *snapshot;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace qor::vfs::testing
