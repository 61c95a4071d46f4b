// File stamps against Python's os.lstat, the refusal of unsupported node kinds, and stamp
// equality.

#include "qor/commit/stamps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "commit/support/resolution.hpp"
#include "commit/support/temp_dir.hpp"
#include "qor/commit/text.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::commit {
namespace {

using testing::TempDir;

// os.lstat of a path by the system's Python: st_mode, st_size, st_mtime_ns, st_ctime_ns, st_dev,
// st_ino, as decimal text separated by spaces.
std::string python_lstat(const std::string& path) {
  // lstat describes a link itself and not its target. The _ns fields are whole integers, whereas
  // Python's plain time fields are floats and would lose digits.
  std::string cmd =
      "/usr/bin/python3 -c 'import os,sys; s=os.lstat(sys.argv[1]); "
      "print(s.st_mode, s.st_size, s.st_mtime_ns, s.st_ctime_ns, s.st_dev, s.st_ino)' '" +
      path + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // An empty answer makes the caller's number extraction fail, so a missing interpreter is
  // reported there and does not pass as a match.
  if (!pipe) return "";
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Dereferences without a check, so the text must be a valid path.
vfs::VPath vp(std::string_view text) { return *vfs::VPath::parse(text); }

TEST(FileStamp, EqualsPythonLstat) {
  TempDir t;
  t.write("file.txt", "hello");
  ASSERT_EQ(::chmod((t / "file.txt").c_str(), 0640), 0);
  t.mkdir("dir");
  t.symlink("does/not/exist", "link");
  t.write("setuid", "#!/bin/sh\n");
  // The mode is set after the content because writing to a file can clear its setuid bit.
  ASSERT_EQ(::chmod((t / "setuid").c_str(), 04755), 0);
  t.write("sticky", "");
  ASSERT_EQ(::chmod((t / "sticky").c_str(), 01777), 0);
  // The first element, the access time, is left as it is. The second is set after the write, which
  // would otherwise replace it with the current time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-12345, 678}};  // a modification time before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "file.txt").c_str(), times, 0), 0);

  struct Case {
    std::string name;
    vfs::NodeKind kind;
    std::uint32_t mode;  // the permission bits expected
  };
  hostfs::UniqueFd root(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory's expected mode of 0 is a filler: its real mode depends on the umask, so it is
  // compared with Python's answer alone.
  for (const Case& c :
       {Case{"file.txt", vfs::NodeKind::File, 0640}, Case{"dir", vfs::NodeKind::Directory, 0},
        Case{"link", vfs::NodeKind::Symlink, 0777}, Case{"setuid", vfs::NodeKind::File, 04755},
        Case{"sticky", vfs::NodeKind::File, 01777}}) {
    SCOPED_TRACE(c.name);
    auto stamp = read_file_stamp(root.get(), vp(c.name));
    ASSERT_TRUE(stamp) << stamp.error().message();
    ASSERT_TRUE(stamp->has_value());
    const vfs::FileStamp& s = **stamp;
    std::istringstream py(python_lstat(t / c.name));
    unsigned long long st_mode, st_size, st_dev, st_ino;
    // The times are kept as text because the stamp holds 128-bit integers, which streams do not
    // read. They are compared with the decimal form from i128_text.
    std::string mtime, ctime;
    py >> st_mode >> st_size >> mtime >> ctime >> st_dev >> st_ino;
    ASSERT_TRUE(py) << "python gave no stat";
    EXPECT_EQ(s.kind, c.kind);
    // st_mode also carries the file type. For file.txt it is 0100640, and masking with 07777
    // leaves 0640 while keeping the setuid and sticky bits of the other files.
    EXPECT_EQ(s.mode, st_mode & 07777);
    if (c.name != "dir") {
      EXPECT_EQ(s.mode, c.mode);
    }
    // A directory's stamp records size 0, since the size a filesystem reports for one says nothing
    // about its contents.
    EXPECT_EQ(s.size, c.kind == vfs::NodeKind::Directory ? 0 : st_size);
    EXPECT_EQ(i128_text(s.mtime_ns), mtime);
    ASSERT_TRUE(s.ctime_ns.has_value());
    EXPECT_EQ(i128_text(*s.ctime_ns), ctime);
    // The device goes into the high half and the inode into the low half. Both are needed, because
    // inode numbers are unique only within one filesystem.
    EXPECT_EQ(s.file_id.high, st_dev);
    EXPECT_EQ(s.file_id.low, st_ino);
  }
  // The link's own stamp: its size is the target's length.
  EXPECT_EQ((*read_file_stamp(root.get(), vp("link")))->size, std::string("does/not/exist").size());
  // The pre-1970 time is negative and keeps its nanoseconds.
  EXPECT_EQ((*read_file_stamp(root.get(), vp("file.txt")))->mtime_ns,
            static_cast<__int128>(-12345) * 1000000000 + 678);
}

TEST(FileStamp, OpenDescriptorsGiveTheSameStamp) {
  TempDir t;
  t.write("d/f", "content");
  hostfs::UniqueFd root(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  hostfs::UniqueFd file(::open((t / "d/f").c_str(), O_RDONLY | O_CLOEXEC));
  hostfs::UniqueFd dir(::open((t / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A lookup by path may find nothing and returns an optional inside the result. An open
  // descriptor always has a node behind it, so its result is unwrapped once.
  EXPECT_EQ(**read_file_stamp(root.get(), vp("d/f")), *read_open_file_stamp(file.get(), vp("d/f")));
  EXPECT_EQ(**read_file_stamp(root.get(), vp("d")), *read_open_directory_stamp(dir.get(), "d"));
  // A missing leaf and a missing parent both count as a successful lookup that found no node, not
  // as an error.
  EXPECT_FALSE(read_file_stamp(root.get(), vp("d/missing"))->has_value());
  EXPECT_FALSE(read_file_stamp(root.get(), vp("missing/f"))->has_value());
}

TEST(FileStamp, RefusesFifosSocketsAndDevices) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = t / "sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  // Binding is what creates the socket node on disk, so it must succeed before the loop looks for
  // it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  hostfs::UniqueFd root(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::string name : {"fifo", "sock"}) {
    auto stamp = read_file_stamp(root.get(), vp(name));
    ASSERT_FALSE(stamp);
    EXPECT_EQ(stamp.error().message(), "unsupported host node at " + name);
  }
  ::close(sock);
  hostfs::UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The node is judged through the descriptor, and the path handed in comes back in the message.
  auto device = read_open_file_stamp(null_device.get(), vp("dev/null"));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "unsupported host node at dev/null");
}

// A path names no node when its leaf is missing or when a leading component is a file or a link,
// whichever way the path is resolved: a link among the leading components is never followed,
// wherever it points (inside the tree, to a file, outside it, nowhere).
TEST(FileStamp, PathsBelowAFileOrALinkAreAbsent) {
  TempDir t;
  t.write("plain", "x");
  t.write("dir/inner", "y");
  t.write("dir/sub/leaf", "z");
  t.symlink("dir", "link");
  t.symlink("plain", "file_link");
  t.symlink("nowhere", "dangling");
  t.symlink("/", "outside");
  // This link sits inside dir and leads back to dir, so following it would find dir/inner and
  // dir/sub/leaf.
  t.symlink("../dir", "dir/up_link");
  hostfs::UniqueFd root(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The same paths run under both ways of resolving, and the results must not differ. The mode
  // object lives for one iteration.
  for (bool components : testing::kResolutionModes) {
    SCOPED_TRACE(testing::resolution_name(components));
    testing::ResolutionMode mode(components);
    // Many of these would name a real node if links were followed: link/inner would reach
    // dir/inner, and outside/etc the host's own /etc. Others pass through a regular file, which
    // has no children.
    for (const char* path : {"missing", "dir/missing", "missing/child", "plain/child",
                             "plain/child/deeper", "dir/inner/child", "link/inner", "link/sub/leaf",
                             "link/x/y", "file_link/child", "dangling/child", "outside/etc",
                             "outside/etc/passwd", "dir/up_link/inner", "dir/up_link/sub/leaf"}) {
      auto stamp = read_file_stamp(root.get(), vp(path));
      ASSERT_TRUE(stamp) << path << ": " << stamp.error().message();
      // The lookup must succeed and be empty. An error would make callers treat an absent path as
      // a failed read.
      EXPECT_EQ(*stamp, std::nullopt) << path;
    }
    // The link itself is a node, and what it points at keeps its own.
    for (const char* path : {"link", "dir/up_link", "dangling", "outside"}) {
      auto link = read_file_stamp(root.get(), vp(path));
      ASSERT_TRUE(link && *link) << path;
      EXPECT_EQ((*link)->kind, vfs::NodeKind::Symlink) << path;
    }
    auto leaf = read_file_stamp(root.get(), vp("dir/sub/leaf"));
    ASSERT_TRUE(leaf && *leaf);
    EXPECT_EQ((*leaf)->kind, vfs::NodeKind::File);
  }
}

TEST(FileStamp, ReadFailuresNameTheirStep) {
  TempDir t;
  t.write("plain", "x");
  hostfs::UniqueFd root(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // 300 characters exceed the 255 that Linux filesystems commonly allow for one name. This has to
  // surface as an error and not as an absent node.
  std::string long_name(300, 'n');
  auto too_long = read_file_stamp(root.get(), vp(long_name));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "read metadata at " + long_name + ": File name too long (os error 36)");
  // -1 is never an open descriptor, so the read fails with EBADF, and the text passed in serves to
  // name the directory.
  auto bad = read_open_directory_stamp(-1, "/some/where");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "read open-directory metadata at /some/where: Bad file descriptor (os error 9)");
}

TEST(FileStamp, EqualityComparesEveryField) {
  vfs::FileStamp a;
  a.kind = vfs::NodeKind::File;
  a.size = 1;
  a.mode = 0644;
  a.mtime_ns = 5;
  a.ctime_ns = 6;
  a.file_id = {1, 2};
  // Starting from a full copy means that each inequality below comes from the one field just
  // changed.
  vfs::FileStamp b = a;
  EXPECT_EQ(a, b);
  b.ctime_ns = 7;
  EXPECT_NE(a, b);  // only the change time differs
  a.ctime_ns.reset();
  b.ctime_ns.reset();
  EXPECT_EQ(a, b);  // both absent
  // Only the high half differs, 9 against 1, while the low half stays 2, so equal inode numbers on
  // different devices do not make equal stamps.
  b.file_id.high = 9;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qor::commit
