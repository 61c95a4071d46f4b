#include "qor/interpreter_host/worker/serve.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/spin_wait.hpp"
#include "qor/interpreter_host/wire_events.hpp"
#include "qor/interpreter_host/wire_exception.hpp"
#include "qor/interpreter_host/wire_format.hpp"
#include "qor/interpreter_host/wire_requests.hpp"
#include "qor/interpreter_host/wire_worker.hpp"
#include "qor/interpreter_host/worker_frames.hpp"

namespace qor::host::worker {

namespace {

constexpr std::string_view kWarmUp =
    "import json, math\n"
    "data = {'a': [1, 2.5, 'x' * 3], 'b': (None, True), 'c': 2 ** 100}\n"
    "text = json.dumps(data, sort_keys=True)\n"
    "try:\n"
    "    json.loads(text + '{')\n"
    "except ValueError as e:\n"
    "    text += str(e)[:4]\n"
    "words = sorted(set(text.replace('\"', ' ').split()), key=len)\n"
    "print(len(text), words[-1], math.sqrt(16), f\"{3.25:.1f}\", sum(range(100)))\n";

// The host's requests on descriptor 0, read through one buffer: a frame that arrived whole is
// taken with one read. Descriptor 0 is non-blocking once `prepare_request_input` ran (and
// blocking reads work as well): with nothing to read the worker spins briefly (spin_wait.hpp),
// then sleeps until it is readable.
class RequestInput {
 public:
  // False at the end of the stream (`clean_end` when no byte of the frame was read) or on a
  // read error.
  bool exactly(std::uint8_t* out, std::size_t len, bool& clean_end) {
    std::size_t got = 0;
    clean_end = false;
    std::uint32_t attempt = 0;
    while (got < len) {
      if (begin_ < end_) {
        const std::size_t n = std::min(len - got, end_ - begin_);
        std::memcpy(out + got, buffer_.get() + begin_, n);
        begin_ += n;
        got += n;
        attempt = 0;
        continue;
      }
      const bool direct = len - got >= kCapacity;
      const ssize_t n =
          ::read(0, direct ? out + got : buffer_.get(), direct ? len - got : kCapacity);
      if (n > 0) {
        if (direct) {
          got += static_cast<std::size_t>(n);
        } else {
          begin_ = 0;
          end_ = static_cast<std::size_t>(n);
        }
        attempt = 0;
      } else if (n == 0) {
        clean_end = got == 0 && at_boundary_;
        return false;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(attempt++);
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }
  // Whether the next byte read starts a frame (an end of stream there is clean).
  void set_at_boundary(bool at) { at_boundary_ = at; }

 private:
  static constexpr std::size_t kCapacity = 65536;

  void wait(std::uint32_t attempt) {
    if (spin_.keep_spinning(attempt)) return;
    pollfd pfd{0, POLLIN, 0};
    ::ppoll(&pfd, 1, nullptr, nullptr);
  }

  std::unique_ptr<std::uint8_t[]> buffer_{new std::uint8_t[kCapacity]};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_boundary_ = true;
  AdaptiveSpin spin_;
};

RequestInput& request_input() {
  static RequestInput input;
  return input;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// The largest text of one `Print` event.
constexpr std::size_t kPrintChunkBytes = 32768;

// print() output of the current run in `Print` events of at most 32 KiB, each cut on a
// character boundary. Whole events go out as soon as the output fills them, so what waits here
// stays below one event whatever the program prints (the host counts the output against its
// limit as the events arrive); the rest is sent before the next progress event. A failed write
// drops further output and makes the next `flush` fail, which ends the worker.
class PrintOutput {
 public:
  PrintOutput()
      : writer_(interp::PrintWriter::callback(interp::PrintSink{
            [this](std::string text) -> std::expected<void, interp::PrintFailure> {
              if (pending_.empty()) {
                pending_ = std::move(text);
              } else {
                pending_ += text;
              }
              send_full_events();
              return {};
            },
            [this](char32_t c) -> std::expected<void, interp::PrintFailure> {
              interp::unicode::append_utf8(pending_, c);
              send_full_events();
              return {};
            }})) {}
  PrintOutput(const PrintOutput&) = delete;
  PrintOutput& operator=(const PrintOutput&) = delete;

  interp::PrintWriter& writer() { return writer_; }

  // Sends everything that waits.
  bool flush() {
    send_events(true);
    pending_.clear();
    return !broken_;
  }

 private:
  void send_full_events() {
    if (pending_.size() < kPrintChunkBytes) return;
    pending_.erase(0, send_events(false));
  }

  // Sends the waiting text in events of at most 32 KiB, each ending on a character boundary:
  // all of it, or only while a whole event's worth is left. Returns the bytes sent (or dropped
  // after a failed write).
  std::size_t send_events(bool all) {
    std::size_t at = 0;
    while (at < pending_.size()) {
      std::size_t left = pending_.size() - at;
      if (!all && left < kPrintChunkBytes) break;
      std::size_t len = std::min(kPrintChunkBytes, left);
      // Back off to the first byte of a character; the text is UTF-8, so at most three steps.
      if (len < left) {
        while (len > 0 && (static_cast<unsigned char>(pending_[at + len]) & 0xC0) == 0x80) --len;
        if (len == 0) len = std::min(kPrintChunkBytes, left);  // not UTF-8: cut anywhere
      }
      if (!broken_ && !write_all(1, frame_bytes(encode_print_event(pending_.substr(at, len))))) {
        broken_ = true;
      }
      at += len;
    }
    return at;
  }

  std::string pending_;
  bool broken_ = false;
  interp::PrintWriter writer_;
};

// One request frame from descriptor 0. False at the end of the stream or on a broken frame;
// `clean_end` tells the two apart.
bool read_request(std::vector<std::uint8_t>& body, bool& clean_end) {
  RequestInput& input = request_input();
  std::uint8_t prefix[4];
  input.set_at_boundary(true);
  if (!input.exactly(prefix, 1, clean_end)) return false;
  input.set_at_boundary(false);
  if (!input.exactly(prefix + 1, 3, clean_end)) return false;
  const std::uint32_t len =
      static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
      static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  if (len > kMaxFrameBody) return false;
  try {
    body.resize(len);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return input.exactly(body.data(), len, clean_end);
}

bool send(const std::vector<std::uint8_t>& body) { return write_all(1, frame_bytes(body)); }

// What the next `Configure` set up for the runs that follow it.
struct Session {
  std::string script_name{kWorkerScriptName};
  interp::ResourceLimits limits;
};

std::size_t clamp_size(std::uint64_t v) {
  return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(v);
}

void configure(Session& session, request::Configure c) {
  session.script_name = std::move(c.script_name);
  session.limits = interp::ResourceLimits{};
  if (!c.limits) return;
  const request::RunLimits& l = *c.limits;
  if (l.max_duration_micros) {
    session.limits.time_limit =
        interp::Duration{*l.max_duration_micros / 1000000,
                         static_cast<std::uint32_t>((*l.max_duration_micros % 1000000) * 1000)};
  }
  if (l.max_memory_bytes) session.limits.max_memory = clamp_size(*l.max_memory_bytes);
  if (l.max_recursion_depth) session.limits.recursion_limit = clamp_size(*l.max_recursion_depth);
}

enum class After : std::uint8_t { Serve, Exit };

// Runs one program to its end: each progress event is written, and a call or lookup waits for
// its answer. A `Reset` while a call waits abandons the run and is acknowledged; any other
// request out of turn ends the run with a `FatalError`.
After serve_run(const Session& session, request::Run run, int& status) {
  std::vector<std::string> names;
  std::vector<interp::PlumoObject> values;
  for (request::RunInput& input : run.inputs) {
    if (!input.value) continue;
    names.push_back(std::move(input.name));
    values.push_back(std::move(*input.value));
  }
  PrintOutput print;
  auto prepared = interp::prepare_program(std::move(run.code), session.script_name, names,
                                          session.limits.time_limit);
  if (!prepared) {
    // Marked as raised while preparing: the host reports it as a compile failure.
    ChildEvent failed;
    failed.kind = child::Error{wire_raised_exception(prepared.error()), true};
    status = 1;
    return send(encode_child_event(failed)) ? After::Serve : After::Exit;
  }
  interp::ProgressEvent ev =
      interp::start_run(std::move(*prepared), std::move(values), session.limits, print.writer());
  std::vector<std::uint8_t> body;
  for (;;) {
    status = 1;
    if (!print.flush() || !send(encode_progress_event(ev))) return After::Exit;
    if (ev.is_final() || ev.is<interp::event::ResolveFutures>()) return After::Serve;
    bool clean_end = false;
    if (!read_request(body, clean_end)) {
      status = clean_end ? 0 : 1;
      return After::Exit;
    }
    auto request = decode_worker_request(body);
    if (request && request->is<request::Reset>()) {
      return send(encode_ack_event()) ? After::Serve : After::Exit;
    }
    std::expected<RunAnswer, std::string> answer =
        request ? run_answer(ev, std::move(*request))
                : std::expected<RunAnswer, std::string>(std::unexpected(request.error().display()));
    if (!answer) {
      return send(encode_fatal_error_event(std::move(answer.error()))) ? After::Serve : After::Exit;
    }
    ev = resume_with_answer(std::move(ev), std::move(*answer), print.writer());
  }
}

}  // namespace

void prepare_request_input() {
  const int flags = ::fcntl(0, F_GETFL);
  if (flags >= 0) ::fcntl(0, F_SETFL, flags | O_NONBLOCK);
}

bool warm_up() {
  auto prepared = interp::prepare_program(std::string(kWarmUp), "<warm-up>", {});
  if (!prepared) return false;
  interp::PrintWriter print = interp::PrintWriter::collect_text(4096);
  interp::ResourceLimits limits;
  limits.time_limit = interp::Duration{5, 0};
  return interp::start_run(std::move(*prepared), {}, limits, print).is<interp::event::Complete>();
}

int serve_requests() {
  Session session;
  std::vector<std::uint8_t> body;
  for (;;) {
    bool clean_end = false;
    if (!read_request(body, clean_end)) return clean_end ? 0 : 1;
    auto request = decode_worker_request(body);
    std::vector<std::uint8_t> reply;
    if (!request) {
      reply = encode_fatal_error_event(request.error().display());
    } else if (request->is<request::Configure>()) {
      configure(session, std::move(request->as<request::Configure>()));
      reply = encode_ack_event();
    } else if (request->is<request::Reset>()) {
      session = Session{};
      reply = encode_ack_event();
    } else if (request->is<request::Run>()) {
      int status = 0;
      After after = After::Exit;
      try {
        after = serve_run(session, std::move(request->as<request::Run>()), status);
      } catch (const std::bad_alloc&) {
        // Storage outside any run step (the frames of an event) that the allocator refused: the
        // host learns it from a fatal error, not from a process killed for writing to a
        // descriptor it may not use, as the default handler of an uncaught exception would.
        send(encode_fatal_error_event("qor-plumo-worker: out of memory"));
        return 1;
      }
      if (after == After::Exit) return status;
      continue;
    } else {
      reply = encode_fatal_error_event("unexpected request");
    }
    if (!send(reply)) return 1;
  }
}

}  // namespace qor::host::worker
