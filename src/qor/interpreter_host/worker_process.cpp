#include "qor/interpreter_host/worker_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "qor/interpreter/interpreter.hpp"
#include "qor/interpreter_host/spin_wait.hpp"
#include "qor/interpreter_host/wire_requests.hpp"
#include "qor/try.hpp"

namespace qor::host {

using Clock = std::chrono::steady_clock;

Deadline deadline_after(const Duration& d) {
  const Clock::time_point now = Clock::now();
  using Nanos = std::chrono::nanoseconds;
  const std::int64_t headroom =
      std::chrono::duration_cast<Nanos>(Clock::time_point::max() - now).count();
  const std::uint64_t whole = static_cast<std::uint64_t>(headroom) / 1000000000u;
  if (d.seconds > whole) return Clock::time_point::max();
  const std::int64_t total =
      static_cast<std::int64_t>(d.seconds) * 1000000000 + static_cast<std::int64_t>(d.nanoseconds);
  if (total < 0 || total > headroom) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(Nanos(total));
}

namespace {

thread_local InterruptCheckScope* current_interrupt_check = nullptr;

}  // namespace

InterruptCheckScope::InterruptCheckScope(Check check, void* context)
    : outer_(current_interrupt_check), check_(check), context_(context) {
  current_interrupt_check = this;
}

InterruptCheckScope::~InterruptCheckScope() { current_interrupt_check = outer_; }

bool interrupt_requested() {
  const InterruptCheckScope* scope = current_interrupt_check;
  return scope != nullptr && scope->check_ != nullptr && scope->check_(scope->context_);
}

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string absolute(std::string path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string search_path() {
  if (const char* env = std::getenv("PATH")) return env;
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  std::string out(n, '\0');
  if (n > 0) ::confstr(_CS_PATH, out.data(), n);
  if (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Resolves once, or none when a bare name is not found on the search path.
std::optional<std::string> resolve_once(std::string_view worker_path) {
  if (worker_path.find('/') != std::string_view::npos) return absolute(std::string(worker_path));
  if (worker_path.empty()) return std::nullopt;
  const std::string dirs = search_path();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(worker_path);
    if (is_executable_file(candidate)) return absolute(std::move(candidate));
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string os_text(int err) { return hostfs::IoError::from_errno(err).display(); }

std::unexpected<InterpreterHostError> spawn_failure(std::string text) {
  return std::unexpected(WorkerError::make(text, WorkerErrorKind::Spawn));
}

// A descriptor at 3 or above, so that placing the child's standard streams cannot overwrite
// one pipe end with another when the host runs with some of 0 to 2 closed.
int above_std(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  hostfs::UniqueFd read;
  hostfs::UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p{hostfs::UniqueFd(above_std(fds[0])), hostfs::UniqueFd(above_std(fds[1]))};
  if (!p.read.valid() || !p.write.valid()) return std::unexpected(EMFILE);
  return p;
}

struct Child {
  pid_t pid = -1;
  hostfs::UniqueFd input;   // our end of its standard input, when it is a pipe
  hostfs::UniqueFd output;  // our end of its standard output
};

// Starts `path arg` with an empty environment in the host's current directory; standard error
// and, without `input_pipe`, standard input on the null device. Every other descriptor of the
// host is close-on-exec, so the child starts with exactly its three streams.
std::expected<Child, int> start_child(const std::string& path, const char* arg, bool input_pipe) {
  std::optional<Pipe> in;
  if (input_pipe) {
    in = QOR_TRY(make_pipe());
  }
  auto out = QOR_TRY(make_pipe());

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  int rc = 0;
  if (in) {
    rc = posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  } else {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (rc == 0) {
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg), nullptr};
    char* envp[] = {nullptr};
    rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  Child child;
  child.pid = pid;
  if (in) child.input = std::move(in->write);
  child.output = std::move(out.read);
  return child;
}

// Rust-style debug quoting: double quotes around the text; quotes, backslashes and characters
// that are not printable escaped.
std::string quoted(const std::u32string& text) {
  std::string out = "\"";
  for (char32_t cp : text) {
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (interp::unicode::is_printable(cp)) {
          interp::unicode::append_utf8(out, cp);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out += "\"";
  return out;
}

std::expected<void, InterpreterHostError> judge_version(const std::string& output, int status) {
  auto text = interp::unicode::decode_utf8(output);
  if (!text) return spawn_failure("worker version output is not UTF-8");
  auto space = [](char32_t c) { return interp::unicode::is_space(c); };
  std::size_t begin = 0, end = text->size();
  while (begin < end && space((*text)[begin])) ++begin;
  while (end > begin && space((*text)[end - 1])) --end;
  const std::u32string trimmed = text->substr(begin, end - begin);
  std::size_t piece = trimmed.size();
  while (piece > 0 && !space(trimmed[piece - 1])) --piece;
  const std::u32string last = trimmed.substr(piece);
  const std::u32string expected(kWorkerInterpreterVersion.begin(), kWorkerInterpreterVersion.end());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && last == expected) return {};
  return spawn_failure(fmt::format("worker must report exact Plumo {}; got {}",
                                   kWorkerInterpreterVersion, quoted(trimmed)));
}

}  // namespace

std::string resolve_worker_path(std::string_view worker_path) {
  auto found = resolve_once(worker_path);
  return found ? *found : std::string(worker_path);
}

void terminate_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<void, InterpreterHostError> check_version_output(const std::string& path) {
  auto started = start_child(path, "--version", false);
  if (!started)
    return spawn_failure(fmt::format("cannot inspect {}: {}", path, os_text(started.error())));
  Child child = std::move(*started);
  std::optional<int> status;
  // Never signals a reaped pid.
  auto stop = [&] {
    if (!status) terminate_child(child.pid);
  };
  const Deadline deadline = deadline_after(Duration{kVersionCheckSeconds, 0});
  const int flags = ::fcntl(child.output.get(), F_GETFL);
  if (flags >= 0) ::fcntl(child.output.get(), F_SETFL, flags | O_NONBLOCK);

  std::string output;
  bool eof = false;
  char buf[8192];
  for (;;) {
    if (!status) {
      int st = 0;
      const pid_t r = ::waitpid(child.pid, &st, WNOHANG);
      if (r == child.pid) {
        status = st;
      } else if (r < 0 && errno != EINTR) {
        const int err = errno;
        stop();
        return spawn_failure(fmt::format("cannot wait for worker version: {}", os_text(err)));
      }
    }
    // Everything written before the exit that was just seen is in the pipe now.
    while (!eof) {
      const ssize_t n = ::read(child.output.get(), buf, sizeof buf);
      if (n > 0) {
        if (output.size() + static_cast<std::size_t>(n) > kVersionOutputLimit) {
          stop();
          return spawn_failure("worker version output exceeds 4096 bytes");
        }
        output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        eof = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        const int err = errno;
        stop();
        return spawn_failure(fmt::format("cannot read worker version: {}", os_text(err)));
      }
    }
    if (status) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      stop();
      return spawn_failure(
          fmt::format("worker version check exceeded {} seconds", kVersionCheckSeconds));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(5, left.count() + 1));
    pollfd pfd{child.output.get(), POLLIN, 0};
    ::poll(&pfd, eof ? 0 : 1, wait_ms);
  }
  return judge_version(output, *status);
}

WorkerHandle::WorkerHandle(pid_t pid, hostfs::UniqueFd input, std::shared_ptr<EventChannel> channel,
                           std::shared_ptr<WorkerFrameLimits> limits, std::thread reader)
    : pid_(pid),
      input_(std::move(input)),
      channel_(std::move(channel)),
      limits_(std::move(limits)),
      reader_(std::move(reader)) {}

WorkerHandle::~WorkerHandle() {
  channel_->close_receiver();
  kill_and_reap();
  if (reader_.joinable()) reader_.join();
  input_.reset();
}

bool WorkerHandle::reap_if_exited() {
  if (status_) return true;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: reaped by someone else (SIGCHLD ignored): never signal the pid again.
    status_ = -1;
    return true;
  }
}

void WorkerHandle::kill_and_reap() {
  if (status_) return;
  ::kill(pid_, SIGKILL);
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = st;
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    status_ = -1;
    return;
  }
}

bool WorkerHandle::fit_for_reuse() { return !reap_if_exited() && !channel_->stopped_or_pending(); }

std::expected<std::unique_ptr<WorkerHandle>, InterpreterHostError> spawn_worker(
    const std::string& path) {
  auto started = start_child(path, "subprocess", true);
  if (!started)
    return spawn_failure(fmt::format("cannot start {}: {}", path, os_text(started.error())));
  Child child = std::move(*started);
  const int flags = ::fcntl(child.input.get(), F_GETFL);
  if (flags < 0 || ::fcntl(child.input.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    terminate_child(child.pid);
    return spawn_failure(fmt::format("cannot start {}: {}", path, os_text(err)));
  }
  auto channel = std::make_shared<EventChannel>(kEventChannelCapacity, kUntakenEventBytes);
  channel->attach_output(child.output.get());
  auto limits = std::make_shared<WorkerFrameLimits>();
  std::thread reader;
  try {
    reader = std::thread([output = std::move(child.output), channel, limits]() mutable {
      // The platform keeps 15 bytes of a thread's name.
      const std::string name(kReaderThreadName.substr(0, 15));
      pthread_setname_np(pthread_self(), name.c_str());
      read_worker_frames(std::move(output), std::move(channel), std::move(limits));
    });
  } catch (const std::system_error& e) {
    terminate_child(child.pid);
    return spawn_failure(fmt::format("cannot start worker reader: {}", os_text(e.code().value())));
  }
  return std::make_unique<WorkerHandle>(child.pid, std::move(child.input), std::move(channel),
                                        std::move(limits), std::move(reader));
}

namespace {

// The interrupt check runs between waits of at most its interval, and also between messages
// when they keep arriving, so neither a silent worker nor a chatty one delays it.
thread_local Clock::time_point last_interrupt_check{};

// Whether the calling thread is to stop waiting for its worker; the check runs at most once per
// interval.
bool interrupt_due(Clock::time_point now) {
  if (now - last_interrupt_check < kInterruptCheckInterval) return false;
  last_interrupt_check = now;
  return interrupt_requested();
}

// The receiving thread's spin, kept across its events and runs.
thread_local AdaptiveSpin receiver_spin;

enum class WaitStop : std::uint8_t { None, Timeout, Interrupted };

// One slice of a wait on a worker pipe for `events`: stops at the deadline or when the interrupt
// check asks to (-1, with `stop` saying which), else polls for at most the interrupt interval and
// returns 0, or the poll's errno.
int poll_slice(int fd, short events, Deadline deadline, WaitStop& stop) {
  const Clock::time_point now = Clock::now();
  if (now >= deadline) {
    stop = WaitStop::Timeout;
    return -1;
  }
  if (interrupt_due(now)) {
    stop = WaitStop::Interrupted;
    return -1;
  }
  const auto left = std::min<Clock::duration>(deadline - now, kInterruptCheckInterval);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd pfd{fd, events, 0};
  if (::ppoll(&pfd, 1, &timeout, nullptr) < 0 && errno != EINTR) return errno;
  return 0;
}

// The wait of a receiver that reads the output itself: a short spin, then polls of at most the
// interrupt interval, until the deadline passes or the interrupt check asks to stop.
class ReceiverWait final : public OutputWait {
 public:
  explicit ReceiverWait(Deadline deadline) : deadline_(deadline) {}

  int wait(int fd, bool, std::uint32_t attempt) override {
    if (receiver_spin.keep_spinning(attempt)) return 0;
    return poll_slice(fd, POLLIN, deadline_, stop_);
  }
  WaitStop stop() const { return stop_; }

 private:
  Deadline deadline_;
  WaitStop stop_ = WaitStop::None;
};

// A wait for the worker that ends before its turn does: the worker is killed and reaped, so it
// can never be handed to another run.
std::unexpected<InterpreterHostError> timed_out(WorkerHandle& worker) {
  worker.kill_and_reap();
  return std::unexpected(
      WorkerError::make("worker wall-clock deadline exceeded", WorkerErrorKind::Timeout));
}

std::unexpected<InterpreterHostError> interrupted(WorkerHandle& worker) {
  worker.kill_and_reap();
  return std::unexpected(WorkerError::make("worker run interrupted", WorkerErrorKind::Crashed));
}

// The wait of a writer whose worker's input is full: polls of at most the interrupt interval for
// room, until the deadline passes or the interrupt check asks to stop. On its first wait it gives
// a borrowed output back to the reader thread, which then drains the worker's output into the
// channel (a worker may write before it reads); the output is borrowed again once the write ends.
class SenderWait final : public InputWait {
 public:
  SenderWait(EventChannel& channel, Deadline deadline) : channel_(channel), deadline_(deadline) {}
  SenderWait(const SenderWait&) = delete;
  SenderWait& operator=(const SenderWait&) = delete;
  ~SenderWait() {
    if (lent_) channel_.borrow_output();
  }

  int wait(int fd) override {
    if (!waited_) {
      waited_ = true;
      lent_ = channel_.return_output(false);
    }
    return poll_slice(fd, POLLOUT, deadline_, stop_);
  }
  WaitStop stop() const { return stop_; }

 private:
  EventChannel& channel_;
  Deadline deadline_;
  WaitStop stop_ = WaitStop::None;
  bool waited_ = false;
  bool lent_ = false;  // the output was borrowed and is the reader's until the write ends
};

}  // namespace

std::expected<void, InterpreterHostError> write_worker_request(WorkerHandle& worker,
                                                               std::span<const std::uint8_t> body,
                                                               Deadline deadline) {
  SenderWait wait(worker.channel(), deadline);
  const FrameWrite written = QOR_TRY(write_request_frame(worker.input_fd(), body, wait));
  if (written == FrameWrite::Written) return {};
  return wait.stop() == WaitStop::Timeout ? timed_out(worker) : interrupted(worker);
}

std::expected<ChildEventEnvelope, InterpreterHostError> next_child_event(WorkerHandle& worker,
                                                                         Deadline deadline) {
  EventChannel& channel = worker.channel();
  ReaderMessage message;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return timed_out(worker);
    if (interrupt_due(now)) return interrupted(worker);
    const Deadline slice =
        deadline - now > kInterruptCheckInterval ? now + kInterruptCheckInterval : deadline;
    const EventChannel::Received received = channel.receive(slice, message);
    if (received == EventChannel::Received::Disconnected) {
      return std::unexpected(
          WorkerError::make("worker reader disconnected", WorkerErrorKind::Crashed));
    }
    if (received == EventChannel::Received::Message) break;
    if (received == EventChannel::Received::Borrowed) {
      // The reader is parked and everything it read has been taken: the next frame is ours.
      ReceiverWait wait(deadline);
      FrameInput in(channel.output_fd(), channel.output_buffer(), wait);
      std::uint64_t weight = 0;
      std::optional<ReaderMessage> read = next_frame_message(in, worker.limits(), weight);
      if (!read) {
        // Stopped at the deadline or by the interrupt check, maybe inside a frame.
        channel.return_output(true);
        return wait.stop() == WaitStop::Timeout ? timed_out(worker) : interrupted(worker);
      }
      message = std::move(*read);
      // After any other message the reader would have stopped: so does the output.
      if (!std::holds_alternative<reader_message::Event>(message)) channel.return_output(true);
      break;
    }
  }
  using namespace reader_message;
  if (auto* event = std::get_if<Event>(&message)) return std::move(event->event);
  if (std::holds_alternative<EndOfStream>(message)) {
    return std::unexpected(
        WorkerError::make("worker exited before a turn-ending event", WorkerErrorKind::Crashed));
  }
  if (auto* failed = std::get_if<Failed>(&message)) {
    return std::unexpected(WorkerError::make(failed->text, WorkerErrorKind::Transport));
  }
  const auto& big = std::get<EventTooLarge>(message);
  const WorkerFrameLimits& limits = worker.limits();
  if (big.has_kind && big.kind == kEventPrint) {
    return std::unexpected(InterpreterHostError::budget(
        {BudgetLimit::OutputBytes, limits.output_bytes.load(std::memory_order_relaxed), big.size}));
  }
  if (big.has_kind && big.kind == kEventComplete) {
    return std::unexpected(InterpreterHostError::budget(
        {BudgetLimit::ResultBytes, limits.result_bytes.load(std::memory_order_relaxed), big.size}));
  }
  if (big.has_kind && big.kind == kEventError) {
    return std::unexpected(InterpreterHostError::budget(
        {BudgetLimit::ExceptionBytes, limits.exception_bytes.load(std::memory_order_relaxed),
         big.size}));
  }
  const std::string kind = big.has_kind ? fmt::format("Some({})", big.kind) : "None";
  return std::unexpected(
      WorkerError::make(fmt::format("worker event kind {} has {} wire bytes; request maximum is {}",
                                    kind, big.size, big.maximum),
                        WorkerErrorKind::Transport));
}

std::expected<void, InterpreterHostError> await_acknowledgement(WorkerHandle& worker,
                                                                Deadline deadline,
                                                                std::string_view label) {
  auto event = QOR_TRY(next_child_event(worker, deadline));
  if (event.kind == kEventAck) return {};
  if (event.kind == kEventFatalError) {
    return std::unexpected(WorkerError::make(event.fatal_message, WorkerErrorKind::Crashed));
  }
  return std::unexpected(WorkerError::make(fmt::format("unexpected child response to {}", label),
                                           WorkerErrorKind::Protocol));
}

}  // namespace qor::host
