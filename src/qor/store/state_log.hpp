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

// "Frames before `offset` of the active log were written at or before `unix_ms`": what the store
// knows of its records' ages, kept in "transactions.age" (below).
struct AgeMark {
  std::uint64_t offset = 0;
  std::uint64_t unix_ms = 0;
};

// Which terminal records (Committed, Denied, Rejected, Stale, Expired, Failed) a compaction keeps:
// the newest `keep_newest` by their latest frame, and every one that may be younger than
// `keep_younger_ms` (0: none is kept for its age). Records of every other state are always kept.
//
// The content blobs a runtime released and no live transaction needs stay, the most recently
// released first, for `keep_released_blobs_ms` after their release and up to
// `keep_released_blob_bytes` in all (BlobKeeping), so that repeated requests over the same files
// store nothing new; 0 in either removes them at the next reclamation.
struct Retention {
  std::uint64_t keep_newest = 10000;
  std::uint64_t keep_younger_ms = 7ULL * 24 * 3600 * 1000;
  std::uint64_t keep_released_blobs_ms = 10ULL * 60 * 1000;
  std::uint64_t keep_released_blob_bytes = 256ULL << 20;
};

// The in-memory image of the active log: the latest record per id, in bytewise id order, and the
// position just after the last frame applied.
struct StoreCache {
  std::map<TransactionId, TransactionRecord> records;
  // The offset of each record's latest frame: the order in which records were last written.
  std::map<TransactionId, std::uint64_t> positions;
  // The age marks of this generation, in increasing order of both fields.
  std::vector<AgeMark> marks;
  std::uint64_t offset = kStateLogHeaderSize;
  std::uint64_t generation = 0;
  std::uint8_t index = 0;
  // The end of a frame whose flush failed and which could not be cut away at once: its pages may
  // be lost, so it is cut back to `offset` before the next replay (while the log still ends
  // there), never left as a hole before a later, acknowledged frame.
  std::uint64_t unflushed_end = 0;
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
// the frame's end (the caller puts the record into the cache). A failed flush cuts the frame away
// again: the kernel may have dropped its pages, and a frame the next append were placed behind
// would then lie past a hole that makes the log unreadable after a crash.
StoreResult<void> append_state_frame_synced(int log_fd, const TransactionRecord& record,
                                            StoreCache& cache, std::uint64_t max_bytes);

// Rewrites the cached records with `record` (if any) merged in into the other log, oldest frame
// first, flushes it and the directory, and makes it active. With a retention, the terminal records
// it does not keep are left out (never `record` itself) and the age marks are carried over to
// the new log's offsets. On failure the cache and the active log are unchanged.
StoreResult<void> compact_state_log(const hostfs::PinnedDirectory& dir, int lock_fd,
                                    StoreCache& cache, std::uint64_t generation, std::uint8_t index,
                                    const TransactionRecord* record, std::uint64_t max_bytes,
                                    const Retention* retention = nullptr,
                                    std::uint64_t now_unix_ms = 0);

// "transactions.age": "QORAGE01", the u64 generation of the log it describes, then 16-byte marks
// (u64 offset, u64 milliseconds). Never flushed: a mark that is lost, torn or stale only makes
// records look younger, which keeps them. Reading stops at the first entry out of order.
std::vector<AgeMark> read_age_marks(const hostfs::PinnedDirectory& dir, std::uint64_t generation);
void write_age_marks(const hostfs::PinnedDirectory& dir, std::uint64_t generation,
                     const std::vector<AgeMark>& marks);

}  // namespace qor::store
