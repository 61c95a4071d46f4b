#pragma once
// Frames between the host and a worker process, in both directions:
//
//   +----------------------+------------------------------+
//   | L: u32 little-endian | L bytes of protocol-buffer   |
//   +----------------------+------------------------------+
//
// One message per frame, nothing between frames. The host writes `WorkerRequest` bodies of at
// most 256 MiB; it reads `ChildEvent` bodies only within the per-kind maxima of the worker's
// `WorkerFrameLimits`, which a run sets before its first request and the reader thread reads
// once per frame. Before any body is decoded its top-level fields are pre-scanned: the scan
// finds the event field (1 to 12) that selects the maximum, and refuses malformed keys, a
// second event field and truncated fields without building anything.

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/interpreter_host/budget.hpp"
#include "qor/interpreter_host/host_error.hpp"

namespace qor::host {

// The largest frame body either side may carry.
inline constexpr std::uint32_t kMaxFrameBody = 268435456;

// Message levels that one level of an exchange value may take on the wire: an instance's
// attribute costs its `PlumoObject`, the `ClassInstance`, two for the attribute list and the
// `Pair` (a list item costs two).
inline constexpr std::uint32_t kWireLevelsPerValue = 5;
// The event's own levels around its value, and a margin for the leaf.
inline constexpr std::uint32_t kWireEnvelopeLevels = 8;
// However high a run's recursion limit, a result is decoded at most this many value levels deep
// (the decoder recurses, on a stack sized for the nesting).
inline constexpr std::uint64_t kMaxWireValueLevels = 1000;
// Every per-kind maximum before the first run configures the worker.
inline constexpr std::uint32_t kInitialFrameMaximum = 131072;
// The nesting of an event before the first run configures the worker.
inline constexpr std::uint32_t kInitialNesting = 100;

// Event fields of a `ChildEvent` whose frame maxima differ.
inline constexpr std::uint32_t kEventPrint = 1;
inline constexpr std::uint32_t kEventFunctionCall = 2;
inline constexpr std::uint32_t kEventOsCall = 3;
inline constexpr std::uint32_t kEventComplete = 6;
inline constexpr std::uint32_t kEventError = 7;
inline constexpr std::uint32_t kEventAck = 10;
inline constexpr std::uint32_t kEventFatalError = 11;
inline constexpr std::uint32_t kLastEventField = 12;

// A framing failure, with its display text.
struct FrameError {
  enum class Kind : std::uint8_t { Io, Decode, TooLarge, Truncated };
  Kind kind = Kind::Io;
  std::string detail;      // Io: the I/O error's text; Decode: the decode error's text
  std::uint32_t size = 0;  // TooLarge
  std::uint32_t maximum = 0;

  // "frame I/O error: {}", "frame decode error: {}", "frame of {} bytes exceeds maximum of {}
  // bytes", "stream ended mid-frame".
  std::string display() const;
};

// The wire maxima of one worker. Written by the calling thread between runs, read by the
// reader thread once per frame: `request_maximum` is stored last with release ordering and
// loaded first with acquire ordering, so a reader that sees a run's request maximum also sees
// that run's per-kind maxima. The other fields are relaxed atomics, which cost a plain load.
struct WorkerFrameLimits {
  std::atomic<std::uint64_t> output_bytes{0};
  std::atomic<std::uint64_t> result_bytes{0};
  std::atomic<std::uint64_t> exception_bytes{0};
  std::atomic<std::uint32_t> request_maximum{kInitialFrameMaximum};
  std::atomic<std::uint32_t> print_maximum{kInitialFrameMaximum};
  std::atomic<std::uint32_t> call_maximum{kInitialFrameMaximum};
  std::atomic<std::uint32_t> complete_maximum{kInitialFrameMaximum};
  std::atomic<std::uint32_t> exception_maximum{kInitialFrameMaximum};
  std::atomic<std::uint32_t> other_maximum{kInitialFrameMaximum};
  // The message nesting an event of this run may have: room for every value the worker can
  // build under the run's recursion limit, so that the engine's depth check decides.
  std::atomic<std::uint32_t> nesting_maximum{kInitialNesting};

  // The maxima of one run from its limits: each the limit plus 64 KiB of envelope (saturating,
  // capped at 256 MiB); a call frame has room for the largest text the worker's memory limit
  // lets it build, so that the bridge's own budget checks refuse an oversized write or path.
  // The request maximum is the largest of them. The nesting follows the recursion limit.
  void configure_for_run(const ExecutionLimits& limits);
  // The maximum that applies to a frame whose event field is `kind` (none: `other_maximum`).
  std::uint32_t maximum_for(std::optional<std::uint32_t> kind) const;
};

// What the pre-scan of a frame body found: the event field, if any.
struct EventPrescan {
  std::optional<std::uint32_t> kind;
};

// Scans the top-level fields of a `ChildEvent` body without decoding them; the failure is the
// reader's text ("worker protobuf contains field key zero", ...).
std::expected<EventPrescan, std::string> prescan_event_body(std::span<const std::uint8_t> body);

// The 4-byte prefix and the body of one frame.
std::vector<std::uint8_t> frame_bytes(std::span<const std::uint8_t> body);

// SIGPIPE blocked on the calling thread while this lives (nested scopes leave the mask to the
// outermost); a run's loop holds one around all its writes.
class SigpipeBlocked {
 public:
  SigpipeBlocked();
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked();
  // After a write failed with EPIPE: takes the SIGPIPE the kernel raised for this thread off
  // the pending set, unless one was pending before the outermost scope began.
  void consume_raised();

 private:
  SigpipeBlocked* outer_;
  sigset_t old_;
  bool was_pending_ = false;
};

// How a frame writer waits while the worker's input has no room: 0 to write again, -1 to stop
// writing (the waiter keeps why), or the errno of a failed wait.
class InputWait {
 public:
  virtual int wait(int fd) = 0;

 protected:
  ~InputWait() = default;
};

enum class FrameWrite : std::uint8_t { Written, Stopped };

// Writes one request body as a frame to the worker's standard input, a non-blocking descriptor:
// short writes continue, interrupted writes are retried, and while the pipe is full `wait`
// decides (Stopped: the waiter ended the write, the frame perhaps half written). SIGPIPE is
// blocked on this thread for the write and one it raised is consumed, so a dead worker shows as
// "frame I/O error: Broken pipe (os error 32)" instead of killing the host. Failures are
// Transport worker failures with the frame error text.
std::expected<FrameWrite, InterpreterHostError> write_request_frame(
    int fd, std::span<const std::uint8_t> body, InputWait& wait);

}  // namespace qor::host
