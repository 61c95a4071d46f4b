#include "qor/interpreter_host/worker_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "qor/fault.hpp"
#include "qor/try.hpp"

namespace qor::host {

WireResult<ChildEventEnvelope> decode_child_event_envelope(std::span<const std::uint8_t> body,
                                                           WireDecodeState& state) {
  ChildEventEnvelope out;
  WireReader in(body, kWireRecursionLimit, state);
  while (!in.done()) {
    const WireReader::Key key = QOR_TRY(in.key());
    if (key.field >= 1 && key.field <= kLastEventField) {
      auto sub = in.message(key.type);
      if (!sub) return std::unexpected(std::move(sub.error().within("ChildEvent", "kind")));
      out.kind = key.field;
      out.fatal_message.clear();
      while (key.field == kEventFatalError && !sub->done()) {
        auto inner = sub->key();
        if (!inner) return std::unexpected(std::move(inner.error().within("ChildEvent", "kind")));
        if (inner->field == 1) {
          auto text = sub->string_field(inner->type);
          if (!text) {
            return std::unexpected(std::move(
                text.error().within("FatalError", "message").within("ChildEvent", "kind")));
          }
          out.fatal_message = std::move(*text);
        } else {
          auto skipped = sub->skip(*inner);
          if (!skipped) {
            return std::unexpected(std::move(skipped.error().within("ChildEvent", "kind")));
          }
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
      auto v = in.string_field(key.type);
      if (!v)
        return std::unexpected(std::move(v.error().within("ChildEvent", "restored_script_name")));
    } else {
      QOR_TRY(in.skip(key));
    }
  }
  return out;
}

EventChannel::EventChannel(std::size_t capacity, std::uint64_t byte_cap)
    : capacity_(capacity), byte_cap_(byte_cap), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid()) throw InternalFault("cannot create the worker channel's eventfd");
}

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
  changed_.notify_all();
  return true;
}

void EventChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_open_ = false;
  changed_.notify_all();
}

EventChannel::Received EventChannel::receive(std::chrono::steady_clock::time_point deadline,
                                             ReaderMessage& out) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || !sender_open_; })) {
    return Received::Timeout;
  }
  if (queue_.empty()) return Received::Disconnected;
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
  const std::uint64_t one = 1;
  // The counter cannot overflow from one write; a failure leaves the reader to the pipe's end.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

bool EventChannel::stopped_or_pending() const {
  std::lock_guard lock(mutex_);
  return !sender_open_ || !queue_.empty();
}

namespace {

// Reading the worker's output: the descriptor is non-blocking, and the reader polls it
// together with the channel's receiver-gone eventfd whenever no byte is ready.
class FrameInput {
 public:
  FrameInput(int fd, int receiver_gone) : fd_(fd), gone_(receiver_gone) {}

  enum class Status : std::uint8_t { Ok, End, Error, ReceiverGone };
  struct Read {
    Status status;
    std::size_t count = 0;
    int error = 0;
  };

  // Reads up to `len` bytes; End only when no byte could be read at the end of the stream.
  Read some(std::uint8_t* out, std::size_t len) {
    for (;;) {
      const ssize_t n = ::read(fd_, out, len);
      if (n > 0) return {Status::Ok, static_cast<std::size_t>(n)};
      if (n == 0) return {Status::End};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {Status::Error, 0, errno};
      pollfd fds[2] = {{fd_, POLLIN, 0}, {gone_, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) return {Status::Error, 0, errno};
      }
      if (fds[1].revents != 0) return {Status::ReceiverGone};
    }
  }

  // Exactly `len` bytes; an early end is the I/O error "failed to fill whole buffer".
  Read exactly(std::uint8_t* out, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
      Read r = some(out + got, len - got);
      if (r.status != Status::Ok) return r;
      got += r.count;
    }
    return {Status::Ok, got};
  }

 private:
  int fd_;
  int gone_;
};

std::string io_text(const FrameInput::Read& r) {
  if (r.status == FrameInput::Status::End) return hostfs::IoError::unexpected_eof().display();
  return hostfs::IoError::from_errno(r.error).display();
}

// One frame into one message; nullopt when the receiver went away meanwhile.
std::optional<ReaderMessage> next_message(FrameInput& in, const WorkerFrameLimits& limits,
                                          std::uint64_t& weight) {
  using namespace reader_message;
  weight = sizeof(ReaderMessage);
  std::uint8_t prefix[4];
  // The first byte alone: an end of stream here falls between two frames.
  FrameInput::Read r = in.some(prefix, 1);
  if (r.status == FrameInput::Status::ReceiverGone) return std::nullopt;
  if (r.status == FrameInput::Status::End) return EndOfStream{};
  if (r.status == FrameInput::Status::Error) {
    return Failed{fmt::format("frame prefix read failed: {}", io_text(r))};
  }
  r = in.exactly(prefix + 1, 3);
  if (r.status == FrameInput::Status::ReceiverGone) return std::nullopt;
  if (r.status != FrameInput::Status::Ok) {
    return Failed{fmt::format("worker exited during frame prefix: {}", io_text(r))};
  }
  const std::uint32_t len =
      static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
      static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  const std::uint32_t request_maximum = limits.request_maximum.load(std::memory_order_acquire);
  if (len > request_maximum) {
    return Failed{fmt::format("worker frame of {} bytes exceeds request maximum of {} bytes", len,
                              request_maximum)};
  }
  // Reserved only now that the length is known to be within the request maximum.
  std::unique_ptr<std::uint8_t[]> body(new (std::nothrow) std::uint8_t[len == 0 ? 1 : len]);
  if (!body) return Failed{"cannot reserve bounded worker frame"};
  r = in.exactly(body.get(), len);
  if (r.status == FrameInput::Status::ReceiverGone) return std::nullopt;
  if (r.status != FrameInput::Status::Ok) {
    return Failed{fmt::format("worker exited during frame body: {}", io_text(r))};
  }
  const std::span<const std::uint8_t> bytes(body.get(), len);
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
  weight = saturating_add(weight, kDecodeMemoryBudget - state.budget_left);
  weight = saturating_add(weight, event->fatal_message.size());
  weight = saturating_add(weight, len);
  event->body.assign(bytes.begin(), bytes.end());
  return Event{std::move(*event)};
}

}  // namespace

void read_worker_frames(hostfs::UniqueFd output, std::shared_ptr<EventChannel> channel,
                        std::shared_ptr<const WorkerFrameLimits> limits) {
  const int flags = ::fcntl(output.get(), F_GETFL);
  if (flags >= 0) ::fcntl(output.get(), F_SETFL, flags | O_NONBLOCK);
  FrameInput in(output.get(), channel->receiver_gone_fd());
  for (;;) {
    std::uint64_t weight = 0;
    std::optional<ReaderMessage> message = next_message(in, *limits, weight);
    if (!message) break;
    const bool more = std::holds_alternative<reader_message::Event>(*message);
    if (!channel->send(std::move(*message), weight) || !more) break;
  }
  output.reset();
  limits.reset();
  channel->close_sender();
}

}  // namespace qor::host
