#include "qor/interpreter_host/run_pooled.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "qor/interpreter_host/tools.hpp"
#include "qor/interpreter_host/value_checks.hpp"
#include "qor/interpreter_host/wire_events.hpp"
#include "qor/interpreter_host/wire_exception.hpp"
#include "qor/interpreter_host/wire_requests.hpp"
#include "qor/try.hpp"

namespace qor::host {

namespace {

constexpr std::string_view kExternalCall = "external function call";
constexpr std::string_view kFutureResolution = "future resolution";

std::unexpected<InterpreterHostError> protocol(std::string_view text) {
  return std::unexpected(WorkerError::make(text, WorkerErrorKind::Protocol));
}

InterpreterHostError from_run_failure(RunFailure failure) {
  if (auto* limit = std::get_if<LimitExceeded>(&failure.error)) {
    // The time limit passing in host-side work ends the run as it would in the interpreter.
    if (limit->kind == BudgetLimit::ElapsedTime) {
      return InterpreterHostError::execution(
          ExecutionFailureKind::Runtime,
          interp::RaisedException(interp::ExcType::TimeoutError, limit->display()));
    }
    return InterpreterHostError::budget(*limit);
  }
  return InterpreterHostError::overlay(std::get<vfs::VfsError>(std::move(failure.error)));
}

// The reply that resumes the worker, or the failure that ends the run.
std::expected<std::vector<std::uint8_t>, InterpreterHostError> call_reply(std::uint32_t call_id,
                                                                          OsCallReply reply) {
  if (auto* failed = std::get_if<RunFailure>(&reply)) {
    return std::unexpected(from_run_failure(std::move(*failed)));
  }
  if (auto* value = std::get_if<interp::answer::Return>(&reply)) {
    return encode_call_reply_value(call_id, value->value);
  }
  auto& error = std::get<interp::answer::Error>(reply);
  interp::RaisedException raised(error.exc_type, std::move(error.arg));
  raised.data = std::move(error.data);
  return encode_call_reply_exception(call_id, raised);
}

// A traceback echoes at most this much of a source line: a line of 100,000 brackets is shown by
// its start, its underline cut to match.
constexpr std::size_t kEchoedLineBytes = 240;

void bound_echoed_lines(interp::RaisedException& exception) {
  for (interp::StackFrame& frame : exception.traceback) {
    if (!frame.preview_line || frame.preview_line->size() <= kEchoedLineBytes) continue;
    const std::string& line = *frame.preview_line;
    std::size_t cut = kEchoedLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    frame.preview_line = std::make_shared<const std::string>(line.substr(0, cut) + "...");
    const auto last = static_cast<std::uint32_t>(cut + 4);
    frame.start.column = std::min(frame.start.column, last);
    frame.end.column = std::min(frame.end.column, last);
  }
}

// The uncaught exception of an `Error` event, bounded by max_exception_bytes.
InterpreterHostError raised_error(const child::Error& error, const ExecutionLimits& limits) {
  if (!error.exception) {
    return WorkerError::make("error event has no exception", WorkerErrorKind::Protocol);
  }
  auto record = raised_exception_record(*error.exception);
  if (!record) return WorkerError::make(record.error(), WorkerErrorKind::Protocol);
  bound_echoed_lines(*record);
  // A program that does not parse or compile is a compile failure, as in process; running out
  // of time while preparing ends the run itself.
  const ExecutionFailureKind kind =
      error.preparing && record->exc_type != interp::ExcType::TimeoutError
          ? ExecutionFailureKind::Compile
          : ExecutionFailureKind::Runtime;
  auto checked = check_exception_size(std::move(*record), limits.max_exception_bytes,
                                      kind == ExecutionFailureKind::Compile ? 0 : 1);
  if (!checked) return InterpreterHostError::budget(checked.error());
  return InterpreterHostError::execution(kind, std::move(*checked->exception));
}

// Runs `fn` on a thread of its own whose stack holds `bytes`, and waits for it. False when no
// such thread can be started.
template <class F>
bool run_on_own_stack(std::size_t bytes, F& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  const bool started = sized && pthread_create(
                                    &thread, &attr,
                                    [](void* f) -> void* {
                                      (*static_cast<F*>(f))();
                                      return nullptr;
                                    },
                                    &fn) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

// Stack for one message level of the recursive decoder. A level of nested lists takes about
// 0.6 KiB in an optimized build and 6.7 KiB under the address sanitizer, whose frames carry
// redzones; a frame past the end would skip the guard page and write into the next mapping.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kDecodeStackPerLevel = 16384;
#else
constexpr std::size_t kDecodeStackPerLevel = 4096;
#endif

// The event of one frame. A `Complete` value may nest as deep as the run's recursion limit lets
// the worker build it: it is decoded with the run's nesting on a thread whose stack is sized for
// that, so neither the wire nor the caller's stack refuses what the engine's depth check is to
// decide. Every other event keeps the fixed nesting on the calling thread.
WireResult<ChildEvent> decode_event_body(const ChildEventEnvelope& envelope,
                                         const WorkerFrameLimits& limits) {
  WireDecodeState state;
  const std::uint32_t nesting = limits.nesting_maximum.load(std::memory_order_relaxed);
  if (envelope.kind != kEventComplete || nesting <= kWireRecursionLimit) {
    return decode_child_event(envelope.body, state);
  }
  std::optional<WireResult<ChildEvent>> decoded;
  std::exception_ptr fault;
  auto decode = [&] {
    try {
      decoded.emplace(decode_child_event(envelope.body, state, nesting));
    } catch (...) {
      fault = std::current_exception();
    }
  };
  if (!run_on_own_stack(std::size_t{nesting} * kDecodeStackPerLevel + (1u << 20), decode)) {
    return decode_child_event(envelope.body, state);
  }
  if (fault) std::rethrow_exception(fault);
  return std::move(*decoded);
}

}  // namespace

Duration worker_run_allowance(const WorkerHost& host, const OsBridgeConfig& config) {
  if (host.config().wall_timeout) return *host.config().wall_timeout;
  Duration d = config.limits.duration;
  if (d.seconds == std::numeric_limits<std::uint64_t>::max()) {
    d.nanoseconds = 999999999;
  } else {
    d.seconds += 1;
  }
  return d;
}

std::expected<RunOutcome, InterpreterHostError> run_in_worker(WorkerHandle& worker,
                                                              std::string program_text,
                                                              vfs::Overlay& overlay,
                                                              const OsBridgeConfig& config,
                                                              const Duration& allowance) {
  const ExecutionLimits& limits = config.limits;
  worker.limits().configure_for_run(limits);
  // Every event of the run is read on this thread, answered without a hand-off between threads.
  BorrowedOutput borrowed(worker);
  const SigpipeBlocked sigpipe_blocked;  // once for every write of the run
  Deadline deadline = deadline_after(allowance);
  QOR_TRY(write_worker_request(worker, encode_configure_request(limits), deadline));
  QOR_TRY(await_acknowledgement(worker, deadline, "configure"));
  // The run's clock starts with the program: a fresh worker answers its first request only once
  // it has started up, and that time is not the program's.
  deadline = deadline_after(allowance);
  const ToolFunctions tools = tool_function_names();
  QOR_TRY(write_worker_request(
      worker, encode_run_request(program_text, tools.names, tools.functions), deadline));

  RunBudget budget(limits);
  budget.start_clock();
  std::string stdout_text;
  std::vector<policy::ProtectedAccess> denied;
  std::uint64_t handled = 0;
  for (;;) {
    ChildEventEnvelope envelope = QOR_TRY(next_child_event(worker, deadline));
    if (handled == kWorkerEventLimit) return protocol("worker event limit exceeded");
    auto decoded = decode_event_body(envelope, worker.limits());
    if (!decoded) {
      // The reader decoded only the envelope; a value nested past the decoder's depth fails here,
      // and is the reader's decode failure all the same.
      return std::unexpected(WorkerError::make(
          fmt::format(
              "worker frame decode failed: {}",
              FrameError{FrameError::Kind::Decode, decoded.error().display(), 0, 0}.display()),
          WorkerErrorKind::Transport));
    }
    ChildEvent& ev = *decoded;
    if (!ev.kind) return protocol("child event has no kind");
    ++handled;

    std::optional<std::vector<std::uint8_t>> reply;
    if (ev.is<child::Print>()) {
      auto& print = ev.as<child::Print>();
      if (print.stream != 1) return protocol("child emitted an unsupported print stream");
      const std::uint64_t length = saturating_add(stdout_text.size(), print.text.size());
      if (length > limits.max_output_bytes) {
        return std::unexpected(InterpreterHostError::budget(
            {BudgetLimit::OutputBytes, limits.max_output_bytes, length}));
      }
      stdout_text += print.text;
    } else if (ev.is<child::FunctionCall>()) {
      auto& call = ev.as<child::FunctionCall>();
      if (call.object_id || !is_tool_name(call.function_name)) {
        return std::unexpected(InterpreterHostError::unsupported(std::string(kExternalCall),
                                                                 std::move(call.function_name)));
      }
      reply = QOR_TRY(
          call_reply(call.call_id, answer_tool_call(call.function_name, call.args, call.kwargs,
                                                    overlay, config, budget, denied)));
    } else if (ev.is<child::OsCall>()) {
      const std::uint32_t call_id = ev.as<child::OsCall>().call_id;
      interp::OsCallRequest request = QOR_TRY(os_call_request(std::move(ev.as<child::OsCall>())));
      reply =
          QOR_TRY(call_reply(call_id, answer_os_call(request, overlay, config, budget, denied)));
    } else if (ev.is<child::NameLookup>()) {
      reply = encode_name_lookup_undefined();
    } else if (ev.is<child::ResolveFutures>()) {
      return std::unexpected(InterpreterHostError::unsupported(std::string(kFutureResolution)));
    } else if (ev.is<child::Complete>()) {
      auto& complete = ev.as<child::Complete>();
      if (!complete.value_present) return protocol("complete event has no value");
      if (!complete.value) return protocol("missing required field PlumoObject.kind");
      const std::uint64_t size = QOR_TRY_MAP(
          check_value_size(*complete.value, limits.max_result_bytes), InterpreterHostError::budget);
      RunOutcome out;
      out.stdout_text = std::move(stdout_text);
      out.denied_accesses = std::move(denied);
      out.result = std::move(*complete.value);
      out.counters = EffectCounters{budget.os_calls,
                                    budget.read_bytes,
                                    budget.write_bytes,
                                    budget.directory_entries,
                                    out.stdout_text.size(),
                                    budget.denied_accesses,
                                    size};
      return out;
    } else if (ev.is<child::Error>()) {
      return std::unexpected(raised_error(ev.as<child::Error>(), limits));
    } else if (ev.is<child::FatalError>()) {
      return std::unexpected(
          WorkerError::make(ev.as<child::FatalError>().message, WorkerErrorKind::Crashed));
    } else {
      return protocol("unexpected child event during execution");
    }
    if (reply) QOR_TRY(write_worker_request(worker, *reply, deadline));
  }
}

std::expected<RunOutcome, InterpreterHostError> run_pooled(WorkerHost& host,
                                                           std::string program_text,
                                                           vfs::Overlay& overlay,
                                                           const OsBridgeConfig& config) {
  std::unique_ptr<WorkerHandle> worker = QOR_TRY(checkout_or_spawn_worker(host));
  const Duration allowance = worker_run_allowance(host, config);
  auto outcome = run_in_worker(*worker, std::move(program_text), overlay, config, allowance);
  bool reusable = outcome.has_value();
  if (!outcome) {
    const auto& e = outcome.error();
    reusable = e.is<host_error::Execution>() || e.is<host_error::Unsupported>();
  }
  if (!reusable) {
    worker.reset();
    return outcome;
  }
  // A worker that cannot be reset is dropped; the run's own outcome stands. A pool that cannot
  // take a worker back is broken for every later request, so its failure replaces the outcome.
  if (auto reset = reset_worker(*worker, allowance); !reset) {
    worker.reset();
    return outcome;
  }
  QOR_TRY(checkin_worker(host, std::move(worker)));
  return outcome;
}

}  // namespace qor::host
