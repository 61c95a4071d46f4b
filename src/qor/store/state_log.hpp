#pragma once
// The state logs "transactions.qor" and "transactions.alt.qor": the magic "QORST001", then one
// frame per record version (u32le body length, body, BLAKE3 of the body), appended and flushed one
// at a time. Exactly one log is active (named by the control file); compaction rewrites every
// current record into the other log and then switches the control slot to it.
//
// Every routine here runs under the store's advisory lock. Reads and writes are positioned.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "qor/hostfs/hostfs.hpp"
#include "qor/store/control_file.hpp"
#include "qor/store/store_error.hpp"

namespace qor::store {

inline constexpr std::uint64_t kStateLogHeaderSize = 8;
inline constexpr std::uint32_t kMinFrameBody = 66;
inline constexpr std::uint32_t kMaxFrameBody = 147;

// The in-memory image of the active log: the latest record per id, in bytewise id order, and the
// position just after the last frame applied.
struct StoreCache {
  std::map<TransactionId, TransactionRecord> records;
  std::uint64_t offset = kStateLogHeaderSize;
  std::uint64_t generation = 0;
  std::uint8_t index = 0;
};

// "transactions.qor" for index 0, "transactions.alt.qor" for index 1.
const char* state_log_name(std::uint8_t index);

// Opens the log of a control slot for reading and writing. A missing log is created only when
// `create` is set (a control file made in this same open); otherwise it is corruption, since
// recreating it empty would silently drop every record it held.
StoreResult<hostfs::UniqueFd> open_state_log(const hostfs::PinnedDirectory& dir, std::uint8_t index,
                                             bool create);

// Creates, repairs (an interrupted creation) or accepts the log header.
StoreResult<void> check_state_log_header(int log_fd);

// Brings the cache up to the end of the log, reading only frames it has not applied yet.
StoreResult<void> replay_state_log(StoreCache& cache, int log_fd, std::uint64_t max_bytes,
                                   std::uint64_t max_records, std::uint64_t generation,
                                   std::uint8_t index);

// Cuts a torn final frame away at `offset`.
StoreResult<void> repair_torn_state_tail(int log_fd, StoreCache& cache, std::uint64_t offset);

// The current-form body of a record (67, 99, 115 or 147 bytes), and the decoding of a body of
// either form; a decoding failure is the message of the violated rule.
std::vector<std::uint8_t> encode_record_body(const TransactionRecord& record);
std::expected<TransactionRecord, std::string> decode_record_body(
    std::span<const std::uint8_t> body);

// Validates and writes one frame at `offset`; gives the frame's end.
StoreResult<std::uint64_t> write_state_frame(int log_fd, const TransactionRecord& record,
                                             std::uint64_t offset, std::uint64_t max_bytes);

// Writes one frame at the cache offset and flushes the log; on success the cache offset moves to
// the frame's end (the caller puts the record into the cache).
StoreResult<void> append_state_frame_synced(int log_fd, const TransactionRecord& record,
                                            StoreCache& cache, std::uint64_t max_bytes);

// Rewrites the cached records with `record` merged in into the other log, flushes it and the
// directory, and makes it active. On failure the cache and the active log are unchanged.
StoreResult<void> compact_state_log(const hostfs::PinnedDirectory& dir, int lock_fd,
                                    StoreCache& cache, std::uint64_t generation, std::uint8_t index,
                                    const TransactionRecord& record, std::uint64_t max_bytes);

}  // namespace qor::store
