#pragma once
// The durable record of every decided transaction. Each operation is one complete cycle: the
// process mutex, then the exclusive advisory lock on "transactions.lock", then the active log is
// replayed from where this store last stopped (so the call sees every record any process has made
// durable), the operation's step runs on the records, and a changed record is appended and
// flushed (or, when the log would grow past its maximum, compacted into the other log) before the
// locks are released.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "qor/hostfs/hostfs.hpp"
#include "qor/store/state.hpp"
#include "qor/store/state_log.hpp"
#include "qor/store/store_error.hpp"

namespace qor::store {

// What one store step decided, given the records.
struct StoreStepOutcome {
  std::optional<StoreError> error;         // the step failed; nothing is written
  std::optional<TransactionRecord> write;  // the record to make durable
  TransactionRecord value;                 // the record handed back to the caller
  std::optional<StoreError> deferred;      // reported once `write` is durable
};

class TransactionStore {
 public:
  static constexpr std::uint64_t kDefaultMaxLogBytes = 268435456;
  static constexpr std::uint64_t kDefaultMaxRecords = 1000000;

  // With a retention, terminal records past it are dropped whenever the log is compacted, and
  // the log is compacted once it holds four times the frames its records need (at least 64 KiB),
  // or when a new transaction would pass the record maximum.
  static StoreResult<TransactionStore> open(const hostfs::PinnedDirectory& data_directory,
                                            std::uint64_t max_log_bytes = kDefaultMaxLogBytes,
                                            std::uint64_t max_records = kDefaultMaxRecords,
                                            std::optional<Retention> retention = std::nullopt);

  StoreResult<TransactionRecord> get(const TransactionId& id) const;
  // Stores a new transaction's first record, in whatever state it has.
  StoreResult<void> insert(const TransactionRecord& record);
  StoreResult<TransactionRecord> transition(const TransactionId& id, TransactionState expected,
                                            TransactionState next);
  // PendingApproval to Approved with the grant.
  StoreResult<TransactionRecord> approval_transition(const TransactionId& id,
                                                     const ApprovalGrant& grant);
  struct Reservation {
    TransactionId id;
    Digest base_snapshot;
  };
  // AutoApproved, or Approved before its grant expires, to Reserved; an expired grant moves the
  // transaction to Expired durably and then fails with ApprovalExpired.
  StoreResult<Reservation> reservation_transition(const TransactionId& id,
                                                  std::uint64_t now_unix_ms);

  using Step = std::function<StoreStepOutcome(const std::map<TransactionId, TransactionRecord>&)>;
  // Runs any step through the cycle; gives the step's value.
  StoreResult<TransactionRecord> run_step(const Step& step) const;

 private:
  struct Shared;
  static void note_age(Shared& s, int log, std::uint64_t now);
  explicit TransactionStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qor::store
