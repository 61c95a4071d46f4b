// Host capture of the real workspace: the snapshot with its limits and refusals, stable content
// reads, lazy content, node observations and the live listing digest.

#include "qor/commit/capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commit/support/resolution.hpp"
#include "commit/support/temp_dir.hpp"
#include "commit/support/threads.hpp"
#include "hostfs/support/syscall_trace.hpp"
#include "qor/commit/revalidate.hpp"
#include "qor/commit/stamps.hpp"
#include "support/b3sum.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace qor::commit {
namespace {

using hostfs::testing::TracingSyscalls;
using testing::TempDir;
using vfs::VPath;

VPath vp(std::string_view text) { return *VPath::parse(text); }

// Little-endian writers of the test's own, for the independent listing and snapshot bytes.
void put_le(std::string& out, unsigned __int128 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A node as a listing or a snapshot records it, from lstat: its path (length and bytes), then its
// state {kind, size, mode, content = its stamp}.
std::string stamped_node_bytes(const std::string& path, const struct stat& st) {
  std::string out;
  int kind = S_ISDIR(st.st_mode) ? 2 : S_ISLNK(st.st_mode) ? 3 : 1;
  std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  put_le(out, path.size(), 8);
  out += path;
  put_le(out, kind, 1);
  put_le(out, size, 8);
  put_le(out, st.st_mode & 07777, 4);
  out.push_back(2);  // content: the stamp
  put_le(out, kind, 1);
  put_le(out, size, 8);
  put_le(out, st.st_mode & 07777, 4);
  put_le(out, static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, 16);
  out.push_back(1);
  put_le(out, static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec, 16);
  put_le(out, st.st_dev, 8);
  put_le(out, st.st_ino, 8);
  return out;
}

std::string framed_payload(const std::string& tag, const std::string& payload) {
  std::string framed("qor\0", 4);
  put_le(framed, tag.size(), 8);
  framed += tag;
  put_le(framed, payload.size(), 8);
  framed += payload;
  return framed;
}

// A tree wide and deep enough that many directories are listed at once: 12 folders of 8 folders
// of 6 files, links and empty folders beside them.
void lay_out_wide_tree(const TempDir& t) {
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 8; ++b) {
      std::string folder = "p" + std::to_string(a) + "/q" + std::to_string(b);
      for (int f = 0; f < 6; ++f) t.write(folder + "/f" + std::to_string(f), std::string(f, 'x'));
      t.symlink("f0", folder + "/link");
      t.mkdir(folder + "/empty");
    }
    t.write("top" + std::to_string(a), "top");
  }
}

// The depth-first walk replayed from lstat, one directory at a time (the folder pushed last is
// listed next, entries in bytewise order): the first limit it meets, "" when none.
std::string first_limit_met(const std::string& root, const CaptureLimits& limits) {
  auto exceeded = [](const char* name, std::uint64_t observed, std::uint64_t maximum) {
    return "snapshot " + std::string(name) + " limit exceeded: observed " +
           std::to_string(observed) + ", maximum " + std::to_string(maximum);
  };
  std::vector<std::pair<std::string, std::uint64_t>> stack{{"", 0}};
  std::uint64_t nodes = 1, bytes = 0;
  while (!stack.empty()) {
    auto [dir, depth] = stack.back();
    stack.pop_back();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/" + dir)) {
      std::string name = entry.path().filename().string();
      if (!(dir.empty() && name == ".qor-runtime")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = dir.empty() ? name : dir + "/" + name;
      if (++nodes > limits.max_snapshot_nodes) {
        return exceeded("node-count", nodes, limits.max_snapshot_nodes);
      }
      struct stat st;
      ::lstat((root + "/" + path).c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 > limits.max_snapshot_depth) {
          return exceeded("depth", depth + 1, limits.max_snapshot_depth);
        }
        stack.emplace_back(path, depth + 1);
      } else if ((bytes += static_cast<std::uint64_t>(st.st_size)) >
                 limits.max_snapshot_file_bytes) {
        return exceeded("total-file-bytes", bytes, limits.max_snapshot_file_bytes);
      }
    }
  }
  return "";
}

struct Workspace {
  TempDir dir;
  std::shared_ptr<vfs::testing::MemoryBlobStore> blobs =
      std::make_shared<vfs::testing::MemoryBlobStore>();
  std::optional<WorkspaceCapability> cap;

  void open() {
    auto dirs = open_runtime_directory(dir.path());
    if (!dirs) throw std::runtime_error(dirs.error().message());
    cap = WorkspaceCapability{*dirs, blobs, {}, {}};
  }
  int handle() const { return cap->directories.workspace.handle(); }
  std::expected<vfs::SharedSnapshot, CaptureError> capture(CaptureLimits limits = {}) {
    if (!cap) open();
    return capture_workspace_snapshot(*cap, limits);
  }
};

TEST(CaptureSnapshot, CapturesTheTreeWithoutContentAndSkipsTheRuntimeDirectory) {
  Workspace w;
  w.dir.write("a.txt", "alpha");
  w.dir.write("sub/b.bin", std::string(3, '\0'));
  w.dir.mkdir("sub/empty");
  w.dir.symlink("../nowhere", "sub/dangling");
  w.dir.write("deep/.qor-runtime/kept", "a nested runtime name is ordinary");
  w.open();
  w.dir.write(".qor-runtime/data/secret", "never captured");

  auto snapshot = w.capture();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  std::vector<std::string> paths;
  for (const auto& [path, node] : (*snapshot)->nodes()) paths.push_back(path.str());
  EXPECT_EQ(paths, (std::vector<std::string>{".", "a.txt", "deep", "deep/.qor-runtime",
                                             "deep/.qor-runtime/kept", "sub", "sub/b.bin",
                                             "sub/dangling", "sub/empty"}));
  EXPECT_EQ(w.blobs->writes(), 0u);  // no content was read

  for (const char* name : {"a.txt", "sub/dangling", "sub"}) {
    SCOPED_TRACE(name);
    auto stamp = read_file_stamp(w.handle(), vp(name));
    ASSERT_TRUE(stamp && *stamp);
    const auto& state = (*snapshot)->get(vp(name))->state();
    EXPECT_EQ(state.kind, (*stamp)->kind);
    EXPECT_EQ(state.size, (*stamp)->size);
    EXPECT_EQ(state.mode, (*stamp)->mode);
  }
  EXPECT_EQ((*snapshot)->get(vp("sub/dangling"))->state().size, std::string("../nowhere").size());
}

TEST(CaptureSnapshot, LimitsAtTheirBoundaries) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> layout;
    CaptureLimits limits;
    std::string message;  // empty: captured
  };
  auto entries = [](int n) {
    return [n](const TempDir& t) {
      for (int i = 0; i < n; ++i) t.write("f" + std::to_string(i), "");
    };
  };
  auto nested = [](int levels) {
    return [levels](const TempDir& t) {
      std::string path;
      for (int i = 0; i < levels; ++i) path += (i ? "/d" : "d") + std::to_string(i);
      t.mkdir(path);
    };
  };
  auto bytes = [](std::size_t a, std::size_t b) {
    return [a, b](const TempDir& t) {
      t.write("x", std::string(a, 'x'));
      t.write("y/z", std::string(b, 'z'));
    };
  };
  std::vector<Case> cases = {
      {"two entries, three nodes", entries(2), {3, 128, 1000}, ""},
      {"three entries, four nodes",
       entries(3),
       {3, 128, 1000},
       "snapshot node-count limit exceeded: observed 4, maximum 3"},
      {"nested exactly to the depth", nested(4), {100, 4, 1000}, ""},
      {"nested one level deeper",
       nested(5),
       {100, 4, 1000},
       "snapshot depth limit exceeded: observed 5, maximum 4"},
      {"file bytes at the total", bytes(6, 4), {100, 128, 10}, ""},
      {"file bytes past the total",
       bytes(6, 5),
       {100, 128, 10},
       "snapshot total-file-bytes limit exceeded: observed 11, maximum 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    c.layout(w.dir);
    auto snapshot = w.capture(c.limits);
    if (c.message.empty()) {
      EXPECT_TRUE(snapshot) << snapshot.error().message();
    } else {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error().message(), c.message);
    }
  }
}

TEST(CaptureSnapshot, RefusesWhatItCannotCapture) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> layout;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a FIFO",
       [](const TempDir& t) {
         t.mkdir("d");
         ::mkfifo((t / "d/pipe").c_str(), 0644);
       },
       "unsupported host node at d/pipe"},
      {"a name that is not UTF-8", [](const TempDir& t) { t.write("d/bad\xff", ""); },
       "non-UTF-8 entry bad\\xff below d"},
      {"a name with a backslash", [](const TempDir& t) { t.write("d/a\\b", ""); },
       "normalize snapshot path at d: entry name is not a single path component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    c.layout(w.dir);
    auto snapshot = w.capture();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), c.message);
  }
}

// Names whose paths interleave in bytewise order: a directory's descendants sort after its
// siblings that extend its name with a byte below '/' ("a-b", "a.b") and before "a0", and the
// root "." sorts after the top-level names that start below '.'.
void lay_out_interleaved_names(const TempDir& t) {
  for (const char* file : {"-x", "+y/z", " s", "!b", ".hidden", "..x", "a", "a-b/c", "a.b", "a0",
                           "b/c-d", "b/c.d/e", "b/c/f", "b/c/f-g/h", "b/c0", "c/c/c/c"}) {
    t.write(file, file);
  }
  t.mkdir("a-b/empty");
  t.mkdir("b/c/f-g/i");
  t.symlink("../a", "b/c/a");
}

// The snapshot of a tree, captured several times, against what lstat and the directory's own
// listing show: the nodes in bytewise path order, the digest as b3sum over the bytes of every
// node built from lstat in that order, each directory's children and subtree. Listing many
// directories at once, and the order the walk visits them in, change nothing the snapshot
// records.
TEST(CaptureSnapshot, TheSnapshotIsTheTreeInBytewisePathOrder) {
  struct Case {
    const char* name;
    void (*layout)(const TempDir&);
  } cases[] = {{"wide", lay_out_wide_tree}, {"interleaved names", lay_out_interleaved_names}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    c.layout(w.dir);
    w.open();
    std::vector<std::string> paths{"."};
    std::map<std::string, std::vector<std::string>> children;
    for (auto it = std::filesystem::recursive_directory_iterator(w.dir.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(w.dir.path()).string();
      if (rel == ".qor-runtime") {
        it.disable_recursion_pending();
        continue;
      }
      paths.push_back(rel);
      std::string parent = it->path().parent_path().lexically_relative(w.dir.path()).string();
      children[parent].push_back(rel);
    }
    std::sort(paths.begin(), paths.end());  // bytewise, "." among the others
    std::string payload;
    for (const std::string& path : paths) {
      struct stat st;
      ASSERT_EQ(::lstat((w.dir / path).c_str(), &st), 0);
      payload += stamped_node_bytes(path, st);
    }
    const std::string expected = qor::testing::b3sum_hex(framed_payload("snapshot-v1", payload));
    for (int round = 0; round < 5; ++round) {
      auto snapshot = w.capture();
      ASSERT_TRUE(snapshot) << snapshot.error().message();
      std::vector<std::string> captured;
      for (const auto& [path, node] : (*snapshot)->nodes()) captured.push_back(path.str());
      ASSERT_EQ(captured, paths) << "round " << round;
      EXPECT_EQ((*snapshot)->digest().to_hex(), expected) << "round " << round;
      if (round > 0) continue;
      for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<std::string> want = children[path];
        std::sort(want.begin(), want.end());
        std::vector<std::string> got;
        for (const vfs::VPath& child : (*snapshot)->children(vp(path))) got.push_back(child.str());
        EXPECT_EQ(got, want);
        std::vector<std::string> subtree;
        for (const std::string& other : paths) {
          if (path == "." || other == path || other.starts_with(path + "/")) {
            subtree.push_back(other);
          }
        }
        got.clear();
        for (const vfs::VPath& below : (*snapshot)->subtree_paths(vp(path))) {
          got.push_back(below.str());
        }
        EXPECT_EQ(got, subtree);
      }
    }
  }
}

// With many directories in flight, the failure is still the one the depth-first walk meets first:
// the last folder pushed is visited first, and a limit is met at the same count.
TEST(CaptureSnapshot, TheFirstFailureIsTheOneTheWalkMeetsFirst) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> layout;
    CaptureLimits limits;
    std::string message;
  };
  auto fifo_in_every_folder = [](const TempDir& t) {
    lay_out_wide_tree(t);
    for (int a = 0; a < 12; ++a) {
      for (int b = 0; b < 8; ++b) {
        std::string path = t / ("p" + std::to_string(a) + "/q" + std::to_string(b) + "/pipe");
        ::mkfifo(path.c_str(), 0600);
      }
    }
  };
  std::vector<Case> cases = {
      // "p9" is the greatest top folder bytewise, "q7" its greatest folder.
      {"a FIFO in every folder", fifo_in_every_folder, {}, "unsupported host node at p9/q7/pipe"},
      {"the node count", lay_out_wide_tree, {500, 128, 1u << 30}, ""},
      {"the file bytes", lay_out_wide_tree, {100000, 128, 1000}, ""},
      {"the depth", lay_out_wide_tree, {100000, 2, 1u << 30}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    c.layout(w.dir);
    std::string message = c.message.empty() ? first_limit_met(w.dir.path(), c.limits) : c.message;
    ASSERT_FALSE(message.empty());
    for (int round = 0; round < 5; ++round) {
      auto snapshot = w.capture(c.limits);
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error().message(), message) << "round " << round;
    }
  }
}

TEST(CaptureSnapshot, AnEntryMovedWhileItsDirectoryIsListed) {
  Workspace w;
  w.dir.write("d/old-name", "x");
  w.open();
  hostfs::testing::TracingSyscalls trace;
  trace.after("open", "/d", [&](const hostfs::testing::TracedCall&) {
    std::filesystem::rename(w.dir / "d/old-name", w.dir / "d/new-name");
  });
  hostfs::ScopedSyscalls installed(trace);
  auto snapshot = w.capture();
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind, CaptureError::Kind::Changed);
  EXPECT_EQ(snapshot.error().path.str(), "d");
  // The directory's entries changed: its times, not its identity, say so.
  std::string text = snapshot.error().message();
  EXPECT_TRUE(text.starts_with("host node changed during capture at d: modification time "))
      << text;
  EXPECT_EQ(text.find("FileStamp"), std::string::npos) << text;
}

// A directory is listed against its stamp in its parent's listing, through one handle: whatever
// happens to it after its parent listed it and before its own listing ends is refused or, when
// it is gone or no directory any more, named as a listing between two looks at its path would
// name it; a link put in its place is never followed.
TEST(CaptureSnapshot, ADirectoryChangedAfterItsParentListedIt) {
  struct Case {
    std::string name;
    std::string op;  // the call on "d" before which the change is made
    std::function<void(const TempDir&)> change;
    std::string message;  // a prefix of the failure's text
  };
  const std::vector<Case> cases = {
      {"an entry added", "open", [](const TempDir& t) { t.write("d/new", "n"); },
       "host node changed during capture at d: modification time "},
      {"replaced by another directory", "open",
       [](const TempDir& t) {
         std::filesystem::rename(t / "d", t / "old-d");
         t.write("d/f", "x");
       },
       "host node changed during capture at d: "},
      {"its mode changed", "open", [](const TempDir& t) { ::chmod((t / "d").c_str(), 0700); },
       "host node changed during capture at d: "},
      {"removed", "open", [](const TempDir& t) { std::filesystem::remove_all(t / "d"); },
       "capture directory at d: directory disappeared"},
      {"a file in its place", "open",
       [](const TempDir& t) {
         std::filesystem::remove_all(t / "d");
         t.write("d", "now a file");
       },
       "enumerate snapshot directory at d: "},
      {"a link to a directory outside in its place", "open",
       [](const TempDir& t) {
         std::filesystem::remove_all(t / "d");
         std::filesystem::create_directory_symlink("/", t / "d");
       },
       "enumerate snapshot directory at d: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.dir.write("d/f", "x");
    w.dir.write("top", "t");
    ::chmod((w.dir / "d").c_str(), 0755);
    w.open();
    hostfs::testing::TracingSyscalls trace;
    trace.before(c.op, "/d", [&](const hostfs::testing::TracedCall&) { c.change(w.dir); });
    std::vector<std::string> opened;
    {
      hostfs::ScopedSyscalls installed(trace);
      auto snapshot = w.capture();
      ASSERT_FALSE(snapshot);
      EXPECT_TRUE(snapshot.error().message().starts_with(c.message)) << snapshot.error().message();
    }
    // Nothing below a link was opened: the only open of "d" is the refused one.
    for (const auto& call : trace.calls()) {
      if (call.op == "open") {
        EXPECT_EQ(call.path.find("/d/"), std::string::npos) << call.path;
      }
    }
    // Left alone, the same tree captures.
    Workspace again;
    again.dir.write("d/f", "x");
    auto snapshot = again.capture();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_TRUE((*snapshot)->get(vp("d/f")));
  }
}

// A commit on another thread of the same runtime, started while a capture lists the workspace
// under the shared lock, gets its exclusive lock only after the capture released the shared one.
TEST(CaptureSnapshot, ACommitOnAnotherThreadWaitsForTheCapture) {
  Workspace w;
  w.dir.write("d/f", "x");
  w.open();
  CoordinationLock& lock = *w.cap->directories.lock;
  std::atomic<bool> commit_started{false}, commit_locked{false}, locked_during_capture{false};
  std::thread commit;
  hostfs::testing::TracingSyscalls trace;
  trace.before("open", "/d", [&](const hostfs::testing::TracedCall&) {
    commit = std::thread([&] {
      commit_started = true;
      auto held = lock.lock_exclusive();
      ASSERT_TRUE(held);
      commit_locked = true;
    });
    while (!commit_started) std::this_thread::yield();
    testing::give_a_chance_to_pass(commit_locked);
    if (commit_locked) locked_during_capture = true;
  });
  hostfs::ScopedSyscalls installed(trace);
  {
    auto shared = lock.lock_shared();
    ASSERT_TRUE(shared);
    auto snapshot = w.capture();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_FALSE(commit_locked);
  }
  ASSERT_TRUE(commit.joinable());
  commit.join();
  EXPECT_TRUE(commit_locked);
  EXPECT_FALSE(locked_during_capture);
}

TEST(LazyContent, ReadsOnFirstUseAndRefusesAChangedFile) {
  Workspace w;
  w.dir.write("notes.txt", "first version");
  w.dir.write("other.txt", "stays");
  w.dir.symlink("notes.txt", "link");
  auto snapshot = w.capture();
  ASSERT_TRUE(snapshot);
  vfs::BlobStoreHandle& store = *w.blobs;

  auto content = (*snapshot)->get(vp("other.txt"))->read_content(vp("other.txt"), store);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->first.to_hex(), qor::testing::b3sum_hex("stays"));
  auto link = (*snapshot)->get(vp("link"))->read_content(vp("link"), store);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(std::string(link->second.begin(), link->second.end()), "notes.txt");

  // Appended to after the snapshot, before the program's first read.
  std::ofstream(w.dir / "notes.txt", std::ios::app) << " and more";
  auto changed = (*snapshot)->get(vp("notes.txt"))->read_content(vp("notes.txt"), store);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message().find(kChangedBeforeLazyCapture), std::string::npos)
      << changed.error().message();
}

// Nodes of one directory share one block: a node kept after its snapshot is released keeps what
// it needs to read its bytes, and so does its neighbour.
TEST(LazyContent, ANodeKeptAfterItsSnapshotStillReads) {
  Workspace w;
  w.dir.write("d/first.txt", "first");
  w.dir.write("d/second-with-a-long-name.txt", "second");
  auto snapshot = w.capture();
  ASSERT_TRUE(snapshot);
  vfs::SharedNode first = (*snapshot)->get(vp("d/first.txt"));
  vfs::SharedNode second = (*snapshot)->get(vp("d/second-with-a-long-name.txt"));
  snapshot->reset();
  first.reset();
  auto content = second->read_content(vp("d/second-with-a-long-name.txt"), *w.blobs);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(std::string(content->second.begin(), content->second.end()), "second");
  EXPECT_EQ(content->first.to_hex(), qor::testing::b3sum_hex("second"));
}

TEST(LazyContent, RefusesAFileChangedWhileItIsRead) {
  Workspace w;
  w.dir.write("f", "0123456789");
  auto snapshot = w.capture();
  ASSERT_TRUE(snapshot);
  hostfs::testing::TracingSyscalls trace;
  trace.after("open", "/f", [&](const hostfs::testing::TracedCall&) {
    std::ofstream(w.dir / "f", std::ios::app) << "x";
  });
  hostfs::ScopedSyscalls installed(trace);
  auto read = (*snapshot)->get(vp("f"))->read_content(vp("f"), *w.blobs);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find(kChangedBeforeLazyCapture), std::string::npos)
      << read.error().message();
}

TEST(StableContent, ReadsFilesAndLinksAndNamesEveryRefusal) {
  Workspace w;
  w.dir.write("f", "file bytes");
  w.dir.symlink("some/target", "l");
  w.dir.mkdir("d");
  w.dir.write("d/inner", "inner bytes");
  w.dir.symlink("d", "dl");
  w.open();
  auto file = capture_stable_content(w.handle(), vp("f"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, "file bytes");
  EXPECT_EQ(file->stamp, **read_file_stamp(w.handle(), vp("f")));
  auto link = capture_stable_content(w.handle(), vp("l"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->bytes, "some/target");

  struct Case {
    std::string path;
    std::string message;
  };
  // Below a link there is no node to read, wherever the link points.
  for (bool components : testing::kResolutionModes) {
    SCOPED_TRACE(testing::resolution_name(components));
    testing::ResolutionMode mode(components);
    for (const Case& c :
         {Case{"d", "capture directory content at d: directories have no byte content"},
          Case{"missing", "capture content at missing: node disappeared"},
          Case{"dl/inner", "capture content at dl/inner: node disappeared"},
          Case{"l/x", "capture content at l/x: node disappeared"}}) {
      auto got = capture_stable_content(w.handle(), vp(c.path));
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }

  hostfs::testing::TracingSyscalls trace;
  trace.after("open", "/f", [&](const hostfs::testing::TracedCall&) {
    std::ofstream(w.dir / "f", std::ios::app) << "!";
  });
  hostfs::ScopedSyscalls installed(trace);
  auto changed = capture_stable_content(w.handle(), vp("f"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, CaptureError::Kind::Changed);
  EXPECT_EQ(changed.error().before.size, 10u);
}

TEST(StableContent, AReportedSizeLargerThanTheBytes) {
  // /proc files report a size of 0 but have bytes: the length check refuses them.
  hostfs::UniqueFd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto got = capture_stable_content(proc.get(), vp("status"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "capture stable content at status: captured byte length does not match metadata");
}

TEST(NodeState, ObservationsAgainstEachKindOfExpectation) {
  Workspace w;
  w.dir.write("f", "abc");
  w.dir.mkdir("d");
  w.dir.write("real/f", "abc");
  w.dir.symlink("real", "dl");
  w.open();
  auto stamp = **read_file_stamp(w.handle(), vp("f"));
  vfs::NodeState blob{vfs::NodeKind::File, 3, stamp.mode,
                      vfs::NodeContent::blob(vfs::blake3_digest(std::string_view("abc")))};
  vfs::NodeState other_blob = blob;
  other_blob.content = vfs::NodeContent::blob(vfs::blake3_digest(std::string_view("abd")));
  vfs::NodeState dir{vfs::NodeKind::Directory, 0, (**read_file_stamp(w.handle(), vp("d"))).mode,
                     vfs::NodeContent::none()};
  struct Case {
    std::string name;
    std::string path;
    std::optional<vfs::NodeState> expected;
    bool matches;
  };
  std::vector<Case> cases = {
      {"absent expected, absent", "nothing", std::nullopt, true},
      {"absent expected, present", "f", std::nullopt, false},
      {"present expected, absent", "nothing", blob, false},
      {"same content", "f", blob, true},
      {"other content", "f", other_blob, false},
      {"directory", "d", dir, true},
      {"directory expected, file found", "f", dir, false},
      {"stamp", "f", uncaptured_state(stamp), true},
      // Below a link nothing is there, though the link's target holds the same bytes.
      {"absent expected below a link", "dl/f", std::nullopt, true},
      {"absent expected further below a link", "dl/f/g", std::nullopt, true},
      {"content expected below a link", "dl/f", blob, false},
  };
  for (bool components : testing::kResolutionModes) {
    testing::ResolutionMode mode(components);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " (" + testing::resolution_name(components) + ")");
      auto observed = capture_node_state(w.handle(), vp(c.path), c.expected);
      ASSERT_TRUE(observed) << observed.error().message();
      EXPECT_EQ(observed->matches, c.matches);
      if (c.path.starts_with("dl/")) {
        EXPECT_FALSE(observed->observed.has_value());
      }
    }
  }
  // A file whose kind, size and mode match is read and observed with its content digest.
  auto observed = capture_node_state(w.handle(), vp("f"), other_blob);
  ASSERT_TRUE(observed && observed->observed);
  EXPECT_EQ(*observed->observed, blob);
}

TEST(ListingDigest, EqualsB3sumOverIndependentlyBuiltBytes) {
  Workspace w;
  w.dir.write("d/b.txt", "bee");
  w.dir.write("d/a", "");
  w.dir.mkdir("d/c");
  w.dir.symlink("a", "d/link");
  w.open();

  std::string payload;
  for (std::string name : {"a", "b.txt", "c", "link"}) {  // bytewise order of "d/<name>"
    std::string path = "d/" + name;
    struct stat st;
    ASSERT_EQ(::lstat((w.dir / path).c_str(), &st), 0);
    payload += stamped_node_bytes(path, st);
  }
  std::string tag = "directory-v1";
  std::string framed = framed_payload(tag, payload);

  auto digest = live_listing_digest(w.handle(), vp("d"), 100);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->to_hex(), qor::testing::b3sum_hex(framed));

  auto empty = live_listing_digest(w.handle(), vp("d/c"), 100);
  ASSERT_TRUE(empty);
  std::string empty_framed("qor\0", 4);
  put_le(empty_framed, tag.size(), 8);
  empty_framed += tag;
  put_le(empty_framed, 0, 8);
  EXPECT_EQ(empty->to_hex(), qor::testing::b3sum_hex(empty_framed));

  auto limited = live_listing_digest(w.handle(), vp("d"), 3);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(),
            "snapshot directory-entries limit exceeded: observed 4, maximum 3");
}

}  // namespace
}  // namespace qor::commit
