#pragma once
// The reader thread of one worker and the bounded channel it feeds.
//
// The reader is the only reader of the worker's standard output and the only sender on the
// channel; the worker's handle is the only receiver. The reader turns each frame into one
// `ReaderMessage` and stops after the first message that is not an `Event` (or when the
// receiver is gone). The channel holds at most 64 messages, and the decoded events in it that
// the receiver has not taken may weigh at most 1 GiB together: a decoded event can be many
// times its frame, so the count alone would let a fast worker pin tens of GiB in the host. The
// reader waits while either bound is reached; one event heavier than the cap still passes when
// the channel is empty.
//
// While a run serves a worker, its calling thread may borrow the worker's output: the reader
// parks at the next frame boundary (once every frame it has read is queued), and the receiver
// reads the frames that follow itself, through the same frame steps, with the same messages, on
// its own thread, so no event waits for a thread hand-off. Bytes read ahead of one frame stay in
// the channel's output buffer for whichever side reads next. A message other than `Event` read
// by the receiver, or a frame it leaves half read, finishes the output: the reader then stops
// as if it had read that message itself. While the calling thread waits for room in the worker's
// input it gives the output back, so the reader drains what the worker writes meanwhile and the
// two sides never wait on each other.

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor/hostfs/hostfs.hpp"
#include "qor/interpreter_host/wire_format.hpp"
#include "qor/interpreter_host/worker_frames.hpp"

namespace qor::host {

// A decoded `ChildEvent` as the reader hands it over: which event it carries, and the message
// of a `FatalError`. The whole body has been decoded under the recursion limit and the decode
// budget; the run loop decodes the event messages it serves from `body`.
struct ChildEventEnvelope {
  std::optional<std::uint32_t> kind;  // the event field, 1 to 12; none for a frame without one
  std::string fatal_message;          // kind 11
  std::vector<std::uint8_t> body;     // the frame's body, as it arrived
};

// Decodes one frame body under `state`'s budget.
WireResult<ChildEventEnvelope> decode_child_event_envelope(std::span<const std::uint8_t> body,
                                                           WireDecodeState& state);

namespace reader_message {
struct Event {
  ChildEventEnvelope event;
};
// The worker closed its output between two frames.
struct EndOfStream {};
struct Failed {
  std::string text;
};
// A frame above the maximum of its event kind.
struct EventTooLarge {
  bool has_kind = false;
  std::uint32_t kind = 0;
  std::uint32_t size = 0;
  std::uint32_t maximum = 0;
};
}  // namespace reader_message

using ReaderMessage = std::variant<reader_message::Event, reader_message::EndOfStream,
                                   reader_message::Failed, reader_message::EventTooLarge>;

// Bytes read from the worker's output and not yet taken by a frame.
struct OutputBuffer {
  static constexpr std::size_t kCapacity = 65536;
  std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kCapacity]};
  std::size_t begin = 0;
  std::size_t end = 0;
};

// How a frame reader waits when no byte of the output is ready: 0 to read again, -1 to stop
// reading (the waiter keeps why), or the errno of a failed wait. `at_boundary`: no byte of the
// next frame is read yet; `attempt` counts the waits since the last byte arrived, from 0.
class OutputWait {
 public:
  virtual int wait(int fd, bool at_boundary, std::uint32_t attempt) = 0;

 protected:
  ~OutputWait() = default;
};

// The frames of one worker's output: each frame read is one `ReaderMessage`.
class FrameInput {
 public:
  FrameInput(int fd, OutputBuffer& buffer, OutputWait& wait)
      : fd_(fd), buffer_(buffer), wait_(wait) {}

  enum class Status : std::uint8_t { Ok, End, Error, Stopped };
  struct Read {
    Status status;
    std::size_t count = 0;
    int error = 0;
  };

  // Reads up to `len` bytes; End only when no byte could be read at the end of the stream.
  Read some(std::uint8_t* out, std::size_t len, bool at_boundary);
  // Exactly `len` bytes; an early end is the I/O error "failed to fill whole buffer".
  Read exactly(std::uint8_t* out, std::size_t len);

 private:
  int fd_;
  OutputBuffer& buffer_;
  OutputWait& wait_;
};

// One frame into one message (weighing `weight` in memory); nothing when the waiter stopped the
// read, the frame then possibly half read.
std::optional<ReaderMessage> next_frame_message(FrameInput& in, const WorkerFrameLimits& limits,
                                                std::uint64_t& weight);

inline constexpr std::size_t kEventChannelCapacity = 64;
inline constexpr std::uint64_t kUntakenEventBytes = 1073741824;

// The channel between one reader and one receiver. Either side closes it by going away; the
// receiver's close also wakes a reader blocked on the worker's output (through an eventfd the
// reader polls), so a reader always ends once its receiver is gone, even while some other
// process still holds the pipe open.
class EventChannel {
 public:
  EventChannel(std::size_t capacity, std::uint64_t byte_cap);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Blocks while the channel is full; false when the receiver is gone. `weight` is what the
  // message holds in memory.
  bool send(ReaderMessage message, std::uint64_t weight);
  void close_sender();

  enum class Received : std::uint8_t { Message, Timeout, Disconnected, Borrowed };
  // Waits for the next message until `deadline`; Disconnected once the sender is gone and
  // every queued message has been taken; Borrowed when the receiver has borrowed the output,
  // nothing is queued and the reader is parked: the next frame is the receiver's to read.
  Received receive(std::chrono::steady_clock::time_point deadline, ReaderMessage& out);
  void close_receiver();

  // The output descriptor and its buffer, as the reader reads them (set before it starts).
  void attach_output(int fd) { output_fd_ = fd; }
  int output_fd() const { return output_fd_; }
  OutputBuffer& output_buffer() { return buffer_; }

  // The receiver asks for the output; the reader parks at its next frame boundary.
  void borrow_output();
  // The receiver gives the output back; `finished`: it read a message after which the reader
  // stops, or left a frame half read. False when the output was not borrowed.
  bool return_output(bool finished);
  // The reader, between frames: waits while the output is borrowed; false when it is to stop
  // (the receiver is gone, or the output finished while borrowed).
  bool reader_may_read();
  // Readable while the receiver asks for the output.
  int borrow_requested_fd() const { return borrow_.get(); }

  // The sender has stopped, or messages wait that the receiver has not taken.
  bool stopped_or_pending() const;
  // Readable once the receiver has gone.
  int receiver_gone_fd() const { return wake_.get(); }

 private:
  struct Queued {
    ReaderMessage message;
    std::uint64_t weight;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::size_t capacity_;
  std::uint64_t byte_cap_;
  std::uint64_t queued_bytes_ = 0;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  bool borrowed_ = false;         // the receiver asked for the output
  bool parked_ = false;           // the reader waits at a frame boundary while borrowed_
  bool output_finished_ = false;  // the receiver read the output's last message
  hostfs::UniqueFd wake_;
  hostfs::UniqueFd borrow_;
  int output_fd_ = -1;
  OutputBuffer buffer_;
};

// The body of the reader thread: reads frames from `output` (which it owns and closes when it
// stops), checks each against `limits`, and sends one message per frame on `channel`.
void read_worker_frames(hostfs::UniqueFd output, std::shared_ptr<EventChannel> channel,
                        std::shared_ptr<const WorkerFrameLimits> limits);

}  // namespace qor::host
