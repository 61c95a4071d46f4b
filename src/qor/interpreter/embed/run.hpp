#pragma once
// How a host drives one sandboxed program: prepare it once (`prepare_program`), start a run of
// it (`start_run`), and answer each suspended progress event with one of the resume
// operations. Nothing here waits: every host interaction is a return to the host, with the
// whole run inside the event.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/interpreter/bytecode/code.hpp"
#include "qor/interpreter/core/intern.hpp"
#include "qor/interpreter/embed/run_progress.hpp"
#include "qor/interpreter/heap/resource.hpp"

namespace qor::interp {

class PrintWriter;

// A compiled program ready to run. `start_run` consumes it; it then lives inside the run (and
// inside every suspended event) until the run's final event.
struct PreparedProgram {
  std::unique_ptr<Interns> interns;  // boxed: the running machine refers to it by address
  std::unique_ptr<FunctionTable> functions;
  SharedCode module_code;
  std::size_t namespace_size = 0;  // the input names hold the first slots, in their order
  std::string program_text;        // for the line numbers and preview lines of tracebacks
  uint32_t repr_budget = 120;
  // Time the preparation took under a time limit; the run's clock starts from it.
  Duration preparation_time{};
};

// The repr budget of every prepared program.
inline constexpr uint32_t kPreparedReprBudget = 120;

// Identifier checks of the input names, parsing, preparation and compilation. A failure is one
// exception with at most one traceback entry at the script name. Under a time limit (the run's)
// the work is timed from the start and ends with the run's uncatchable TimeoutError, without a
// traceback entry, once it passes the limit; the time taken counts against the run.
std::expected<PreparedProgram, RaisedException> prepare_program(
    std::string program_text, std::string_view script_name,
    std::span<const std::string> input_names, std::optional<Duration> time_limit = std::nullopt);

// Starts a run: `inputs` are the values of the input names, in their order. `print` receives
// print() output; it must stay alive until the event is answered, and each resume names the
// sink again.
ProgressEvent start_run(PreparedProgram program, std::vector<PlumoObject> inputs,
                        const ResourceLimits& limits, PrintWriter& print);

// Answers a `FunctionCall` or `OsCall` event.
ProgressEvent resume_with_result(ProgressEvent suspended, ExternalResult answer,
                                 PrintWriter& print);
// The host's result for one pending external call.
struct FutureResult {
  uint32_t call_id = 0;
  std::variant<answer::Return, answer::Error> result;
};
// Answers a `ResolveFutures` event with the results of some or all of its pending calls; the
// tasks waiting on them run, and the run leaves again when it needs the remaining ones.
ProgressEvent resume_with_futures(ProgressEvent suspended, std::vector<FutureResult> results,
                                  PrintWriter& print);
// Answers a `NameLookup` event.
ProgressEvent resume_with_lookup(ProgressEvent suspended, NameLookupResult answer,
                                 PrintWriter& print);
// Raises an exception at the suspended call of any suspended event.
ProgressEvent resume_with_exception(ProgressEvent suspended, answer::Error exc, PrintWriter& print);

// Facts about a suspended run, for hosts and tests.
struct SuspendedRunInfo {
  std::size_t frames = 0;           // stored frames, outermost first
  std::size_t recursion_depth = 0;  // what the restored machine will carry
  uint32_t next_call_id = 0;
  std::size_t live_objects = 0;  // occupied heap entries
  std::size_t heap_chunks = 0;
};
SuspendedRunInfo suspended_run_info(const ProgressEvent& suspended);

}  // namespace qor::interp
