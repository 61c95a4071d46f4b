/*
 * Bounds, checks and writes the length-prefixed frames exchanged with a worker process. A run's
 * limits are first turned into frame maxima, held in atomics, and a nesting bound. For a received
 * body, the pre-scan walks the top-level protobuf fields and yields the event field, which then
 * selects the maximum that applies. For a request, the size is checked before the first byte goes
 * out; then prefix and body are written together, with the caller's waiter consulted whenever the
 * descriptor is full. SIGPIPE scopes nest through a thread-local pointer, so a broken pipe comes
 * back as an error value.
 */
#include "qor/interpreter_host/worker_frames.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "qor/hostfs/hostfs.hpp"
#include "qor/interpreter_host/wire_format.hpp"
#include "qor/try.hpp"

namespace qor::host {

std::string FrameError::display() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("frame I/O error: {}", detail);
    case Kind::Decode:
      return fmt::format("frame decode error: {}", detail);
    case Kind::TooLarge:
      return fmt::format("frame of {} bytes exceeds maximum of {} bytes", size, maximum);
    case Kind::Truncated:
      return "stream ended mid-frame";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return {};
}

namespace {

constexpr std::uint64_t kEnvelopeBytes = 65536;

// The minimum is taken in 64 bits, before narrowing: 2^32 + 5 becomes 268435456, where a plain
// cast would give 5.
std::uint32_t capped_maximum(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kMaxFrameBody));
}

}  // namespace

void WorkerFrameLimits::configure_for_run(const ExecutionLimits& l) {
  // A `max_output_bytes` of 1000000 gives 1065536. With an unlimited (all ones) limit the sum
  // saturates and is then capped; a wrapping sum would leave a maximum of 65535.
  const std::uint32_t print = capped_maximum(saturating_add(l.max_output_bytes, kEnvelopeBytes));
  // A call may carry either file data or text built in memory, so the larger of the two counts,
  // plus room for two paths.
  const std::uint32_t call = capped_maximum(
      saturating_add(saturating_add(std::max(l.max_io_call_bytes, l.max_memory_bytes),
                                    saturating_add(l.max_path_bytes, l.max_path_bytes)),
                     kEnvelopeBytes));
  const std::uint32_t complete = capped_maximum(saturating_add(l.max_result_bytes, kEnvelopeBytes));
  const std::uint32_t exception =
      capped_maximum(saturating_add(l.max_exception_bytes, kEnvelopeBytes));
  const std::uint32_t other = capped_maximum(
      saturating_add(std::max(l.max_path_bytes, l.max_program_bytes), kEnvelopeBytes));
  output_bytes.store(l.max_output_bytes, std::memory_order_relaxed);
  result_bytes.store(l.max_result_bytes, std::memory_order_relaxed);
  exception_bytes.store(l.max_exception_bytes, std::memory_order_relaxed);
  print_maximum.store(print, std::memory_order_relaxed);
  call_maximum.store(call, std::memory_order_relaxed);
  complete_maximum.store(complete, std::memory_order_relaxed);
  exception_maximum.store(exception, std::memory_order_relaxed);
  other_maximum.store(other, std::memory_order_relaxed);
  // The worker converts a result at most recursion-limit levels deep and puts one placeholder
  // below: that many levels, and one more, at the costliest kind.
  const std::uint64_t levels = std::min(l.max_recursion_depth, kMaxWireValueLevels) + 2;
  // The depth is capped before 2 is added, so the sum cannot overflow. A recursion limit of 100
  // gives 102 * 5 + 8 = 518; a limit of 5 gives 43, raised to 100; anything from 1000 up gives
  // 5018.
  nesting_maximum.store(static_cast<std::uint32_t>(std::max<std::uint64_t>(
                            kInitialNesting, levels * kWireLevelsPerValue + kWireEnvelopeLevels)),
                        std::memory_order_relaxed);
  request_maximum.store(std::max({print, call, complete, exception, other}),
                        std::memory_order_release);
}

// The relaxed loads are consistent with one run only if the caller has already loaded
// `request_maximum` with acquire ordering. Event fields without a case of their own share
// `other_maximum`.
std::uint32_t WorkerFrameLimits::maximum_for(std::optional<std::uint32_t> kind) const {
  if (!kind) return other_maximum.load(std::memory_order_relaxed);
  switch (*kind) {
    case kEventPrint:
      return print_maximum.load(std::memory_order_relaxed);
    case kEventFunctionCall:
    case kEventOsCall:
      return call_maximum.load(std::memory_order_relaxed);
    case kEventComplete:
      return complete_maximum.load(std::memory_order_relaxed);
    case kEventError:
      return exception_maximum.load(std::memory_order_relaxed);
    default:
      return other_maximum.load(std::memory_order_relaxed);
  }
}

namespace {

// The pre-scan's cursor: a bounded varint reader and skips that never pass the end.
class ScanCursor {
 public:
  explicit ScanCursor(std::span<const std::uint8_t> body) : body_(body) {}
  bool done() const { return pos_ == body_.size(); }

  // At most ten bytes of seven bits, least significant group first. A tenth byte may carry
  // only the value's top bit, so it must be 0 or 1.
  std::expected<std::uint64_t, std::string> varint() {
    // The bytes AC 02 give 0x2C, then 2 << 7 is added: 44 + 256 = 300.
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == body_.size()) return std::unexpected("truncated worker protobuf varint");
      const std::uint8_t b = body_[pos_++];
      // The tenth byte is shifted by 63, so a value above 1 would lose bits. The test also refuses
      // a tenth byte whose continuation bit is set.
      if (i == 9 && b > 1) return std::unexpected("worker protobuf varint overflows u64");
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return v;
    }
    return std::unexpected("worker protobuf varint overflows u64");
  }

  // Compares with what remains instead of computing `pos_ + n`, which a length near 2^64 would
  // wrap to a position inside the body. On failure the cursor stays where it was.
  std::expected<void, std::string> skip(std::uint64_t n) {
    if (n > body_.size() - pos_) return std::unexpected("truncated worker protobuf field");
    pos_ += static_cast<std::size_t>(n);
    return {};
  }

 private:
  std::span<const std::uint8_t> body_;
  // Never exceeds `body_.size()`, so the subtraction in `skip` cannot underflow.
  std::size_t pos_ = 0;
};

}  // namespace

// An empty body, or one with only unknown fields, is no error: `kind` stays empty. Nested messages
// are skipped by length, so damage inside them is not noticed here.
std::expected<EventPrescan, std::string> prescan_event_body(std::span<const std::uint8_t> body) {
  EventPrescan found;
  ScanCursor at(body);
  while (!at.done()) {
    const std::uint64_t key = QOR_TRY(at.varint());
    if (key == 0) return std::unexpected("worker protobuf contains field key zero");
    // The low three bits are the wire type and the rest the field number: key 0x32 is field 6,
    // type 2.
    const std::uint64_t field = key >> 3;
    const std::uint32_t type = static_cast<std::uint32_t>(key & 7);
    if (field > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("worker protobuf field number overflows u32");
    }
    if (field >= 1 && field <= kLastEventField) {
      if (type != static_cast<std::uint32_t>(WireType::Len)) {
        return std::unexpected(
            fmt::format("worker event kind field {} has invalid wire type {}", field, type));
      }
      // Refuses a repeat of the same field as well as a second kind, since one frame is measured
      // against one kind's maximum.
      if (found.kind) return std::unexpected("worker protobuf contains multiple event kind fields");
      found.kind = static_cast<std::uint32_t>(field);
      // The inner call reads the length, the outer one skips that many bytes.
      QOR_TRY(at.skip(QOR_TRY(at.varint())));
      continue;
    }
    // Fields outside the event range are stepped over by wire type, which keeps the cursor on a
    // key. Groups (types 3 and 4) have no length to skip by and are refused with the undefined
    // types.
    switch (static_cast<WireType>(type)) {
      case WireType::Varint:
        QOR_TRY(at.varint());
        break;
      case WireType::Fixed64:
        QOR_TRY(at.skip(8));
        break;
      case WireType::Len:
        QOR_TRY(at.skip(QOR_TRY(at.varint())));
        break;
      case WireType::Fixed32:
        QOR_TRY(at.skip(4));
        break;
      default:
        return std::unexpected(fmt::format("unsupported worker protobuf wire type {}", type));
    }
  }
  return found;
}

// A 300-byte body yields 304 bytes starting 2C 01 00 00. The size is not checked against
// `kMaxFrameBody` here; that is left to the caller.
std::vector<std::uint8_t> frame_bytes(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  const auto len = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// Head of this thread's chain of live scopes, linked through `outer_`. It is per thread because
// the signal mask is; scopes must end on the thread that made them, in reverse order.
thread_local SigpipeBlocked* innermost_sigpipe_block = nullptr;

}  // namespace

// Blocks SIGPIPE on the calling thread while it lives. A SIGPIPE that a write raised while it
// was blocked is taken off the pending set before the old mask returns, so it is never
// delivered; one that was pending before is left alone. Nested on one thread, only the
// outermost changes the mask: a run holds one around all its writes, each write one more.
SigpipeBlocked::SigpipeBlocked() : outer_(innermost_sigpipe_block) {
  innermost_sigpipe_block = this;
  if (outer_ != nullptr) {
    // Inherited, not queried again: a SIGPIPE raised since the outermost scope began would
    // otherwise pass for an older one and be left pending.
    was_pending_ = outer_->was_pending_;
    return;
  }
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocking comes before the query, so a SIGPIPE arriving in between stays pending and is seen
  // instead of being delivered.
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

void SigpipeBlocked::consume_raised() {
  // Standard signals do not queue: one raised now merges with the one already pending, and taking
  // it would swallow the earlier signal.
  if (was_pending_) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec zero{0, 0};
  // The zero timeout makes this a poll: with nothing pending it fails with EAGAIN and the loop
  // ends.
  while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
  }
}

SigpipeBlocked::~SigpipeBlocked() {
  innermost_sigpipe_block = outer_;
  // `old_` is filled only in the outermost scope, so only that one may restore it.
  if (outer_ == nullptr) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

namespace {

// Both parts, completely, or until the waiter stops the write.
std::expected<FrameWrite, hostfs::IoError> write_fully(int fd, std::span<const std::uint8_t> prefix,
                                                       std::span<const std::uint8_t> body,
                                                       InputWait& wait) {
  // `iovec` has no const form; `writev` only reads from these buffers.
  iovec parts[2] = {{const_cast<std::uint8_t*>(prefix.data()), prefix.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
  int first = 0;
  SigpipeBlocked blocked;
  while (first < 2) {
    // Stepping over empty parts means a `writev` result of 0 cannot simply mean there was nothing
    // to write.
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    const ssize_t n = ::writev(fd, parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // `parts` already reflects earlier short writes, so after the wait the write resumes at
        // the first unsent byte.
        const int waited = wait.wait(fd);
        if (waited < 0) return FrameWrite::Stopped;
        if (waited > 0) return std::unexpected(hostfs::IoError::from_errno(waited));
        continue;
      }
      // Saved first, because `consume_raised` makes calls that may change `errno`.
      const int err = errno;
      if (err == EPIPE) blocked.consume_raised();
      return std::unexpected(hostfs::IoError::from_errno(err));
    }
    if (n == 0) return std::unexpected(hostfs::IoError::write_zero());
    auto left = static_cast<std::size_t>(n);
    // With a 4-byte prefix and a 10-byte body, a write of 7 finishes the prefix and leaves 3, so
    // the body advances by 3 with 7 bytes to go.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return FrameWrite::Written;
}

}  // namespace

std::expected<FrameWrite, InterpreterHostError> write_request_frame(
    int fd, std::span<const std::uint8_t> body, InputWait& wait) {
  // Refused before anything is written, so the stream still stands at a frame boundary, unlike
  // after a failed or stopped write.
  if (body.size() > kMaxFrameBody) {
    FrameError e{FrameError::Kind::TooLarge,
                 {},
                 static_cast<std::uint32_t>(
                     std::min<std::size_t>(body.size(), std::numeric_limits<std::uint32_t>::max())),
                 kMaxFrameBody};
    return std::unexpected(WorkerError::make(e.display(), WorkerErrorKind::Transport));
  }
  const auto len = static_cast<std::uint32_t>(body.size());
  const std::uint8_t prefix[4] = {
      static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
      static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  auto written = write_fully(fd, prefix, body, wait);
  if (!written) {
    FrameError e{FrameError::Kind::Io, written.error().display(), 0, 0};
    return std::unexpected(WorkerError::make(e.display(), WorkerErrorKind::Transport));
  }
  return *written;
}

}  // namespace qor::host
