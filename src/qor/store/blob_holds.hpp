#pragma once
// What keeps a blob from being reclaimed while something that is not yet (or never will be) a
// durable record still needs it: a run in progress, an artifact on its way to its record, a
// process-local preview.
//
// Each runtime that opens a data directory publishes its holds in "holds/<pid>-<n>", a file of
// 32-byte digests that it keeps locked (LOCK_EX) for as long as it lives; a hold file whose lock
// can be taken belongs to a runtime that is gone, and its holds with it. A new file is of use only
// once it is locked under its name: one that a reclaimer looked at before it was locked is given up
// for a fresh name, never relied on, since that reclaimer removes it. The reclaimer takes the
// exclusive lock on "blobs.lock" and every blob write takes the shared one for the moment between
// publishing its digest and finding or installing the blob, so the reclaimer sees every digest a
// write has acknowledged or is about to acknowledge:
//
//   writer:    LOCK_SH blobs.lock; publish digest; write or verify blob; LOCK_UN
//   reclaimer: LOCK_EX blobs.lock; read live records and every live hold file; unlink the rest
//
// A hold belongs to the thread's current HoldScope (a request, or an artifact until its record is
// in the store), to a preview id (until the preview leaves the map), or, written outside any
// scope, to the runtime itself for its whole life. Released digests are remembered as candidates
// for the next reclamation, with the moment of their release: a pass keeps the most recently
// released of those nothing needs, within the age and byte budget of BlobKeeping, so that the next
// request over the same files finds their contents stored instead of writing them all again.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "qor/hostfs/hostfs.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::store {

inline constexpr std::string_view kBlobLockName = "blobs.lock";
inline constexpr std::string_view kHoldsDirectoryName = "holds";

class BlobHolds;

// How long, and how many bytes of, released blobs of captured workspace content that nothing
// needs stay in the store before a pass removes them (what programs wrote, artifacts and the
// rest go at once, as before): the most recently released first, each for at most `keep_ms` after
// its release, all of them together at most `keep_bytes`. A zero in either removes them at the
// next pass. Only this runtime's own releases are kept so: a pass over every blob of the store
// (start-up, recovery) removes every unneeded blob it did not see released.
struct BlobKeeping {
  std::uint64_t keep_ms = 0;
  std::uint64_t keep_bytes = 0;
};

// A digest released and not needed at the last look: when (milliseconds of the steady clock),
// whether it was written as captured workspace content (the only kind kept), and its size once
// a pass has looked at it.
struct ReleasedBlob {
  std::uint64_t released_ms = 0;
  bool captured = false;
  std::optional<std::uint64_t> size;
};
using ReleasedBlobs = std::map<vfs::Digest, ReleasedBlob>;

// The steady clock in milliseconds, as ReleasedBlob counts it.
std::uint64_t steady_now_ms();

// Holds every blob the thread writes or finds present through a store with holds, from now until
// the scope ends (or its holds are handed to a preview). Scopes nest; the innermost collects.
class HoldScope {
 public:
  HoldScope();
  ~HoldScope();
  HoldScope(const HoldScope&) = delete;
  HoldScope& operator=(const HoldScope&) = delete;

  // The thread's innermost scope, or none.
  static HoldScope* current();
  // Moves the scope's holds to the preview `id`: they stay until release_preview(id).
  void keep_for_preview(const vfs::TransactionId& id);

 private:
  friend class BlobHolds;
  friend class LentHolds;
  HoldScope* outer_;
  std::vector<std::pair<std::shared_ptr<BlobHolds>, vfs::Digest>> held_;
};

// The holds of the thread that made it, lent to helper threads (vfs::HoldLoan): each task runs in
// a scope of its own on its thread, whose holds are collected here instead of released when the
// task ends, and moved to the lender's scope when the loan goes. Without a scope on the lending
// thread its writes are held for the runtime's life, and so are the helpers'.
class LentHolds final : public vfs::HoldLoan {
 public:
  LentHolds() : lender_(HoldScope::current()) {}
  ~LentHolds() override;
  void run(const std::function<void()>& task) override;

 private:
  HoldScope* lender_;
  std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<BlobHolds>, vfs::Digest>> held_;  // guarded by mutex_
};

class BlobHolds : public std::enable_shared_from_this<BlobHolds> {
 public:
  // Creates "blobs.lock" and "holds" beneath the data directory when missing and this runtime's
  // own locked hold file. A failure is an I/O error with its context and path.
  static std::expected<std::shared_ptr<BlobHolds>, hostfs::PathIoError> open(
      const hostfs::PinnedDirectory& data_directory);
  ~BlobHolds();

  // The shared lock of one blob write, with its digest published first. The runtime's writes
  // share one open "blobs.lock": the shared lock is taken by the first write in progress and
  // released by the last, so a reclaimer's exclusive lock waits for exactly the writes it waited
  // for when each write opened and locked the file on its own. A forked process locks a file of
  // its own, since the open file it inherited carries its parent's lock.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();

   private:
    friend class BlobHolds;
    void release();
    const BlobHolds* shared_ = nullptr;  // released through the runtime's shared count
    hostfs::UniqueFd own_;               // or a lock file of its own
  };
  // `captured`: the blob is a base file's captured content, which a pass may keep.
  std::expected<WriteGuard, hostfs::PathIoError> enter_write(const vfs::Digest& digest,
                                                             bool captured = false);

  void release_preview(const vfs::TransactionId& id);

  // The exclusive lock of a reclamation pass.
  std::expected<hostfs::UniqueFd, hostfs::PathIoError> lock_exclusive() const;

  // Every digest held by a live runtime of the data directory (this one included); hold files of
  // runtimes that are gone are removed. Runs under the exclusive lock.
  std::expected<std::set<vfs::Digest>, hostfs::PathIoError> live_holds() const;

  // Digests released since they were last looked at, taken out; the reclaimer gives back those
  // that are still needed or kept (`remember`), to be looked at again next time. A digest
  // released again meanwhile keeps its later release.
  ReleasedBlobs take_candidates();
  void remember(const ReleasedBlobs& still_there);

  // What a pass keeps of the released blobs nothing needs; nothing until set.
  void set_keeping(const BlobKeeping& keeping);
  BlobKeeping keeping() const;

  const hostfs::PinnedDirectory& data_directory() const { return data_; }
  // False in a process forked from the one that opened the holds: the hold file and its lock
  // belong to the parent, so the child neither writes it nor reclaims anything.
  bool owned_by_this_process() const;

 private:
  friend class HoldScope;
  BlobHolds(hostfs::PinnedDirectory data, hostfs::UniqueFd lock, hostfs::PinnedDirectory holds,
            hostfs::UniqueFd own, std::string own_name);

  void hold(const vfs::Digest& digest, bool captured);
  void release(const vfs::Digest& digest);
  void hold_preview(const vfs::TransactionId& id, const vfs::Digest& digest);
  // Rewrites the hold file from the counts; under the shared lock, so a reclaimer never reads
  // it half written. Failures leave more held, never less: the file only ever grows between two
  // rewrites.
  void publish_locked();
  std::expected<hostfs::UniqueFd, hostfs::PathIoError> lock_file(int operation) const;
  std::expected<WriteGuard, hostfs::PathIoError> lock_shared() const;
  void unshare() const;

  hostfs::PinnedDirectory data_;
  hostfs::PinnedDirectory holds_;
  hostfs::UniqueFd own_;
  std::string own_name_;
  pid_t owner_;

  // The shared lock of the writes in progress; guarded by share_mutex_, which is never taken
  // while mutex_ is held.
  mutable std::mutex share_mutex_;
  hostfs::UniqueFd share_fd_;  // "blobs.lock", open for the runtime's life
  mutable std::uint64_t sharers_ = 0;

  mutable std::mutex mutex_;
  std::map<vfs::Digest, std::uint64_t> counts_;  // every held digest, by its number of holders
  std::uint64_t file_entries_ = 0;               // digests in the hold file now
  std::map<vfs::TransactionId, std::vector<vfs::Digest>> previews_;
  ReleasedBlobs candidates_;
  BlobKeeping keeping_;
  // The held digests some write marked as captured content (a subset of counts_' keys).
  std::set<vfs::Digest> captured_;
};

}  // namespace qor::store
