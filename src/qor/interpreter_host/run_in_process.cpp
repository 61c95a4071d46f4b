/*
 * Runs one program by stepping the interpreter from event to event. The program is prepared first;
 * then each turn of the loop either ends the run or answers the current event and resumes the
 * interpreter for the next one. Tool calls and OS calls share the same overlay, budget and list of
 * denied accesses, and the list and counters reach the caller only when the program completes.
 * Overlay changes made before a failure are not undone here.
 */
#include "qor/interpreter_host/run_in_process.hpp"

#include <limits>

#include "qor/interpreter_host/tools.hpp"
#include "qor/interpreter_host/value_checks.hpp"
#include "qor/try.hpp"

namespace qor::host {

namespace {

using interp::ProgressEvent;
namespace event = interp::event;

constexpr std::string_view kExternalCall = "external function call";
constexpr std::string_view kFutureResolution = "future resolution";

// Where size_t has 32 bits, a plain cast of 2^32 + 1 would give a limit of 1; clamping keeps a
// large limit large.
std::size_t clamp_size(std::uint64_t v) {
  return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(v);
}

// Only memory, time and recursion are handed to the interpreter as resource limits; the host
// applies the others itself or through the print writer.
interp::ResourceLimits run_limits(const ExecutionLimits& limits) {
  interp::ResourceLimits out;
  out.max_memory = clamp_size(limits.max_memory_bytes);
  out.time_limit = interp::Duration{limits.duration.seconds, limits.duration.nanoseconds};
  out.recursion_limit = clamp_size(limits.max_recursion_depth);
  return out;
}

// An uncaught exception, or a compile failure, bounded by max_exception_bytes.
InterpreterHostError failed_with(interp::RaisedException exception, ExecutionFailureKind kind,
                                 const ExecutionLimits& limits) {
  // The size is checked before the failure is built, so an exception that is too large is reported
  // as a budget failure in place of its own text.
  auto checked = check_exception_size(std::move(exception), limits.max_exception_bytes,
                                      kind == ExecutionFailureKind::Compile ? 0 : 1);
  if (!checked) return InterpreterHostError::budget(checked.error());
  return InterpreterHostError::execution(kind, std::move(*checked->exception));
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
  // A failure that is not a limit must hold a VfsError, or std::get throws.
  return InterpreterHostError::overlay(std::get<vfs::VfsError>(std::move(failure.error)));
}

}  // namespace

std::expected<RunOutcome, InterpreterHostError> run_in_process(std::string program_text,
                                                               vfs::Overlay& overlay,
                                                               const OsBridgeConfig& config) {
  return detail::run_with_inputs(std::move(program_text), tool_function_names(), overlay, config);
}

std::expected<RunOutcome, InterpreterHostError> detail::run_with_inputs(
    std::string program_text, ToolFunctions tools, vfs::Overlay& overlay,
    const OsBridgeConfig& config) {
  const ExecutionLimits& limits = config.limits;
  const interp::ResourceLimits resource_limits = run_limits(limits);
  auto prepared = interp::prepare_program(std::move(program_text), config.script_name, tools.names,
                                          resource_limits.time_limit);
  if (!prepared) {
    // The preparation runs under the run's time limit; passing it ends the run itself.
    ExecutionFailureKind kind = prepared.error().exc_type == interp::ExcType::TimeoutError
                                    ? ExecutionFailureKind::Runtime
                                    : ExecutionFailureKind::Compile;
    // kind is worked out in a separate step before this, because the exception must not be read
    // once it has been moved.
    return std::unexpected(failed_with(std::move(prepared.error()), kind, limits));
  }

  RunBudget budget(limits);
  // Host-side deadlines count from here, after preparation. Without this call check_deadline would
  // pass every time.
  budget.start_clock();
  std::vector<policy::ProtectedAccess> denied;
  // Past max_output_bytes the print raises MemoryError inside the program, which may catch it.
  interp::PrintWriter print =
      interp::PrintWriter::collect_text(clamp_size(limits.max_output_bytes));

  ProgressEvent ev =
      interp::start_run(std::move(*prepared), std::move(tools.functions), resource_limits, print);
  for (;;) {
    if (ev.is<event::Complete>()) {
      // Checked before the outcome is built: a result over the limit ends the run as a budget
      // failure, and the collected output is not returned.
      const std::uint64_t size =
          QOR_TRY_MAP(check_value_size(ev.as<event::Complete>().result, limits.max_result_bytes),
                      InterpreterHostError::budget);
      RunOutcome out;
      out.stdout_text = print.take_collected_text();
      out.denied_accesses = std::move(denied);
      out.result = std::move(ev.as<event::Complete>().result);
      // output_bytes is the size of the text taken above, so that step has to come first. It and
      // result_bytes are measured here, not read from the budget.
      out.counters = EffectCounters{budget.os_calls,
                                    budget.read_bytes,
                                    budget.write_bytes,
                                    budget.directory_entries,
                                    out.stdout_text.size(),
                                    budget.denied_accesses,
                                    size};
      return out;
    }
    if (ev.is<event::Error>()) {
      return std::unexpected(failed_with(std::move(ev.as<event::Error>().exception),
                                         ExecutionFailureKind::Runtime, limits));
    }
    if (ev.is<event::NameLookup>()) {
      // The host supplies no names of its own, so the lookup is answered as undefined and the
      // program goes on.
      ev = interp::resume_with_lookup(std::move(ev), interp::lookup::Undefined{}, print);
      continue;
    }
    if (ev.is<event::ResolveFutures>()) {
      return std::unexpected(InterpreterHostError::unsupported(std::string(kFutureResolution)));
    }
    // Complete, Error, NameLookup and ResolveFutures are dealt with above, so an event that is not
    // a function call is read as an OsCall below. A new event kind needs its own branch before
    // this point.
    event::FunctionCall* call =
        ev.is<event::FunctionCall>() ? &ev.as<event::FunctionCall>() : nullptr;
    // Refused before anything is answered: a method call, a call on an object, or a function that
    // is not a tool, such as one offered through run_with_inputs.
    if (call && (call->method_call || call->object_id || !is_tool_name(call->function_name))) {
      return std::unexpected(InterpreterHostError::unsupported(std::string(kExternalCall)));
    }
    // Every write of a file passes here: the reply and the answer are built in place.
    OsCallReply reply =
        call ? answer_tool_call(call->function_name, call->args, call->kwargs, overlay, config,
                                budget, denied)
             : answer_os_call(ev.as<event::OsCall>().request, overlay, config, budget, denied);
    // A RunFailure ends the run at once, whereas an answer::Error is passed back to the program
    // through the resume below.
    if (auto* failed = std::get_if<RunFailure>(&reply)) {
      return std::unexpected(from_run_failure(std::move(*failed)));
    }
    // With RunFailure gone, the reply is either Return or Error, so a null value here means Error.
    auto* value = std::get_if<interp::answer::Return>(&reply);
    interp::ExternalResult answer =
        value
            ? interp::ExternalResult(std::in_place_type<interp::answer::Return>, std::move(*value))
            : interp::ExternalResult(std::in_place_type<interp::answer::Error>,
                                     std::move(std::get<interp::answer::Error>(reply)));
    // call points into the event replaced here, so it must not be used after this; the next turn
    // sets it afresh.
    ev = interp::resume_with_result(std::move(ev), std::move(answer), print);
  }
}

}  // namespace qor::host
