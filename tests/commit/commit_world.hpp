#pragma once
// A small workspace with one plan, a transaction store holding its reserved transaction, and an
// exact picture of the tree to compare before and after states. Two layouts:
//
// EveryKind, one operation of every kind, the plan written out by hand:
//   before: old.txt "old" (user.qor-tag "kept"), gone/x "x", m/ (0755), keep.txt "keep"
//   after:  old.txt "new" (user.qor-tag "kept"), m/ (0700), new/ (0755) with f "fresh" and
//           l -> f, keep.txt "keep"
//
// Replacements, a file replaced by a directory and a directory tree by a file, the plan built from
// its diff as a commit builds it, the parents recorded as a request records them:
//   before: f "f", d/ with x "x" and sub/y "y", keep.txt "keep"
//   after:  f/ (0755) with one "1", d "d", keep.txt "keep"
//
// LinkInPlace, a directory tree replaced by a link renamed onto it, beside a program that found
// nothing below another link; built like Replacements:
//   before: d/ with x "x" and sub/y "y", t/ with f "t", l -> t, venv/lib/m "m", venv/lib64 -> lib
//   after:  d -> t, t/ with f "t", venv/lib/m "m", venv/lib64 -> lib, n.txt "n"
//
// The attribute is copied while staging; where the file system takes no user attributes the
// world has none.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commit/support/temp_dir.hpp"
#include "qor/commit/driver.hpp"
#include "qor/commit/plan.hpp"
#include "qor/commit/recovery.hpp"
#include "qor/commit/stage.hpp"
#include "qor/commit/stamps.hpp"
#include "qor/store/transaction_store.hpp"
#include "vfs/support/memory_blob_store.hpp"

namespace qor::commit::testing {

inline vfs::VPath P(std::string_view text) { return *vfs::VPath::parse(text); }

// Where crash suites put their worlds: a memory file system when there is one, where flushes
// cost nothing and a killed process leaves exactly what it wrote.
inline std::string scratch_base() {
  return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

// Runs `body` in a child process; true when the child was killed, false when it finished.
inline bool killed_in_child(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return false;
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The extended attributes of a file or directory as " [name=value ...]", "" when it has none.
inline std::string xattr_text(const std::string& path) {
  std::string names(4096, '\0');
  ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return "";
  names.resize(static_cast<std::size_t>(n));
  std::vector<std::string> sorted;
  for (std::size_t at = 0; at < names.size();) {
    std::size_t end = names.find('\0', at);
    sorted.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  std::sort(sorted.begin(), sorted.end());
  std::string text = " [";
  for (const std::string& name : sorted) {
    std::string value(4096, '\0');
    ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    text += (text.size() > 2 ? " " : "") + name + "=" + value;
  }
  return text + "]";
}

// Every node below a root (".qor-runtime" left out) with its kind, mode, bytes or target, and
// extended attributes.
using Tree = std::map<std::string, std::string>;
inline Tree tree_of(const std::string& root) {
  Tree tree;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (rel == ".qor-runtime") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string value = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) value += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) value += " " + file_bytes(it->path().string());
    if (!S_ISLNK(st.st_mode)) value += xattr_text(it->path().string());
    tree[rel] = value;
  }
  return tree;
}

struct CommitWorld {
  TempDir tmp;
  std::string w;
  std::optional<WorkspaceCapability> capability_;
  WorkspaceCapability& cap() { return *capability_; }
  std::optional<store::TransactionStore> store;
  std::shared_ptr<vfs::testing::MemoryBlobStore> blobs =
      std::make_shared<vfs::testing::MemoryBlobStore>();
  CommitPlan plan;
  vfs::ReadDependencies reads;
  vfs::WriteBases writes;
  store::TransactionStore::Reservation reservation;
  Tree before, after;

  vfs::Digest blob(std::string_view bytes) {
    return *blobs->write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  vfs::NodeState stamp_state(std::string_view path) {
    auto s = **read_file_stamp(cap().directories.workspace.handle(), P(path));
    return vfs::NodeState{s.kind, s.size, s.mode, vfs::NodeContent::stamp(s)};
  }

  void reopen() {
    auto dirs = open_runtime_directory(w);
    if (!dirs) throw std::runtime_error(dirs.error().message());
    CommitLimits limits = capability_ ? capability_->commit : CommitLimits{};
    capability_.emplace(WorkspaceCapability{*std::move(dirs), blobs, {}, limits});
    tmp.mkdir("store");
    // The old store goes first: a child killed while it held the store's lock shares that lock's
    // open file description with this process, and the lock lasts until the description's last
    // descriptor is closed, as a crashed process's would be.
    store.reset();
    int fd = ::open((tmp / "store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto opened = store::TransactionStore::open(
        hostfs::PinnedDirectory::make(tmp / "store", hostfs::UniqueFd(fd)));
    if (!opened) throw std::runtime_error(opened.error().message());
    store.emplace(*std::move(opened));
  }

  enum class Layout { EveryKind, Replacements, LinkInPlace };

  explicit CommitWorld(const std::string& base = "/tmp", Layout layout = Layout::EveryKind)
      : tmp(base) {
    ::umask(022);
    w = tmp / "w";
    if (layout == Layout::Replacements) {
      build_replacements();
    } else if (layout == Layout::LinkInPlace) {
      build_link_in_place();
    } else {
      build_every_kind();
    }
    store::TransactionRecord record;
    record.id = plan.transaction_id;
    record.base_snapshot = plan.base_snapshot;
    record.state = store::TransactionState::AutoApproved;
    record.artifact = vfs::blake3_digest(std::string_view("artifact"));
    if (auto r = store->insert(record); !r) throw std::runtime_error(r.error().message());
    auto reserved = store->reservation_transition(record.id, 0);
    if (!reserved) throw std::runtime_error(reserved.error().message());
    reservation = *reserved;
  }

  static vfs::TransactionBinding binding() {
    vfs::TransactionBinding binding;
    binding.base_snapshot = vfs::blake3_digest(std::string_view("base"));
    return binding;
  }

  // A directory as a request records the parent of a change: kind and mode only.
  vfs::NodeState directory_state(std::string_view path) {
    vfs::NodeState s = stamp_state(path);
    return vfs::NodeState{s.kind, 0, s.mode, vfs::NodeContent::none()};
  }

  void build_replacements() {
    using vfs::ChangeKind;
    using vfs::NodeContent;
    using vfs::NodeKind;
    using vfs::NodeState;
    tmp.write("w/f", "f");
    tmp.write("w/d/x", "x");
    tmp.write("w/d/sub/y", "y");
    tmp.write("w/keep.txt", "keep");
    reopen();
    before = tree_of(w);

    NodeState f_dir{NodeKind::Directory, 0, 0755, NodeContent::none()};
    NodeState one{NodeKind::File, 1, 0644, NodeContent::blob(blob("1"))};
    NodeState d_file{NodeKind::File, 1, 0644, NodeContent::blob(blob("d"))};
    std::vector<vfs::CanonicalChange> changes = {
        {P("d"), ChangeKind::Modify, stamp_state("d"), d_file},
        {P("d/sub"), ChangeKind::Delete, stamp_state("d/sub"), std::nullopt},
        {P("d/sub/y"), ChangeKind::Delete, stamp_state("d/sub/y"), std::nullopt},
        {P("d/x"), ChangeKind::Delete, stamp_state("d/x"), std::nullopt},
        {P("f"), ChangeKind::Modify, stamp_state("f"), f_dir},
        {P("f/one"), ChangeKind::Create, std::nullopt, one},
    };
    for (const vfs::CanonicalChange& c : changes) writes[c.path] = c.before;
    reads[P(".")] = vfs::ReadDependency{true, directory_state("."), std::nullopt, std::nullopt};
    reads[P("d")] = vfs::ReadDependency{true, directory_state("d"), std::nullopt, std::nullopt};
    reads[P("d/sub")] =
        vfs::ReadDependency{true, directory_state("d/sub"), std::nullopt, std::nullopt};
    reads[P("f")] = vfs::ReadDependency{true, stamp_state("f"), std::nullopt, std::nullopt};
    auto diff = vfs::CanonicalDiff::from_changes(std::move(changes));
    if (!diff) throw std::runtime_error(diff.error().message());
    auto built = CommitPlan::build(*diff, writes, reads, binding(), 100000, 16384);
    if (!built) throw std::runtime_error(built.error().message());
    plan = *std::move(built);

    after = before;
    for (const char* gone : {"d/x", "d/sub", "d/sub/y"}) after.erase(gone);
    after["d"] = std::to_string(S_IFREG | 0644) + " d";
    after["f"] = std::to_string(S_IFDIR | 0755);
    after["f/one"] = std::to_string(S_IFREG | 0644) + " 1";
  }

  void build_link_in_place() {
    using vfs::ChangeKind;
    using vfs::NodeContent;
    using vfs::NodeKind;
    using vfs::NodeState;
    tmp.write("w/d/x", "x");
    tmp.write("w/d/sub/y", "y");
    tmp.write("w/t/f", "t");
    tmp.symlink("t", "w/l");
    tmp.write("w/venv/lib/m", "m");
    tmp.symlink("lib", "w/venv/lib64");
    reopen();
    before = tree_of(w);

    NodeState d_link{NodeKind::Symlink, 1, 0777, NodeContent::blob(blob("t"))};
    NodeState n{NodeKind::File, 1, 0644, NodeContent::blob(blob("n"))};
    std::vector<vfs::CanonicalChange> changes = {
        {P("d"), ChangeKind::Modify, stamp_state("d"), d_link},
        {P("d/sub"), ChangeKind::Delete, stamp_state("d/sub"), std::nullopt},
        {P("d/sub/y"), ChangeKind::Delete, stamp_state("d/sub/y"), std::nullopt},
        {P("d/x"), ChangeKind::Delete, stamp_state("d/x"), std::nullopt},
        {P("l"), ChangeKind::Delete, stamp_state("l"), std::nullopt},
        {P("n.txt"), ChangeKind::Create, std::nullopt, n},
    };
    for (const vfs::CanonicalChange& c : changes) writes[c.path] = c.before;
    reads[P(".")] = vfs::ReadDependency{true, directory_state("."), std::nullopt, std::nullopt};
    reads[P("d")] = vfs::ReadDependency{true, directory_state("d"), std::nullopt, std::nullopt};
    reads[P("d/sub")] =
        vfs::ReadDependency{true, directory_state("d/sub"), std::nullopt, std::nullopt};
    // What the program asked below a link, found absent as the sandbox sees it.
    reads[P("venv/lib64/m")] = vfs::ReadDependency{true, std::nullopt, std::nullopt, std::nullopt};
    reads[P("venv/lib64/m/deeper")] =
        vfs::ReadDependency{true, std::nullopt, std::nullopt, std::nullopt};
    auto diff = vfs::CanonicalDiff::from_changes(std::move(changes));
    if (!diff) throw std::runtime_error(diff.error().message());
    auto built = CommitPlan::build(*diff, writes, reads, binding(), 100000, 16384);
    if (!built) throw std::runtime_error(built.error().message());
    plan = *std::move(built);

    after = before;
    for (const char* gone : {"d/x", "d/sub", "d/sub/y", "l"}) after.erase(gone);
    after["d"] = std::to_string(S_IFLNK | 0777) + " -> t";
    after["n.txt"] = std::to_string(S_IFREG | 0644) + " n";
  }

  void build_every_kind() {
    tmp.write("w/old.txt", "old");
    tmp.write("w/gone/x", "x");
    tmp.write("w/keep.txt", "keep");
    tmp.mkdir("w/m");
    ::chmod((tmp / "w/m").c_str(), 0755);
    (void)::setxattr((tmp / "w/old.txt").c_str(), "user.qor-tag", "kept", 4, 0);
    reopen();
    before = tree_of(w);

    using K = CommitOperationKind;
    using vfs::NodeContent;
    using vfs::NodeKind;
    using vfs::NodeState;
    NodeState root = stamp_state(".");
    NodeState old_file = stamp_state("old.txt");
    NodeState gone = stamp_state("gone");
    NodeState m = stamp_state("m");
    NodeState new_dir{NodeKind::Directory, 0, 0755, NodeContent::none()};
    NodeState fresh{NodeKind::File, 5, 0644, NodeContent::blob(blob("fresh"))};
    NodeState link{NodeKind::Symlink, 1, 0777, NodeContent::blob(blob("f"))};
    NodeState replaced{NodeKind::File, 3, 0600, NodeContent::blob(blob("new"))};
    NodeState m_after{NodeKind::Directory, 0, 0700, NodeContent::none()};

    plan.transaction_id = vfs::transaction_digest(binding());
    plan.base_snapshot = binding().base_snapshot;
    plan.operations = {
        {K::Quarantine, P("gone"), gone, 0},         {K::Quarantine, P("old.txt"), old_file, 1},
        {K::CreateDirectory, P("new"), new_dir, 0},  {K::SetMode, P("m"), m, 0700},
        {K::InstallFile, P("new/f"), fresh, 2},      {K::InstallSymlink, P("new/l"), link, 3},
        {K::InstallFile, P("old.txt"), replaced, 4},
    };
    plan.dependencies = {{P("gone"), std::nullopt}, {P("m"), m_after},  {P("new"), new_dir},
                         {P("new/f"), fresh},       {P("new/l"), link}, {P("old.txt"), replaced}};
    reads[P(".")] = vfs::ReadDependency{true, root, std::nullopt, std::nullopt};
    reads[P("new")] = vfs::ReadDependency{true, std::nullopt, std::nullopt, std::nullopt};
    writes[P("gone")] = gone;
    writes[P("old.txt")] = old_file;
    writes[P("m")] = m;
    writes[P("new")] = std::nullopt;
    writes[P("new/f")] = std::nullopt;
    writes[P("new/l")] = std::nullopt;

    after = before;
    after.erase("gone");
    after.erase("gone/x");
    after["old.txt"] = std::to_string(S_IFREG | 0600) + " new" + xattr_text(tmp / "w/old.txt");
    after["m"] = std::to_string(S_IFDIR | 0700);
    after["new"] = std::to_string(S_IFDIR | 0755);
    after["new/f"] = std::to_string(S_IFREG | 0644) + " fresh";
    after["new/l"] = std::to_string(S_IFLNK | 0777) + " -> f";
  }

  CommitReport commit() {
    CommitRequest request{cap(), *store, reservation, plan, reads, writes, "/blobs", nullptr};
    return commit_transaction(request);
  }

  store::TransactionState state() { return store->get(plan.transaction_id)->state; }

  std::vector<std::string> runtime_leftovers() {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(w + "/.qor-runtime/transactions")) {
      found.push_back(e.path().string());
    }
    for (const auto& e : std::filesystem::directory_iterator(w + "/.qor-runtime")) {
      if (e.path().filename().string().starts_with("retired-")) found.push_back(e.path().string());
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(w)) {
      if (e.path().filename() == ".qor-runtime-owner") found.push_back(e.path().string());
    }
    return found;
  }
};

}  // namespace qor::commit::testing
