/*
 * Turns the byte stream of a worker's output pipe into messages for the thread that waits on that
 * worker. Each frame is a four-byte length followed by a body, which is bounded, scanned for its
 * kind, bounded again for that kind and only then decoded. Normally the reader thread does this
 * and queues the results in the channel; a receiver may instead borrow the output and run the same
 * frame routine itself while the reader is parked. Both use the channel's one buffer, so the
 * reader gives way only between frames. A mutex guards the queue and flags, and two eventfds reach
 * a reader that sleeps in poll.
 */
#include "qor/interpreter_host/worker_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::host {

// When a body holds several event fields the last one decides the kind, and the fatal text is
// cleared each time so that none survives from an earlier field. Nested `within` calls build the
// error path from the innermost field outwards.
WireResult<ChildEventEnvelope> decode_child_event_envelope(std::span<const std::uint8_t> body,
                                                           WireDecodeState& state) {
  ChildEventEnvelope out;
  WireReader in(body, kWireRecursionLimit, state);
  while (!in.done()) {
    const WireReader::Key key = QOR_TRY(in.key());
    if (key.field >= 1 && key.field <= kLastEventField) {
      WireReader sub = QOR_TRY(within(in.message(key.type), "ChildEvent", "kind"));
      out.kind = key.field;
      out.fatal_message.clear();
      // Runs for a fatal error alone. The contents of other events are not decoded here;
      // next_frame_message hands them on in the raw body.
      while (key.field == kEventFatalError && !sub.done()) {
        const WireReader::Key inner = QOR_TRY(within(sub.key(), "ChildEvent", "kind"));
        if (inner.field == 1) {
          out.fatal_message = QOR_TRY(within(
              within(sub.string_field(inner.type), "FatalError", "message"), "ChildEvent", "kind"));
        } else {
          QOR_TRY(within(sub.skip(inner), "ChildEvent", "kind"));
        }
      }
      continue;
    }
    // 20 total_execution_micros, 21 max_duration_micros, 23 max_suspensions: uint64;
    // 22 restored_script_name: string. Decoded for their checks, not used by the host.
    if (key.field == 20 || key.field == 21 || key.field == 23) {
      auto v = in.varint_field(key.type);
      if (!v) {
        const char* name = key.field == 20   ? "total_execution_micros"
                           : key.field == 21 ? "max_duration_micros"
                                             : "max_suspensions";
        return std::unexpected(std::move(v.error().within("ChildEvent", name)));
      }
    } else if (key.field == 22) {
      QOR_TRY(within(in.string_field(key.type), "ChildEvent", "restored_script_name"));
    } else {
      QOR_TRY(in.skip(key));
    }
  }
  return out;
}

EventChannel::EventChannel(std::size_t capacity, std::uint64_t byte_cap)
    : capacity_(capacity),
      byte_cap_(byte_cap),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      borrow_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid() || !borrow_.valid()) {
    throw InternalFault("cannot create the worker channel's eventfd");
  }
}

// Blocks until there is room, and returns false, dropping the message, once the receiver is gone.
// An empty queue accepts any weight, or a message heavier than the cap would wait for ever. With a
// cap of 100 and 60 queued, a weight of 50 waits, but it enters once the queue is empty.
bool EventChannel::send(ReaderMessage message, std::uint64_t weight) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    if (!receiver_open_) return true;
    if (queue_.empty()) return true;
    return queue_.size() < capacity_ && saturating_add(queued_bytes_, weight) <= byte_cap_;
  });
  if (!receiver_open_) return false;
  queue_.push_back(Queued{std::move(message), weight});
  queued_bytes_ = saturating_add(queued_bytes_, weight);
  // Sender, receiver and parked reader share one condition variable, so waking a single waiter
  // could pick one that cannot proceed.
  changed_.notify_all();
  return true;
}

void EventChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_open_ = false;
  changed_.notify_all();
}

// Queued messages come first: what the reader sent before it parked or stopped is delivered before
// Borrowed or Disconnected is reported.
EventChannel::Received EventChannel::receive(std::chrono::steady_clock::time_point deadline,
                                             ReaderMessage& out) {
  std::unique_lock lock(mutex_);
  // `parked_` alone is not enough: a reader that was given the output back may not have woken.
  if (!changed_.wait_until(lock, deadline, [&] {
        return !queue_.empty() || !sender_open_ || (borrowed_ && parked_);
      })) {
    return Received::Timeout;
  }
  if (queue_.empty()) return sender_open_ ? Received::Borrowed : Received::Disconnected;
  out = std::move(queue_.front().message);
  queued_bytes_ -= queue_.front().weight;
  queue_.pop_front();
  changed_.notify_all();
  return Received::Message;
}

void EventChannel::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    queue_.clear();
    queued_bytes_ = 0;
    changed_.notify_all();
  }
  // The notification above frees a reader blocked in send; this write frees one blocked in poll.
  // Nothing here drains the counter, so later polls also see that the receiver is gone.
  const std::uint64_t one = 1;
  // The counter cannot overflow from one write; a failure leaves the reader to the pipe's end.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

// Only places the request. The output may be read by the caller once receive reports Borrowed, as
// the reader may still be inside a frame.
void EventChannel::borrow_output() {
  std::lock_guard lock(mutex_);
  if (borrowed_) return;
  borrowed_ = true;
  const std::uint64_t one = 1;
  // A failed write leaves the reader to notice the request at its next frame.
  [[maybe_unused]] ssize_t n = ::write(borrow_.get(), &one, sizeof one);
}

// The result tells whether the output was borrowed, which lets a caller such as SenderWait restore
// that state afterwards.
bool EventChannel::return_output(bool finished) {
  std::lock_guard lock(mutex_);
  if (!borrowed_) return false;
  borrowed_ = false;
  parked_ = false;
  // Resets the request's counter to zero. If it stayed set, the reader's next poll between frames
  // would stop for a borrow that is already over.
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(borrow_.get(), &count, sizeof count);
  if (finished) {
    // The reader will stop without another message: the output shows as ended at once.
    output_finished_ = true;
    sender_open_ = false;
  }
  changed_.notify_all();
  return true;
}

bool EventChannel::reader_may_read() {
  std::unique_lock lock(mutex_);
  while (borrowed_ && receiver_open_ && !output_finished_) {
    // The output can be returned and borrowed again before this thread wakes. The return cleared
    // `parked_`, so it must be set and announced anew or receive would wait until its deadline.
    if (!parked_) {
      parked_ = true;
      changed_.notify_all();
    }
    changed_.wait(lock);
  }
  parked_ = false;
  return receiver_open_ && !output_finished_;
}

// True also for a message left untaken, which the next run would otherwise receive as its own.
bool EventChannel::stopped_or_pending() const {
  std::lock_guard lock(mutex_);
  return !sender_open_ || !queue_.empty();
}

// Returns at least one byte on Ok, but maybe fewer than `len`. The wait's result steers the loop:
// zero reads again, a negative value stops, and a positive one is an errno.
FrameInput::Read FrameInput::some(std::uint8_t* out, std::size_t len, bool at_boundary) {
  std::uint32_t attempt = 0;
  for (;;) {
    if (buffer_.begin < buffer_.end) {
      const std::size_t n = std::min(len, buffer_.end - buffer_.begin);
      std::memcpy(out, buffer_.bytes.get() + buffer_.begin, n);
      buffer_.begin += n;
      return {Status::Ok, n};
    }
    // A read as large as the buffer goes straight to its destination.
    const bool direct = len >= OutputBuffer::kCapacity;
    // Reached only with the buffer empty, so a direct read cannot overtake bytes that arrived
    // earlier.
    const ssize_t n =
        ::read(fd_, direct ? out : buffer_.bytes.get(), direct ? len : OutputBuffer::kCapacity);
    if (n > 0) {
      if (direct) return {Status::Ok, static_cast<std::size_t>(n)};
      buffer_.begin = 0;
      buffer_.end = static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {Status::End};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Status::Error, 0, errno};
    const int waited = wait_.wait(fd_, at_boundary, attempt++);
    if (waited < 0) return {Status::Stopped};
    if (waited > 0) return {Status::Error, 0, waited};
  }
}

// Passes false for the boundary, so a borrow request cannot split a frame. A zero length succeeds
// without reading.
FrameInput::Read FrameInput::exactly(std::uint8_t* out, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    Read r = some(out + got, len - got, false);
    if (r.status != Status::Ok) return r;
    got += r.count;
  }
  return {Status::Ok, got};
}

namespace {

std::string io_text(const FrameInput::Read& r) {
  if (r.status == FrameInput::Status::End) return hostfs::IoError::unexpected_eof().display();
  return hostfs::IoError::from_errno(r.error).display();
}

}  // namespace

// No value means that the wait was stopped, perhaps inside a frame; every failure of the stream is
// a message instead.
std::optional<ReaderMessage> next_frame_message(FrameInput& in, const WorkerFrameLimits& limits,
                                                std::uint64_t& weight) {
  using namespace reader_message;
  weight = sizeof(ReaderMessage);
  std::uint8_t prefix[4];
  // The first byte alone: an end of stream here falls between two frames.
  FrameInput::Read r = in.some(prefix, 1, true);
  if (r.status == FrameInput::Status::Stopped) return std::nullopt;
  if (r.status == FrameInput::Status::End) return EndOfStream{};
  if (r.status == FrameInput::Status::Error) {
    return Failed{fmt::format("frame prefix read failed: {}", io_text(r))};
  }
  r = in.exactly(prefix + 1, 3);
  if (r.status == FrameInput::Status::Stopped) return std::nullopt;
  if (r.status != FrameInput::Status::Ok) {
    return Failed{fmt::format("worker exited during frame prefix: {}", io_text(r))};
  }
  // Little-endian: the bytes 2c 01 00 00 give 44 + 256 = 300.
  const std::uint32_t len =
      static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
      static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  const std::uint32_t request_maximum = limits.request_maximum.load(std::memory_order_acquire);
  if (len > request_maximum) {
    return Failed{fmt::format("worker frame of {} bytes exceeds request maximum of {} bytes", len,
                              request_maximum)};
  }
  // Reserved only now that the length is known to be within the request maximum.
  std::vector<std::uint8_t> body;
  // An exception that escaped the reader thread would end the whole host, so a failed allocation
  // becomes a message.
  try {
    body.resize(len);
  } catch (const std::bad_alloc&) {
    return Failed{"cannot reserve bounded worker frame"};
  }
  r = in.exactly(body.data(), len);
  if (r.status == FrameInput::Status::Stopped) return std::nullopt;
  if (r.status != FrameInput::Status::Ok) {
    return Failed{fmt::format("worker exited during frame body: {}", io_text(r))};
  }
  const std::span<const std::uint8_t> bytes(body.data(), len);
  // Finding the kind first lets its own limit refuse a large event before decoding spends memory
  // on it.
  auto scan = prescan_event_body(bytes);
  if (!scan) return Failed{std::move(scan.error())};
  const std::uint32_t maximum = limits.maximum_for(scan->kind);
  if (len > maximum) {
    return EventTooLarge{scan->kind.has_value(), scan->kind.value_or(0), len, maximum};
  }
  WireDecodeState state;
  auto event = decode_child_event_envelope(bytes, state);
  if (!event) {
    FrameError e{FrameError::Kind::Decode, event.error().display(), 0, 0};
    return Failed{fmt::format("worker frame decode failed: {}", e.display())};
  }
  // Counts what the queued event keeps in memory: the fixed size, what decoding drew from its
  // budget, the fatal text and the raw body. This is what send holds against the byte cap.
  weight = saturating_add(weight, kDecodeMemoryBudget - state.budget_left);
  weight = saturating_add(weight, event->fatal_message.size());
  weight = saturating_add(weight, len);
  event->body = std::move(body);
  return Event{std::move(*event)};
}

namespace {

// The reader thread's wait: until the output is readable, the receiver is gone, or (between
// frames) the receiver asks for the output.
class ReaderWait final : public OutputWait {
 public:
  explicit ReaderWait(const EventChannel& channel) : channel_(channel) {}
  int wait(int fd, bool at_boundary, std::uint32_t) override {
    pollfd fds[3] = {{fd, POLLIN, 0},
                     {channel_.receiver_gone_fd(), POLLIN, 0},
                     {channel_.borrow_requested_fd(), POLLIN, 0}};
    // Inside a frame the third descriptor is left out, so a borrow request waits until the frame
    // is complete.
    while (::poll(fds, at_boundary ? 3 : 2, -1) < 0) {
      if (errno != EINTR) return errno;
    }
    if (fds[1].revents != 0) return -1;
    // A borrow request wins over readable output; the unread bytes stay in the pipe for the
    // borrower.
    borrow_requested_ = at_boundary && fds[2].revents != 0;
    return borrow_requested_ ? -1 : 0;
  }
  // The last stop was a request for the output, not the receiver going away.
  bool borrow_requested() const { return borrow_requested_; }

 private:
  const EventChannel& channel_;
  bool borrow_requested_ = false;
};

}  // namespace

void read_worker_frames(hostfs::UniqueFd output, std::shared_ptr<EventChannel> channel,
                        std::shared_ptr<const WorkerFrameLimits> limits) {
  // With a blocking descriptor the thread would sleep in read, where neither eventfd can wake it.
  const int flags = ::fcntl(output.get(), F_GETFL);
  if (flags >= 0) ::fcntl(output.get(), F_SETFL, flags | O_NONBLOCK);
  ReaderWait wait(*channel);
  FrameInput in(output.get(), channel->output_buffer(), wait);
  while (channel->reader_may_read()) {
    std::uint64_t weight = 0;
    std::optional<ReaderMessage> message = next_frame_message(in, *limits, weight);
    if (!message) {
      // Back to reader_may_read, which parks while the request stands.
      if (wait.borrow_requested()) continue;
      break;
    }
    // Any message but an event is the last one: it is sent, then the loop ends. The kind is taken
    // before the message is moved away.
    const bool more = std::holds_alternative<reader_message::Event>(*message);
    if (!channel->send(std::move(*message), weight) || !more) break;
  }
  output.reset();
  limits.reset();
  channel->close_sender();
}

}  // namespace qor::host
