/*
 * Keeps transaction records durable in a log on disk and in step between threads and processes.
 * open() takes the lock file, settles which log is active and replays it into a cache that copies
 * of the store share. Lookups, inserts and transitions then pack their decision into a step, and
 * run_step() takes the mutex and the file lock, catches the cache up with the log, runs the step
 * and makes the record it asks for durable. Steps only decide: they see the records as const, and
 * the writing, compaction and order of errors stay in run_step().
 */
#include "qor/store/transaction_store.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>

#include "qor/hostfs/hostfs.hpp"
#include "qor/store/control_file.hpp"
#include "qor/store/state_log.hpp"
#include "qor/try.hpp"

namespace qor::store {

// Copies of a TransactionStore point to one of these, so they share one mutex, one cache and one
// lock descriptor. It is also why the const run_step() can update the cache.
struct TransactionStore::Shared {
  Shared(StoreCache cache, hostfs::UniqueFd lock, hostfs::PinnedDirectory directory,
         std::uint64_t max_log_bytes, std::uint64_t max_records, std::optional<Retention> retention)
      : cache(std::move(cache)),
        lock(std::move(lock)),
        directory(std::move(directory)),
        max_log_bytes(max_log_bytes),
        max_records(max_records),
        retention(retention) {}

  std::mutex mutex;
  bool poisoned = false;  // an earlier holder of the mutex ended abnormally
  StoreCache cache;
  // The lock file doubles as the control file: read_state_control() reads the active log's
  // generation and index through this same descriptor.
  hostfs::UniqueFd lock;
  hostfs::PinnedDirectory directory;
  std::uint64_t max_log_bytes;
  std::uint64_t max_records;
  std::optional<Retention> retention;
  // The log's end after this store's last compaction (0 before the first).
  std::uint64_t compacted_end = 0;
};

namespace {

constexpr const char* kLockFileName = "transactions.lock";

StoreResult<void> lock_file(int fd) {
  QOR_TRY_MAP(hostfs::lock_advisory(fd, LOCK_EX), StoreError::io, "acquire lock");
  return {};
}

// Releases the advisory lock when it goes out of scope; a failure to release is ignored, since
// closing the descriptor would release it anyway.
class FileLockGuard {
 public:
  explicit FileLockGuard(int fd) : fd_(fd) {}
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  ~FileLockGuard() { hostfs::unlock_advisory(fd_); }

 private:
  int fd_;
};

// Marks the store's mutex poisoned when the scope is left by an exception.
class PoisonOnUnwind {
 public:
  // Remembers how many exceptions are in flight now, so a guard made while another exception
  // unwinds does not poison the store when its own scope ends normally. Errors returned as
  // std::unexpected are no exceptions and leave the flag alone.
  explicit PoisonOnUnwind(bool& poisoned)
      : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }

 private:
  bool& poisoned_;
  int exceptions_;
};

StoreResult<void> sync_data_directory(const hostfs::PinnedDirectory& dir) {
  QOR_TRY_MAP(hostfs::sync_directory(dir.handle()), StoreError::io, "sync data directory");
  return {};
}

StoreResult<void> open_and_check_log(const hostfs::PinnedDirectory& dir, std::uint8_t index,
                                     bool create, hostfs::UniqueFd& log) {
  auto fd = QOR_TRY(open_state_log(dir, index, create));
  log = std::move(fd);
  return check_state_log_header(log.get());
}

StoreStepOutcome fail(StoreError error) {
  StoreStepOutcome out;
  out.error = std::move(error);
  return out;
}

StoreStepOutcome write(TransactionRecord record) {
  StoreStepOutcome out;
  out.value = record;
  out.write = std::move(record);
  return out;
}

using Records = std::map<TransactionId, TransactionRecord>;

std::uint64_t now_unix_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The log size past which a store with a retention compacts: four times the frames of the
// terminal records it keeps by count, and twice what the last compaction left (so that a log of
// records it must all keep is rewritten only each time it doubled), at least 64 KiB.
std::uint64_t compaction_threshold(const Retention& retention, std::uint64_t compacted_end) {
  constexpr std::uint64_t kFloor = 64 * 1024;
  constexpr std::uint64_t kFrameMax = 4 + kMaxFrameBody + 32;
  const std::uint64_t kept = retention.keep_newest > (std::uint64_t{1} << 40)
                                 ? std::uint64_t{1} << 50
                                 : 4 * kFrameMax * retention.keep_newest;
  // With keep_newest 0 and no compaction yet this gives 65536; after a compaction that left 100000
  // bytes it gives 200000.
  return std::max({kFloor, kept, 2 * compacted_end});
}

}  // namespace

// Marks, about once an hour, that every frame before the log's end was written by now, so that
// a later compaction can tell old records from young ones.
void TransactionStore::note_age(Shared& s, int /*log*/, std::uint64_t now) {
  constexpr std::uint64_t kMarkInterval = 3600 * 1000;
  // The caller must have a retention, as it is dereferenced here. Without an age rule, or with a
  // log that holds only its header, there is nothing to mark.
  if (s.retention->keep_younger_ms == 0 || s.cache.offset <= kStateLogHeaderSize) return;
  // A new mark needs both an hour since the last one and growth of the log: after a mark at
  // 10000000 ms the next comes at 13600000 ms at the earliest. A clock that went back adds none,
  // so added marks keep rising times.
  if (!s.cache.marks.empty() && (now < s.cache.marks.back().unix_ms + kMarkInterval ||
                                 s.cache.marks.back().offset >= s.cache.offset)) {
    return;
  }
  s.cache.marks.push_back({s.cache.offset, now});
  write_age_marks(s.directory, s.cache.generation, s.cache.marks);
}

StoreResult<TransactionStore> TransactionStore::open(const hostfs::PinnedDirectory& data_directory,
                                                     std::uint64_t max_log_bytes,
                                                     std::uint64_t max_records,
                                                     std::optional<Retention> retention) {
  if (max_log_bytes < kStateLogHeaderSize) {
    return std::unexpected(StoreError::log_bytes_exceeded(kStateLogHeaderSize, max_log_bytes));
  }
  if (max_records == 0) return std::unexpected(StoreError::record_count_exceeded(1, 0));
  auto lock = QOR_TRY_MAP(hostfs::open_stable_file(data_directory.handle(), kLockFileName,
                                                   hostfs::OpenOptions::read_write_create()),
                          StoreError::io, "open lock file");
  QOR_TRY(lock_file(lock.get()));
  StoreCache cache;
  {
    // Covers the preparation and the first replay. The block ends before the descriptor moves into
    // Shared, so an open store holds no file lock between calls.
    FileLockGuard unlock(lock.get());
    // A control file made in this open names "transactions.qor": that log (with its header) is
    // made durable first, so that a control file never points at a log that was never created.
    auto prepared = prepare_state_control(lock.get(), [&]() -> StoreResult<void> {
      hostfs::UniqueFd log;
      QOR_TRY(open_and_check_log(data_directory, 0, true, log));
      return sync_data_directory(data_directory);
    });
    const PreparedControl control = QOR_TRY(std::move(prepared));
    hostfs::UniqueFd log;
    QOR_TRY(open_and_check_log(data_directory, control.slot.index, control.reset, log));
    cache.generation = control.slot.generation;
    cache.index = control.slot.index;
    QOR_TRY(replay_state_log(cache, log.get(), max_log_bytes, max_records, control.slot.generation,
                             control.slot.index));
    // The log descriptor is not kept: another process may switch to the other log, so each step
    // opens the one the control names.
    log.reset();
    if (retention) cache.marks = read_age_marks(data_directory, cache.generation);
    QOR_TRY(sync_data_directory(data_directory));
  }
  auto shared = std::make_shared<Shared>(std::move(cache), std::move(lock), data_directory,
                                         max_log_bytes, max_records, retention);
  return TransactionStore(std::move(shared));
}

StoreResult<TransactionRecord> TransactionStore::run_step(const Step& step) const {
  Shared& s = *shared_;
  std::unique_lock guard(s.mutex);
  if (s.poisoned) return std::unexpected(StoreError::lock_poisoned());
  // Declared after the mutex guard and so destroyed before it: the flag is set while the mutex is
  // still held. The file lock guard, declared after both, releases before both.
  PoisonOnUnwind poison(s.poisoned);
  QOR_TRY(lock_file(s.lock.get()));
  FileLockGuard unlock(s.lock.get());

  auto slot = QOR_TRY(read_state_control(s.lock.get()));
  hostfs::UniqueFd log;
  QOR_TRY(open_and_check_log(s.directory, slot.index, false, log));
  // Compared before the replay, which is handed the cache to update. A difference means the cache
  // was last brought up to date from another log than the one now active.
  const bool switched = s.cache.generation != slot.generation || s.cache.index != slot.index;
  QOR_TRY(replay_state_log(s.cache, log.get(), s.max_log_bytes, s.max_records, slot.generation,
                           slot.index));
  // Age marks belong to one generation, so those of the former log say nothing about offsets in
  // this one.
  if (switched && s.retention) s.cache.marks = read_age_marks(s.directory, slot.generation);

  // The step runs under both locks, so what it checks still holds when its record is written. It
  // must not call this store again, because std::mutex is not recursive.
  StoreStepOutcome outcome = step(s.cache.records);
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  if (outcome.write) {
    const TransactionRecord& record = *outcome.write;
    const Retention* retention = s.retention ? &*s.retention : nullptr;
    const std::uint64_t now = retention != nullptr ? now_unix_ms() : 0;
    auto compact = [&](const TransactionRecord* with) -> StoreResult<void> {
      QOR_TRY(compact_state_log(s.directory, s.lock.get(), s.cache, s.cache.generation,
                                s.cache.index, with, s.max_log_bytes, retention, now));
      s.compacted_end = s.cache.offset;
      return {};
    };
    // Only a new id can pass the maximum: with 3 records of 3, a fourth id is stopped here while
    // an update of a stored one goes on.
    if (!s.cache.records.contains(record.id) && s.cache.records.size() >= s.max_records) {
      // Dropping what the retention lets go may make room.
      if (retention == nullptr) {
        return std::unexpected(
            StoreError::record_count_exceeded(s.cache.records.size() + 1, s.max_records));
      }
      QOR_TRY(compact(nullptr));
      // The record goes to the log the compaction made active.
      QOR_TRY(open_and_check_log(s.directory, s.cache.index, false, log));
      if (s.cache.records.size() >= s.max_records) {
        return std::unexpected(
            StoreError::record_count_exceeded(s.cache.records.size() + 1, s.max_records));
      }
    }
    // Marked before the append, so the mark's offset does not cover the record about to be
    // written.
    if (retention != nullptr) note_age(s, log.get(), now);
    auto appended = append_state_frame_synced(log.get(), record, s.cache, s.max_log_bytes);
    if (appended) {
      s.cache.records.insert_or_assign(record.id, record);
      if (retention != nullptr &&
          s.cache.offset > compaction_threshold(*retention, s.compacted_end)) {
        // The record is durable already: a failed compaction leaves it in the active log.
        (void)compact(nullptr);
      }
    } else if (appended.error().kind == StoreError::Kind::LogBytesExceeded) {
      // The full log cannot take the record, so the compaction carries it into the other log. Here
      // a failure is returned, because no append made the record durable.
      QOR_TRY(compact(&record));
    } else {
      return std::unexpected(appended.error());
    }
  }
  // Comes after the write, so the caller gets this error although the record has changed; an
  // earlier write failure takes its place.
  if (outcome.deferred) return std::unexpected(std::move(*outcome.deferred));
  return std::move(outcome.value);
}

StoreResult<TransactionRecord> TransactionStore::get(const TransactionId& id) const {
  return run_step([&](const Records& records) {
    auto it = records.find(id);
    if (it == records.end()) return fail(StoreError::no_such(id));
    StoreStepOutcome out;
    out.value = it->second;
    return out;
  });
}

// The record is validated before any lock is taken, with offset 0 since it has no place in a log
// yet. An id already stored is refused, even when the record is identical.
StoreResult<void> TransactionStore::insert(const TransactionRecord& record) {
  QOR_TRY_MAP(validate_transaction_record(record), StoreError::corrupt, 0);
  auto r = run_step([&](const Records& records) {
    if (records.contains(record.id)) return fail(StoreError::duplicate(record.id));
    return write(record);
  });
  QOR_TRY(std::move(r));
  return {};
}

// Works as a compare-and-set: of two callers that move a transaction out of the same state, the
// second finds the new state and gets StateConflict. The expected state is checked before the
// transition rule, and the other fields are carried over.
StoreResult<TransactionRecord> TransactionStore::transition(const TransactionId& id,
                                                            TransactionState expected,
                                                            TransactionState next) {
  return run_step([&](const Records& records) {
    auto it = records.find(id);
    if (it == records.end()) return fail(StoreError::no_such(id));
    TransactionState current = it->second.state;
    if (current != expected) return fail(StoreError::state_conflict(id, expected, current));
    if (!is_valid_transition(current, next)) {
      return fail(StoreError::invalid_transition(current, next));
    }
    TransactionRecord updated = it->second;
    updated.state = next;
    return write(std::move(updated));
  });
}

StoreResult<TransactionRecord> TransactionStore::approval_transition(const TransactionId& id,
                                                                     const ApprovalGrant& grant) {
  return run_step([&](const Records& records) {
    auto it = records.find(id);
    if (it == records.end()) return fail(StoreError::no_such(id));
    if (it->second.state != TransactionState::PendingApproval) {
      return fail(
          StoreError::state_conflict(id, TransactionState::PendingApproval, it->second.state));
    }
    TransactionRecord updated = it->second;
    updated.state = TransactionState::Approved;
    updated.approval = grant;
    return write(std::move(updated));
  });
}

StoreResult<TransactionStore::Reservation> TransactionStore::reservation_transition(
    const TransactionId& id, std::uint64_t now_unix_ms) {
  auto r = run_step([&](const Records& records) {
    auto it = records.find(id);
    if (it == records.end()) return fail(StoreError::no_such(id));
    TransactionRecord updated = it->second;
    switch (updated.state) {
      case TransactionState::AutoApproved:
        updated.state = TransactionState::Reserved;
        return write(std::move(updated));
      case TransactionState::Approved: {
        if (!updated.approval) return fail(StoreError::missing_grant(id));
        std::uint64_t expires = updated.approval->expires_at_unix_ms;
        // The expiry moment itself counts as expired: with an expiry of 1000, a call at 999
        // reserves and one at 1000 does not.
        if (now_unix_ms >= expires) {
          updated.state = TransactionState::Expired;
          StoreStepOutcome out = write(std::move(updated));
          // Set as the outcome's error instead, it would leave the Expired state unwritten, since
          // run_step() writes nothing when error is set.
          out.deferred = StoreError::approval_expired(id, expires, now_unix_ms);
          return out;
        }
        updated.state = TransactionState::Reserved;
        return write(std::move(updated));
      }
      // Reserved lands here as well, so a second reservation of one transaction fails.
      default:
        return fail(StoreError::not_reservable(id, updated.state));
    }
  });
  const TransactionRecord reserved = QOR_TRY(std::move(r));
  return Reservation{reserved.id, reserved.base_snapshot};
}

}  // namespace qor::store
