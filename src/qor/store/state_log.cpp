/*
 * Keeps transaction records in an append-only log of checksummed frames and mirrors the latest
 * version of each in a StoreCache. Replay applies the frames past cache.offset, and an append
 * writes at that same offset, so replay has to come first or the new frame would overwrite frames
 * not yet applied. A final frame cut short is truncated away, while a complete frame that fails a
 * check is reported as corruption. Compaction fills the inactive log, makes it durable, advances
 * the control file and only then changes the cache. Age marks give upper bounds on write times,
 * which decide which terminal records may be dropped.
 */
#include "qor/store/state_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "qor/fault.hpp"
#include "qor/hostfs/hostfs.hpp"
#include "qor/try.hpp"

namespace qor::store {
namespace {

constexpr char kMagic[8] = {'Q', 'O', 'R', 'S', 'T', '0', '0', '1'};
// Four bytes of length before the body and 32 of checksum after it, so a 67-byte body takes 103
// bytes in the log.
constexpr std::uint64_t kFrameOverhead = 4 + 32;
// Compaction writes its frames in pieces of about this size.
constexpr std::size_t kCompactionChunk = 1 << 20;

// A sum too large for 64 bits becomes the maximum instead of wrapping to a small number that would
// pass a limit check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Shifting byte by byte fixes the order as little-endian whatever the host's own order is; get_u64
// is the inverse.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

void put_digest(std::vector<std::uint8_t>& out, const Digest& d) {
  out.insert(out.end(), d.bytes().begin(), d.bytes().end());
}

Digest get_digest(const std::uint8_t* p) {
  return Digest::from_span(std::span<const std::uint8_t, 32>(p, 32));
}

StoreResult<void> flush(int fd, const char* context) {
  QOR_TRY_MAP(hostfs::full_flush(fd), StoreError::io, context);
  return {};
}

StoreResult<std::uint64_t> log_length(int fd) {
  auto st = QOR_TRY_MAP(hostfs::stat_fd(fd), StoreError::io, "inspect state log");
  return static_cast<std::uint64_t>(st.st_size);
}

StoreResult<void> write_header(int fd, const char* write_context, const char* sync_context) {
  QOR_TRY_MAP(hostfs::write_at(fd, kMagic, 8, 0), StoreError::io, write_context);
  QOR_FAULT_POINT(LogHeaderWritten);
  // The header is flushed before the caller can append, so no frame is acknowledged behind a
  // header that a crash could still lose.
  QOR_TRY(flush(fd, sync_context));
  QOR_FAULT_POINT(LogHeaderSynced);
  return {};
}

// Appends one frame of `record`, to be placed at `offset`, to `out`; validates the record and
// the size limit first. Gives the frame's end.
StoreResult<std::uint64_t> build_frame(const TransactionRecord& record, std::uint64_t offset,
                                       std::uint64_t max_bytes, std::vector<std::uint8_t>& out) {
  QOR_TRY_MAP(validate_transaction_record(record), StoreError::corrupt, offset);
  std::vector<std::uint8_t> body = encode_record_body(record);
  // With offset 8 and a 67-byte body the end is 8 + 36 + 67 = 111. Both checks come before the
  // first push_back, so a refused record leaves `out` as it was.
  std::uint64_t end = saturating_add(offset, kFrameOverhead + body.size());
  if (end > max_bytes) return std::unexpected(StoreError::log_bytes_exceeded(end, max_bytes));
  auto length = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  // The checksum covers the body but not the length prefix; replay checks the prefix by its range
  // and by whether the checksum then matches.
  put_digest(out, vfs::blake3_digest(body));
  return end;
}

// The id, base snapshot and state shared by both body forms.
std::expected<TransactionRecord, std::string> decode_head(std::span<const std::uint8_t> body,
                                                          const char* unknown_tag) {
  TransactionRecord record;
  // The layout is id at 0, base snapshot at 32, state tag at 64. Sizes are not checked here:
  // decode_record_body admits no body shorter than 66 bytes.
  record.id = get_digest(body.data());
  record.base_snapshot = get_digest(body.data() + 32);
  auto state = decode_state_tag(body[64]);
  if (!state) return std::unexpected(unknown_tag);
  record.state = *state;
  return record;
}

// The grant fields (principal, issued, expires) at `p`; the instants must be ordered.
std::expected<void, std::string> decode_grant(TransactionRecord& record, const std::uint8_t* p,
                                              const char* bad_window) {
  std::uint64_t issued = get_u64(p + 32);
  std::uint64_t expires = get_u64(p + 40);
  if (issued >= expires) return std::unexpected(bad_window);
  // The grant's digest is not stored but computed again from the fields, which is why decode_head
  // must have set record.id before this runs.
  record.approval = ApprovalGrant::make(record.id, get_digest(p), issued, expires);
  return {};
}

std::expected<TransactionRecord, std::string> finish(TransactionRecord record) {
  QOR_TRY(validate_transaction_record(record));
  return record;
}

std::expected<TransactionRecord, std::string> decode_legacy(std::span<const std::uint8_t> body) {
  auto record = decode_head(body, "unknown legacy transaction state tag");
  if (!record) return record;
  // The head takes 65 bytes and the flag one, so a body without a grant has 66; principal (32) and
  // two instants (8 each) bring it to 114. Flag and size must agree, so flag 0 in a 114-byte body
  // is refused. This form has no artifact field.
  std::uint8_t flag = body[65];
  if (flag == 1) {
    if (body.size() != 114) return std::unexpected("invalid legacy approval encoding");
    QOR_TRY(decode_grant(*record, body.data() + 66, "invalid legacy approval window"));
  } else if (flag != 0 || body.size() != 66) {
    return std::unexpected("invalid legacy approval encoding");
  }
  return finish(std::move(*record));
}

std::expected<TransactionRecord, std::string> decode_current(std::span<const std::uint8_t> body) {
  std::size_t length = body.size();
  auto record = decode_head(body, "unknown transaction state tag");
  if (!record) return record;
  // Position of the approval flag, which moves with the optional artifact: 66 without one, 98 with
  // one. The grant's 48 bytes follow the flag, giving total sizes of 67 and 99 without a grant and
  // 115 and 147 with one.
  std::size_t a;
  if (body[65] == 1) {
    if (length < 98) return std::unexpected("truncated persisted artifact identity");
    record->artifact = get_digest(body.data() + 66);
    a = 98;
  } else if (body[65] == 0) {
    a = 66;
  } else {
    return std::unexpected("invalid persisted artifact encoding");
  }
  if (length <= a) return std::unexpected("missing persisted approval encoding");
  if (body[a] == 1) {
    if (length != a + 49) return std::unexpected("invalid persisted approval encoding");
    QOR_TRY(decode_grant(*record, body.data() + a + 1, "invalid persisted approval window"));
  } else if (body[a] != 0 || length != a + 1) {
    return std::unexpected("invalid persisted approval encoding");
  }
  return finish(std::move(*record));
}

// Reads the frames of a log through one buffer, so that replaying a long log takes one system
// call per 64 KiB instead of two per frame. Positions are explicit; the descriptor's offset is
// never used.
class FrameReader {
 public:
  // The lower bound of 183 bytes holds the largest possible frame even when less of the log
  // remains; the upper bound caps the buffer at 64 KiB. With 500 bytes left to replay, the buffer
  // gets 500.
  FrameReader(int fd, std::uint64_t remaining)
      : fd_(fd),
        buffer_(static_cast<std::size_t>(
            std::clamp<std::uint64_t>(remaining, 4 + kMaxFrameBody + 32, kReadAhead))) {}

  // Copies up to `size` bytes at `offset`; fewer only at the end of the file.
  hostfs::IoResult<std::size_t> read(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    // A request that is not wholly in the buffer refills it from `offset` on, so a frame
    // straddling the buffer's end is read again from the requested position and not pieced
    // together. `size` must not exceed the buffer's size, or a short count would no longer mean
    // the end of the file.
    if (offset < start_ || offset + size > start_ + filled_) {
      auto n = QOR_TRY(hostfs::read_at(fd_, buffer_.data(), buffer_.size(), offset));
      start_ = offset;
      filled_ = n;
    }
    // `have` drops below `size` only when the refill itself came back short, and it is 0 when
    // nothing lies at `offset`.
    std::size_t have = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, start_ + filled_ > offset ? start_ + filled_ - offset : 0));
    std::memcpy(out, buffer_.data() + (offset - start_), have);
    return have;
  }

 private:
  static constexpr std::uint64_t kReadAhead = 65536;
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

const char* state_log_name(std::uint8_t index) {
  return index == 0 ? "transactions.qor" : "transactions.alt.qor";
}

StoreResult<hostfs::UniqueFd> open_state_log(const hostfs::PinnedDirectory& dir, std::uint8_t index,
                                             bool create) {
  // A bad index is a programming error and throws, unlike the file failures below, which are
  // returned.
  if (index > 1) throw InternalFault("state-control slot index out of range");
  hostfs::OpenOptions options{.read = true, .write = true, .create = create};
  auto fd = hostfs::open_stable_file(dir.handle(), state_log_name(index), options);
  if (!fd) {
    if (!create && fd.error().os_error == ENOENT) {
      return std::unexpected(StoreError::corrupt(0, "active state log is missing"));
    }
    return std::unexpected(StoreError::io("open state log", fd.error()));
  }
  return std::move(*fd);
}

StoreResult<void> check_state_log_header(int log_fd) {
  auto length = QOR_TRY(log_length(log_fd));
  if (length == 0) return write_header(log_fd, "write state header", "sync state header");
  // Between 1 and 7 bytes can be left by an interrupted header write. Only a true prefix of the
  // magic is repaired: a file holding just "QOR" is emptied and written anew, while other bytes
  // are reported as corruption and left untouched.
  if (length < 8) {
    char head[8] = {};
    auto n = QOR_TRY_MAP(hostfs::read_at(log_fd, head, static_cast<std::size_t>(length), 0),
                         StoreError::io, "read partial state header");
    if (n != length || std::memcmp(head, kMagic, n) != 0) {
      return std::unexpected(StoreError::corrupt(0, "invalid state-log header"));
    }
    QOR_TRY_MAP(hostfs::syscalls().truncate(log_fd, 0), StoreError::io,
                "repair partial state header");
    return write_header(log_fd, "write repaired state header", "sync repaired state header");
  }
  char magic[8];
  auto n = QOR_TRY_MAP(hostfs::read_at(log_fd, magic, 8, 0), StoreError::io, "read state header");
  // The length was at least 8 a moment ago, so a short read counts as an I/O failure and not as a
  // corrupt header.
  if (n != 8)
    return std::unexpected(StoreError::io("read state header", hostfs::IoError::unexpected_eof()));
  if (std::memcmp(magic, kMagic, 8) != 0) {
    return std::unexpected(StoreError::corrupt(0, "invalid state-log header"));
  }
  return {};
}

std::vector<std::uint8_t> encode_record_body(const TransactionRecord& record) {
  std::vector<std::uint8_t> body;
  body.reserve(kMaxFrameBody);
  put_digest(body, record.id);
  put_digest(body, record.base_snapshot);
  // A flag byte of 0 or 1 precedes each optional part, so the decoder can tell an artifact from a
  // grant. The grant's digest and its transaction id are left out, since decode_grant restores
  // both from the other fields.
  body.push_back(encode_state_tag(record.state));
  body.push_back(record.artifact ? 1 : 0);
  if (record.artifact) put_digest(body, *record.artifact);
  body.push_back(record.approval ? 1 : 0);
  if (record.approval) {
    put_digest(body, record.approval->principal);
    put_u64(body, record.approval->issued_at_unix_ms);
    put_u64(body, record.approval->expires_at_unix_ms);
  }
  return body;
}

std::expected<TransactionRecord, std::string> decode_record_body(
    std::span<const std::uint8_t> body) {
  // The size alone picks the form, as the two sets of sizes do not overlap. A size such as 80
  // passes replay's range check of 66 to 147 but is refused here.
  switch (body.size()) {
    case 66:
    case 114:
      return decode_legacy(body);
    case 67:
    case 99:
    case 115:
    case 147:
      return decode_current(body);
    default:
      return std::unexpected("invalid transaction-record size");
  }
}

StoreResult<void> repair_torn_state_tail(int log_fd, StoreCache& cache, std::uint64_t offset) {
  QOR_TRY_MAP(hostfs::syscalls().truncate(log_fd, offset), StoreError::io,
              "truncate torn state tail");
  QOR_FAULT_POINT(LogTailTruncated);
  QOR_TRY(flush(log_fd, "sync repaired state tail"));
  // Moved only after the cut is durable; if the truncation or the flush fails, the cache keeps its
  // old position.
  cache.offset = offset;
  return {};
}

StoreResult<void> replay_state_log(StoreCache& cache, int log_fd, std::uint64_t max_bytes,
                                   std::uint64_t max_records, std::uint64_t generation,
                                   std::uint8_t index) {
  // Another generation or slot means that the cache mirrors a different log, so everything is
  // dropped and replay starts right behind the header. Otherwise only the frames added since the
  // last call are read.
  if (cache.generation != generation || cache.index != index) {
    cache.records.clear();
    cache.offset = kStateLogHeaderSize;
    cache.generation = generation;
    cache.index = index;
    cache.unflushed_end = 0;
    cache.positions.clear();
    cache.marks.clear();
  }
  auto length = QOR_TRY(log_length(log_fd));
  if (cache.unflushed_end != 0) {
    // A frame of ours whose flush failed is still the log's tail: cut it before anything is read
    // or appended. Once another store has appended behind it, it is theirs to keep.
    if (length == cache.unflushed_end) {
      QOR_TRY(repair_torn_state_tail(log_fd, cache, cache.offset));
      length = cache.offset;
    }
    // Cleared also when the log no longer ends there; the frame in question is then read below and
    // checked like the others.
    cache.unflushed_end = 0;
  }
  if (length > max_bytes) return std::unexpected(StoreError::log_bytes_exceeded(length, max_bytes));
  // A log shorter than what was already applied has lost frames the cache still holds, so it is
  // refused rather than replayed from a wrong position.
  if (cache.offset > length || cache.offset < kStateLogHeaderSize) {
    return std::unexpected(StoreError::corrupt(cache.offset, "state log moved backwards"));
  }
  if (cache.offset == length) return {};
  FrameReader reader(log_fd, length - cache.offset);
  std::uint8_t frame[4 + kMaxFrameBody + 32];
  while (cache.offset < length) {
    std::uint64_t at = cache.offset;
    auto n = QOR_TRY_MAP(reader.read(at, frame, 4), StoreError::io, "read state frame");
    // The file ends inside the length prefix, so the last append did not finish. Cutting back to
    // the frame's start counts as success, and the frames applied before it stay in the cache.
    if (n < 4) return repair_torn_state_tail(log_fd, cache, at);
    std::uint32_t body_length = 0;
    for (int i = 0; i < 4; ++i) body_length |= std::uint32_t{frame[i]} << (8 * i);
    // All four length bytes are present, so a value out of range is corruption and not a torn
    // write. The check also keeps the next read within `frame`.
    if (body_length < kMinFrameBody || body_length > kMaxFrameBody) {
      return std::unexpected(StoreError::corrupt(at, "invalid state-frame length"));
    }
    std::size_t rest = body_length + 32;
    n = QOR_TRY_MAP(reader.read(at + 4, frame + 4, rest), StoreError::io, "read state frame");
    // For example, a frame at 200 with a 67-byte body should end at 303; if the log ends at 300,
    // only 96 of the remaining 99 bytes arrive and the log is cut back to 200.
    if (n < rest) return repair_torn_state_tail(log_fd, cache, at);
    std::span<const std::uint8_t> body(frame + 4, body_length);
    Digest sum = vfs::blake3_digest(body);
    // A complete frame with a wrong checksum is never cut away, not even at the tail, because it
    // may be an acknowledged record that was damaged later.
    if (std::memcmp(sum.bytes().data(), frame + 4 + body_length, 32) != 0) {
      return std::unexpected(StoreError::corrupt(at, "state-frame checksum mismatch"));
    }
    auto record = QOR_TRY_MAP(decode_record_body(body), StoreError::corrupt, at);
    auto existing = cache.records.find(record.id);
    if (existing != cache.records.end()) {
      // Checked before the old version is replaced. On failure the cache keeps the earlier record
      // and its offset stays at this frame, so the next replay of this log meets the same error.
      QOR_TRY_MAP(check_record_succession(existing->second, record), StoreError::corrupt, at);
      existing->second = std::move(record);
      cache.positions[existing->first] = at;
    } else {
      // The limit counts distinct ids, so a new version of a known transaction is accepted even
      // when the cache is full.
      if (cache.records.size() >= max_records) {
        return std::unexpected(StoreError::record_count_exceeded(
            saturating_add(cache.records.size(), 1), max_records));
      }
      cache.positions[record.id] = at;
      cache.records.emplace(record.id, std::move(record));
    }
    // Advanced only once the frame is applied, so an early return leaves the cache consistent up
    // to the previous frame.
    cache.offset = at + 4 + rest;
  }
  return {};
}

StoreResult<std::uint64_t> write_state_frame(int log_fd, const TransactionRecord& record,
                                             std::uint64_t offset, std::uint64_t max_bytes) {
  // Neither flushes nor touches the cache: until the caller flushes, the frame may be lost in a
  // crash.
  std::vector<std::uint8_t> frame;
  auto end = build_frame(record, offset, max_bytes, frame);
  if (!end) return end;
  QOR_TRY_MAP(hostfs::write_at(log_fd, frame.data(), frame.size(), offset), StoreError::io,
              "append state frame");
  return end;
}

StoreResult<void> append_state_frame_synced(int log_fd, const TransactionRecord& record,
                                            StoreCache& cache, std::uint64_t max_bytes) {
  auto end = QOR_TRY(write_state_frame(log_fd, record, cache.offset, max_bytes));
  QOR_FAULT_POINT(LogFrameWritten);
  if (auto synced = flush(log_fd, "sync state frame"); !synced) {
    // Back to the last durable end; the failure is reported either way. If even the cut fails,
    // the next call makes it before it reads or appends anything.
    bool cut = hostfs::syscalls().truncate(log_fd, cache.offset) && hostfs::full_flush(log_fd);
    // The cut counts only if the truncation was flushed as well. Otherwise the end is remembered
    // while cache.offset still marks the frame's start, the two values replay_state_log needs to
    // remove the frame.
    cache.unflushed_end = cut ? 0 : end;
    return synced;
  }
  QOR_FAULT_POINT(LogFrameSynced);
  // Takes the frame's start, so it must precede the move of cache.offset to the frame's end.
  cache.positions[record.id] = cache.offset;
  cache.offset = end;
  return {};
}

namespace {

// The latest time at which the frame at `position` can have been written, when a mark says.
std::optional<std::uint64_t> written_by(const std::vector<AgeMark>& marks, std::uint64_t position) {
  // Offsets and times both rise along the list, so the first mark past the position is the
  // tightest bound. With marks at 500 (time 10) and 900 (time 20), position 499 gives 10, position
  // 500 gives 20 and position 900 gives nothing.
  for (const AgeMark& mark : marks) {
    if (position < mark.offset) return mark.unix_ms;
  }
  return std::nullopt;
}

constexpr char kAgeMagic[8] = {'Q', 'O', 'R', 'A', 'G', 'E', '0', '1'};
constexpr const char* kAgeFileName = "transactions.age";

void put_u64_at(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<AgeMark> read_age_marks(const hostfs::PinnedDirectory& dir, std::uint64_t generation) {
  std::vector<AgeMark> marks;
  auto fd = hostfs::open_stable_file(dir.handle(), kAgeFileName, hostfs::OpenOptions::read_only());
  if (!fd) return marks;
  auto bytes = hostfs::read_bounded(fd->get(), std::uint64_t{1} << 24);
  if (!bytes || bytes->size() < 16 || std::memcmp(bytes->data(), kAgeMagic, 8) != 0) return marks;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
  // Offsets mean something only in the log they were taken from, so marks of another generation
  // are ignored as a whole.
  if (get_u64(p + 8) != generation) return marks;
  for (std::size_t at = 16; at + 16 <= bytes->size(); at += 16) {
    AgeMark mark{get_u64(p + at), get_u64(p + at + 8)};
    // written_by relies on this order: offsets must rise strictly, times may repeat. The good
    // entries before a bad one are kept, and an incomplete entry at the end is not read.
    if (!marks.empty() &&
        (mark.offset <= marks.back().offset || mark.unix_ms < marks.back().unix_ms)) {
      break;
    }
    marks.push_back(mark);
  }
  return marks;
}

void write_age_marks(const hostfs::PinnedDirectory& dir, std::uint64_t generation,
                     const std::vector<AgeMark>& marks) {
  hostfs::OpenOptions options{.write = true, .create = true, .truncate = true};
  auto fd = hostfs::open_stable_file(dir.handle(), kAgeFileName, options);
  if (!fd) return;
  // A 16-byte head and 16 bytes per mark: two marks make 48 bytes, the second with its offset at
  // 32 and its time at 40.
  std::vector<std::uint8_t> bytes(16 + 16 * marks.size());
  std::memcpy(bytes.data(), kAgeMagic, 8);
  put_u64_at(bytes.data() + 8, generation);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    put_u64_at(bytes.data() + 16 + 16 * i, marks[i].offset);
    put_u64_at(bytes.data() + 24 + 16 * i, marks[i].unix_ms);
  }
  (void)hostfs::write_at(fd->get(), bytes.data(), bytes.size(), 0);
}

StoreResult<void> compact_state_log(const hostfs::PinnedDirectory& dir, int lock_fd,
                                    StoreCache& cache, std::uint64_t generation, std::uint8_t index,
                                    const TransactionRecord* record, std::uint64_t max_bytes,
                                    const Retention* retention, std::uint64_t now_unix_ms) {
  // The switch at the end needs generation + 1, which would wrap to 0 here.
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(StoreError::corrupt(8, "state-log control generation exhausted"));
  }

  // The records in the order they were last written, `record` last; a new log keeps that order,
  // so that "newest" still means something after the next compaction.
  std::vector<std::pair<std::uint64_t, const TransactionRecord*>> order;
  order.reserve(cache.records.size() + 1);
  for (const auto& [id, cached] : cache.records) {
    // The new version takes the place of the cached one, so each id gets one frame in the new log.
    if (record != nullptr && id == record->id) continue;
    auto at = cache.positions.find(id);
    // The list holds pointers into cache.records, so the cache must not change until the frames
    // are written. A record without a known position counts as the oldest.
    order.emplace_back(at == cache.positions.end() ? 0 : at->second, &cached);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The maximum position puts `record` last and lies before no mark, so its write time is taken as
  // now.
  if (record != nullptr) order.emplace_back(std::numeric_limits<std::uint64_t>::max(), record);

  // Terminal records past the retention: older than the newest `keep_newest`, and surely older
  // than the age bound (a frame that no mark covers may have been written just now).
  std::vector<bool> keep(order.size(), true);
  if (retention != nullptr) {
    std::uint64_t newer_terminal = 0;
    // Walks from newest to oldest, so the counter tells how many newer terminal records were seen.
    // With keep_newest 2 and four terminal records, the last two written stay and the two older
    // ones go on to the age test.
    for (std::size_t i = order.size(); i-- > 0;) {
      const TransactionRecord& r = *order[i].second;
      if (!is_terminal(r.state) || &r == record) continue;
      if (newer_terminal++ < retention->keep_newest) continue;
      if (retention->keep_younger_ms != 0) {
        auto written = written_by(cache.marks, order[i].first);
        // `written` is the latest possible write time, so the true age is at least the difference.
        // With a bound of 1000 and a mark of 5000, a record is kept at 6000 and dropped from 6001.
        // A clock that has gone back keeps the record, and testing for it first stops the unsigned
        // subtraction from wrapping.
        if (!written || now_unix_ms < *written ||
            now_unix_ms - *written <= retention->keep_younger_ms) {
          continue;
        }
      }
      keep[i] = false;
    }
  }

  // Flips between 0 and 1, so the truncating open below empties the inactive log and never the
  // active one.
  std::uint8_t next_index = index ^ 1;
  hostfs::OpenOptions options{.read = true, .write = true, .create = true, .truncate = true};
  auto fd = QOR_TRY_MAP(hostfs::open_stable_file(dir.handle(), state_log_name(next_index), options),
                        StoreError::io, "open compacted state log");
  QOR_FAULT_POINT(LogCompactOpened);
  QOR_TRY_MAP(hostfs::write_at(fd.get(), kMagic, 8, 0), StoreError::io,
              "write compacted state header");

  std::vector<std::uint8_t> pending;
  // `offset` is where the next frame will lie and `written` is where `pending` starts in the file,
  // so offset equals written plus pending.size() after each step.
  std::uint64_t offset = kStateLogHeaderSize;
  std::uint64_t written = kStateLogHeaderSize;
  std::map<TransactionId, std::uint64_t> positions;
  std::vector<AgeMark> marks;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!keep[i]) continue;
    const TransactionRecord& r = *order[i].second;
    positions[r.id] = offset;
    auto end = QOR_TRY(build_frame(r, offset, max_bytes, pending));
    offset = end;
    // Every frame of the old log was written by now; a mark of the old log bounds it closer.
    std::uint64_t by = written_by(cache.marks, order[i].first).value_or(now_unix_ms);
    // Neighbouring frames with the same bound share one mark. Three 103-byte frames from offset 8
    // with bounds 10, 10 and 20 give the marks (214, 10) and (317, 20). A bound below the last
    // mark's, as after a clock set back, is merged into that mark: times stay in order and the
    // record merely looks younger.
    if (!marks.empty() && marks.back().unix_ms == by) {
      marks.back().offset = end;
    } else if (marks.empty() || marks.back().unix_ms < by) {
      marks.push_back({end, by});
    } else {
      marks.back().offset = end;
    }
    if (pending.size() >= kCompactionChunk) {
      QOR_TRY_MAP(hostfs::write_at(fd.get(), pending.data(), pending.size(), written),
                  StoreError::io, "append state frame");
      written += pending.size();
      pending.clear();
    }
  }
  if (!pending.empty()) {
    QOR_TRY_MAP(hostfs::write_at(fd.get(), pending.data(), pending.size(), written), StoreError::io,
                "append state frame");
  }
  QOR_FAULT_POINT(LogCompactWritten);
  // The order matters: the data and then the directory entry must be durable before the control
  // file names this log. A failure or crash before the switch leaves the old log active and
  // complete.
  QOR_TRY(flush(fd.get(), "sync compacted state log"));
  QOR_FAULT_POINT(LogCompactSynced);
  QOR_TRY_MAP(hostfs::sync_directory(dir.handle()), StoreError::io,
              "sync compacted state directory");
  QOR_FAULT_POINT(LogCompactDirSynced);
  QOR_TRY(advance_state_control(lock_fd, generation, index, generation + 1, next_index));
  // The cache changes only now that the switch has succeeded. Until here an error return leaves it
  // matching the old log.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!keep[i]) cache.records.erase(order[i].second->id);
  }
  if (record != nullptr) cache.records.insert_or_assign(record->id, *record);
  cache.positions = std::move(positions);
  cache.offset = offset;
  cache.generation = generation + 1;
  cache.index = next_index;
  cache.unflushed_end = 0;
  // The marks are written after the switch and carry the new generation. If that write fails
  // before changing the file, its old generation makes read_age_marks ignore it. Without an age
  // bound no marks are kept.
  if (retention != nullptr && retention->keep_younger_ms != 0) {
    cache.marks = std::move(marks);
    write_age_marks(dir, cache.generation, cache.marks);
  } else {
    cache.marks.clear();
  }
  return {};
}

}  // namespace qor::store
