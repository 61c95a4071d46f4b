// I/O faults at every write, flush, rename and create of a commit of every operation kind: its
// plan, journal, staging, quarantine and completion marker, the workspace operations, the store
// transitions and the cleanup. A dry run counts the calls of each kind by the place they land in;
// then each one in turn fails with ENOSPC (a short write, for writes), with EIO, and with ENOSPC
// that lasts for every later write and create of the commit (a full disk). The commit
// reports the failure with the call's context phrase (or, where the commit had become durable,
// succeeds); after the runtime directory and the store are opened again and start-up recovery has
// run, the tree is exactly the old one (transaction Failed) or the new one (Committed), nothing of
// the commit is left behind, and a second recovery pass has nothing to do.

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commit/commit_world.hpp"
#include "hostfs/support/fault_seam.hpp"
#include "qor/hostfs/hostfs.hpp"

namespace qor::commit {
namespace {

using hostfs::testing::FaultCall;
using hostfs::testing::FaultKind;
using hostfs::testing::FaultMode;
using hostfs::testing::FaultSeam;
using hostfs::testing::FaultSite;
using hostfs::testing::kFaultModes;
using store::TransactionState;
using testing::CommitWorld;
using testing::scratch_base;
using testing::tree_of;

bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Where a call of the commit lands, named by the node and the phrase its failure carries. Nodes
// flushed at several steps (a directory that is a parent, then holds a marker) get their phrase
// by the order of their flushes, which is the commit's fixed order.
struct CommitSites {
  std::string w, runtime, transactions, tx, store;
  std::map<std::string, int> seen;

  explicit CommitSites(CommitWorld& world)
      : w(world.w),
        runtime(world.w + "/.qor-runtime"),
        transactions(runtime + "/transactions"),
        tx(transactions + "/" + transaction_workspace_name(world.plan.transaction_id)),
        store(world.tmp / "store") {}

  std::string operator()(const FaultCall& c) {
    std::string role = role_of(c);
    if (role.empty()) return "";
    int k = ++seen[role + "/" + hostfs::testing::fault_kind_name(c.kind)];
    return phrase(role, c.kind, k);
  }

  std::string role_of(const FaultCall& c) const {
    if (c.path == store + "/transactions.qor") return "state log";
    if (c.path == tx + "/plan") return "plan";
    if (c.path == tx + "/journal") return "journal";
    if (c.path == tx + "/commit-complete") return "marker";
    if (c.path == tx) {
      if (c.kind == FaultKind::Create) return "transactions";
      return c.kind == FaultKind::Rename ? "cleanup" : "transaction workspace";
    }
    if (c.path == tx + "/stage") return "stage";
    if (c.path == tx + "/quarantine") return "quarantine";
    if (under(c.path, tx + "/stage")) {
      if (c.kind == FaultKind::Rename) return c.op == "link" ? "install file" : "install link";
      return c.op == "symlink" ? "staged link" : "staged content";
    }
    if (c.path == transactions) return "transactions";
    if (c.path == runtime) return "cleanup";
    if (c.kind == FaultKind::Rename && under(c.to, tx + "/quarantine")) return "quarantine move";
    if (c.path.ends_with("/.qor-runtime-owner")) return "ownership marker";
    if (c.path == w || under(c.path, w)) {
      if (under(c.path, runtime) || c.path == runtime) return "";
      return c.path == w ? "workspace root" : "workspace " + c.path.substr(w.size() + 1);
    }
    return "";
  }

  static std::string phrase(const std::string& role, FaultKind kind, int k) {
    auto is = [&](FaultKind want) { return kind == want; };
    if (role == "state log") {
      return is(FaultKind::Write) ? "state log: append state frame" : "state log: sync state frame";
    }
    if (role == "plan") {
      if (is(FaultKind::Create)) return "plan: create durable commit plan";
      return is(FaultKind::Write) ? "plan: write durable commit plan"
                                  : "plan: sync durable commit plan";
    }
    if (role == "journal") {
      // The magic (one write, one flush), then three writes and one flush per record, intents
      // and done records alternating.
      int record = is(FaultKind::Write) ? (k - 2) / 3 : k - 2;
      if (is(FaultKind::Create) || k == 1) return "journal: create commit journal";
      return record % 2 == 0 ? "journal intent: sync commit intent"
                             : "journal done: sync commit completion";
    }
    if (role == "marker") return "marker: sync commit-complete marker";
    if (role == "transaction workspace") {
      static const char* kSyncs[] = {"sync durable commit-plan directory", "create commit journal",
                                     "sync transaction directory", "sync commit-complete marker"};
      return "transaction workspace: " + std::string(k <= 4 ? kSyncs[k - 1] : "?");
    }
    if (role == "stage") {
      return is(FaultKind::Create) ? "stage: create commit staging directory"
                                   : "stage: sync commit staging directory";
    }
    if (role == "quarantine") {
      if (is(FaultKind::Create)) return "quarantine: create commit quarantine directory";
      return k == 1 ? "quarantine: sync commit quarantine directory"
                    : "quarantine: sync quarantine directory";
    }
    if (role == "staged content") {
      if (is(FaultKind::Create)) return "staged content: create staged content";
      return is(FaultKind::Write) ? "staged content: write staged content"
                                  : "staged content: sync staged content";
    }
    if (role == "staged link") return "staged link: create symbolic link";
    if (role == "install file") return "workspace: install committed file";
    if (role == "install link") return "workspace: install committed symbolic link";
    if (role == "quarantine move") return "workspace: move old node to quarantine";
    if (role == "transactions") {
      if (is(FaultKind::Create)) return "transactions: create transaction workspace";
      return k == 1 ? "transactions: sync transaction workspace parent"
                    : "cleanup: sync transaction cleanup";
    }
    if (role == "cleanup") {
      return is(FaultKind::Rename) ? "cleanup: remove transaction workspace"
                                   : "cleanup: sync transaction cleanup";
    }
    if (role == "ownership marker") return "ownership marker: write directory ownership marker";
    if (role == "workspace root") return "workspace root: sync committed parent directory";
    if (role == "workspace new") {
      if (is(FaultKind::Create)) return "workspace new: create committed directory";
      static const char* kSyncs[] = {"sync committed directory", "write directory ownership marker",
                                     "sync committed parent directory",
                                     "sync committed parent directory",
                                     "sync directory ownership marker removal"};
      return "workspace new: " + std::string(k <= 5 ? kSyncs[k - 1] : "?");
    }
    if (role == "workspace m") return "workspace m: sync committed directory mode";
    if (is(FaultKind::Sync)) return role + ": sync committed file";
    return role + ": ?";
  }
};

// How a message ends: a store error keeps only the kind of the system's error, the others its
// own text.
std::string error_text(const FaultSite& site, int error) {
  if (site.where.starts_with("state log")) {
    return std::string(hostfs::io_error_kind_text(hostfs::io_error_kind(error)));
  }
  return hostfs::IoError::from_errno(error).display();
}

// Failures the commit may survive: the cleanup after Committed (which leaves the cleanup pending)
// and the flush of the Committed transition, whose frame the store then reads back.
bool may_succeed(const FaultSite& site) {
  return site.where.starts_with("cleanup: ") ||
         (site.where == "state log: sync state frame" && site.nth == 3);
}

TEST(CommitIoFault, EveryWriteSyncRenameAndCreateOfACommit) {
  std::vector<FaultSite> sites;
  {
    CommitWorld world(scratch_base());
    CommitSites where(world);
    FaultSeam seam(std::ref(where));
    hostfs::ScopedSyscalls installed(seam);
    auto report = world.commit();
    ASSERT_TRUE(report.result) << report.result.error().message();
    sites = hostfs::testing::fault_sites(seam.counts());
  }
  std::set<std::string> places;
  for (const auto& s : sites) {
    EXPECT_EQ(s.where.find('?'), std::string::npos) << s.label();
    places.insert(s.where);
  }
  EXPECT_GE(places.size(), 30u) << ::testing::PrintToString(places);

  for (const FaultSite& site : sites) {
    for (const FaultMode& mode : kFaultModes) {
      std::string label = site.label() + " " + mode.name();
      SCOPED_TRACE(label);
      CommitWorld world(scratch_base());
      CommitReport report;
      {
        CommitSites where(world);
        FaultSeam seam(std::ref(where));
        hostfs::ScopedSyscalls installed(seam);
        seam.arm(site, mode);
        report = world.commit();
        ASSERT_TRUE(seam.fired());
      }
      bool must_recover = false;
      bool store_failure = false;
      if (report.result) {
        EXPECT_TRUE(may_succeed(site)) << "the failure was reported as success";
        if (site.where.starts_with("cleanup: ")) {
          EXPECT_TRUE(report.result->cleanup_pending);
        }
      } else {
        const CommitError& e = report.result.error();
        std::string message = e.message();
        must_recover = e.kind() == CommitError::Kind::RequiresRecovery;
        store_failure = e.kind() == CommitError::Kind::Store;
        EXPECT_NE(message.find(site.phrase()), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with(error_text(site, mode.error))) << message;
      }

      world.reopen();
      auto pass = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
      ASSERT_TRUE(pass) << pass.error().message();
      ASSERT_TRUE(pass->conflicts.empty()) << pass->conflicts[0].reason;
      TransactionState state = world.state();
      bool committed = state == TransactionState::Committed;
      if (report.result) {
        EXPECT_TRUE(committed);
      }
      if (!report.result && !must_recover) {
        EXPECT_FALSE(committed) << report.result.error().message();
      }
      // A store that cannot record the move out of Reserved leaves the transaction Reserved; the
      // start-up pass leaves it alone too, since a live commit in another runtime looks the same.
      const bool left_reserved = state == TransactionState::Reserved && store_failure;
      EXPECT_TRUE(committed || state == TransactionState::Failed || left_reserved)
          << store::state_name(state);
      EXPECT_EQ(tree_of(world.w), committed ? world.after : world.before);
      EXPECT_EQ(world.runtime_leftovers(), std::vector<std::string>{});
      auto again = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, RecoveryReport{});
    }
  }
}

std::string where_tx(CommitWorld& world) {
  return world.w + "/.qor-runtime/transactions/" +
         transaction_workspace_name(world.plan.transaction_id);
}

// Where a call of a recovery pass lands: the node, relative to the workspace, with the
// transaction workspace's name shortened.
struct RecoverySites {
  std::string w, tx, store;

  explicit RecoverySites(CommitWorld& world)
      : w(world.w), tx(where_tx(world)), store(world.tmp / "store") {}

  std::string operator()(const FaultCall& c) const {
    if (c.path == store + "/transactions.qor") return "state log";
    std::string path = c.path;
    if (path == tx || under(path, tx))
      path = "<transaction>" + path.substr(tx.size());
    else if (path == w || under(path, w))
      path = path == w ? "." : path.substr(w.size() + 1);
    else
      return "";
    if (!c.to.empty() && under(c.to, tx)) path += " -> <transaction>" + c.to.substr(tx.size());
    return path;
  }
};

// A start-up recovery that meets an I/O fault while it rolls back a commit killed after its
// last operation: the pass reports the failure (or gets past it), and the next pass, in a runtime
// opened again, ends with the old tree and the transaction Failed.
TEST(CommitIoFault, EveryWriteSyncRenameAndCreateOfARecovery) {
  auto interrupted = [](CommitWorld& world) {
    ASSERT_TRUE(testing::killed_in_child([&] {
      hostfs::fault::arm(hostfs::Checkpoint::CommitDoneSynced, 7);
      (void)world.commit();
    }));
    world.reopen();
  };
  std::vector<FaultSite> sites;
  {
    CommitWorld world(scratch_base());
    interrupted(world);
    RecoverySites where(world);
    FaultSeam seam(std::ref(where));
    hostfs::ScopedSyscalls installed(seam);
    auto pass = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
    ASSERT_TRUE(pass) << pass.error().message();
    ASSERT_EQ(pass->rolled_back, 1u);
    sites = hostfs::testing::fault_sites(seam.counts());
  }
  EXPECT_GE(sites.size(), 20u);
  for (const FaultSite& site : sites) {
    for (const FaultMode& mode : kFaultModes) {
      SCOPED_TRACE(site.label() + " " + mode.name());
      CommitWorld world(scratch_base());
      interrupted(world);
      CommitResult<RecoveryReport> pass = RecoveryReport{};
      {
        RecoverySites where(world);
        FaultSeam seam(std::ref(where));
        hostfs::ScopedSyscalls installed(seam);
        seam.arm(site, mode);
        pass = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
        ASSERT_TRUE(seam.fired());
      }
      if (pass && pass->conflicts.empty()) {
        // A pass that reports no trouble has finished the rollback.
        EXPECT_EQ(tree_of(world.w), world.before);
        EXPECT_EQ(world.state(), TransactionState::Failed);
        EXPECT_EQ(world.runtime_leftovers(), std::vector<std::string>{});
      } else if (pass) {
        // A step the rollback could not finish is a conflict with its fixed reason; the
        // transaction workspace stays for the next pass.
        EXPECT_FALSE(pass->conflicts[0].reason.empty());
        EXPECT_TRUE(std::filesystem::exists(where_tx(world)));
      } else {
        std::string message = pass.error().message();
        EXPECT_TRUE(message.ends_with(error_text(site, mode.error))) << message;
      }
      world.reopen();
      auto next = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
      ASSERT_TRUE(next) << next.error().message();
      ASSERT_TRUE(next->conflicts.empty()) << next->conflicts[0].reason;
      EXPECT_EQ(tree_of(world.w), world.before);
      EXPECT_EQ(world.state(), TransactionState::Failed);
      EXPECT_EQ(world.runtime_leftovers(), std::vector<std::string>{});
      auto again = recover_interrupted_commits(world.cap(), *world.store, {.startup = true});
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, RecoveryReport{});
    }
  }
}

// Opening the runtime directory of a fresh workspace: every create and flush of ".qor-runtime",
// "transactions", "commit.lock" and the workspace root fails in turn. The open reports it with its
// phrase, leaves the workspace's own tree alone, and the next open succeeds.
TEST(CommitIoFault, EveryWriteSyncAndCreateOfTheRuntimeDirectory) {
  auto where_of = [](const std::string& w) {
    return [w](const FaultCall& c) -> std::string {
      const std::string runtime = w + "/.qor-runtime";
      if (c.path == runtime) {
        return c.kind == FaultKind::Create ? "runtime: open QOR runtime directory"
                                           : "runtime: sync QOR runtime directory";
      }
      if (c.path == runtime + "/transactions")
        return "transactions: open QOR transaction directory";
      if (c.path == runtime + "/commit.lock") {
        return c.kind == FaultKind::Create ? "lock: create workspace coordination file"
                                           : "lock: sync workspace coordination file";
      }
      if (c.path == w) return "workspace root: sync workspace root";
      return "";
    };
  };
  auto workspace = [](testing::TempDir& tmp) {
    tmp.write("w/a.txt", "a");
    tmp.mkdir("w/d");
    return tmp / "w";
  };
  std::vector<FaultSite> sites;
  {
    testing::TempDir tmp(scratch_base());
    std::string w = workspace(tmp);
    FaultSeam seam(where_of(w));
    hostfs::ScopedSyscalls installed(seam);
    ASSERT_TRUE(open_runtime_directory(w));
    sites = hostfs::testing::fault_sites(seam.counts());
  }
  EXPECT_EQ(sites.size(), 6u);
  for (const FaultSite& site : sites) {
    for (const FaultMode& mode : kFaultModes) {
      SCOPED_TRACE(site.label() + " " + mode.name());
      testing::TempDir tmp(scratch_base());
      std::string w = workspace(tmp);
      auto before = tree_of(w);
      {
        FaultSeam seam(where_of(w));
        hostfs::ScopedSyscalls installed(seam);
        seam.arm(site, mode);
        auto opened = open_runtime_directory(w);
        ASSERT_TRUE(seam.fired());
        ASSERT_FALSE(opened) << "the failure was reported as success";
        std::string message = opened.error().message();
        EXPECT_NE(message.find(site.phrase()), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with(hostfs::IoError::from_errno(mode.error).display()))
            << message;
      }
      EXPECT_EQ(tree_of(w), before);
      ASSERT_TRUE(open_runtime_directory(w));
      EXPECT_TRUE(std::filesystem::is_regular_file(w + "/.qor-runtime/commit.lock"));
      EXPECT_TRUE(std::filesystem::is_directory(w + "/.qor-runtime/transactions"));
    }
  }
}

}  // namespace
}  // namespace qor::commit
