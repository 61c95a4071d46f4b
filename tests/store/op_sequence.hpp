#pragma once
// A fixed sequence of store operations that takes records one step at a time along an approved
// commit, and a check of how much of it a store holds: shared by the crash and the I/O fault
// suites, which both reopen a data directory and compare it with the acknowledged prefix.

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "qor/store/transaction_store.hpp"

namespace qor::store::testing {

using S = TransactionState;

// Operation i works on record i / 6 and takes it one step along an approved commit.
constexpr std::uint64_t kSteps = 6;
constexpr S kStateAfterStep[kSteps] = {S::PendingApproval, S::Approved,   S::Reserved,
                                       S::Revalidating,    S::Committing, S::Committed};

inline TransactionId id_of(std::uint64_t record) {
  return vfs::blake3_digest("crash record " + std::to_string(record));
}

inline ApprovalGrant grant_of(std::uint64_t record) {
  return ApprovalGrant::make(id_of(record), vfs::tagged_digest(vfs::tags::kPrincipal, "ops"), 1,
                             std::uint64_t{1} << 60);
}

// The record after `steps` (1 to 6) operations on it; built once per record.
inline const TransactionRecord& expected_record(std::uint64_t record, std::uint64_t steps) {
  static std::vector<std::array<TransactionRecord, kSteps>> cache;
  while (cache.size() <= record) {
    std::uint64_t n = cache.size();
    std::array<TransactionRecord, kSteps> versions;
    for (std::uint64_t s = 0; s < kSteps; ++s) {
      versions[s] =
          TransactionRecord{id_of(n), vfs::blake3_digest("base"), kStateAfterStep[s],
                            vfs::blake3_digest("artifact " + std::to_string(n)), std::nullopt};
      if (s >= 1) versions[s].approval = grant_of(n);
    }
    cache.push_back(versions);
  }
  return cache[record][steps - 1];
}

// Room for about three compactions over the 24 operations of a scenario.
constexpr std::uint64_t kSmallLog = 8 + 12 * 183;
constexpr std::uint64_t kScenarioOps = 24;

// Runs operation i; its error when it fails.
inline StoreResult<void> apply_step(TransactionStore& store, std::uint64_t i) {
  std::uint64_t record = i / kSteps;
  TransactionId id = expected_record(record, 1).id;
  auto done = [](const auto& r) -> StoreResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  switch (i % kSteps) {
    case 0:
      return done(store.insert(expected_record(record, 1)));
    case 1:
      return done(store.approval_transition(id, grant_of(record)));
    case 2:
      return done(store.reservation_transition(id, 100));
    case 3:
      return done(store.transition(id, S::Reserved, S::Revalidating));
    case 4:
      return done(store.transition(id, S::Revalidating, S::Committing));
    default:
      return done(store.transition(id, S::Committing, S::Committed));
  }
}

inline bool apply(TransactionStore& store, std::uint64_t i) {
  return apply_step(store, i).has_value();
}

// How many operations the store reflects, checking that they form a prefix of the sequence and
// that every record is exactly what those operations made it.
inline std::uint64_t progress_of(const std::map<TransactionId, TransactionRecord>& records) {
  std::uint64_t count = records.size();
  if (count == 0) return 0;
  std::uint64_t done = 0;
  for (std::uint64_t record = 0; record < count; ++record) {
    auto it = records.find(expected_record(record, 1).id);
    if (it == records.end()) throw std::runtime_error("record missing from the prefix");
    std::uint64_t steps = 0;
    for (std::uint64_t s = 1; s <= kSteps; ++s) {
      if (it->second == expected_record(record, s)) steps = s;
    }
    if (steps == 0) throw std::runtime_error("record in a state no prefix gives");
    if (record + 1 < count && steps != kSteps) throw std::runtime_error("unfinished record");
    done += steps;
  }
  return done;
}

}  // namespace qor::store::testing
