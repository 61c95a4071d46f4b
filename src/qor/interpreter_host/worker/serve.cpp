#include "qor/interpreter_host/worker/serve.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/wire_format.hpp"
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

bool read_exactly(int fd, std::uint8_t* out, std::size_t len, bool& clean_end) {
  std::size_t got = 0;
  clean_end = false;
  while (got < len) {
    const ssize_t n = ::read(fd, out + got, len - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      clean_end = got == 0;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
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

// `ChildEvent` bodies of the two events this stage sends.
std::vector<std::uint8_t> ack_event() {
  std::vector<std::uint8_t> out;
  WireWriter w{out};
  put_message_field(w, kEventAck, [](auto&) {});
  return out;
}

std::vector<std::uint8_t> fatal_event(std::string_view message) {
  std::vector<std::uint8_t> out;
  WireWriter w{out};
  put_message_field(w, kEventFatalError, [&](auto& s) { put_string_field(s, 1, message); });
  return out;
}

// The request arm of a `WorkerRequest` body (fields 1 to 11), none when it has no arm or does
// not decode.
std::optional<std::uint32_t> request_arm(std::span<const std::uint8_t> body) {
  WireDecodeState state;
  WireReader in(body, kWireRecursionLimit, state);
  std::optional<std::uint32_t> arm;
  while (!in.done()) {
    auto key = in.key();
    if (!key) return std::nullopt;
    if (key->field >= 1 && key->field <= 11) arm = key->field;
    if (!in.skip(*key)) return std::nullopt;
  }
  return arm;
}

constexpr std::uint32_t kConfigure = 1;
constexpr std::uint32_t kRun = 3;
constexpr std::uint32_t kReset = 9;

}  // namespace

bool warm_up() {
  auto prepared = interp::prepare_program(std::string(kWarmUp), "<warm-up>", {});
  if (!prepared) return false;
  interp::PrintWriter print = interp::PrintWriter::collect_text(4096);
  interp::ResourceLimits limits;
  limits.time_limit = interp::Duration{5, 0};
  return interp::start_run(std::move(*prepared), {}, limits, print).is<interp::event::Complete>();
}

int serve_requests() {
  for (;;) {
    std::uint8_t prefix[4];
    bool clean_end = false;
    if (!read_exactly(0, prefix, 4, clean_end)) return clean_end ? 0 : 1;
    const std::uint32_t len =
        static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
        static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
    if (len > kMaxFrameBody) return 1;
    std::unique_ptr<std::uint8_t[]> body(new (std::nothrow) std::uint8_t[len == 0 ? 1 : len]);
    if (!body || !read_exactly(0, body.get(), len, clean_end)) return 1;
    const auto arm = request_arm({body.get(), len});
    std::vector<std::uint8_t> reply;
    if (arm == kConfigure || arm == kReset) {
      reply = ack_event();
    } else if (arm == kRun) {
      // WORKER RUN LOOP NOT BUILT YET: the next step serves `Run` (program, tool inputs, the
      // events of the run and the host's replies) through the wire codec's worker side.
      reply = fatal_event("the worker cannot run programs yet");
    } else {
      reply = fatal_event("unexpected request");
    }
    if (!write_all(1, frame_bytes(reply))) return 1;
  }
}

}  // namespace qor::host::worker
