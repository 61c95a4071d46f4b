#pragma once
// Runs of a sandboxed program in a pooled worker process. The worker runs the program; this side
// answers its OS calls and tool calls from the transaction's overlay exactly as the in-process
// loop does, so both give one outcome for one program. A worker crash, a broken frame or a
// passed deadline costs the worker process, never the host.

#include <expected>
#include <string>

#include "qor/interpreter_host/config.hpp"
#include "qor/interpreter_host/host_error.hpp"
#include "qor/interpreter_host/run_in_process.hpp"
#include "qor/interpreter_host/worker_pool.hpp"
#include "qor/interpreter_host/worker_process.hpp"
#include "qor/vfs/vfs.hpp"

namespace qor::host {

// The most events one run may send.
inline constexpr std::uint64_t kWorkerEventLimit = 16384;

// The wall-clock allowance of one run: the host's `wall_timeout` when it has one, else the
// run's max duration plus one second (saturating).
Duration worker_run_allowance(const WorkerHost& host, const OsBridgeConfig& config);

// Drives one run in a checked-out worker: Configure, Run, then each event until the run ends.
// Every write to the worker and every wait for it keeps the run's deadline and interrupt check,
// so a worker that stops reading ends the run at its deadline like one that stops writing.
// A failing run leaves a waiting call unanswered: the caller resets or drops the worker.
std::expected<RunOutcome, InterpreterHostError> run_in_worker(WorkerHandle& worker,
                                                              std::string program_text,
                                                              vfs::Overlay& overlay,
                                                              const OsBridgeConfig& config,
                                                              const Duration& allowance);

// Checks a worker out, runs the program in it, and checks the worker back in after a reset when
// the run ended with a result, an uncaught exception or an unsupported request; after any other
// failure, or a failed reset, the worker is dropped (killed and reaped). The run's own failure
// wins over that of the reset or check-in.
std::expected<RunOutcome, InterpreterHostError> run_pooled(WorkerHost& host,
                                                           std::string program_text,
                                                           vfs::Overlay& overlay,
                                                           const OsBridgeConfig& config);

}  // namespace qor::host
