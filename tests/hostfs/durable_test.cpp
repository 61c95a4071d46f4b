// Pinned internal directories and files, the full flush, whole-buffer writes, bounded reads,
// durable file creation and the overlap of host paths.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commit/support/temp_dir.hpp"
#include "hostfs/support/syscall_trace.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::hostfs {
namespace {

using commit::testing::TempDir;
using testing::TracingSyscalls;

// Calls ::open directly, not through the Syscalls seam, so opening a parent directory here never
// shows up in a trace or triggers a hook.
UniqueFd open_dir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

ino_t inode_of_fd(int fd) {
  struct stat st;
  ::fstat(fd, &st);
  return st.st_ino;
}

// lstat does not follow a link, so a link reports its own inode and not its target's. Equality
// with inode_of_fd therefore shows that the descriptor holds the very node that bears the name.
ino_t inode_of(const std::string& path) {
  struct stat st;
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Every way a name can fail to be the internal node asked for.
TEST(PinInternal, RefusesWhatIsNotARealNode) {
  // Setup fills a fresh folder, then pin is called with a descriptor of that folder. The name
  // asked for is "transactions" in every case, so setup decides what stands there.
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::function<IoResult<UniqueFd>(int)> pin;
    std::string message;  // empty: the pin succeeds
  };
  auto pin_dir = [](int d) { return pin_internal_directory(d, "transactions"); };
  auto create_dir = [](int d) { return create_or_pin_internal_directory(d, "transactions"); };
  auto pin_file = [](int d) { return pin_internal_file(d, "transactions", O_RDWR); };
  std::vector<Case> cases = {
      {"link to a real directory",
       [](const TempDir& t) {
         // The link leads to a genuine directory, so a pin that followed links would succeed here.
         // The refusal has to come from looking at the name itself.
         t.mkdir("real");
         t.symlink("real", "transactions");
       },
       pin_dir, std::string(kNotRealDirectory)},
      {"create over a link",
       [](const TempDir& t) {
         t.mkdir("real");
         t.symlink(t / "real", "transactions");
       },
       create_dir, std::string(kNotRealDirectory)},
      {"create over a file", [](const TempDir& t) { t.write("transactions", "x"); }, create_dir,
       std::string(kNotRealDirectory)},
      {"create over a directory", [](const TempDir& t) { t.mkdir("transactions"); }, create_dir,
       ""},
      {"create anew", [](const TempDir&) {}, create_dir, ""},
      {"file pin of a link to a file",
       [](const TempDir& t) {
         t.write("target", "x");
         t.symlink("target", "transactions");
       },
       pin_file, std::string(kNotRealFile)},
      {"file pin of a directory", [](const TempDir& t) { t.mkdir("transactions"); }, pin_file,
       std::string(kNotRealFile)},
      {"file pin of a file", [](const TempDir& t) { t.write("transactions", "x"); }, pin_file, ""},
      {"pin of a missing name", [](const TempDir&) {}, pin_dir,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.setup(t);
    auto parent = open_dir(t.path());
    // Counted after the parent is open, so that a difference later can only come from the pin.
    int before = testing::open_descriptor_count();
    auto pinned = c.pin(parent.get());
    if (c.message.empty()) {
      ASSERT_TRUE(pinned) << pinned.error().display();
      // Success alone would not show which node was opened; the inode comparison does, both for a
      // directory that existed and for one just created.
      EXPECT_EQ(inode_of_fd(pinned->get()), inode_of(t / "transactions"));
    } else {
      ASSERT_FALSE(pinned);
      EXPECT_EQ(pinned.error().display(), c.message);
      EXPECT_EQ(testing::open_descriptor_count(), before);
    }
  }
}

// A node replaced between the look at its name and the open, or between the open and the second
// look, is refused and no descriptor stays open.
TEST(PinInternal, NodeReplacedWhileBeingPinned) {
  struct Case {
    std::string name;
    bool directory;
    bool replace_before_open;
  };
  std::vector<Case> cases = {
      {"directory replaced before the open", true, true},
      {"directory replaced after the open", true, false},
      {"file replaced before the open", false, true},
      {"file replaced after the open", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string target = t / "node";
    if (c.directory) {
      t.mkdir("node");
    } else {
      t.write("node", "old");
    }
    // The old node is renamed and not deleted. It keeps its inode that way, so the new node cannot
    // be given the same number and pass for the old one.
    auto replace = [&](const testing::TracedCall&) {
      std::filesystem::rename(target, target + ".old");
      if (c.directory) {
        std::filesystem::create_directory(target);
      } else {
        t.write("node", "new");
      }
    };
    TracingSyscalls trace;
    if (c.replace_before_open) {
      trace.before("open", "/node", replace);
    } else {
      trace.after("open", "/node", replace);
    }
    auto parent = open_dir(t.path());
    int before = testing::open_descriptor_count();
    // Declared outside the block so that the result outlives the installed seam; the checks below
    // run after the block has ended.
    IoResult<UniqueFd> pinned;
    {
      ScopedSyscalls installed(trace);
      pinned = c.directory ? pin_internal_directory(parent.get(), "node")
                           : pin_internal_file(parent.get(), "node", O_RDONLY);
    }
    ASSERT_FALSE(pinned);
    // The replacement is of the same type as the original, so a check of the type alone would
    // accept it. Only a comparison of identity can tell the two apart.
    EXPECT_EQ(pinned.error().display(), c.directory ? kDirectoryChanged : kFileChanged);
    EXPECT_EQ(pinned.error().kind, IoErrorKind::InvalidData);
    EXPECT_EQ(testing::open_descriptor_count(), before);
  }
}

TEST(PinInternal, DirectoryReplacedByALinkBeforeTheOpen) {
  TempDir t;
  t.mkdir("node");
  t.mkdir("elsewhere");
  TracingSyscalls trace;
  // The name is a real directory when first looked at and a link by the time it is opened. The
  // expected error is therefore the one for a changed directory, not the one for a name that was
  // never a real directory.
  trace.before("open", "/node", [&](const testing::TracedCall&) {
    std::filesystem::rename(t / "node", t / "node.old");
    t.symlink(t / "elsewhere", "node");
  });
  auto parent = open_dir(t.path());
  ScopedSyscalls installed(trace);
  auto pinned = pin_internal_directory(parent.get(), "node");
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().display(), kDirectoryChanged);
}

TEST(FullFlush, RepeatsInterruptedFlushesAndReturnsOtherFailures) {
  TempDir t;
  t.write("f", "x");
  UniqueFd fd(::open((t / "f").c_str(), O_RDWR | O_CLOEXEC));
  {
    TracingSyscalls trace;
    // The last argument picks which matching call fails: the first and second are interrupted and
    // the third goes through, hence three traced flushes.
    trace.fail("fsync", "/f", EINTR, 1);
    trace.fail("fsync", "/f", EINTR, 2);
    ScopedSyscalls installed(trace);
    EXPECT_TRUE(full_flush(fd.get()));
    EXPECT_EQ(trace.lines("fsync").size(), 3u);
  }
  {
    TracingSyscalls trace;
    trace.fail("fsync", "/f", EIO);
    ScopedSyscalls installed(trace);
    auto synced = full_flush(fd.get());
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().os_error, EIO);
    // One traced call shows that EIO was not retried. A later fsync may report success although
    // the data was lost, so the first failure has to reach the caller.
    EXPECT_EQ(trace.lines("fsync").size(), 1u);
  }
}

// A seam whose writes take at most three bytes, are interrupted once, or make no progress.
class ShortWrites : public Syscalls {
 public:
  bool interrupted = false;
  bool stall = false;
  int calls = 0;
  // The stall is tested first, so it holds whatever the state of the interruption. The interrupted
  // flag stays set once raised, so one object interrupts only its first write that is not stalled.
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    ++calls;
    if (stall) return 0;
    if (!interrupted) {
      interrupted = true;
      return std::unexpected(IoError::from_errno(EINTR));
    }
    return Syscalls::write(fd, bytes.first(std::min<std::size_t>(bytes.size(), 3)));
  }
};

TEST(WriteAll, WritesEveryByteThroughShortAndInterruptedWrites) {
  TempDir t;
  UniqueFd fd(::open((t / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ShortWrites seam;
  ScopedSyscalls installed(seam);
  ASSERT_TRUE(write_all(fd.get(), std::string_view("hello, durable world")));
  EXPECT_EQ(t.read("f"), "hello, durable world");
  EXPECT_EQ(seam.calls, 1 + 7);  // one interruption, then 20 bytes three at a time
  int calls = seam.calls;
  EXPECT_TRUE(write_all(fd.get(), std::string_view()));
  EXPECT_EQ(seam.calls, calls);  // an empty buffer makes no call

  // A write that returns 0 for a buffer with bytes left must become an error; a loop that merely
  // tried again would never end.
  seam.stall = true;
  auto stalled = write_all(fd.get(), std::string_view("more"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(), "failed to write whole buffer");
  EXPECT_EQ(stalled.error().kind, IoErrorKind::WriteZero);
}

TEST(ReadBounded, StopsAtTheLimitOrTheEnd) {
  TempDir t;
  t.write("f", "0123456789abcdefghij");  // 20 bytes
  struct Case {
    std::uint64_t limit;
    std::string expected;
  };
  // The limits fall inside the 20 bytes, exactly at their end, one past it, and at zero. Reaching
  // the limit is not an error: the result is simply cut there, and a limit of 0 gives an empty
  // success.
  for (const Case& c : {Case{11, "0123456789a"}, Case{20, "0123456789abcdefghij"},
                        Case{21, "0123456789abcdefghij"}, Case{0, ""}}) {
    // Opened anew for each case, because reading moves the file offset and the next case would
    // start where the last one stopped.
    UniqueFd fd(::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC));
    auto got = read_bounded(fd.get(), c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected) << c.limit;
  }
}

TEST(WriteDurableFile, CreatesExclusivelyWritesFlushesFileThenDirectory) {
  TempDir t;
  auto dir = open_dir(t.path());
  TracingSyscalls trace;
  ScopedSyscalls installed(trace);
  std::string bytes = "plan bytes";
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(write_durable_file(dir.get(), "plan", span));
  EXPECT_EQ(t.read("plan"), bytes);
  std::vector<std::string> lines;
  for (const auto& c : trace.calls()) lines.push_back(c.op + " " + c.path);
  // The order is what makes the file durable: its contents are flushed before the directory that
  // holds its name. The other way round, a crash could leave the name in place with contents
  // missing. The directory is opened a second time for its flush, which is why an open of it
  // appears in the trace.
  std::vector<std::string> expected = {"open " + t / "plan", "write " + t / "plan",
                                       "fsync " + t / "plan", "open " + t.path(),
                                       "fsync " + t.path()};
  EXPECT_EQ(lines, expected);
  // With O_EXCL beside O_CREAT the kernel refuses a name that already exists in the same step as
  // it would create it, leaving no gap between a check and the creation.
  EXPECT_EQ(trace.calls()[0].flags & (O_CREAT | O_EXCL), O_CREAT | O_EXCL);

  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode stays 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ::stat((t / "plan").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);  // owner-only, as every internal file

  // The name is now taken, so the second call must fail and leave the contents as they were,
  // neither truncated nor written again.
  auto again = write_durable_file(dir.get(), "plan", span);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(t.read("plan"), bytes);
}

TEST(PathsOverlap, ComparesWholeComponents) {
  struct Case {
    std::string a, b;
    bool overlap;
  };
  // "/a/b" and "/a/bc" share a text prefix but no whole component, so a plain prefix test would
  // get them wrong. A trailing slash changes nothing, and the root overlaps every absolute path.
  std::vector<Case> cases = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/bc", false},
      {"/a", "/a/b/c", true},
      {"/w/data", "/w", true},
      {"/w/database", "/w/data", false},
      {"/w/", "/w/data", true},
      {"/", "/anything", true},
      {"/x", "/y", false},
  };
  for (const auto& c : cases) {
    // Checked both ways round, since the answer must not depend on which path is the outer one.
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
    EXPECT_EQ(paths_overlap(c.b, c.a), c.overlap) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace qor::hostfs
